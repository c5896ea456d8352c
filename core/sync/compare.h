#pragma once

// The change list between two states of a pack: compare_inventories pairs the source's jars with
// the baseline's by file name first, then by mod id, into Added, Updated, Replaced and Removed
// changes in a fixed order (source order, then the removals in baseline order).
// delta_against_folder wraps it for a baseline given as a second folder.

#include <filesystem>
#include <optional>
#include <vector>

#include "core/base/result.h"
#include "core/model/update_pack.h"
#include "core/sync/inventory.h"

namespace kiv::sync {

// Never fails. Every change is Bundled; its delivery is decided later by the export.
std::vector<model::ModDeltaEntry> compare_inventories(const Inventory& source, const Inventory& baseline);

// Both folders are inventoried (the source reduced to its server-safe mods when options ask for
// it and only the baseline is a server folder) and compared. On the server-safe road a baseline jar
// that shares its name with an unreadable jar of the source is left out of the comparison, so the
// server keeps it. The source's jars are digested through `source_known` (see KnownDigests) when
// one is given. With `source_inventory`, the source's whole inventory as compared is handed out
// there; on the server-safe road, which digests only the server's jars, it is left empty.
Result<model::PackDelta> delta_against_folder(const std::filesystem::path& source,
                                              model::PackSide source_side,
                                              const std::filesystem::path& baseline,
                                              model::PackSide baseline_side, const DeltaOptions& options,
                                              KnownDigests* source_known = nullptr,
                                              std::optional<Inventory>* source_inventory = nullptr);

} // namespace kiv::sync
