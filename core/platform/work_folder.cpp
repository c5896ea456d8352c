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

// How many taken names a new work folder tries before it gives up; two runs can only collide
// within one millisecond, so a handful is already plenty.
constexpr int work_folder_attempts = 1000;

uint64_t unix_milliseconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return milliseconds < 0 ? 0 : static_cast<uint64_t>(milliseconds);
}

CoreError last_error() { return CoreError::from_errno(errno); }

bool is_plain_component(const fs::path& component) {
    const std::string& text = component.native();
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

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

OwnedFd::OwnedFd(OwnedFd&& other) noexcept : m_descriptor(std::exchange(other.m_descriptor, -1)) {}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        (void)close();
        m_descriptor = std::exchange(other.m_descriptor, -1);
    }
    return *this;
}

OwnedFd::~OwnedFd() { (void)close(); }

Result<void> OwnedFd::close() {
    if (m_descriptor < 0)
        return {};
    if (::close(std::exchange(m_descriptor, -1)) != 0)
        return last_error();
    return {};
}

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

Result<LockedEntry> create_locked_entry(const std::function<std::string()>& next_name,
                                        const std::function<int(std::string& name)>& make) {
    for (int attempt = 0; attempt < work_folder_attempts; ++attempt) {
        std::string name = next_name();
        OwnedFd held{make(name)};
        if (!held.is_open()) {
            if (errno == EEXIST)
                continue;
            return last_error();
        }
        // Another run's clean-up may have taken the fresh entry for an abandoned one between its
        // creation and the lock; it then holds the lock or has removed the entry already.
        if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        struct stat info {};
        if (::fstat(held.get(), &info) != 0)
            return last_error();
        if (info.st_nlink == 0)
            continue;
        return LockedEntry{std::move(name), std::move(held)};
    }
    return CoreError::from_errno(EEXIST);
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

Result<OwnedFd> open_directory(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return CoreError::from_errno(EINVAL);
    OwnedFd folder{::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!folder.is_open())
        return last_error();
    return folder;
}

Result<OwnedFd> open_directory_at(int base, const fs::path& relative, CreateMissing create, unsigned mode) {
    OwnedFd current{::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!current.is_open())
        return last_error();
    for (const fs::path& component : relative) {
        if (component == ".")
            continue;
        if (!is_plain_component(component))
            return CoreError::from_errno(EINVAL);
        if (create == CreateMissing::Yes && ::mkdirat(current.get(), component.c_str(), mode) != 0 &&
            errno != EEXIST)
            return last_error();
        OwnedFd next{
            ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (!next.is_open())
            return last_error();
        current = std::move(next);
    }
    return current;
}

Result<OwnedFd> create_file_at(int folder, const std::string& name, ReplaceExisting replace, unsigned mode) {
    if (!is_plain_component(fs::path(name)))
        return CoreError::from_errno(EINVAL);
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    OwnedFd file{::openat(folder, name.c_str(), flags, mode)};
    if (!file.is_open() && errno == EEXIST && replace == ReplaceExisting::Yes) {
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return last_error();
        if (S_ISDIR(info.st_mode))
            return CoreError::from_errno(EISDIR);
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
            return last_error();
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
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return last_error();
    if (S_ISDIR(info.st_mode))
        return CoreError::from_errno(EISDIR);
    if (!S_ISREG(info.st_mode))
        return CoreError::io("not a regular file");
    return file;
}

Result<void> write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<size_t>(count));
    }
    return {};
}

} // namespace kiv::platform
