#pragma once

// The one order of a scan report's findings (most severe first, then most certain, then by
// title bytes, ties keeping engine order) and the summary counted over them, including the
// number of jars that no finding names.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/model/scan_records.h"

namespace kiv::scan {

// Appends `second` after `first` and sorts stably by severity descending, confidence
// descending, then title ascending by unsigned bytes.
std::vector<model::Finding> merge_and_sort_findings(std::vector<model::Finding> first,
                                                    std::vector<model::Finding> second);

// The mod id of every affected mod of every finding, viewed in the findings (which must outlive
// the set).
std::unordered_set<std::string_view> affected_mod_ids(const std::vector<model::Finding>& findings);

model::ScanSummary summarize_findings(const std::vector<model::ModInfo>& mods,
                                      const std::vector<model::Finding>& findings);

} // namespace kiv::scan
