#pragma once

// Helpers over findings and mod records for the diagnosis tests. Used by tests only.

#include <string>
#include <vector>

#include "core/model/scan_records.h"
#include "core/rules/test_support.h"

namespace kiv::scan::test_mods {

using rules::test_support::mod_jar;

inline std::vector<std::string> ids_of(const std::vector<model::Finding>& findings) {
    std::vector<std::string> ids;
    for (const auto& finding : findings)
        ids.push_back(finding.id);
    return ids;
}

} // namespace kiv::scan::test_mods
