#include "core/sync/apply.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/base/text.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/platform/files.h"
#include "core/platform/descriptors.h"
#include "core/platform/work_folder.h"
#include "core/sync/download.h"
#include "core/sync/import_plan.h"
#include "core/sync/internal/digest.h"
#include "core/sync/resolve.h"

namespace kiv::sync {

namespace fs = std::filesystem;
using model::ChangeKind;
using model::Delivery;
using model::ModDeltaEntry;

namespace {

using platform::WriteStep;

std::string system_text(const std::error_code& code) { return platform::io_error(code).text(); }

// Asks the hook before a step whose failure is only noted: the error it injects, as the system's
// would be, or none.
std::error_code step(const platform::WriteStepHook& before_step, WriteStep kind) {
    if (auto asked = platform::before_step(before_step, kind); asked.is_error())
        return std::error_code(*asked.error().os_code(), std::generic_category());
    return {};
}

// The staging folder of a target: one per target in the private temporary folder, so that a
// download that broke off is found again, and resumed, by the next import into that target.
std::string staging_folder_name(const fs::path& target) {
    return "kiv-import-" + sha256_hex(platform::path_to_text(target)).substr(0, 32);
}

// The name that fails the plain-file-name test: the file name first, then a replaced change's
// previous name.
std::string_view unsafe_name_of(const ModDeltaEntry& change) {
    if (!is_plain_file_name(change.file_name))
        return change.file_name;
    return *change.previous_file_name;
}

// The jar a change carries in the pack's mods/: a regular file inside the pack, reached through
// no link (not even mods/ itself), so a pack cannot hand over any other file of this machine.
Result<fs::path> carried_jar(const fs::path& pack_root, const std::string& file_name) {
    const platform::OwnedFd root = TRY(platform::open_directory(pack_root));
    const platform::OwnedFd mods =
        TRY(platform::open_directory_at(root.get(), "mods", platform::CreateMissing::No));
    TRY(platform::open_regular_file_at(mods.get(), file_name));
    return pack_root / "mods" / file_name;
}

// Holds a target for one real import: an exclusive lock on .kiv/import.lock, released when the
// import ends (or its process does).
class TargetLock {
public:
    static Result<TargetLock> take(const fs::path& target, const platform::WriteStepHook& before_step) {
        const fs::path folder = target / ".kiv";
        if (!platform::is_dir(folder)) {
            TRY(platform::before_step(before_step, WriteStep::CreateFolder));
            TRY(platform::create_directories(folder));
        }
        const fs::path file = folder / "import.lock";
        TRY(platform::before_step(before_step, WriteStep::CreateFile));
        platform::OwnedFd lock{::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)};
        if (!lock.is_open())
            return CoreError::from_errno(errno);
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                return CoreError::from_errno(errno);
            return CoreError::other("Another import into " + platform::path_to_text(target) +
                                    " is running. Wait until it has finished, then try again.");
        }
        return TargetLock{std::move(lock)};
    }

private:
    explicit TargetLock(platform::OwnedFd lock) : m_lock(std::move(lock)) {}
    platform::OwnedFd m_lock;
};

struct Staging {
    std::optional<fs::path> folder;     // made for the first download
    std::vector<std::string> resumable; // the part files that failed downloads kept there
    std::vector<StagedChange> changes;
    std::vector<std::string> downloaded;
    std::vector<std::string> skipped;
    std::vector<std::string> errors;
};

// Finds or fetches the jar of every pending change, in manifest order. Only a failure to create
// the staging folder ends the import; every other problem is a text.
Result<Staging> stage_changes(std::vector<ModDeltaEntry> pending, const fs::path& pack_root,
                              const std::string& staging_name, DryRun dry_run,
                              const ImportProgressCallback& progress,
                              const platform::WriteStepHook& before_step) {
    const auto download_count =
        static_cast<uint64_t>(std::count_if(pending.begin(), pending.end(), [](const auto& change) {
            return change.delivery == Delivery::Download && change.kind != ChangeKind::Removed;
        }));
    uint64_t download_index = 0;
    Staging staging;
    std::optional<fs::path>& staging_folder = staging.folder;
    for (auto& change : pending) {
        if (!change_has_plain_names(change)) {
            staging.errors.push_back(
                "Refused a change of the update manifest whose file name is not a plain file "
                "name: " +
                std::string(unsafe_name_of(change)));
            continue;
        }
        StagedChange staged{std::move(change), std::nullopt};
        ModDeltaEntry& entry = staged.change;
        if (entry.kind == ChangeKind::Removed) {
            // Nothing to stage.
        } else if (entry.delivery == Delivery::Bundled) {
            auto carried = carried_jar(pack_root, entry.file_name);
            if (carried) {
                entry.source_path = platform::path_to_text(*carried);
                staged.staged_source = std::move(*carried);
            } else if (carried.error().os_code() == ENOENT) {
                staging.errors.push_back("Bundled mod missing from update pack: " + entry.file_name);
            } else {
                staging.errors.push_back("Bundled mod is not a plain file inside the update pack: " +
                                         entry.file_name);
            }
        } else if (!entry.download_url) {
            staging.errors.push_back("Missing download URL for " + entry.file_name + " in update manifest");
        } else if (!entry.sha256) {
            staging.errors.push_back("Missing sha256 for download entry " + entry.file_name);
        } else if (dry_run == DryRun::Yes) {
            staging.skipped.push_back("Would download " + entry.file_name + " from " +
                                      entry.download_provider.value_or("remote"));
        } else {
            ++download_index;
            if (progress)
                progress(model::ImportProgress{"download", download_index,
                                               std::max<uint64_t>(download_count, 1), entry.file_name});
            if (!staging_folder) {
                TRY(platform::before_step(before_step, WriteStep::CreateFolder));
                staging_folder = TRY(platform::private_temp_folder(staging_name));
            }
            const fs::path destination = *staging_folder / entry.file_name;
            Result<void> downloaded = platform::before_step(before_step, WriteStep::CreateFile);
            if (downloaded)
                downloaded = download_and_verify(*entry.download_url, *entry.sha256, destination);
            if (downloaded) {
                staging.downloaded.push_back(entry.file_name);
                entry.source_path = platform::path_to_text(destination);
                staged.staged_source = destination;
            } else {
                staging.errors.push_back(entry.file_name + ": " + downloaded.error().display());
                staging.resumable.push_back(part_path_for(destination).filename());
            }
        }
        staging.changes.push_back(std::move(staged));
    }
    return staging;
}

void append(std::vector<std::string>& to, std::vector<std::string>&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Makes the renames and removals in an open folder survive a power cut before the next step
// relies on them.
void sync_folder(int folder, const platform::WriteStepHook& before_step) {
    (void)platform::sync_steps(folder, before_step);
}

// Removes what a killed import left in its own staging folder: everything but the part files that
// downloads which broke off in this run kept. The folder is private to this account and the target
// lock says no other import is using it now.
void remove_leftovers(const fs::path& folder, const auto& is_leftover,
                      const platform::WriteStepHook& before_step) {
    std::error_code code;
    fs::directory_iterator listing(folder, code);
    if (code)
        return;
    std::vector<fs::path> leftovers;
    for (const fs::directory_iterator end; listing != end; listing.increment(code)) {
        if (code)
            break;
        if (is_leftover(listing->path().filename().native()))
            leftovers.push_back(listing->path());
    }
    for (const auto& leftover : leftovers) {
        if (step(before_step, WriteStep::Remove))
            continue;
        std::error_code ignored;
        fs::remove(leftover, ignored);
    }
}

// Opens the regular file `path` for reading, reached through no link at its last name.
Result<platform::OwnedFd> open_source(const fs::path& path) {
    const platform::OwnedFd folder = TRY(platform::open_directory(path.parent_path()));
    return platform::open_regular_file_at(folder.get(), path.filename());
}

// The SHA-256 of what an open file holds, read from its start.
Result<std::string> digest_of(int descriptor) {
    internal::DigestStream digest(internal::DigestAlgorithm::Sha256);
    std::string buffer(1 << 16, '\0');
    uint64_t offset = 0;
    for (;;) {
        const ssize_t count = ::pread(descriptor, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return CoreError::from_errno(errno);
        }
        if (count == 0)
            return digest.finish_hex();
        digest.update(std::string_view(buffer.data(), static_cast<size_t>(count)));
        offset += static_cast<uint64_t>(count);
    }
}

// A copy of the regular file `source` as the new file `name` of the open folder, not yet under its
// name (see PendingFile), with the SHA-256 of the bytes it received when that is asked for (a
// carried jar, whose digest is still to be checked; a downloaded one was checked on its way in).
struct Copy {
    platform::PendingFile file;
    std::optional<std::string> sha256;
};

enum class DigestCopy { No, Yes };

Result<Copy> copy_aside(const fs::path& source, int folder, const std::string& name, const fs::path& shown,
                        DigestCopy digest, const platform::WriteStepHook& before_step) {
    const platform::OwnedFd input = TRY(open_source(source));
    platform::PendingFile file = TRY(platform::PendingFile::create(folder, name, 0644, before_step));
    // The texts of the apply step name both files themselves and want the system's error alone.
    if (auto copied =
            platform::copy_descriptor_into(input.get(), source, file.descriptor(), shown, before_step);
        copied.is_error()) {
        const std::optional<int> code = copied.error().os_code();
        return code ? CoreError::from_errno(*code) : copied.release_error();
    }
    std::optional<std::string> sha256;
    if (digest == DigestCopy::Yes)
        sha256 = TRY(digest_of(file.descriptor()));
    return Copy{std::move(file), std::move(sha256)};
}

// Writes the last-sync record aside in .kiv/, synced, then renamed into place.
Result<void> write_last_sync_record(const fs::path& record_folder, const std::string& bytes,
                                    const platform::WriteStepHook& before_step) {
    const platform::OwnedFd folder = TRY(platform::open_directory(record_folder));
    platform::PendingFile file =
        TRY(platform::PendingFile::create(folder.get(), "last-sync.json", 0644, before_step));
    TRY(file.write(bytes));
    TRY(file.commit());
    return platform::sync_steps(folder.get(), before_step);
}

// After a real import the downloaded jars are in the target. Only what a download that broke off
// in this run kept (its part file) stays, for the next import to resume from, and with it the
// folder; whatever else lies there was left by a run that was killed, and goes.
void clean_staging_folder(std::optional<fs::path> folder, const std::string& staging_name,
                          const std::vector<std::string>& resumable,
                          const platform::WriteStepHook& before_step) {
    if (!folder) {
        auto base = platform::private_temp_base();
        if (!base || !platform::is_dir(*base / staging_name))
            return;
        folder = *base / staging_name;
    }
    remove_leftovers(
        *folder,
        [&](const std::string& name) {
            return std::find(resumable.begin(), resumable.end(), name) == resumable.end();
        },
        before_step);
    if (!step(before_step, WriteStep::Remove))
        ::rmdir(folder->c_str());
}

bool file_has_sha256(const fs::path& file, const std::optional<std::string>& sha256) {
    if (!sha256 || !platform::is_file(file))
        return false;
    const auto digest = sha256_file_hex(file);
    return digest && sha256_equal(*digest, *sha256);
}

} // namespace

std::string last_sync_record_json(uint64_t change_count, std::string_view synced_at,
                                  std::string_view synced_from) {
    json::Value::Object record;
    record["change_count"] = json::Value(change_count);
    record["synced_at"] = json::Value(synced_at);
    record["synced_from"] = json::Value(synced_from);
    record["version"] = json::Value(uint64_t{1});
    return json::to_pretty_json(json::Value(std::move(record)));
}

void remove_or_disable_mod(const fs::path& mods, const fs::path& disabled, std::string_view name,
                           RemovalMode mode, DryRun dry_run, std::vector<std::string>& removed,
                           std::vector<std::string>& errors, const platform::WriteStepHook& before_step) {
    const fs::path file_name{std::string(name)};
    fs::path jar = mods / file_name;
    bool in_disabled = false;
    if (!platform::is_file(jar)) {
        // A jar already only in disabled/ is deleted there, on an instance too.
        jar = disabled / file_name;
        in_disabled = true;
        if (!platform::is_file(jar))
            return;
    }
    if (dry_run == DryRun::Yes) {
        removed.emplace_back(name);
        return;
    }
    std::error_code code;
    if (mode == RemovalMode::Disable && !in_disabled) {
        if (!platform::is_dir(disabled)) {
            code = step(before_step, WriteStep::CreateFolder);
            if (!code)
                fs::create_directories(disabled, code);
            if (code) {
                errors.push_back("Failed to create disabled folder: " + system_text(code));
                return;
            }
        }
        code = step(before_step, WriteStep::Rename);
        if (!code)
            fs::rename(jar, disabled / file_name, code);
        if (code)
            errors.push_back("Failed to disable " + platform::path_to_text(jar) + ": " + system_text(code));
        else
            removed.emplace_back(name);
        return;
    }
    code = step(before_step, WriteStep::Remove);
    if ((code || !fs::remove(jar, code)) && code)
        errors.push_back("Failed to remove " + platform::path_to_text(jar) + ": " + system_text(code));
    else
        removed.emplace_back(name);
}

Result<model::ImportResult> apply_changes(const fs::path& target, const std::vector<StagedChange>& changes,
                                          model::PackSide target_side, std::string_view synced_from,
                                          DryRun dry_run, const platform::WriteStepHook& before_step) {
    const fs::path mods = target / "mods";
    const fs::path disabled = mods / "disabled";
    const fs::path record_folder = target / ".kiv";
    const RemovalMode mode =
        target_side == model::PackSide::Server ? RemovalMode::Delete : RemovalMode::Disable;
    std::optional<platform::OwnedFd> mods_folder;
    std::optional<platform::OwnedFd> disabled_folder;
    if (dry_run == DryRun::No) {
        if (!platform::is_dir(mods)) {
            TRY(platform::before_step(before_step, WriteStep::CreateFolder));
            TRY(platform::create_directories(mods));
        }
        if (mode == RemovalMode::Disable && !platform::is_dir(disabled)) {
            TRY(platform::before_step(before_step, WriteStep::CreateFolder));
            TRY(platform::create_directories(disabled));
        }
        mods_folder = TRY(platform::open_directory(mods));
        // The copies and records a killed import left beside the jars: KIV's temporaries, and
        // only those no living writer holds.
        platform::remove_abandoned_temporaries(mods_folder->get(), before_step);
        if (auto opened = platform::open_directory(disabled)) {
            disabled_folder = opened.release_value();
            platform::remove_abandoned_temporaries(disabled_folder->get(), before_step);
        }
        if (auto opened = platform::open_directory(record_folder))
            platform::remove_abandoned_temporaries(opened->get(), before_step);
    }

    model::ImportResult result;
    result.dry_run = dry_run == DryRun::Yes;
    for (const auto& [change, staged_source] : changes) {
        if (change.kind == ChangeKind::Removed) {
            remove_or_disable_mod(mods, disabled, change.file_name, mode, dry_run, result.removed,
                                  result.errors, before_step);
            continue;
        }
        if (!change.source_path) {
            result.skipped.push_back("No source path for " + change.file_name);
            continue;
        }
        if (!staged_source || !platform::is_file(*staged_source)) {
            result.skipped.push_back("Source not found: " + *change.source_path);
            continue;
        }
        const bool replaces = change.kind == ChangeKind::Replaced && change.previous_file_name;
        const bool replaces_same_name = replaces && *change.previous_file_name == change.file_name;
        const fs::path destination = mods / change.file_name;
        if (dry_run == DryRun::Yes) {
            if (replaces)
                remove_or_disable_mod(mods, disabled, *change.previous_file_name, mode, dry_run,
                                      result.removed, result.errors);
            if (platform::is_file(destination))
                result.overwritten.push_back(change.file_name);
            result.copied.push_back(change.file_name);
            continue;
        }

        // The new jar is copied aside (see PendingFile: the game never sees it), and only a
        // complete, synced copy with the right digest is renamed into place: a failed copy (a full
        // disk, a damaged carried jar) leaves the jar it would overwrite, and the jar it replaces,
        // as they were, and leaves no copy behind. Only then is the replaced jar moved away, so a
        // crash between the two steps leaves both jars, and the next run finishes the move.
        const auto copy_failed = [&](const std::string& text) {
            result.errors.push_back("Failed to copy " + platform::path_to_text(*staged_source) + " \u2192 " +
                                    platform::path_to_text(destination) + ": " + text);
        };
        const bool check_digest = change.delivery == Delivery::Bundled && change.sha256;
        auto copied = copy_aside(*staged_source, mods_folder->get(), change.file_name, destination,
                                 check_digest ? DigestCopy::Yes : DigestCopy::No, before_step);
        if (copied.is_error()) {
            copy_failed(copied.error().text());
            continue;
        }
        if (check_digest && !sha256_equal(*copied->sha256, *change.sha256)) {
            result.errors.push_back("Bundled mod " + change.file_name +
                                    " does not match its sha256 in the update manifest: expected " +
                                    *change.sha256 + ", got " + *copied->sha256);
            continue;
        }
        bool existed = platform::is_file(destination);
        if (replaces_same_name && existed && !file_has_sha256(destination, change.sha256)) {
            // The old jar under the same name: a copy goes to disabled/ first, and the rename
            // below replaces the original in one step. A destination that already holds the new
            // jar is a re-run after a crash, whose backup is already there.
            if (mode == RemovalMode::Disable) {
                auto backup = [&]() -> Result<void> {
                    if (!disabled_folder)
                        disabled_folder = TRY(platform::open_directory(disabled));
                    Copy kept = TRY(copy_aside(destination, disabled_folder->get(), change.file_name,
                                               disabled / change.file_name, DigestCopy::No, before_step));
                    return kept.file.commit();
                }();
                if (backup.is_error()) {
                    result.errors.push_back("Failed to disable " + platform::path_to_text(destination) +
                                            ": " + backup.error().text());
                    continue;
                }
            }
            result.removed.push_back(change.file_name);
            existed = false;
        }
        if (auto renamed = copied->file.commit(); renamed.is_error()) {
            copy_failed(renamed.error().text());
            continue;
        }
        sync_folder(mods_folder->get(), before_step);
        if (replaces && !replaces_same_name)
            remove_or_disable_mod(mods, disabled, *change.previous_file_name, mode, dry_run, result.removed,
                                  result.errors, before_step);
        if (existed)
            result.overwritten.push_back(change.file_name);
        result.copied.push_back(change.file_name);
    }

    if (dry_run == DryRun::No) {
        if (mode == RemovalMode::Disable) {
            if (auto opened = platform::open_directory(disabled))
                sync_folder(opened->get(), before_step);
        }
        sync_folder(mods_folder->get(), before_step);
        if (!platform::is_dir(record_folder)) {
            TRY(platform::before_step(before_step, WriteStep::CreateFolder));
            TRY(platform::create_directories(record_folder));
        }
        TRY(write_last_sync_record(record_folder,
                                   last_sync_record_json(changes.size(), unix_timestamp_now(), synced_from),
                                   before_step));
    }
    return result;
}

Result<model::ImportResult> import_update_pack(const fs::path& target, model::PackSide target_side,
                                               const fs::path& pack, DryRun dry_run,
                                               const ImportProgressCallback& progress,
                                               const platform::WriteStepHook& before_step) {
    const auto source = TRY(resolve_update_source(pack));
    const auto text = TRY(read_manifest_file(source.root()));
    auto manifest = TRY(model::parse_update_pack_manifest(text));
    auto pending = TRY(plan_import(std::move(manifest.changes), target, target_side));

    model::ImportResult result;
    result.dry_run = dry_run == DryRun::Yes;
    if (pending.empty()) {
        result.skipped.emplace_back(already_applied_text);
        return result;
    }

    // Taken once there is something to do, so a folder that is no instance, or one already up to
    // date, gets no .kiv/. A plan made while another import was applying is still sound: every
    // step of the apply finds its work done and does it again harmlessly or not at all.
    std::optional<TargetLock> lock;
    if (dry_run == DryRun::No)
        lock = TRY(TargetLock::take(target, before_step));

    const std::string staging_name = staging_folder_name(target);
    auto staging =
        TRY(stage_changes(std::move(pending), source.root(), staging_name, dry_run, progress, before_step));
    if (progress)
        progress(model::ImportProgress{"apply", 1, 1, std::nullopt});
    result =
        TRY(apply_changes(target, staging.changes, target_side, manifest.source_path, dry_run, before_step));

    if (dry_run == DryRun::Yes) {
        for (const auto& [change, staged_source] : staging.changes) {
            if (change.delivery != Delivery::Download || change.kind == ChangeKind::Removed)
                continue;
            if (std::find(result.copied.begin(), result.copied.end(), change.file_name) ==
                result.copied.end())
                result.copied.push_back(change.file_name);
        }
    }
    result.downloaded = std::move(staging.downloaded);
    append(result.skipped, std::move(staging.skipped));
    append(result.errors, std::move(staging.errors));

    if (dry_run == DryRun::No)
        clean_staging_folder(staging.folder, staging_name, staging.resumable, before_step);
    return result;
}

Result<model::ImportResult> core_import_update_pack(const fs::path& target, model::PackSide target_side,
                                                    const fs::path& pack, DryRun dry_run,
                                                    const ImportProgressCallback& progress) {
    return import_update_pack(target, target_side, pack, dry_run, progress);
}

} // namespace kiv::sync
