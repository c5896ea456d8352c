/*
 * Renames, removes, links and opens single entries relative to open folder descriptors, and
 * narrows the mode of an entry given by path. The functions that take names refuse one that is not
 * plain with EINVAL. Rename and remove then ask the hook, whose error ends the call before the
 * folder is touched.
 */
#include "core/platform/folder_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/file_names.h"
#include "core/platform/files_at.h"

namespace kiv::platform {

namespace {

bool is_plain(const std::string& name) { return is_plain_file_name(name, NameRule::Local); }

} // namespace

Result<void> rename_entry_at(int from_folder, const std::string& from, int to_folder, const std::string& to,
                             const WriteStepHook& hook) {
    if (!is_plain(from) || !is_plain(to))
        return CoreError::from_errno(EINVAL);
    TRY(before_step(hook, WriteStep::Rename));
    struct stat there {};
    // renameat would replace an empty folder if `from` is a folder too, so a folder at `to` is
    // refused first. When fstatat fails, as it does where nothing stands, renameat decides.
    if (::fstatat(to_folder, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode))
        return CoreError::from_errno(EISDIR);
    if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) != 0)
        return CoreError::from_errno(errno);
    return {};
}

Result<void> remove_entry_at(int folder, const std::string& name, const WriteStepHook& hook) {
    if (!is_plain(name))
        return CoreError::from_errno(EINVAL);
    TRY(before_step(hook, WriteStep::Remove));
    // Without AT_REMOVEDIR in the flags, unlinkat refuses folders.
    if (::unlinkat(folder, name.c_str(), 0) != 0)
        return CoreError::from_errno(errno);
    return {};
}

Result<void> create_link_at(int folder, const std::string& name, const fs::path& target) {
    if (!is_plain(name))
        return CoreError::from_errno(EINVAL);
    // The target is stored as given and need not exist.
    if (::symlinkat(target.c_str(), folder, name.c_str()) != 0)
        return CoreError::from_errno(errno);
    return {};
}

void close_to_others(const fs::path& path, EntryType type) {
    const OwnedFd opened{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!opened.is_open())
        return;
    struct stat status {};
    // Checks and fchmod use one descriptor, so the entry judged is the entry changed. Masking with
    // 0700 turns 0644 into 0600 and 0755 into 0700.
    if (::fstat(opened.get(), &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & 077) == 0)
        return;
    if (type == EntryType::Folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode))
        return;
    (void)::fchmod(opened.get(), status.st_mode & 0700);
}

Result<OwnedFd> open_part_file_at(int folder, const std::string& name, PartStart start) {
    if (start == PartStart::Fresh)
        return create_file_at(folder, name, ReplaceExisting::Yes, 0644);
    if (!is_plain(name))
        return CoreError::from_errno(EINVAL);
    // Without O_CREAT a missing part file gives ENOENT. O_NONBLOCK makes a FIFO without a reader
    // fail at once instead of waiting.
    OwnedFd file{::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!file.is_open())
        return CoreError::from_errno(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return CoreError::from_errno(errno);
    if (!S_ISREG(info.st_mode))
        return CoreError::from_errno(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    // Non-blocking mode served only the open; clearing that one bit keeps O_APPEND for the
    // caller's writes.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return CoreError::from_errno(errno);
    return file;
}

} // namespace kiv::platform
