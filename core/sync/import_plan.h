#pragma once

// The receiver's view of an update pack before it is applied: its manifest, and the changes that
// are not yet applied to a target instance or server folder, in manifest order. The import runs
// the same planning first, so a pack applied twice does nothing the second time. Only reads.

#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/result.h"
#include "core/model/update_pack.h"
#include "core/sync/inventory.h"
#include "core/sync/resolve.h"

namespace kiv::sync {

using InventoryByName = std::unordered_map<std::string, const InventoryEntry*>;

// A manifest's file names are outside input that gets joined to folders, on a peer's system too:
// only a single plain name is used, by the portable rule (platform::NameRule::Portable: not empty,
// not "." or "..", no '/', '\' or NUL, no drive prefix such as "C:").
bool is_plain_file_name(std::string_view name);
// Whether every name the change would join to a folder passes is_plain_file_name: its file_name,
// and for a replaced change the previous_file_name it names.
bool change_has_plain_names(const model::ModDeltaEntry& change);

// Two hexadecimal digests: same length, equal bytes under ASCII case folding.
bool sha256_equal(std::string_view left, std::string_view right);

// The text of kiv-update.json in a resolved pack's root. Io when it cannot be read or is not UTF-8,
// and when it is larger than model::manifest_byte_limit (refused before it is read).
Result<std::string> read_manifest_file(const std::filesystem::path& pack_root);
// The same for a located manifest (see locate_update_manifest), read from the zip without
// extracting it where it lies in one.
Result<std::string> read_manifest_text(const UpdateManifestSource& source);

// Locates the pack's kiv-update.json (a folder resolved, a zip read in place), reads and parses it. A
// manifest that does not parse is Other "Invalid kiv-update.json in <pack path>: <reader's message>".
Result<model::UpdatePackManifest> read_update_pack_manifest(const std::filesystem::path& pack);
Result<model::UpdatePackManifest> core_read_update_pack_manifest(const std::filesystem::path& pack);

// The pending changes of the pack for the target. A jar of the target whose digest `verified`
// holds for the file as it is now (an import just put it there) is not read again.
Result<std::vector<model::ModDeltaEntry>> preview_import_update(const std::filesystem::path& target,
                                                                model::PackSide target_side,
                                                                const std::filesystem::path& pack,
                                                                const KnownDigests* verified = nullptr);
Result<std::vector<model::ModDeltaEntry>> core_preview_import_update(const std::filesystem::path& target,
                                                                     model::PackSide target_side,
                                                                     const std::filesystem::path& pack);
Result<std::vector<model::ModDeltaEntry>> core_preview_import_update(const std::filesystem::path& target,
                                                                     model::PackSide target_side,
                                                                     const std::filesystem::path& pack,
                                                                     const KnownDigests& verified);

// The changes not yet applied to the target, decided as is_change_applied decides them against
// the target's inventory (no data directory, no disabled jars), but reading only the jars the
// changes name: the target is checked as its scan would check it (whose failure is returned
// before any change is examined), and the named jars whose content decides a change are hashed
// together on the data-parallel pool. A named jar with the extension "jar" that cannot be read
// fails the plan, as the inventory would. A jar whose digest `verified` holds for the file as it
// is now is not read; with `read`, the jars read are kept there.
Result<std::vector<model::ModDeltaEntry>> plan_import(std::vector<model::ModDeltaEntry> changes,
                                                      const std::filesystem::path& target,
                                                      model::PackSide target_side,
                                                      const KnownDigests* verified = nullptr,
                                                      KnownDigests* read = nullptr);

// A change whose names are not plain file names is never applied: the planning touches no path
// it names, and the import reports it.
bool is_change_applied(const model::ModDeltaEntry& change, const InventoryByName& index,
                       const std::filesystem::path& target);
bool inventory_matches_change(const InventoryByName& index, const model::ModDeltaEntry& change);
// Whether target/mods/<file_name> is a regular file that mods/ lists under exactly that name (where
// its file system does not tell upper from lower case, another jar is found under it in other letters).
bool mod_file_exists(const std::filesystem::path& target, std::string_view file_name);
// Whether target/mods/<file_name> is such a file with the change's digest (any file when the
// change has none). A failure to hash counts as no match.
bool mod_file_matches_change(const std::filesystem::path& target, const model::ModDeltaEntry& change);

} // namespace kiv::sync
