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
#include "core/platform/environment.h"
#include "core/platform/files.h"

namespace kiv::platform {

namespace {

uint64_t unix_milliseconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return milliseconds < 0 ? 0 : static_cast<uint64_t>(milliseconds);
}

CoreError last_error() { return CoreError::from_errno(errno); }

// Whether an open folder is private to this account: owned by it, no access for anyone else.
bool is_private(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

// Removes what a killed run left under a prefix folder: a work folder that nobody holds locked
// any more. A folder that another living run holds is left alone.
void remove_abandoned(const fs::path& prefix_folder) {
    std::error_code code;
    fs::directory_iterator listing(prefix_folder, code);
    if (code)
        return;
    for (const fs::directory_iterator end; listing != end; listing.increment(code)) {
        if (code)
            return;
        const fs::path folder = listing->path();
        OwnedFd held{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (!held.is_open() || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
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

Result<LockedEntry> create_locked_folder_at(int holder, std::string_view prefix, unsigned mode) {
    return create_locked_entry(
        [prefix] {
            return std::string(prefix) + std::to_string(unix_milliseconds()) + "-" +
                   std::to_string(next_unique_number());
        },
        [holder, mode](std::string& name) {
            if (::mkdirat(holder, name.c_str(), mode) != 0)
                return -1;
            const int folder =
                ::openat(holder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (folder < 0 && errno == ENOENT)
                errno = EEXIST; // removed at once by another run's clean-up: another name
            return folder;
        });
}

Result<WorkFolder> WorkFolder::create(std::string_view prefix) {
    const fs::path base = TRY(private_temp_base());
    const OwnedFd base_fd = TRY(open_directory(base));
    const fs::path prefix_name{std::string(prefix)};
    const OwnedFd prefix_fd = TRY(open_directory_at(base_fd.get(), prefix_name, CreateMissing::Yes));
    const fs::path prefix_folder = base / prefix_name;
    remove_abandoned(prefix_folder);

    LockedEntry made = TRY(create_locked_folder_at(prefix_fd.get(), "", 0700));
    if (::fchmod(made.descriptor.get(), 0700) != 0)
        return last_error();
    return WorkFolder{prefix_folder / made.name, std::move(made.descriptor)};
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : m_path(std::move(other.m_path)), m_lock(std::move(other.m_lock)) {
    other.m_path.clear();
}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
    if (this != &other) {
        remove();
        m_path = std::move(other.m_path);
        m_lock = std::move(other.m_lock);
        other.m_path.clear();
    }
    return *this;
}

WorkFolder::~WorkFolder() { remove(); }

void WorkFolder::remove() {
    if (m_path.empty())
        return;
    // Removed while still locked, so no clean-up of another run steps in half-way.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
    m_path.clear();
    (void)m_lock.close();
}

} // namespace kiv::platform
