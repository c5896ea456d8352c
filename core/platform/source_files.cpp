/*
 * Opens files and folders for reading relative to folder descriptors, following links by hand
 * instead of leaving that to the system. A path is split into its folder, which open_folder opens,
 * and a last name, which open_at opens without following. When that name is a link, open_at checks
 * who owns it, reads its target, opens the target's folder and calls itself there with a higher
 * depth. The descriptor handed back is a regular file's.
 */
#include "core/platform/source_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/files.h"
#include "core/platform/folder_opener.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {

namespace {

// As many links as the system follows in one path before it gives up with ELOOP.
constexpr int link_limit = 40;

bool is_trusted_owner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// Whether an account other than this one (and root) may put a link into the folder.
bool others_may_write(const struct stat& folder) {
    // A foreign owner counts even at mode 0755, since an owner can write or change the mode; with
    // a trusted owner, 0775 counts through its group bit.
    return !is_trusted_owner(folder.st_uid) || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

Result<OwnedFd> open_at(int folder, const std::string& name, const fs::path& shown, int depth) {
    // One plain component only: O_NOFOLLOW guards just the last one, so a slash would let links
    // before it be followed unchecked.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return file_error("Could not open", shown, CoreError::from_errno(EINVAL));
    // O_NONBLOCK keeps a FIFO under this name from blocking the open until a writer comes; the
    // type check below then refuses it.
    OwnedFd file{::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.is_open()) {
        struct stat info {};
        if (::fstat(file.get(), &info) != 0)
            return file_error("Could not open", shown, CoreError::from_errno(errno));
        if (!S_ISREG(info.st_mode))
            return file_error("Could not open", shown,
                              S_ISDIR(info.st_mode) ? CoreError::from_errno(EISDIR)
                                                    : CoreError::io("not a regular file"));
        return file;
    }
    if (errno != ELOOP)
        return file_error("Could not open", shown, CoreError::from_errno(errno));
    // A link: opened itself once, so its owner is checked and its target read on one descriptor.
    const OwnedFd link{::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    struct stat entry {};
    struct stat holder {};
    if (!link.is_open() || ::fstat(link.get(), &entry) != 0 || ::fstat(folder, &holder) != 0)
        return file_error("Could not open", shown, CoreError::from_errno(errno));
    // The entry can be replaced between the two opens, so what was a link may no longer be one.
    if (!S_ISLNK(entry.st_mode))
        return file_error("Could not open", shown, CoreError::from_errno(ELOOP));
    if (!is_trusted_owner(entry.st_uid) && others_may_write(holder))
        return CoreError::io("Could not open " + path_to_text(shown) +
                                 ": it is a link that another account made in a folder other accounts can "
                                 "write into, and such links are not followed",
                             ELOOP);
    // The first link is met at depth 0, so 40 are followed and the 41st fails; this also ends a
    // loop of links.
    if (depth >= link_limit)
        return file_error("Could not open", shown, CoreError::from_errno(ELOOP));
    // The spare byte reveals a cut-off target: for a size of 10 the buffer holds 11, and a length
    // of 11 is refused.
    std::string target(static_cast<size_t>(entry.st_size) + 1, '\0');
    const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size())
        return file_error("Could not open", shown, CoreError::from_errno(length < 0 ? errno : ENAMETOOLONG));
    target.resize(static_cast<size_t>(length));
    const fs::path target_path(target);
    const std::string target_name = target_path.filename().native();
    if (target_name.empty())
        return file_error("Could not open", shown, CoreError::from_errno(EISDIR));
    // The target's folder, reached by the same rule from the folder that holds the link.
    Result<OwnedFd> target_folder =
        target_path.has_parent_path()
            ? open_folder(folder, target_path.parent_path(), LinkPolicy::Trusted, CreateMissing::No)
            : Result<OwnedFd>(OwnedFd{::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)});
    if (target_folder.is_error())
        return CoreError::io("Could not open " + path_to_text(shown) + ": " + target_folder.error().text(),
                             target_folder.error().os_code());
    // The plain openat of "." reports failure as a closed descriptor, not as an error result.
    if (!target_folder->is_open())
        return file_error("Could not open", shown, CoreError::from_errno(errno));
    return open_at(target_folder->get(), target_name, shown, depth + 1);
}

} // namespace

Result<OwnedFd> open_source_file_at(int folder, const std::string& name, const fs::path& shown) {
    return open_at(folder, name, shown, 0);
}

Result<OwnedFd> open_source_folder(const fs::path& path) {
    return open_folder(AT_FDCWD, path.empty() ? fs::path(".") : path, LinkPolicy::Trusted, CreateMissing::No);
}

Result<OwnedFd> open_source_file(const fs::path& path) {
    const OwnedFd folder = TRY(open_source_folder(path.parent_path()));
    return open_source_file_at(folder.get(), path.filename().native(), path);
}

} // namespace kiv::platform
