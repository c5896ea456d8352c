#pragma once

// Applying an update pack to an instance or a generated server folder: the pack is resolved and
// planned (import_plan.h), each pending jar is staged (carried in the pack's mods/, or downloaded
// into a staging folder and checked against its SHA-256), and the apply step copies the jars into
// the target's mods/, moves replaced and removed jars into mods/disabled/ (a server folder deletes
// them) and writes .kiv/last-sync.json. Problems with single files are collected in the result.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/model/update_pack.h"

namespace kiv::sync {

enum class DryRun { No, Yes };

// Called synchronously on the import's thread: "download" before each download, "apply" once.
// An empty function is no callback.
using ImportProgressCallback = std::function<void(model::ImportProgress)>;

inline constexpr std::string_view already_applied_text = "This update is already applied to your modpack.";

// One change for the apply step, with the jar the staging found for it. Only a staged source is
// ever read: a source_path that the manifest brought along names a file on the author's machine
// and may name any file on this one, so it is reported but never opened.
struct StagedChange {
    model::ModDeltaEntry change;
    std::optional<std::filesystem::path> staged_source;
};

Result<model::ImportResult> import_update_pack(const std::filesystem::path& target,
                                               model::PackSide target_side, const std::filesystem::path& pack,
                                               DryRun dry_run, const ImportProgressCallback& progress);
Result<model::ImportResult> core_import_update_pack(const std::filesystem::path& target,
                                                    model::PackSide target_side,
                                                    const std::filesystem::path& pack, DryRun dry_run,
                                                    const ImportProgressCallback& progress);

// Copies, disables or deletes as the changes say and, unless in a dry run, writes the last-sync
// record (an error there is returned although the jars are in place). The result's downloaded
// list is empty.
Result<model::ImportResult> apply_changes(const std::filesystem::path& target,
                                          const std::vector<StagedChange>& changes,
                                          model::PackSide target_side, std::string_view synced_from,
                                          DryRun dry_run);

enum class RemovalMode { Disable, Delete };

// Moves mods/<name> into the disabled folder (RemovalMode::Disable) or deletes it; a jar that is
// only in the disabled folder is deleted. Appends the name to `removed` or a text to `errors`;
// nothing when neither file is there.
void remove_or_disable_mod(const std::filesystem::path& mods, const std::filesystem::path& disabled,
                           std::string_view name, RemovalMode mode, DryRun dry_run,
                           std::vector<std::string>& removed, std::vector<std::string>& errors);

// The bytes of .kiv/last-sync.json: change_count, synced_at, synced_from, version 1, pretty.
std::string last_sync_record_json(uint64_t change_count, std::string_view synced_at,
                                  std::string_view synced_from);

} // namespace kiv::sync
