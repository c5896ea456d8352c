#include "core/sync/apply.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/base/text.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/platform/case_check.h"
#include "core/platform/entry_listing.h"
#include "core/platform/file_copies.h"
#include "core/platform/files.h"
#include "core/platform/files_at.h"
#include "core/platform/folder_changes.h"
#include "core/platform/folder_opener.h"
#include "core/platform/leftovers.h"
#include "core/platform/ordered_copies.h"
#include "core/platform/output_folder.h"
#include "core/platform/owned_fd.h"
#include "core/platform/pending_file.h"
#include "core/platform/work_folder.h"
#include "core/platform/write_steps.h"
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

// The texts of the apply step name the files themselves and want the system's error alone: the
// cause of an error that names its file, the text itself when the system gave no code.
std::string system_text(const CoreError& error) {
    const std::optional<int> code = error.os_code();
    return code ? CoreError::from_errno(*code).text() : error.text();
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

// The target, opened as the output folders are (a link on the way followed only where no other
// account can have put it), with its path for the texts.
struct TargetFolder {
    fs::path path;
    platform::OwnedFd descriptor;
};

Result<TargetFolder> open_target(const fs::path& target) {
    return TargetFolder{target, TRY(platform::open_output_folder(target, platform::CreateMissing::No))};
}

// Whether the entry `name` of the open folder is a regular file (a link to one counts). A name that
// cannot be opened for want of it is none: for a moment after a jar was moved away, a FUSE driver
// (exfat-fuse) still shows it under a name in other letters that was looked up before.
bool is_file_at(int folder, const std::string& name) {
    struct stat info {};
    if (folder < 0 || ::fstatat(folder, name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode))
        return false;
    const Result<platform::ReadOnlyFile> opened = platform::ReadOnlyFile::open_at(folder, name);
    return opened || !opened.error().is_not_found();
}

// The same for the name in exactly its letters: where mods/ does not tell upper from lower case,
// "Mod.jar" is found through "mod.jar", which may be the jar this import has just put in place.
bool is_exact_file_at(int folder, const std::string& name) {
    return is_file_at(folder, name) && platform::lists_name_at(folder, name);
}

bool is_ascii(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char letter) { return (letter & 0x80) == 0; });
}

// The first of the jars this import put into mods/ whose name is one file there with `name`, where
// the file system folds letters beyond ASCII (É and é on exFAT); two ASCII names were checked
// before the copies (see refuse_case_twins). Asked before `name` is given to a file: a name not
// found yet is none.
std::optional<std::string> placed_as_one_file(int mods, const std::string& name,
                                              const std::vector<std::string>& placed) {
    struct stat found {};
    if (mods < 0 || ::fstatat(mods, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    const bool ascii = is_ascii(name);
    for (const std::string& jar : placed)
        if (!(ascii && is_ascii(jar)) && platform::are_one_file_at(mods, name, jar))
            return jar;
    return std::nullopt;
}

// For each removed change, the names of the jars the changes before it copy that are one file with
// the jar it removes, where mods/ does not tell upper from lower case (added mod.jar, then removed
// Mod.jar). Found before anything is written, while each look-up in mods/ shows what it holds; each
// name is looked up once.
std::vector<std::vector<std::string>> removals_one_file_with_copies(const std::vector<StagedChange>& changes,
                                                                    int mods,
                                                                    const std::vector<bool>& refused) {
    std::vector<std::vector<std::string>> found(changes.size());
    const auto removes = [](const StagedChange& staged) { return staged.change.kind == ChangeKind::Removed; };
    if (mods < 0 || std::none_of(changes.begin(), changes.end(), removes))
        return found;
    std::vector<std::optional<struct stat>> looked_up(changes.size());
    for (size_t index = 0; index < changes.size(); ++index) {
        struct stat info {};
        if (!refused[index] &&
            ::fstatat(mods, changes[index].change.file_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            looked_up[index] = info;
    }
    for (size_t index = 0; index < changes.size(); ++index) {
        const ModDeltaEntry& change = changes[index].change;
        if (!looked_up[index] || change.kind != ChangeKind::Removed)
            continue;
        for (size_t earlier = 0; earlier < index; ++earlier) {
            const ModDeltaEntry& copy = changes[earlier].change;
            if (looked_up[earlier] && copy.kind != ChangeKind::Removed &&
                platform::may_be_one_file(*looked_up[index], *looked_up[earlier]) &&
                platform::are_one_file_at(mods, change.file_name, copy.file_name))
                found[index].push_back(copy.file_name);
        }
    }
    return found;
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

// Holds a target for one real import: an exclusive lock on .kiv/import.lock (a private file of
// this account, see take_lock_file_at), released when the import ends (or its process does).
class TargetLock {
public:
    static Result<TargetLock> take(const TargetFolder& target, const platform::WriteStepHook& before_step) {
        const platform::OwnedFd folder = TRY(
            platform::open_output_subfolder(target.descriptor.get(), ".kiv", platform::LinkPolicy::Trusted,
                                            platform::CreateMissing::Yes, target.path / ".kiv", before_step));
        Result<platform::OwnedFd> lock =
            platform::take_lock_file_at(folder.get(), "import.lock", before_step);
        if (lock.is_error() && lock.error().os_code() == EWOULDBLOCK)
            return CoreError::other("Another import into " + platform::path_to_text(target.path) +
                                    " is running. Wait until it has finished, then try again.");
        if (lock.is_error())
            return platform::file_error("Could not create", target.path / ".kiv" / "import.lock",
                                        lock.error());
        return TargetLock{lock.release_value()};
    }

private:
    explicit TargetLock(platform::OwnedFd lock) : m_lock(std::move(lock)) {}
    platform::OwnedFd m_lock;
};

// The staging folder, made in this account's private temporary folder; errors name it.
Result<fs::path> make_staging_folder(const std::string& staging_name,
                                     const platform::WriteStepHook& before_step) {
    Result<void> asked = platform::before_step(before_step, WriteStep::CreateFolder);
    Result<fs::path> made =
        asked ? platform::private_temp_folder(staging_name) : Result<fs::path>(asked.error());
    if (made.is_error()) {
        const Result<fs::path> base = platform::private_temp_base();
        return platform::file_error("Could not create", base ? *base / staging_name : fs::path(staging_name),
                                    made.error());
    }
    return made;
}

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
Result<Staging> stage_changes(std::vector<ModDeltaEntry> pending, const UpdateManifestSource& pack,
                              const fs::path& pack_path, const std::string& staging_name, DryRun dry_run,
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
        StagedChange staged{std::move(change), std::nullopt, {}};
        ModDeltaEntry& entry = staged.change;
        if (entry.kind == ChangeKind::Removed) {
            // Nothing to stage.
        } else if (entry.delivery == Delivery::Bundled && pack.archive()) {
            // The zip passed every check its extraction makes before it writes; the entry that
            // would have been extracted as mods/<file_name> is read into the copy itself.
            const UpdateManifestSource::Carried found = pack.carried_entry(entry.file_name);
            const archive::ZipEntry* carried = found.file;
            if (carried) {
                const fs::path shown = pack_path / fs::path(carried->name);
                entry.source_path = platform::path_to_text(shown);
                staged.staged_source = shown;
                staged.read_source = [archive = pack.archive(), carried](const platform::WritePiece& write) {
                    return archive->read_entry_to(*carried, write);
                };
            } else if (!found.folder) {
                staging.errors.push_back("Bundled mod missing from update pack: " + entry.file_name);
            } else {
                staging.errors.push_back("Bundled mod is not a plain file inside the update pack: " +
                                         entry.file_name);
            }
        } else if (entry.delivery == Delivery::Bundled) {
            auto carried = carried_jar(pack.folder()->root(), entry.file_name);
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
            if (!staging_folder)
                staging_folder = TRY(make_staging_folder(staging_name, before_step));
            const fs::path destination = *staging_folder / entry.file_name;
            Result<void> downloaded = platform::before_step(before_step, WriteStep::CreateFile);
            if (downloaded.is_error())
                downloaded =
                    platform::file_error("Could not create", part_path_for(destination), downloaded.error());
            if (downloaded)
                downloaded = download_and_verify(*entry.download_url, *entry.sha256, destination);
            if (downloaded) {
                staging.downloaded.push_back(entry.file_name);
                entry.source_path = platform::path_to_text(destination);
                staged.staged_source = destination;
            } else {
                staging.errors.push_back(entry.file_name + ": " + downloaded.error().display());
                const fs::path part = part_path_for(destination);
                staging.resumable.push_back(part.filename());
                staging.resumable.push_back(resume_validator_path_for(part).filename());
            }
        }
        staging.changes.push_back(std::move(staged));
    }
    return staging;
}

// The pending changes whose jar the pack carries.
size_t carried_copies(const std::vector<ModDeltaEntry>& pending) {
    return static_cast<size_t>(std::count_if(pending.begin(), pending.end(), [](const ModDeltaEntry& change) {
        return change.delivery == Delivery::Bundled && change.kind != ChangeKind::Removed;
    }));
}

// How many copies may be open together: each holds two descriptors (the file and its folder),
// and half of what the process may open is left to everything else.
size_t copies_open_at_once() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1024;
    return static_cast<size_t>(limit.rlim_cur / 4);
}

void append(std::vector<std::string>& to, std::vector<std::string>&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The SHA-256 of what an open file holds, read from its start.
Result<std::string> digest_of(int descriptor) {
    internal::DigestStream digest(internal::DigestAlgorithm::Sha256);
    std::string buffer(1 << 16, '\0');
    uint64_t offset = 0;
    for (;;) {
        const size_t count = TRY(platform::read_some_at(descriptor, buffer.data(), buffer.size(), offset));
        if (count == 0)
            return digest.finish_hex();
        digest.update(std::string_view(buffer.data(), count));
        offset += count;
    }
}

// Writes the last-sync record aside in .kiv/ (reached as the output folders are), synced, then renamed into
// place.
Result<void> write_last_sync_record(const TargetFolder& target, const std::string& bytes,
                                    const platform::WriteStepHook& before_step) {
    const platform::OwnedFd folder =
        TRY(platform::open_output_subfolder(target.descriptor.get(), ".kiv", platform::LinkPolicy::Trusted,
                                            platform::CreateMissing::Yes, target.path / ".kiv", before_step));
    Result<void> written = [&]() -> Result<void> {
        platform::PendingFile file =
            TRY(platform::PendingFile::create(folder.get(), "last-sync.json", 0644, before_step));
        TRY(file.write(bytes));
        return file.commit();
    }();
    if (written.is_error())
        return platform::file_error("Could not write", target.path / ".kiv" / "last-sync.json",
                                    written.error());
    return {};
}

// After a real import the downloaded jars are in the target. Only what a download that broke off
// in this run kept (its part file) stays, for the next import to resume from, and with it the
// folder; the other files there were left by a run that was killed, and go. The folder is this
// account's private one (see private_temp_folder) and the target lock says no other import is
// using it now; the one clean-up (see remove_leftovers) takes its files and then the folder, once
// it is empty.
void clean_staging_folder(const std::string& staging_name, const std::vector<std::string>& resumable,
                          const platform::WriteStepHook& before_step) {
    const Result<fs::path> base = platform::private_temp_base();
    if (!base)
        return;
    const Result<platform::OwnedFd> base_folder = platform::open_directory(*base);
    if (!base_folder)
        return;
    if (const Result<platform::OwnedFd> folder =
            platform::open_directory_at(base_folder->get(), staging_name, platform::CreateMissing::No)) {
        const auto left_over = [&resumable](std::string_view name) {
            return std::find(resumable.begin(), resumable.end(), name) == resumable.end();
        };
        platform::remove_leftovers(folder->get(), {left_over, {}, {}}, before_step);
    }
    const auto is_staging = [&staging_name](std::string_view name) { return name == staging_name; };
    platform::remove_leftovers(base_folder->get(), {{}, is_staging, {}}, before_step);
}

// The old jar of a same-name replacement, set aside in disabled/ before the new jar takes its name,
// so that it is kept whatever stops the import: a copy of it, or, where the jar is a link (the
// user's own, into a shared store say), the link itself, moved. Undone when the new jar cannot take
// the name after all.
struct SetAside {
    bool moved_link = false;
    dev_t device = 0; // of the copy
    ino_t inode = 0;
};

Result<SetAside> set_aside(ModsFolders& folders, const std::string& name, const fs::path& jar,
                           const fs::path& shown, const platform::WriteStepHook& before_step) {
    const int mods = folders.mods_fd.get();
    const int disabled = folders.disabled_fd.get();
    struct stat entry {};
    if (::fstatat(mods, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
        TRY(platform::rename_entry_at(mods, name, disabled, name, before_step));
        folders.mods_changed = folders.disabled_changed = true;
        return SetAside{true};
    }
    const platform::OwnedFd old = TRY(platform::open_regular_file_at(mods, name));
    platform::PendingFile kept = TRY(platform::PendingFile::create(disabled, name, 0644, before_step));
    TRY(platform::copy_descriptor_into(old.get(), jar, kept.descriptor(), shown, before_step));
    // The copy and its name reach the disk (the folder synced now) before the new jar takes the
    // old one's name, so that no power cut loses both.
    TRY(kept.commit());
    struct stat copy {};
    if (::fstat(kept.descriptor(), &copy) != 0)
        return CoreError::from_errno(errno);
    return SetAside{false, copy.st_dev, copy.st_ino};
}

// Puts the old jar back as it was: the link into mods/ again, or the copy removed (when it is still
// the one made). Nothing else is touched; what cannot be undone stays.
void undo_set_aside(const SetAside& aside, const ModsFolders& folders, const std::string& name) {
    const int disabled = folders.disabled_fd.get();
    if (aside.moved_link) {
        (void)platform::rename_without_replacing(disabled, name, folders.mods_fd.get(), name);
        return;
    }
    struct stat now {};
    if (::fstatat(disabled, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == aside.device &&
        now.st_ino == aside.inode)
        (void)platform::remove_entry_at(disabled, name);
}

// Whether the jar `name` of the open folder (a link to one counts) holds the bytes of that SHA-256.
bool file_has_sha256(int folder, const std::string& name, const std::optional<std::string>& sha256) {
    if (!sha256)
        return false;
    const Result<platform::ReadOnlyFile> file = platform::ReadOnlyFile::open_at(folder, name);
    if (!file)
        return false;
    const Result<std::string> digest = digest_of(file->descriptor());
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

Result<ModsFolders> ModsFolders::open(int target, const fs::path& target_path, RemovalMode mode,
                                      DryRun dry_run, const platform::WriteStepHook& before_step) {
    ModsFolders folders;
    folders.mods = target_path / "mods";
    folders.disabled = folders.mods / "disabled";
    const platform::CreateMissing create =
        dry_run == DryRun::No ? platform::CreateMissing::Yes : platform::CreateMissing::No;
    Result<platform::OwnedFd> mods = platform::open_output_subfolder(
        target, "mods", platform::LinkPolicy::Trusted, create, folders.mods, before_step);
    if (mods.is_error()) {
        // A dry run of a target without mods/ has nothing to replace; anything else it refuses as
        // the real run would.
        if (dry_run == DryRun::Yes && mods.error().is_not_found())
            return folders;
        return mods.release_error();
    }
    folders.mods_fd = mods.release_value();
    const platform::CreateMissing create_disabled =
        mode == RemovalMode::Disable ? create : platform::CreateMissing::No;
    Result<platform::OwnedFd> disabled =
        platform::open_output_subfolder(folders.mods_fd.get(), "disabled", platform::LinkPolicy::Trusted,
                                        create_disabled, folders.disabled, before_step);
    if (disabled)
        folders.disabled_fd = disabled.release_value();
    else if (!disabled.error().is_not_found())
        return disabled.release_error();
    return folders;
}

void ModsFolders::sync_changed(const platform::WriteStepHook& before_step,
                               const std::function<void(const fs::path&, const CoreError&)>& failed) const {
    // A folder that cannot be synced keeps its names all the same: only a power cut in the next
    // moments could lose them, and the jars are in place now. The failure is named all the same.
    if (disabled_changed && disabled_fd.is_open())
        if (auto synced = platform::sync_folder(disabled_fd.get(), before_step); synced.is_error())
            failed(disabled, synced.error());
    if (mods_changed && mods_fd.is_open())
        if (auto synced = platform::sync_folder(mods_fd.get(), before_step); synced.is_error())
            failed(mods, synced.error());
}

void remove_or_disable_mod(ModsFolders& folders, std::string_view name, RemovalMode mode, DryRun dry_run,
                           std::vector<std::string>& removed, std::vector<std::string>& errors,
                           const platform::WriteStepHook& before_step) {
    const std::string file_name(name);
    int from = folders.mods_fd.get();
    fs::path jar = folders.mods / file_name;
    bool in_disabled = false;
    // The jar of exactly this name: where the folder does not tell upper from lower case, another
    // name would find a jar of other letters, the new jar of a case-only rename among them.
    if (!is_exact_file_at(from, file_name)) {
        // A jar already only in disabled/ is deleted there, on an instance too.
        from = folders.disabled_fd.get();
        jar = folders.disabled / file_name;
        in_disabled = true;
        if (!is_exact_file_at(from, file_name))
            return;
    }
    if (dry_run == DryRun::Yes) {
        removed.push_back(file_name);
        return;
    }
    if (mode == RemovalMode::Disable && !in_disabled) {
        if (!folders.disabled_fd.is_open()) {
            Result<platform::OwnedFd> made = platform::open_output_subfolder(
                folders.mods_fd.get(), "disabled", platform::LinkPolicy::Trusted,
                platform::CreateMissing::Yes, folders.disabled, before_step);
            if (made.is_error()) {
                errors.push_back("Failed to create disabled folder: " + system_text(made.error()));
                return;
            }
            folders.disabled_fd = made.release_value();
        }
        if (auto moved =
                platform::rename_entry_at(from, file_name, folders.disabled_fd.get(), file_name, before_step);
            moved.is_error()) {
            errors.push_back("Failed to disable " + platform::path_to_text(jar) + ": " +
                             system_text(moved.error()));
            return;
        }
        folders.mods_changed = folders.disabled_changed = true;
        removed.push_back(file_name);
        return;
    }
    if (auto gone = platform::remove_entry_at(from, file_name, before_step);
        gone.is_error() && gone.error().os_code() != ENOENT) {
        errors.push_back("Failed to remove " + platform::path_to_text(jar) + ": " +
                         system_text(gone.error()));
        return;
    }
    (in_disabled ? folders.disabled_changed : folders.mods_changed) = true;
    removed.push_back(file_name);
}

// Which changes are refused because their jars' names differ only in case from another's that this
// import copies into mods/, where its file system takes the two for one (Mod.jar and mod.jar on
// exFAT): both are named in `errors` and neither is applied, so both jars of the instance stay as
// they are. Found out in mods/ before anything is written (a dry run writes nothing, not even the
// probe).
std::vector<bool> refuse_case_twins(const std::vector<StagedChange>& changes, const ModsFolders& folders,
                                    DryRun dry_run, std::vector<std::string>& errors,
                                    const platform::WriteStepHook& before_step) {
    std::vector<bool> refused(changes.size(), false);
    std::vector<std::string> copied;
    for (const auto& staged : changes)
        if (staged.change.kind != ChangeKind::Removed)
            copied.push_back(staged.change.file_name);
    if (dry_run == DryRun::Yes || !platform::first_case_twins(copied))
        return refused;
    // Where the probe itself fails, nothing tells whether the two are one file: neither is written,
    // and the failure is named instead.
    Result<bool> apart = platform::tells_case_apart(folders.mods_fd.get(), before_step);
    if (apart && *apart)
        return refused;
    if (apart.is_error())
        errors.push_back(platform::file_error("Could not write into", folders.mods, apart.error()).text());
    std::map<std::string, std::vector<size_t>> by_folded;
    for (size_t index = 0; index < changes.size(); ++index)
        if (changes[index].change.kind != ChangeKind::Removed)
            by_folded[to_ascii_lower(changes[index].change.file_name)].push_back(index);
    for (size_t index = 0; index < changes.size(); ++index) {
        const ModDeltaEntry& change = changes[index].change;
        if (change.kind == ChangeKind::Removed || refused[index])
            continue;
        const std::vector<size_t>& same = by_folded[to_ascii_lower(change.file_name)];
        bool twins = false;
        for (const size_t other : same)
            if (changes[other].change.file_name != change.file_name && !refused[other]) {
                if (apart)
                    errors.push_back(platform::case_twins_text(
                        change.file_name, changes[other].change.file_name, folders.mods));
                twins = true;
            }
        if (twins)
            for (const size_t other : same)
                refused[other] = true;
    }
    return refused;
}

Result<model::ImportResult> apply_changes(const fs::path& target, const std::vector<StagedChange>& changes,
                                          model::PackSide target_side, std::string_view synced_from,
                                          DryRun dry_run, const platform::WriteStepHook& before_step,
                                          KnownDigests* verified) {
    const RemovalMode mode =
        target_side == model::PackSide::Server ? RemovalMode::Delete : RemovalMode::Disable;
    // Every create, rename and remove below is made relative to these open folders: the target,
    // and mods/, mods/disabled/ and .kiv/ below it one name at a time, each as the output folders
    // are reached (the user's own link is followed, another account's in a shared folder refused).
    const TargetFolder target_folder = TRY(open_target(target));
    ModsFolders folders =
        TRY(ModsFolders::open(target_folder.descriptor.get(), target, mode, dry_run, before_step));
    const fs::path& disabled = folders.disabled;
    if (dry_run == DryRun::No) {
        // The copies and records a killed import left beside the jars: KIV's temporaries, and
        // only those no living writer holds.
        platform::remove_abandoned_temporaries(folders.mods_fd.get(), before_step);
        if (folders.disabled_fd.is_open())
            platform::remove_abandoned_temporaries(folders.disabled_fd.get(), before_step);
        if (auto opened = platform::open_output_subfolder(target_folder.descriptor.get(), ".kiv",
                                                          platform::LinkPolicy::Trusted,
                                                          platform::CreateMissing::No, target / ".kiv"))
            platform::remove_abandoned_temporaries(opened->get(), before_step);
    }

    model::ImportResult result;
    result.dry_run = dry_run == DryRun::Yes;
    const std::vector<bool> refused =
        refuse_case_twins(changes, folders, dry_run, result.errors, before_step);
    platform::WrittenFiles written; // the jars copied into mods/
    // A folder that could not be synced is named once, however many of its names it fails for:
    // what it holds is what the result says, only not yet sure to outlast a power cut.
    std::vector<fs::path> unsynced;
    const auto sync_failed = [&](const fs::path& folder, const CoreError& error) {
        if (std::find(unsynced.begin(), unsynced.end(), folder) != unsynced.end())
            return;
        unsynced.push_back(folder);
        result.errors.push_back("Failed to sync " + platform::path_to_text(folder) + ": " + error.text());
    };
    // The hook is asked by the workers that copy and by this thread: one call at a time.
    std::mutex hook_mutex;
    platform::WriteStepHook guarded;
    if (before_step)
        guarded = [&](WriteStep step) {
            std::lock_guard lock(hook_mutex);
            return before_step(step);
        };

    // The new jars of a real run are copied aside and synced on the data-parallel pool (see
    // copy_each_in_order), a few ahead of the changes this thread applies, one after another in
    // their order. A carried jar's digest is taken from the bytes as they pass into its copy.
    const auto source_found = [](const StagedChange& staged) {
        return staged.change.source_path && staged.staged_source &&
               (staged.read_source || platform::is_file(*staged.staged_source));
    };
    const auto checks_digest = [](const model::ModDeltaEntry& change) {
        return change.delivery == Delivery::Bundled && change.sha256.has_value();
    };
    std::vector<platform::OrderedCopy> copies;
    std::vector<size_t> change_of_copy;
    for (size_t index = 0; index < changes.size(); ++index) {
        const auto& [change, staged_source, read_source] = changes[index];
        if (refused[index] || dry_run == DryRun::Yes || change.kind == ChangeKind::Removed ||
            !source_found(changes[index]))
            continue;
        copies.push_back({folders.mods_fd.get(),
                          *staged_source,
                          change.file_name,
                          folders.mods / change.file_name,
                          platform::LinkPolicy::Never,
                          checks_digest(change) ? platform::SeeBytes::Yes : platform::SeeBytes::No,
                          {}});
        change_of_copy.push_back(index);
    }
    // Each copy is made by one worker, which alone touches its slots.
    std::vector<std::optional<std::string>> digests(copies.size());
    std::vector<std::unique_ptr<internal::DigestStream>> streams(copies.size());
    platform::CopyWatch watch;
    watch.see = [&](size_t index, std::string_view piece) {
        if (!streams[index])
            streams[index] = std::make_unique<internal::DigestStream>(internal::DigestAlgorithm::Sha256);
        streams[index]->update(piece);
    };
    watch.check = [&](size_t index, int) -> Result<void> {
        if (checks_digest(changes[change_of_copy[index]].change))
            digests[index] = streams[index] ? streams[index]->finish_hex()
                                            : internal::digest_hex({}, internal::DigestAlgorithm::Sha256);
        streams[index].reset();
        return {};
    };
    // Jars carried in a zip are read out of it into their copies. A zip whose entry cannot be read
    // fails the import, as its extraction would have, and before any change: every copy is made
    // before the first is put in place, and none is when one of them could not be read.
    std::vector<std::optional<CoreError>> unreadable(copies.size());
    bool from_zip = false;
    for (size_t index = 0; index < copies.size(); ++index) {
        const platform::ReadSource& read = changes[change_of_copy[index]].read_source;
        if (!read)
            continue;
        copies[index].read = [&read, &slot = unreadable[index]](const platform::WritePiece& write) {
            bool write_failed = false;
            Result<void> done = read([&](std::string_view piece) -> Result<void> {
                Result<void> written = write(piece);
                write_failed = written.is_error();
                return written;
            });
            if (done.is_error() && !write_failed)
                slot = done.error();
            return done;
        };
        from_zip = true;
    }
    if (from_zip)
        watch.before_taking = [&]() -> Result<void> {
            for (const auto& failure : unreadable)
                if (failure)
                    return *failure;
            return {};
        };

    const std::optional<std::string> no_digest;
    const std::vector<std::vector<std::string>> removals_one_file =
        removals_one_file_with_copies(changes, folders.mods_fd.get(), refused);
    // A copy whose name a later removal's jar holds in other letters (added mod.jar, then removed
    // Mod.jar, where mods/ does not tell upper from lower case) would be renamed over that jar: the
    // jar is set aside first, as the removal would set it aside, and the removal is then done.
    std::map<std::string, size_t> removal_by_copy;
    for (size_t index = 0; index < changes.size(); ++index)
        for (const std::string& copy : removals_one_file[index])
            removal_by_copy.emplace(copy, index);
    const auto removal_taken_over = [&](const ModDeltaEntry& change) -> std::optional<size_t> {
        if (change.kind == ChangeKind::Replaced && change.previous_file_name)
            return std::nullopt;
        const auto found = removal_by_copy.find(change.file_name);
        return found == removal_by_copy.end() ? std::nullopt : std::optional<size_t>(found->second);
    };
    std::set<size_t> removals_done;
    const auto apply_other = [&](size_t index) {
        const StagedChange& staged = changes[index];
        const auto& [change, staged_source, read_source] = staged;
        if (change.kind == ChangeKind::Removed) {
            if (removals_done.contains(index))
                return;
            // Where mods/ does not tell upper from lower case, the jar to remove may be one file with
            // a jar this import has put in place (added mod.jar, removed Mod.jar): removing it would
            // remove the new jar, so it stays, and the result says why.
            const std::vector<std::string>& one_file = removals_one_file[index];
            const auto placed = std::find_first_of(one_file.begin(), one_file.end(), result.copied.begin(),
                                                   result.copied.end());
            if (placed != one_file.end()) {
                result.errors.push_back(change.file_name + " and " + *placed + " are one file in " +
                                        platform::path_to_text(folders.mods) +
                                        ", whose file system does not tell upper from lower case, so " +
                                        change.file_name + " is not removed: that would remove " + *placed +
                                        ", which this update puts in place.");
                return;
            }
            remove_or_disable_mod(folders, change.file_name, mode, dry_run, result.removed, result.errors,
                                  guarded);
            return;
        }
        if (!change.source_path) {
            result.skipped.push_back("No source path for " + change.file_name);
            return;
        }
        if (!source_found(staged)) {
            result.skipped.push_back("Source not found: " + *change.source_path);
            return;
        }
        // A dry run: what the real one would do.
        const std::optional<size_t> removal = removal_taken_over(change);
        if (change.kind == ChangeKind::Replaced && change.previous_file_name)
            remove_or_disable_mod(folders, *change.previous_file_name, mode, dry_run, result.removed,
                                  result.errors);
        else if (removal) {
            remove_or_disable_mod(folders, changes[*removal].change.file_name, mode, dry_run, result.removed,
                                  result.errors);
            removals_done.insert(*removal);
        }
        if (!removal && is_file_at(folders.mods_fd.get(), change.file_name))
            result.overwritten.push_back(change.file_name);
        result.copied.push_back(change.file_name);
    };

    // The new jar was copied aside (see PendingFile: the game never sees it), and only a complete,
    // synced copy with the right digest is renamed into place: a failed copy (a full disk, a
    // damaged carried jar) leaves the jar it would overwrite, and the jar it replaces, as they
    // were, and leaves no copy behind. Only then is the replaced jar moved away, so a crash
    // between the two steps leaves both jars, and the next run finishes the move.
    const auto apply_copy = [&](const StagedChange& staged, Result<platform::PendingFile>& copied,
                                const std::optional<std::string>& sha256) {
        const auto& [change, staged_source, read_source] = staged;
        const bool replaces = change.kind == ChangeKind::Replaced && change.previous_file_name;
        // A new name that differs from the old one only in case is the old jar's name too where
        // mods/ does not tell upper from lower case: the rename below would replace the old jar,
        // so it is replaced as under its own name.
        const std::optional<size_t> removal = removal_taken_over(change);
        const bool replaces_same_name =
            removal ||
            (replaces && (*change.previous_file_name == change.file_name ||
                          platform::are_one_file_at(folders.mods_fd.get(), *change.previous_file_name,
                                                    change.file_name)));
        const std::string& old_name = replaces  ? *change.previous_file_name
                                      : removal ? changes[*removal].change.file_name
                                                : change.file_name;
        const fs::path destination = folders.mods / change.file_name;
        const auto copy_failed = [&](const CoreError& error) {
            result.errors.push_back("Failed to copy " + platform::path_to_text(*staged_source) + " \u2192 " +
                                    platform::path_to_text(destination) + ": " + system_text(error));
        };
        if (copied.is_error()) {
            copy_failed(copied.error());
            return;
        }
        if (checks_digest(change) && !sha256_equal(*sha256, *change.sha256)) {
            result.errors.push_back("Bundled mod " + change.file_name +
                                    " does not match its sha256 in the update manifest: expected " +
                                    *change.sha256 + ", got " + *sha256);
            return;
        }
        // Two names of this import that the file system folds to one beyond what the check before
        // the copies finds (É and é on exFAT): the later one is not written over the earlier.
        if (const auto twin = placed_as_one_file(folders.mods_fd.get(), change.file_name, result.copied)) {
            result.errors.push_back(platform::case_twins_text(*twin, change.file_name, folders.mods));
            return;
        }
        bool existed = is_file_at(folders.mods_fd.get(), change.file_name);
        bool replaced_old = false;
        std::optional<SetAside> aside;
        if (replaces_same_name && existed &&
            !file_has_sha256(folders.mods_fd.get(), change.file_name, change.sha256)) {
            // The old jar under the same name goes to disabled/ first, and the rename below
            // replaces the original in one step. A destination that already holds the new jar is
            // a re-run after a crash, whose backup is already there.
            if (mode == RemovalMode::Disable) {
                Result<SetAside> backup =
                    set_aside(folders, old_name, folders.mods / old_name, disabled / old_name, guarded);
                if (backup.is_error()) {
                    result.errors.push_back("Failed to disable " +
                                            platform::path_to_text(folders.mods / old_name) + ": " +
                                            system_text(backup.error()));
                    return;
                }
                aside = *backup;
            }
            replaced_old = true;
            existed = false;
        }
        // mods/ is synced once, after all the renames of the job (see sync_changed).
        if (auto renamed = copied->commit(platform::Replace::Yes, platform::FolderSync::ByCaller);
            renamed.is_error()) {
            // The old jar stays where it was, and is not reported removed.
            if (aside)
                undo_set_aside(*aside, folders, old_name);
            copy_failed(renamed.error());
            return;
        }
        folders.mods_changed = true;
        written.add(folders.mods_fd.get(), change.file_name);
        if (removal)
            removals_done.insert(*removal);
        // The jar as it stands now holds the bytes whose digest was checked: taken as they passed
        // into this very copy, or, for a download, checked on the staged file this copy was made of. The
        // state is taken after the rename, the last change this import makes to the file.
        const std::optional<std::string>& checked = checks_digest(change)                   ? sha256
                                                    : change.delivery == Delivery::Download ? change.sha256
                                                                                            : no_digest;
        if (verified && checked)
            if (const auto state = jar_state_of(copied->descriptor()))
                verified->keep_written(destination, *state, *checked);
        if (replaced_old)
            result.removed.push_back(old_name);
        if (replaces && !replaces_same_name)
            remove_or_disable_mod(folders, *change.previous_file_name, mode, dry_run, result.removed,
                                  result.errors, guarded);
        if (existed)
            result.overwritten.push_back(change.file_name);
        result.copied.push_back(change.file_name);
    };

    // Every change in its order: those without a copy between the copies as they come.
    size_t next_change = 0;
    const auto apply_others_before = [&](size_t end) {
        for (; next_change < end; ++next_change)
            if (!refused[next_change])
                apply_other(next_change);
    };
    TRY(platform::copy_each_in_order(
        copies,
        [&](size_t index, Result<platform::PendingFile>& copied) {
            const size_t change = change_of_copy[index];
            apply_others_before(change);
            apply_copy(changes[change], copied, digests[index]);
            next_change = change + 1;
        },
        guarded, watch));
    apply_others_before(changes.size());

    if (dry_run == DryRun::No) {
        // The last check: a jar whose name mods/ no longer lists (taken by another of this import's
        // whose name differs only in case) was not copied after all.
        for (const platform::WrittenFiles::TakenOver& taken : written.taken_over()) {
            result.errors.push_back(platform::taken_over_text(taken, folders.mods));
            if (const auto listed = std::find(result.copied.begin(), result.copied.end(), taken.name);
                listed != result.copied.end())
                result.copied.erase(listed);
        }
        // The renames and removals outlast a power cut before the record says the pack is applied.
        folders.sync_changed(before_step, sync_failed);
        TRY(write_last_sync_record(target_folder,
                                   last_sync_record_json(changes.size(), unix_timestamp_now(), synced_from),
                                   before_step));
    }
    return result;
}

Result<model::ImportResult> import_update_pack(const fs::path& target, model::PackSide target_side,
                                               const fs::path& pack, DryRun dry_run,
                                               const ImportProgressCallback& progress,
                                               const platform::WriteStepHook& before_step,
                                               KnownDigests* verified) {
    // A zip is read in place: its carried jars go from the zip straight into their copies, and
    // nothing is extracted first (see locate_update_manifest for the checks it passes first).
    std::optional<UpdateManifestSource> source = TRY(locate_update_manifest(pack));
    const auto text = TRY(read_manifest_text(*source));
    auto manifest = TRY(model::parse_update_pack_manifest(text));
    // What the plan reads of the target's jars serves the plan made again under the lock. Kept
    // without a settle margin: what it must see is another import's work, which renames every file
    // it puts in place, and a file renamed into place is another file.
    KnownDigests planned(KnownDigests::Values::Sha256, std::chrono::nanoseconds(0));
    auto pending = TRY(plan_import(manifest.changes, target, target_side, nullptr,
                                   dry_run == DryRun::No ? &planned : nullptr));
    // Every copy out of a zip is open at once before the first is put in place (see apply_changes);
    // a pack carrying more jars than this process may hold open is extracted as before instead.
    if (source->archive() && carried_copies(pending) > copies_open_at_once())
        source.emplace(TRY(resolve_update_source(pack)));

    model::ImportResult result;
    result.dry_run = dry_run == DryRun::Yes;
    if (pending.empty()) {
        result.skipped.emplace_back(already_applied_text);
        return result;
    }

    // Taken once there is something to do, so a folder that is no instance, or one already up to
    // date, gets no .kiv/. Another import may have applied the pack while this one planned, and a
    // plan of changes already made would do them again: a replaced or removed jar then found only
    // in disabled/ would be deleted there, the only copy of the user's old jar. So the plan is made
    // again once the lock is held, from the digests of the jars that are still as they were read.
    std::optional<TargetLock> lock;
    if (dry_run == DryRun::No) {
        lock = TRY(TargetLock::take(TRY(open_target(target)), before_step));
        pending = TRY(plan_import(std::move(manifest.changes), target, target_side, &planned));
        if (pending.empty()) {
            result.skipped.emplace_back(already_applied_text);
            return result;
        }
    }

    const std::string staging_name = staging_folder_name(target);
    auto staging =
        TRY(stage_changes(std::move(pending), *source, pack, staging_name, dry_run, progress, before_step));
    if (progress)
        progress(model::ImportProgress{"apply", 1, 1, std::nullopt});
    result = TRY(apply_changes(target, staging.changes, target_side, manifest.source_path, dry_run,
                               before_step, verified));

    if (dry_run == DryRun::Yes) {
        for (const auto& [change, staged_source, read_source] : staging.changes) {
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
        clean_staging_folder(staging_name, staging.resumable, before_step);
    return result;
}

Result<model::ImportResult> core_import_update_pack(const fs::path& target, model::PackSide target_side,
                                                    const fs::path& pack, DryRun dry_run,
                                                    const ImportProgressCallback& progress) {
    return import_update_pack(target, target_side, pack, dry_run, progress);
}

Result<model::ImportResult> core_import_update_pack(const fs::path& target, model::PackSide target_side,
                                                    const fs::path& pack, DryRun dry_run,
                                                    const ImportProgressCallback& progress,
                                                    KnownDigests& verified) {
    return import_update_pack(target, target_side, pack, dry_run, progress, {}, &verified);
}

} // namespace kiv::sync
