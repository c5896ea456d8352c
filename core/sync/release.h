#pragma once

// The release baseline: the jars the friends of a pack have, recorded by the author in
// <pack>/.kiv/release-baseline.json. Reading, building from the pack's inventory, writing, and the
// change list of the pack's current jars against the stored record.

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/model/scan_records.h"
#include "core/model/update_pack.h"
#include "core/platform/write_steps.h"
#include "core/sync/inventory.h"

namespace kiv::sync {

// <pack>/.kiv/release-baseline.json
std::filesystem::path release_baseline_path(const std::filesystem::path& pack);

// None when the file is not there (also for a pack folder that does not exist); Io when it
// cannot be read, Json when it is not a baseline record (bytes that are not UTF-8 included). The
// stored version is not checked.
Result<std::optional<model::PackReleaseBaseline>> get_release_baseline(const std::filesystem::path& pack);
Result<std::optional<model::PackReleaseBaseline>>
core_get_release_baseline(const std::filesystem::path& pack);

// The record of the pack's current inventory, stamped after the inventory is complete. A jar whose
// digest `known` holds for the file as it is now is not read again.
Result<model::PackReleaseBaseline> build_release_baseline(const std::filesystem::path& pack,
                                                          model::PackSide side,
                                                          const model::ScanOptions& options,
                                                          const std::optional<std::string>& label,
                                                          KnownDigests* known = nullptr);
// The record of an inventory of the pack, stamped now.
model::PackReleaseBaseline release_baseline_of(const std::filesystem::path& pack, const Inventory& inventory,
                                               const std::optional<std::string>& label);
// Creates .kiv when missing and replaces the file through a temporary name in the same folder (the
// pack folder reached by the output folders' link rule, .kiv/ through no link); `before_step` is
// asked before each step. Errors name the file: "Could not write <pack>/.kiv/release-baseline.json: ...".
Result<void> write_release_baseline(const std::filesystem::path& pack,
                                    const model::PackReleaseBaseline& baseline,
                                    const platform::WriteStepHook& before_step = {});
// InvalidInstance "No mods/ folder in <pack>" when the pack has no mods/ folder; then builds and
// writes the record and returns it as written.
Result<model::PackReleaseBaseline> save_release_baseline(const std::filesystem::path& pack,
                                                         model::PackSide side,
                                                         const model::ScanOptions& options,
                                                         const std::optional<std::string>& label);
Result<model::PackReleaseBaseline> core_save_release_baseline(const std::filesystem::path& pack,
                                                              model::PackSide side,
                                                              const model::ScanOptions& options,
                                                              const std::optional<std::string>& label);

// The stored mods as inventory entries lying in <pack>/mods; no file is opened.
Inventory baseline_mods_to_inventory(const std::vector<model::ReleaseBaselineMod>& mods,
                                     const std::filesystem::path& pack);

// The pack's current jars against its saved baseline. Other "No release baseline saved yet. ..."
// when there is none; the baseline is read before the data directory is looked for. The pack's jars
// are digested through `source_known` (see KnownDigests) when one is given, and with
// `source_inventory` their inventory as compared is handed out there.
Result<model::PackDelta> delta_against_release_baseline(const std::filesystem::path& pack,
                                                        model::PackSide side, const DeltaOptions& options,
                                                        KnownDigests* source_known = nullptr,
                                                        std::optional<Inventory>* source_inventory = nullptr);

} // namespace kiv::sync
