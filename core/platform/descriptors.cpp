#include "core/platform/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/base/text.h"
#include "core/base/unique_number.h"
#include "core/platform/file_names.h"
#include "core/platform/files.h"

namespace kiv::platform {

namespace {

// A temporary's name keeps at most this much of the final name, so that it stays within the
// file systems' 255-byte limit.
constexpr size_t temporary_name_keep = 200;
constexpr size_t copy_piece_size = 1 << 20;
// How many taken names a new entry tries before it gives up; names hold a counter, so a handful
// is already plenty.
constexpr int entry_attempts = 1000;

CoreError last_error() { return CoreError::from_errno(errno); }

bool is_plain_component(const fs::path& component) {
    return is_plain_file_name(component.native(), NameRule::Local);
}

// Whether the system's copy failed only because it cannot copy between these two files (other
// file systems, an old kernel, a file system without it), so that plain reads and writes can.
bool copy_not_supported(int code) {
    return code == EXDEV || code == ENOSYS || code == EINVAL || code == EOPNOTSUPP || code == ETXTBSY ||
           code == EBADF;
}

// Whether a failed copy step was the writing side's: the rest are the reading side's.
bool is_write_failure(int code) { return code == ENOSPC || code == EDQUOT || code == EFBIG || code == EROFS; }

// The part of the final name a temporary keeps ends at a character, never inside one: file systems
// that keep names as UTF-8 (exFAT, vfat) refuse a name with half a character.
std::string temporary_stem(const std::string& name) {
    size_t keep = std::min(name.size(), temporary_name_keep);
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return name.substr(0, keep) + std::string(temporary_marker) + std::to_string(::getpid()) + "-";
}

FileSystemLimits limits_in_force;

// An unnamed file can be given a name only through /proc (linkat with AT_EMPTY_PATH needs a
// privilege that ordinary accounts lack), and only where the file system has hard links.
bool can_link_unnamed() {
    return !limits_in_force.no_unnamed_files && !limits_in_force.no_hard_links &&
           ::access("/proc/self/fd", X_OK) == 0;
}

// Whether a link failed only because the file system has no hard links (exFAT, vfat, many FUSE and
// SMB mounts).
bool has_no_links(int code) { return code == EPERM || code == EOPNOTSUPP || code == ENOSYS; }

int link_entry(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    if (limits_in_force.no_hard_links) {
        errno = EPERM;
        return -1;
    }
    return ::linkat(from_folder, from, to_folder, to, flags);
}

std::string proc_path(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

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

Result<void> before_step(const WriteStepHook& hook, WriteStep step) {
    if (!hook)
        return {};
    if (const int injected = hook(step); injected != 0)
        return CoreError::from_errno(injected);
    return {};
}

CoreError file_error(std::string_view action, const fs::path& path, const CoreError& cause) {
    return CoreError::io(std::string(action) + " " + path_to_text(path) + ": " + cause.text(),
                         cause.os_code());
}

Result<void> write_all(int descriptor, std::string_view bytes, std::optional<uint64_t> offset) {
    while (!bytes.empty()) {
        const ssize_t count =
            offset ? ::pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(*offset))
                   : ::write(descriptor, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<size_t>(count));
        if (offset)
            *offset += static_cast<uint64_t>(count);
    }
    return {};
}

Result<void> write_all_steps(int descriptor, std::string_view bytes, const WriteStepHook& hook) {
    do {
        const std::string_view piece = bytes.substr(0, copy_piece_size);
        TRY(before_step(hook, WriteStep::Write));
        TRY(write_all(descriptor, piece));
        bytes.remove_prefix(piece.size());
    } while (!bytes.empty());
    return {};
}

Result<void> sync_steps(int descriptor, const WriteStepHook& hook) {
    TRY(before_step(hook, WriteStep::Sync));
    if (::fsync(descriptor) != 0)
        return last_error();
    return {};
}

Result<void> copy_file_into(const fs::path& source, int output, const fs::path& shown,
                            const WriteStepHook& hook) {
    Result<ReadOnlyFile> input = ReadOnlyFile::open(source);
    if (input.is_error())
        return file_error("Could not read", source, input.error());
    return copy_descriptor_into(input->descriptor(), source, output, shown, hook);
}

Result<void> copy_descriptor_into(int input, const fs::path& source, int output, const fs::path& shown,
                                  const WriteStepHook& hook) {
    const auto write_failed = [&](const CoreError& cause) {
        return file_error("Could not write", shown, cause);
    };
    // The system's copy first: it moves the bytes inside the kernel (or shares them, on file
    // systems that can), and every piece still passes the hook.
    bool system_copy = true;
    std::string buffer;
    for (;;) {
        if (auto asked = before_step(hook, WriteStep::Write); asked.is_error())
            return write_failed(asked.error());
        if (system_copy) {
            const ssize_t copied = ::copy_file_range(input, nullptr, output, nullptr, copy_piece_size, 0);
            if (copied > 0)
                continue;
            if (copied == 0)
                return {};
            if (errno == EINTR)
                continue;
            if (!copy_not_supported(errno)) {
                const int code = errno;
                const CoreError cause = CoreError::from_errno(code);
                return is_write_failure(code) ? write_failed(cause)
                                              : file_error("Could not read", source, cause);
            }
            // Nothing was copied by the failed call: go on with reads and writes from here.
            system_copy = false;
            buffer.resize(copy_piece_size);
        }
        Result<size_t> count = read_some(input, buffer.data(), buffer.size());
        if (count.is_error())
            return file_error("Could not read", source, count.error());
        if (*count == 0)
            return {};
        if (auto written = write_all(output, std::string_view(buffer.data(), *count)); written.is_error())
            return write_failed(written.error());
    }
}

Result<OwnedFd> create_file_at(int folder, const std::string& given, ReplaceExisting replace, unsigned mode) {
    if (!is_plain_component(fs::path(given)))
        return CoreError::from_errno(EINVAL);
    const std::string name = TRY(stored_name(given));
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

Result<LockedEntry> create_locked_entry(const std::function<std::string()>& next_name,
                                        const std::function<int(std::string& name)>& make) {
    for (int attempt = 0; attempt < entry_attempts; ++attempt) {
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

bool is_temporary_name(std::string_view name) {
    // "<name>.kiv-partial-<digits>-<digits>"
    const size_t marker = name.rfind(temporary_marker);
    if (marker == std::string_view::npos || marker == 0)
        return false;
    const std::string_view numbers = name.substr(marker + temporary_marker.size());
    const size_t dash = numbers.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == numbers.size())
        return false;
    for (size_t index = 0; index < numbers.size(); ++index)
        if (index != dash && (numbers[index] < '0' || numbers[index] > '9'))
            return false;
    return true;
}

Result<PendingFile> PendingFile::create(int folder, std::string name, unsigned mode, WriteStepHook hook,
                                        Unnamed unnamed) {
    if (!is_plain_component(fs::path(name)))
        return CoreError::from_errno(EINVAL);
    TRY(before_step(hook, WriteStep::CreateFile));
    PendingFile file;
    file.m_folder = OwnedFd{::fcntl(folder, F_DUPFD_CLOEXEC, 0)};
    if (!file.m_folder.is_open())
        return last_error();
    file.m_name = std::move(name);
    file.m_hook = std::move(hook);
    if (unnamed == Unnamed::WhereSupported && can_link_unnamed()) {
        OwnedFd made{::openat(file.m_folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode)};
        if (made.is_open() && ::flock(made.get(), LOCK_EX | LOCK_NB) == 0) {
            file.m_file = std::move(made);
            return file;
        }
        // The file system has no unnamed files (or an old kernel took the flag for a folder):
        // a marked name then.
    }
    const std::string stem = temporary_stem(file.m_name);
    TRY(stored_name(stem));
    const int holder = file.m_folder.get();
    LockedEntry made =
        TRY(create_locked_entry([&stem] { return stem + std::to_string(next_unique_number()); },
                                [holder, mode](std::string& temporary) {
                                    return ::openat(holder, temporary.c_str(),
                                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
                                }));
    file.m_temporary = std::move(made.name);
    file.m_file = std::move(made.descriptor);
    return file;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : m_folder(std::move(other.m_folder)), m_name(std::move(other.m_name)),
      m_temporary(std::exchange(other.m_temporary, {})), m_file(std::move(other.m_file)),
      m_hook(std::move(other.m_hook)), m_done(std::exchange(other.m_done, true)), m_synced(other.m_synced) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        if (!m_done)
            discard();
        m_folder = std::move(other.m_folder);
        m_name = std::move(other.m_name);
        m_temporary = std::exchange(other.m_temporary, {});
        m_file = std::move(other.m_file);
        m_hook = std::move(other.m_hook);
        m_done = std::exchange(other.m_done, true);
        m_synced = other.m_synced;
    }
    return *this;
}

PendingFile::~PendingFile() {
    if (!m_done)
        discard();
}

void PendingFile::discard() {
    // Removed while still locked, so no other run's clean-up steps in half-way.
    discard_name();
    (void)m_file.close();
    m_done = true;
}

Result<void> PendingFile::sync() {
    if (m_done || !m_file.is_open())
        return CoreError::from_errno(EBADF);
    TRY(sync_steps(m_file.get(), m_hook));
    m_synced = true;
    return {};
}

Result<void> PendingFile::commit(Replace replace, FolderSync folder_sync) {
    if (m_done || !m_file.is_open())
        return CoreError::from_errno(EBADF);
    Result<void> done = m_synced ? Result<void>() : sync_steps(m_file.get(), m_hook);
    if (done)
        done = before_step(m_hook, WriteStep::Rename);
    std::string name;
    if (done) {
        Result<std::string> stored = stored_name(m_name);
        if (stored)
            name = stored.release_value();
        else
            done = stored.release_error();
    }
    const std::string source = proc_path(m_file.get());
    const auto link_unnamed = [&](const std::string& to) {
        return link_entry(AT_FDCWD, source.c_str(), m_folder.get(), to.c_str(), AT_SYMLINK_FOLLOW);
    };
    if (done && replace == Replace::No) {
        // A link makes the name only where none stands, in one step; where the file system has no
        // links, a rename that replaces nothing does.
        const int linked = m_temporary.empty() ? link_unnamed(name)
                                               : link_entry(m_folder.get(), m_temporary.c_str(),
                                                            m_folder.get(), name.c_str(), 0);
        if (linked != 0 && !m_temporary.empty() && has_no_links(errno)) {
            done = rename_without_replacing(m_folder.get(), m_temporary, m_folder.get(), name);
            if (done)
                m_temporary.clear();
        } else if (linked != 0) {
            done = last_error();
        }
    } else if (done) {
        // A link cannot replace a name, so an unnamed file first gets a marked name of its own,
        // still locked, and is renamed from there like any other temporary.
        if (m_temporary.empty()) {
            const std::string stem = temporary_stem(m_name);
            done = CoreError::from_errno(EEXIST);
            for (int attempt = 0; attempt < entry_attempts; ++attempt) {
                std::string temporary = stem + std::to_string(next_unique_number());
                if (link_unnamed(temporary) == 0) {
                    m_temporary = std::move(temporary);
                    done = {};
                    break;
                }
                if (errno != EEXIST) {
                    done = last_error();
                    break;
                }
            }
        }
        if (done && ::renameat(m_folder.get(), m_temporary.c_str(), m_folder.get(), name.c_str()) != 0)
            done = last_error();
        if (done)
            m_temporary.clear();
    }
    if (done.is_error()) {
        discard();
        return done;
    }
    // A temporary that was linked to the name goes; the file stays under its name.
    discard_name();
    m_done = true;
    if (folder_sync == FolderSync::ByCaller)
        return {};
    return sync_folder(m_folder.get(), m_hook);
}

void PendingFile::discard_name() {
    if (!m_temporary.empty() && m_folder.is_open())
        ::unlinkat(m_folder.get(), m_temporary.c_str(), 0);
    m_temporary.clear();
}

Result<void> rename_without_replacing(int from_folder, const std::string& from, int to_folder,
                                      const std::string& to) {
    if (!limits_in_force.no_rename_flags) {
        if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0)
            return {};
        if (errno != EINVAL && errno != ENOSYS)
            return last_error();
    }
    // The file system has no such flag: a look and a plain rename, which in the moment between
    // them replaces at most what another writer put there just then.
    struct stat taken {};
    if (::fstatat(to_folder, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
        return CoreError::from_errno(EEXIST);
    if (errno != ENOENT)
        return last_error();
    if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) != 0)
        return last_error();
    return {};
}

Result<void> sync_folder(int folder, const WriteStepHook& hook) {
    Result<void> synced = sync_steps(folder, hook);
    if (synced.is_error() && (synced.error().os_code() == EINVAL || synced.error().os_code() == EOPNOTSUPP))
        return {};
    return synced;
}

Result<std::string> stored_name(std::string_view name) {
    if (limits_in_force.utf8_names_only && !is_valid_utf8(name))
        return CoreError::from_errno(EILSEQ);
    return limits_in_force.folds_case ? to_ascii_lower(name) : std::string(name);
}

bool keeps_modes(int descriptor) {
    if (limits_in_force.keeps_no_modes)
        return false;
    struct stat before {};
    if (::fstat(descriptor, &before) != 0)
        return true;
    const mode_t mode = before.st_mode & 07777;
    const mode_t probe = mode ^ S_IXUSR;
    if (::fchmod(descriptor, probe) != 0)
        return false;
    struct stat after {};
    const bool kept = ::fstat(descriptor, &after) == 0 && (after.st_mode & 07777) == probe;
    (void)::fchmod(descriptor, mode);
    return kept;
}

void WrittenFiles::add(int folder, std::string name, int file) {
    struct stat info {};
    if (::fstat(file, &info) != 0)
        return;
    for (Entry& entry : m_entries) {
        if (entry.folder == folder && entry.name == name) {
            entry.device = info.st_dev;
            entry.inode = info.st_ino;
            return;
        }
    }
    m_entries.push_back({folder, std::move(name), info.st_dev, info.st_ino});
}

std::vector<WrittenFiles::TakenOver> WrittenFiles::taken_over() const {
    std::vector<TakenOver> taken;
    for (const Entry& entry : m_entries) {
        struct stat now {};
        const bool opens = ::fstatat(entry.folder, entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
        if (opens && now.st_dev == entry.device && now.st_ino == entry.inode)
            continue;
        const Entry* by = nullptr;
        for (const Entry& other : m_entries)
            if (opens && other.folder == entry.folder && other.name != entry.name &&
                now.st_dev == other.device && now.st_ino == other.inode)
                by = &other;
        for (const Entry& other : m_entries)
            if (!by && other.folder == entry.folder && other.name != entry.name &&
                to_ascii_lower(other.name) == to_ascii_lower(entry.name))
                by = &other;
        if (by)
            taken.push_back({entry.name, by->name, entry.folder});
    }
    return taken;
}

std::string taken_over_text(const WrittenFiles::TakenOver& taken, const fs::path& shown) {
    return taken.name + " and " + taken.by + " are one file in " + path_to_text(shown) +
           ", whose file system does not tell upper from lower case, so only one of them could be "
           "written. Rename one of them and try again.";
}

FileSystemLimitsForTesting::FileSystemLimitsForTesting(FileSystemLimits limits) { limits_in_force = limits; }

FileSystemLimitsForTesting::~FileSystemLimitsForTesting() { limits_in_force = {}; }

const FileSystemLimits& file_system_limits() { return limits_in_force; }

std::vector<std::string> entry_names_at(int folder) {
    std::vector<std::string> names;
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0)
        return names;
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
        ::close(listed);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

} // namespace kiv::platform
