/*
 * Keeps a record of the jars a pack held when it was last marked as released, and lists what has
 * changed since. A save scans the pack into an inventory, reduces that to file names, mod ids and
 * digests, and writes them as JSON. The comparison turns the stored record back into an inventory,
 * so that both sides reach compare_inventories in the same form. No state is held in memory
 * between calls: the file under .kiv/ alone links a save to a later comparison, which is refused
 * until a record exists.
 */
#include "core/sync/release.h"

#include "core/base/text.h"
#include "core/platform/files.h"
#include "core/platform/folder_opener.h"
#include "core/platform/output_folder.h"
#include "core/platform/owned_fd.h"
#include "core/rules/data_dir.h"
#include "core/sync/compare.h"

namespace kiv::sync {

namespace fs = std::filesystem;

fs::path release_baseline_path(const fs::path& pack) { return pack / ".kiv" / "release-baseline.json"; }

// The result has two layers for a caller to test: an error means the record could not be read or
// parsed, an empty optional means there is none.
Result<std::optional<model::PackReleaseBaseline>> get_release_baseline(const fs::path& pack) {
    const fs::path file = release_baseline_path(pack);
    // A folder that bears the record's name fails this test too and so counts as no record.
    if (!platform::is_file(file))
        return std::optional<model::PackReleaseBaseline>{};
    // The bytes go to the JSON reader as they are: one that is not UTF-8 is no valid record, and
    // the reader says where it stands.
    const auto bytes = TRY(platform::read_file(file));
    // A parse error leaves through TRY, so a damaged record is not mistaken for an absent one.
    return std::optional<model::PackReleaseBaseline>{TRY(model::parse_release_baseline(bytes))};
}

Result<std::optional<model::PackReleaseBaseline>> core_get_release_baseline(const fs::path& pack) {
    return get_release_baseline(pack);
}

Result<model::PackReleaseBaseline> build_release_baseline(const fs::path& pack, model::PackSide side,
                                                          const model::ScanOptions& options,
                                                          const std::optional<std::string>& label,
                                                          KnownDigests* known) {
    // A failed scan returns here before release_baseline_of runs, so no partial record comes out.
    return release_baseline_of(pack, TRY(build_inventory(pack, side, options, known)), label);
}

// Takes a finished inventory, so a caller that already holds one, such as the one
// delta_against_release_baseline hands out, needs no second scan.
model::PackReleaseBaseline release_baseline_of(const fs::path& pack, const Inventory& inventory,
                                               const std::optional<std::string>& label) {
    model::PackReleaseBaseline baseline;
    baseline.version = 1;
    baseline.saved_at = unix_timestamp_now();
    baseline.label = label;
    baseline.source_path = platform::path_to_text(pack);
    baseline.mods.reserve(inventory.size());
    // The path is left out, since baseline_mods_to_inventory builds one from the name when the
    // record is used.
    for (const auto& entry : inventory)
        baseline.mods.push_back({entry.file_name, entry.mod_id, entry.sha256});
    return baseline;
}

Result<void> write_release_baseline(const fs::path& pack, const model::PackReleaseBaseline& baseline,
                                    const platform::WriteStepHook& before_step) {
    // The pack folder and its .kiv/ as the output folders are reached: a link another account put
    // there (the pack may lie in a folder a group shares) is refused, never written through.
    const platform::OwnedFd folder =
        TRY(platform::open_output_folder(pack, platform::CreateMissing::Yes, before_step));
    // Opened relative to the descriptor of the pack folder, so the lookup starts from the folder
    // opened above and not from the path again.
    const platform::OwnedFd record_folder =
        TRY(platform::open_output_subfolder(folder.get(), ".kiv", platform::LinkPolicy::Trusted,
                                            platform::CreateMissing::Yes, pack / ".kiv", before_step));
    // Serves the error text only; the write itself goes through the descriptor and the bare file
    // name.
    const fs::path file = release_baseline_path(pack);
    // The file is synced before its rename and .kiv/ after it (see PendingFile::commit).
    const Result<platform::OwnedFd> written =
        platform::replace_file_at(record_folder.get(), "release-baseline.json",
                                  model::write_release_baseline_json(baseline), before_step);
    // Handled without TRY because the message has to gain the path of the record first.
    if (written.is_error())
        return platform::file_error("Could not write", file, written.error());
    return {};
}

Result<model::PackReleaseBaseline> save_release_baseline(const fs::path& pack, model::PackSide side,
                                                         const model::ScanOptions& options,
                                                         const std::optional<std::string>& label) {
    // Tested before anything is built or written, so a refused save does not leave a new .kiv/
    // behind.
    if (!platform::is_dir(pack / "mods"))
        return CoreError::invalid_instance("No mods/ folder in " + platform::path_to_text(pack));
    // The whole record is built before the write begins, so a scan that fails leaves an earlier
    // record as it was.
    auto baseline = TRY(build_release_baseline(pack, side, options, label));
    TRY(write_release_baseline(pack, baseline));
    return baseline;
}

Result<model::PackReleaseBaseline> core_save_release_baseline(const fs::path& pack, model::PackSide side,
                                                              const model::ScanOptions& options,
                                                              const std::optional<std::string>& label) {
    return save_release_baseline(pack, side, options, label);
}

// The files need not exist: a jar deleted since the release still gets its entry, and the path
// made here becomes the target path of its Removed change.
Inventory baseline_mods_to_inventory(const std::vector<model::ReleaseBaselineMod>& mods,
                                     const fs::path& pack) {
    Inventory inventory;
    inventory.reserve(mods.size());
    for (const auto& mod : mods)
        inventory.push_back({mod.file_name, pack / "mods" / mod.file_name, mod.mod_id, mod.sha256});
    return inventory;
}

Result<model::PackDelta> delta_against_release_baseline(const fs::path& pack, model::PackSide side,
                                                        const DeltaOptions& options,
                                                        KnownDigests* source_known,
                                                        std::optional<Inventory>* whole_source) {
    auto stored = TRY(get_release_baseline(pack));
    if (!stored)
        return CoreError::other(
            "No release baseline saved yet. Mark your current pack as released before exporting updates.");
    const auto data_dir = TRY(rules::find_data_dir(options.data_dir));
    const model::ScanOptions scan_options{data_dir, options.include_disabled};
    const auto baseline_inventory = baseline_mods_to_inventory(stored->mods, pack);
    const auto baseline_digests = digests_by_name(baseline_inventory);
    auto source_inventory = TRY(list_inventory(pack, side, scan_options));
    // Works on the listing through its pointer and has to come before compare_inventories, which
    // is given the digested entries.
    TRY(digest_inventories({InventoryToDigest{&source_inventory, source_known, &baseline_digests}}));
    // The pack is the source and the record the target, which fixes the direction of the changes:
    // with a, b in the pack and b, c in the record, a is Added and c is Removed. The target side
    // is Client whichever side was asked for.
    model::PackDelta delta{platform::path_to_text(pack), side,
                           platform::path_to_text(release_baseline_path(pack)), model::PackSide::Client,
                           compare_inventories(source_inventory, baseline_inventory)};
    // The move empties source_inventory, so it waits until the comparison is done. On an earlier
    // error the caller's optional is left untouched.
    if (whole_source != nullptr)
        *whole_source = std::move(source_inventory);
    return delta;
}

} // namespace kiv::sync
