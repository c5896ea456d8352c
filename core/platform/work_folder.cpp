#include "core/platform/work_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "core/base/unique_number.h"
#include "core/platform/entry_listing.h"
#include "core/platform/environment.h"
#include "core/platform/files.h"
#include "core/platform/folder_opener.h"
#include "core/platform/leftovers.h"

namespace kiv::platform {

namespace {

CoreError last_error() { return CoreError::from_errno(errno); }

// Whether an open folder is private to this account: owned by it, no access for anyone else.
bool is_private(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

} // namespace

std::string private_temp_base_name() { return "kiv-" + std::to_string(::geteuid()); }

Result<void> create_private_directories(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return CoreError::from_errno(EINVAL);
    fs::path folder;
    for (const fs::path& component : path) {
        folder /= component;
        if (component == "/" || component == "." || component == "..")
            continue;
        if (::mkdir(folder.c_str(), 0700) == 0) {
            // The umask may have taken bits away from 0700 (or a strange one even more).
            if (::chmod(folder.c_str(), 0700) != 0)
                return last_error();
            continue;
        }
        if (errno != EEXIST)
            return last_error();
        if (!is_dir(folder))
            return CoreError::from_errno(ENOTDIR);
    }
    return {};
}

Result<fs::path> private_temp_base() {
    const fs::path temporary = temp_dir();
    if (!is_dir(temporary))
        TRY(create_private_directories(temporary));
    const fs::path base = temporary / private_temp_base_name();
    if (::mkdir(base.c_str(), 0700) == 0) {
        if (::chmod(base.c_str(), 0700) != 0)
            return last_error();
    } else if (errno != EEXIST) {
        return last_error();
    }
    struct stat info {};
    if (::lstat(base.c_str(), &info) != 0)
        return last_error();
    if (!is_private(info))
        return CoreError::other("Temporary folder " + path_to_text(base) +
                                " is not private to this account (it must be a folder owned by you that "
                                "no one else can enter). Remove it, or set TMPDIR to another folder.");
    return base;
}

Result<fs::path> private_temp_folder(std::string_view name) {
    const fs::path base = TRY(private_temp_base());
    const OwnedFd base_fd = TRY(open_directory(base));
    TRY(open_directory_at(base_fd.get(), fs::path(std::string(name)), CreateMissing::Yes));
    return base / std::string(name);
}

Result<WorkFolder> WorkFolder::create(std::string_view prefix) {
    const fs::path base = TRY(private_temp_base());
    const OwnedFd base_fd = TRY(open_directory(base));
    const fs::path prefix_name{std::string(prefix)};
    OwnedFd prefix_fd = TRY(open_directory_at(base_fd.get(), prefix_name, CreateMissing::Yes));
    // What killed runs left: work folders whose lock nobody holds any more.
    // The lock lies beside each work folder, so that the folder holds only what its user puts there
    // (an extracted pack is read from its root). Lock files whose folder is gone go too.
    const auto is_work_folder = [](std::string_view name) { return is_locked_folder_name(name, ""); };
    remove_leftovers(prefix_fd.get(),
                     {[&is_work_folder](std::string_view name) {
                          return name.ends_with(folder_lock_name) &&
                                 is_work_folder(name.substr(0, name.size() - folder_lock_name.size()));
                      },
                      is_work_folder,
                      {},
                      LockPlace::Beside});

    LockedFolder made = TRY(create_locked_folder_at(prefix_fd.get(), "", 0700, LockPlace::Beside));
    if (::fchmod(made.folder.get(), 0700) != 0)
        return last_error();
    return WorkFolder{base / prefix_name / made.name, std::move(prefix_fd), std::move(made)};
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : m_path(std::move(other.m_path)), m_holder(std::move(other.m_holder)), m_made(std::move(other.m_made)) {
    other.m_path.clear();
}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
    if (this != &other) {
        remove();
        m_path = std::move(other.m_path);
        m_holder = std::move(other.m_holder);
        m_made = std::move(other.m_made);
        other.m_path.clear();
    }
    return *this;
}

WorkFolder::~WorkFolder() { remove(); }

void WorkFolder::remove() {
    if (m_path.empty())
        return;
    // Removed while still locked, so no clean-up of another run steps in half-way: the lock file
    // goes last.
    for (const std::string& name : entry_names_at(m_made.folder.get()))
        remove_tree_at(m_made.folder.get(), name);
    ::unlinkat(m_holder.get(), m_made.name.c_str(), AT_REMOVEDIR);
    ::unlinkat(m_holder.get(), (m_made.name + std::string(folder_lock_name)).c_str(), 0);
    m_path.clear();
    m_made = LockedFolder();
    m_holder = OwnedFd();
}

} // namespace kiv::platform
