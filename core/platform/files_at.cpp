/*
 * Creates or opens one entry of an already open folder and hands the descriptor back as an
 * OwnedFd. Both functions answer EINVAL for a name that is not a plain component before they make
 * a system call, so the folder's descriptor bounds what they reach. A failed call is reported from
 * errno straight after it.
 */
#include "core/platform/files_at.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/platform/file_names.h"

namespace kiv::platform {

namespace {

namespace fs = std::filesystem;

CoreError last_error() { return CoreError::from_errno(errno); }

bool is_plain_component(const fs::path& component) {
    return is_plain_file_name(component.native(), NameRule::Local);
}

} // namespace

Result<OwnedFd> create_file_at(int folder, const std::string& given, ReplaceExisting replace, unsigned mode) {
    if (!is_plain_component(fs::path(given)))
        return CoreError::from_errno(EINVAL);
    const std::string& name = given;
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    OwnedFd file{::openat(folder, name.c_str(), flags, mode)};
    if (!file.is_open() && errno == EEXIST && replace == ReplaceExisting::Yes) {
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return last_error();
        if (S_ISDIR(info.st_mode))
            return CoreError::from_errno(EISDIR);
        // ENOENT means the entry went away after fstatat, which frees the name just as well.
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
            return last_error();
        // O_EXCL holds for this second try too: an entry made at the name since the unlink gives
        // EEXIST instead of being opened.
        file = OwnedFd{::openat(folder, name.c_str(), flags, mode)};
    }
    if (!file.is_open())
        return last_error();
    return file;
}

Result<OwnedFd> open_regular_file_at(int folder, const std::string& name) {
    if (!is_plain_component(fs::path(name)))
        return CoreError::from_errno(EINVAL);
    OwnedFd file{::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!file.is_open())
        return last_error();
    // O_NONBLOCK lets the open of a FIFO without a writer return, so that this check on the
    // descriptor is reached.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return last_error();
    if (S_ISDIR(info.st_mode))
        return CoreError::from_errno(EISDIR);
    if (!S_ISREG(info.st_mode))
        return CoreError::io("not a regular file");
    return file;
}

} // namespace kiv::platform
