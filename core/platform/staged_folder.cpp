#include "core/platform/staged_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "core/base/text.h"
#include "core/platform/case_check.h"
#include "core/platform/entry_listing.h"
#include "core/platform/file_names.h"
#include "core/platform/files.h"
#include "core/platform/folder_opener.h"
#include "core/platform/leftovers.h"
#include "core/platform/ordered_copies.h"
#include "core/platform/owned_fd.h"
#include "core/platform/pending_file.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {

namespace {

constexpr std::string_view staging_marker = ".kiv-staging-";

CoreError last_error() { return CoreError::from_errno(errno); }

bool is_plain_name(const std::string& name) { return is_plain_file_name(name, NameRule::Local); }

Result<void> check_relative(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute())
        return CoreError::from_errno(EINVAL);
    for (const fs::path& component : relative)
        if (!is_plain_name(component.native()))
            return CoreError::from_errno(EINVAL);
    return {};
}

// Set by tests to try, on any file system, the replacement used where two folders cannot be swapped.
std::atomic<bool> swap_unavailable_for_testing{false};

// Where the file system cannot swap two folders, a whole folder being replaced is first moved into
// the staging folder under this prefix and its name, and the new one is then renamed into its place.
// The prefix tells a later run which entries of a killed run's staging folder are the user's old
// folders (to be put back) and not new ones that were being built; the callers' own top-level names
// (the files and folders of a server) never begin with it.
constexpr std::string_view replaced_marker = ".kiv-replaced-";
// What marks the visible name of an old folder kept beside its replacement (see kept_name).
constexpr std::string_view kept_marker = ".kiv-old-";

// Puts the staged whole folder `name` in the place of the old one. Both stay whole at every moment
// where the file system swaps them in one step. Elsewhere the old one is first moved aside into the
// staging folder, so the name is free between the two renames (the hook is asked there too, as it is
// a step of its own): a failure or a kill there is mended by put_back_replaced, which runs before
// any removal of a staging folder.
Result<void> swap_in(int staging, const std::string& name, int folder, const WriteStepHook& hook) {
    int code = EINVAL; // as the system answers where it cannot swap
    if (!swap_unavailable_for_testing) {
        if (::renameat2(staging, name.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0)
            return {};
        code = errno;
    }
    if (code != EINVAL && code != ENOSYS)
        return CoreError::from_errno(code);
    const std::string aside = std::string(replaced_marker) + name;
    if (::renameat(folder, name.c_str(), staging, aside.c_str()) != 0)
        return last_error();
    TRY(before_step(hook, WriteStep::Rename));
    if (::renameat(staging, name.c_str(), folder, name.c_str()) != 0)
        return last_error();
    // Done: the old one now lies in the staging folder under its own name, as after a swap, and goes
    // with it. (Should this fail, the old one is kept under a visible name by the next run.)
    ::renameat(staging, aside.c_str(), staging, name.c_str());
    return {};
}

// The visible name an old folder is kept under when its place has been taken again:
// "<name>.kiv-old-<unix seconds>", with "-<n>" added while that is taken.
std::string kept_name(const std::string& name, uint64_t seconds, int attempt) {
    std::string kept = name + std::string(kept_marker) + std::to_string(seconds);
    if (attempt > 0)
        kept.append("-").append(std::to_string(attempt));
    return kept;
}

uint64_t unix_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// Puts each old folder that a replacement moved aside into the staging folder back in its place.
// A replacement counts as done only once the new folder stands in the old one's place (the old one
// then goes with the staging folder); until then the old one is put back, also when the complete
// new one lies in the staging folder beside it: the old folder (a server's world, played on since
// it was copied) exists nowhere else, while the new one is built again from its source by the next
// run, which did not report success either. Where an entry of that name stands again (a server
// started meanwhile made a fresh world), the old one is kept beside it under a visible name (see
// kept_name) and appended to `kept`: it is never removed. False when something could not be put
// back or kept; the staging folder must then stay.
bool put_back_replaced(int folder, int staging, const WriteStepHook& hook, std::vector<std::string>* kept) {
    bool all_back = true;
    for (const std::string& entry : entry_names_at(staging)) {
        if (!entry.starts_with(replaced_marker))
            continue;
        const std::string name = entry.substr(replaced_marker.size());
        if (!is_plain_name(name)) {
            all_back = false;
            continue;
        }
        if (before_step(hook, WriteStep::Rename).is_error()) {
            all_back = false;
            continue;
        }
        Result<void> back = rename_without_replacing(staging, entry, folder, name);
        const uint64_t seconds = unix_seconds();
        for (int attempt = 0; back.is_error() && back.error().os_code() == EEXIST && attempt < 100;
             ++attempt) {
            const std::string aside = kept_name(name, seconds, attempt);
            back = rename_without_replacing(staging, entry, folder, aside);
            if (back && kept)
                kept->push_back(aside);
        }
        if (back.is_error())
            all_back = false;
    }
    return all_back;
}

// Staging folders of this account that hold no lock file were made by earlier versions, which
// locked the folder itself; such a folder is never removed (nothing proves it KIV's), but an old
// folder one of them had moved aside is still put back, or kept under a visible name: that moves
// the user's folder into sight and deletes nothing.
void put_back_from_earlier_runs(int folder, const std::string& prefix, const WriteStepHook& hook,
                                std::vector<std::string>& kept) {
    for (const std::string& name : entry_names_at(folder)) {
        if (!is_locked_folder_name(name, prefix))
            continue;
        const OwnedFd staging{
            ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        struct stat info {};
        struct stat lock {};
        if (!staging.is_open() || ::fstat(staging.get(), &info) != 0 || info.st_uid != ::geteuid() ||
            ::fstatat(staging.get(), std::string(folder_lock_name).c_str(), &lock, AT_SYMLINK_NOFOLLOW) ==
                0 ||
            ::flock(staging.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        (void)put_back_replaced(folder, staging.get(), hook, &kept);
    }
}

} // namespace

Result<StagedFolder> StagedFolder::begin(const fs::path& folder, std::string_view what, WriteStepHook hook) {
    StagedFolder staged;
    staged.m_path = folder;
    staged.m_what = std::string(what);
    staged.m_hook = std::move(hook);

    std::string prefix;
    fs::path holder = folder;
    Result<OwnedFd> existing = open_output_folder(folder, CreateMissing::No, staged.m_hook);
    if (existing) {
        staged.m_existed = true;
        staged.m_holder = existing.release_value();
        prefix = std::string(staging_marker);
    } else {
        const fs::path named = without_trailing_dots(folder);
        staged.m_name = named.filename().native();
        if (!existing.error().is_not_found() || !is_plain_name(staged.m_name))
            return existing.release_error();
        holder = named.parent_path().empty() ? fs::path(".") : named.parent_path();
        staged.m_holder =
            TRY(open_output_folder(holder, CreateMissing::Yes, staged.m_hook, &staged.m_created_parents));
        prefix = "." + staged.m_name + std::string(staging_marker);
    }
    // What killed runs left beside or inside the folder: a staging folder with the lock its run
    // made, whose old folders are put back (or kept under a visible name) before it goes.
    LeftoverForms forms;
    forms.folder = [&prefix](std::string_view name) { return is_locked_folder_name(name, prefix); };
    if (staged.m_existed)
        forms.before_removal = [&staged](int staging, const std::string&) {
            return put_back_replaced(staged.m_holder.get(), staging, staged.m_hook, &staged.m_kept_aside);
        };
    if (staged.m_existed)
        put_back_from_earlier_runs(staged.m_holder.get(), prefix, staged.m_hook, staged.m_kept_aside);
    remove_leftovers(staged.m_holder.get(), forms, staged.m_hook);
    TRY(before_step(staged.m_hook, WriteStep::CreateFolder));
    Result<LockedFolder> made = create_locked_folder_at(staged.m_holder.get(), prefix, 0755);
    if (made.is_error())
        return file_error("Could not write into", holder, made.error());
    staged.m_staging_name = std::move(made->name);
    staged.m_staging = std::move(made->folder);
    staged.m_staging_lock = std::move(made->lock);
    return staged;
}

StagedFolder::~StagedFolder() {
    if (m_done || !m_staging.is_open())
        return;
    m_staging_folders.clear();
    m_real_folders.clear();
    // A commit stopped half-way may have moved an old whole folder aside; it goes back first. Should
    // that fail, the staging folder stays for the next run to mend.
    if (put_back_replaced(m_holder.get(), m_staging.get(), {}, nullptr))
        remove_staging();
    for (auto folder = m_created_real.rbegin(); folder != m_created_real.rend(); ++folder)
        ::unlinkat(m_holder.get(), folder->c_str(), AT_REMOVEDIR);
    m_holder = OwnedFd();
    for (auto folder = m_created_parents.rbegin(); folder != m_created_parents.rend(); ++folder)
        ::rmdir(folder->c_str());
}

void StagedFolder::remove_staging() {
    // Its lock goes last, so that no other run takes the folder for abandoned half-way, and is
    // closed before it goes: a FUSE driver keeps a file removed while open under a hidden name
    // until it is closed, and the folder would not be empty.
    for (const std::string& name : entry_names_at(m_staging.get()))
        if (name != folder_lock_name)
            remove_tree_at(m_staging.get(), name);
    m_staging_lock = OwnedFd();
    ::unlinkat(m_staging.get(), std::string(folder_lock_name).c_str(), 0);
    ::unlinkat(m_holder.get(), m_staging_name.c_str(), AT_REMOVEDIR);
}

bool StagedFolder::has_file(const fs::path& relative) const {
    struct stat info {};
    return m_existed && ::fstatat(m_holder.get(), relative.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode);
}

bool StagedFolder::has_entry(const fs::path& relative) const {
    struct stat info {};
    return m_existed && ::fstatat(m_holder.get(), relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool StagedFolder::is_whole(const fs::path& relative) const {
    return !relative.empty() &&
           std::find(m_whole.begin(), m_whole.end(), relative.begin()->native()) != m_whole.end();
}

Result<int> StagedFolder::staging_folder(const fs::path& relative) {
    return folder_in(Tree::Staging, relative);
}

Result<int> StagedFolder::real_folder(const fs::path& relative) { return folder_in(Tree::Real, relative); }

Result<int> StagedFolder::folder_in(Tree tree, const fs::path& relative) {
    const bool real = tree == Tree::Real;
    if (relative.empty())
        return real ? m_holder.get() : m_staging.get();
    std::map<fs::path, OwnedFd>& known = real ? m_real_folders : m_staging_folders;
    if (auto found = known.find(relative); found != known.end())
        return found->second.get();
    const int parent = TRY(folder_in(tree, relative.parent_path()));
    const fs::path shown = m_path / relative;
    bool created = false;
    Result<OwnedFd> folder = open_output_subfolder(parent, relative.filename().native(), LinkPolicy::Never,
                                                   CreateMissing::Yes, shown, m_hook, &created);
    if (created && real)
        m_created_real.push_back(relative);
    if (folder.is_error())
        return folder.release_error();
    // The files are renamed into a real folder only at the end: find out now whether that can be done.
    if (real && ::faccessat(folder->get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
        return file_error("Could not write into", shown, last_error());
    const int descriptor = folder->get();
    known.emplace(relative, folder.release_value());
    return descriptor;
}

Result<void> StagedFolder::make_folder(const fs::path& relative) {
    TRY(check_relative(relative));
    TRY(staging_folder(relative));
    if (m_existed && !is_whole(relative))
        TRY(real_folder(relative));
    return {};
}

Result<void> StagedFolder::make_whole_folder(const std::string& name) {
    TRY(check_relative(name));
    TRY(staging_folder(name));
    m_whole.push_back(name);
    if (m_existed)
        m_placements.push_back({name, true});
    return {};
}

Result<int> StagedFolder::prepare_file(const fs::path& relative) {
    TRY(check_relative(relative));
    const int folder = TRY(staging_folder(relative.parent_path()));
    TRY(check_case_twin(relative));
    if (m_existed && !is_whole(relative)) {
        const int real = TRY(real_folder(relative.parent_path()));
        struct stat info {};
        if (::fstatat(real, relative.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode))
            return file_error("Could not write", m_path / relative, CoreError::from_errno(EISDIR));
        // A file written twice (two jars of one name) is put in place once, as last written.
        if (m_placed.insert(relative).second)
            m_placements.push_back({relative, false});
    }
    return folder;
}

Result<void> StagedFolder::check_case_twin(const fs::path& relative) {
    const std::string name = relative.filename().native();
    auto& names = m_names_by_folder[relative.parent_path()];
    const std::string& first = names.emplace(to_ascii_lower(name), name).first->second;
    if (first == name)
        return {};
    // Two names of the build differ only in case: whether they are one file is found out in the
    // staging folder, which lies on the file system the folder is on, before either is copied.
    if (!m_tells_case_apart) {
        Result<bool> apart = tells_case_apart(m_staging.get(), m_hook);
        if (apart.is_error())
            return file_error("Could not write into", m_path, apart.error());
        m_tells_case_apart = *apart;
    }
    if (!*m_tells_case_apart)
        return CoreError::other(case_twins_text(first, name, m_path / relative.parent_path()));
    return {};
}

Result<void> StagedFolder::write_file(const fs::path& relative, std::string_view content) {
    const int folder = TRY(prepare_file(relative));
    // Each file is on disk (see PendingFile) before any old one is replaced by it, so that a power
    // cut never leaves a new name on a file that was not written yet; the staging folders are
    // synced once, by commit(), before anything is put in place.
    Result<OwnedFd> written =
        replace_file_at(folder, relative.filename().native(), content, m_hook, FolderSync::ByCaller);
    if (written.is_error())
        return file_error("Could not write", m_path / relative, written.error());
    m_written.add(folder, relative.filename().native());
    return {};
}

Result<void> StagedFolder::copy_files(const std::vector<FileCopy>& copies, size_t* named) {
    if (named)
        *named = 0;
    // Each file is checked and given its folder here, in list order, as write_file does it; the
    // list ends at the first that cannot be.
    std::vector<int> folders;
    folders.reserve(copies.size());
    std::optional<CoreError> failure;
    for (const FileCopy& copy : copies) {
        Result<int> folder = prepare_file(copy.relative);
        if (folder.is_error()) {
            failure = folder.release_error();
            break;
        }
        folders.push_back(*folder);
    }
    std::vector<OrderedCopy> ordered;
    ordered.reserve(folders.size());
    for (size_t index = 0; index < folders.size(); ++index)
        ordered.push_back({folders[index], copies[index].source, copies[index].relative.filename().native(),
                           m_path / copies[index].relative});
    size_t placed = 0;
    Result<void> copied = copy_in_order(
        ordered,
        [&](size_t index, PendingFile& file) -> Result<void> {
            if (auto committed = file.commit(Replace::Yes, FolderSync::ByCaller); committed.is_error())
                return file_error("Could not write", ordered[index].shown, committed.error());
            m_written.add(ordered[index].folder, ordered[index].name);
            ++placed;
            return {};
        },
        m_hook);
    if (named)
        *named = placed;
    // A failed copy stands before the file that could not be checked, which ended the list.
    if (copied.is_error())
        return copied;
    if (failure)
        return *failure;
    return {};
}

Result<void> StagedFolder::check_written() const {
    const std::vector<WrittenFiles::TakenOver> taken = m_written.taken_over();
    if (taken.empty())
        return {};
    fs::path parent;
    for (const auto& [relative, folder] : m_staging_folders)
        if (folder.get() == taken.front().folder)
            parent = relative;
    return CoreError::other(taken_over_text(taken.front(), m_path / parent));
}

Result<void> StagedFolder::sync_folders(Tree tree) {
    TRY(sync_folder(tree == Tree::Real ? m_holder.get() : m_staging.get(), m_hook));
    for (const auto& [relative, folder] : tree == Tree::Real ? m_real_folders : m_staging_folders)
        TRY(sync_folder(folder.get(), m_hook));
    return {};
}

Result<void> StagedFolder::commit() {
    if (m_done || !m_staging.is_open())
        return CoreError::other("The folder " + path_to_text(m_path) + " was already put in place.");
    TRY(check_written());
    // The names made in the staging folder outlast a power cut before they are put in place.
    if (auto synced = sync_folders(Tree::Staging); synced.is_error())
        return file_error("Could not write", m_path, synced.error());
    if (!m_existed) {
        TRY(before_step(m_hook, WriteStep::Rename));
        if (auto renamed = rename_without_replacing(m_holder.get(), m_staging_name, m_holder.get(), m_name);
            renamed.is_error())
            return file_error("Could not create", m_path, renamed.error());
        m_done = true;
        // The folder is in place: its lock goes from it (the descriptor still names the folder),
        // closed first, since a FUSE driver keeps a file removed while open under a hidden name.
        m_staging_lock = OwnedFd();
        ::unlinkat(m_staging.get(), std::string(folder_lock_name).c_str(), 0);
        if (auto synced = sync_folder(m_holder.get(), m_hook); synced.is_error())
            return file_error("Could not create", m_path, synced.error());
        return {};
    }
    for (const Placement& placement : m_placements) {
        const fs::path parent = placement.relative.parent_path();
        const std::string name = placement.relative.filename().native();
        const int from = parent.empty() ? m_staging.get() : m_staging_folders.at(parent).get();
        const int to = parent.empty() ? m_holder.get() : m_real_folders.at(parent).get();
        TRY(before_step(m_hook, WriteStep::Rename));
        Result<void> moved;
        if (!placement.whole) {
            if (::renameat(from, name.c_str(), to, name.c_str()) != 0)
                moved = last_error();
        } else if (has_entry(name)) {
            moved = swap_in(from, name, to, m_hook);
        } else {
            moved = rename_without_replacing(from, name, to, name);
        }
        if (moved.is_error())
            return file_error("Could not replace", m_path / placement.relative, moved.error());
    }
    m_done = true;
    m_staging_folders.clear();
    if (before_step(m_hook, WriteStep::Remove))
        remove_staging();
    if (auto synced = sync_folders(Tree::Real); synced.is_error())
        return file_error("Could not write", m_path, synced.error());
    return {};
}

FolderSwapUnavailableForTesting::FolderSwapUnavailableForTesting() { swap_unavailable_for_testing = true; }

FolderSwapUnavailableForTesting::~FolderSwapUnavailableForTesting() { swap_unavailable_for_testing = false; }

} // namespace kiv::platform
