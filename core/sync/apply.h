#pragma once

// Applying an update pack to an instance or a generated server folder: the pack is resolved and
// planned (import_plan.h), each pending jar is staged (carried in the pack's mods/, or downloaded
// into a private staging folder of the target and checked against its SHA-256), and the apply
// step puts the jars into the target's mods/, moves replaced and removed jars into mods/disabled/
// (a server folder deletes them) and writes .kiv/last-sync.json. One real import runs per target
// at a time (a lock in its .kiv/), and every step is ordered so that a run killed anywhere and
// run again ends with the pack applied and every replaced jar kept. Problems with single files are
// collected in the result.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/model/update_pack.h"
#include "core/platform/ordered_copies.h"
#include "core/platform/owned_fd.h"
#include "core/platform/write_steps.h"
#include "core/sync/inventory.h"

namespace kiv::sync {

enum class DryRun { No, Yes };

// Called synchronously on the import's thread: "download" before each download, "apply" once.
// An empty function is no callback.
using ImportProgressCallback = std::function<void(model::ImportProgress)>;

inline constexpr std::string_view already_applied_text = "This update is already applied to your modpack.";

// One change for the apply step, with the jar the staging found for it. Only a staged source is
// ever read: a source_path that the manifest brought along names a file on the author's machine
// and may name any file on this one, so it is reported but never opened. A carried jar is copied
// only when its bytes match the change's sha256 (when it has one).
// A jar carried in a zip is not extracted first: its entry is read straight into its copy, and
// staged_source then only names it (the zip's path joined with the entry's name).
struct StagedChange {
    model::ModDeltaEntry change;
    std::optional<std::filesystem::path> staged_source;
    platform::ReadSource read_source = {};
};

// The target is opened as the output folders are (a link on the way is followed only when it is
// this account's or root's, or stands where no other account can write), and mods/, mods/disabled/
// and .kiv/ below it one plain name at a time through no link: every create, rename and remove is
// made relative to those open folders. A real import fails with Other "Another import into
// <target> is running. ..." while another one (in this process or another) holds the target. `before_step` is
// asked before each step that changes a file or folder (see WriteStepHook: tests fail or stop the import
// there); the desktop passes none. Every jar a real import puts into mods/ with its digest checked
// (a carried jar digested as it passed into its copy, a downloaded one checked on its way in) is kept in
// `verified` when one is given, so that the preview the window sends next need not read it again.
Result<model::ImportResult> import_update_pack(const std::filesystem::path& target,
                                               model::PackSide target_side, const std::filesystem::path& pack,
                                               DryRun dry_run, const ImportProgressCallback& progress,
                                               const platform::WriteStepHook& before_step = {},
                                               KnownDigests* verified = nullptr);
Result<model::ImportResult> core_import_update_pack(const std::filesystem::path& target,
                                                    model::PackSide target_side,
                                                    const std::filesystem::path& pack, DryRun dry_run,
                                                    const ImportProgressCallback& progress);
Result<model::ImportResult> core_import_update_pack(const std::filesystem::path& target,
                                                    model::PackSide target_side,
                                                    const std::filesystem::path& pack, DryRun dry_run,
                                                    const ImportProgressCallback& progress,
                                                    KnownDigests& verified);

// Copies, disables or deletes as the changes say and, unless in a dry run, writes the last-sync
// record (an error there is returned although the jars are in place). A new jar is in place
// (synced to disk) before the jar it replaces is moved, and the copies and records a killed run
// left beside them are removed first. The result's downloaded list is empty. The jars put in place
// with a checked digest are kept in `verified` when one is given (see import_update_pack).
Result<model::ImportResult> apply_changes(const std::filesystem::path& target,
                                          const std::vector<StagedChange>& changes,
                                          model::PackSide target_side, std::string_view synced_from,
                                          DryRun dry_run, const platform::WriteStepHook& before_step = {},
                                          KnownDigests* verified = nullptr);

enum class RemovalMode { Disable, Delete };

// The target's mods/ and mods/disabled/, open, with their paths for the texts. Both are reached
// below the open target one name at a time by the output folders' rule: the user's own link (to a
// store of jars, say) is followed, another account's link in a folder others can write into is
// refused, naming it.
struct ModsFolders {
    std::filesystem::path mods;
    std::filesystem::path disabled;
    platform::OwnedFd mods_fd;     // not open: a dry run's target without mods/
    platform::OwnedFd disabled_fd; // not open: no disabled/ (yet)
    // Whether a name was given, moved or removed in each since they were opened: the folders the
    // job syncs once before it reports.
    bool mods_changed = false;
    bool disabled_changed = false;

    // Syncs each folder that changed (see sync_folder), so that its names outlast a power cut; a
    // folder that could not be synced is handed to `failed`.
    void
    sync_changed(const platform::WriteStepHook& before_step,
                 const std::function<void(const std::filesystem::path&, const CoreError&)>& failed) const;

    // Opens them in the open target; a real run makes mods/ and, with RemovalMode::Disable,
    // mods/disabled/ when missing (Io on failure, before any change is handled).
    static Result<ModsFolders> open(int target, const std::filesystem::path& target_path, RemovalMode mode,
                                    DryRun dry_run, const platform::WriteStepHook& before_step = {});
};

// Moves mods/<name> into the disabled folder (RemovalMode::Disable) or deletes it. A jar that is
// only in the disabled folder is deleted from there in either mode. A dry run only counts the
// jar. Appends the name to `removed` or a text to `errors`; nothing when there was no such jar.
void remove_or_disable_mod(ModsFolders& folders, std::string_view name, RemovalMode mode, DryRun dry_run,
                           std::vector<std::string>& removed, std::vector<std::string>& errors,
                           const platform::WriteStepHook& before_step = {});

// The bytes of .kiv/last-sync.json: change_count, synced_at, synced_from, version 1, pretty.
std::string last_sync_record_json(uint64_t change_count, std::string_view synced_at,
                                  std::string_view synced_from);

} // namespace kiv::sync
