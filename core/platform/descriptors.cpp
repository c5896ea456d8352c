#include "core/platform/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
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

// An unnamed file can be given a name only through /proc (linkat with AT_EMPTY_PATH needs a
// privilege that ordinary accounts lack). Whether the file system has unnamed files at all shows
// when one is made (EOPNOTSUPP where it has none).
bool can_link_unnamed() { return ::access("/proc/self/fd", X_OK) == 0; }

// Whether a link failed only because the file system has no hard links (exFAT, vfat, many FUSE and
// SMB mounts).
bool has_no_links(int code) { return code == EPERM || code == EOPNOTSUPP || code == ENOSYS; }

int link_entry(int from_folder, const char* from, int to_folder, const char* to, int flags) {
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
    const std::string& name = given;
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
    const std::string& name = m_name;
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
    if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return last_error();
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

bool keeps_modes(int descriptor) {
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

void WrittenFiles::add(int folder, std::string name) {
    for (const Entry& entry : m_entries)
        if (entry.folder == folder && entry.name == name)
            return;
    m_entries.push_back({folder, std::move(name)});
}

std::vector<WrittenFiles::TakenOver> WrittenFiles::taken_over() const {
    std::vector<TakenOver> taken;
    std::vector<std::pair<int, std::set<std::string>>> listings;
    const auto listing_of = [&listings](int folder) -> const std::set<std::string>& {
        for (const auto& [listed, names] : listings)
            if (listed == folder)
                return names;
        const std::vector<std::string> names = entry_names_at(folder);
        return listings.emplace_back(folder, std::set<std::string>(names.begin(), names.end())).second;
    };
    for (const Entry& entry : m_entries) {
        const std::set<std::string>& listed = listing_of(entry.folder);
        if (listed.contains(entry.name))
            continue;
        for (const Entry& other : m_entries)
            if (other.folder == entry.folder && other.name != entry.name &&
                to_ascii_lower(other.name) == to_ascii_lower(entry.name)) {
                taken.push_back({entry.name, other.name, entry.folder});
                break;
            }
    }
    return taken;
}

std::string taken_over_text(const WrittenFiles::TakenOver& taken, const fs::path& shown) {
    return case_twins_text(taken.name, taken.by, shown);
}

std::string case_twins_text(std::string_view first, std::string_view second, const fs::path& shown) {
    return std::string(first) + " and " + std::string(second) + " are one file in " + path_to_text(shown) +
           ", whose file system does not tell upper from lower case, so only one of them could be "
           "written. Rename one of them and try again.";
}

std::optional<std::pair<std::string, std::string>> first_case_twins(const std::vector<std::string>& names) {
    std::map<std::string, std::string> by_folded;
    for (const std::string& name : names) {
        const auto [found, fresh] = by_folded.emplace(to_ascii_lower(name), name);
        if (!fresh && found->second != name)
            return std::pair{found->second, name};
    }
    return std::nullopt;
}

Result<bool> tells_case_apart(int folder, const WriteStepHook& hook) {
    TRY(before_step(hook, WriteStep::CreateFile));
    // A name of the temporaries' form, so that what a killed run left goes with the next clean-up
    // (see remove_abandoned_temporaries), and locked while it lives, so that no other run's clean-up
    // takes it meanwhile.
    const std::string stem = "case-probe" + std::string(temporary_marker) + std::to_string(::getpid()) + "-";
    LockedEntry probe =
        TRY(create_locked_entry([&stem] { return stem + std::to_string(next_unique_number()); },
                                [folder](std::string& name) {
                                    return ::openat(folder, name.c_str(),
                                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                                }));
    // The probe holds its own name: the twin is the probe itself only when it reads the same (inode
    // numbers prove nothing where a FUSE driver numbers every name looked up anew).
    Result<bool> apart = true;
    if (auto written = write_all(probe.descriptor.get(), probe.name); written.is_error())
        apart = written.release_error();
    std::string twin = probe.name;
    for (char& letter : twin)
        if (letter >= 'a' && letter <= 'z')
            letter = static_cast<char>(letter - 'a' + 'A');
    if (apart) {
        const OwnedFd other{::openat(folder, twin.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (other.is_open()) {
            std::string content(probe.name.size() + 1, '\0');
            Result<size_t> count = read_some(other.get(), content.data(), content.size());
            apart = !count || std::string_view(content.data(), *count) != probe.name;
        } else if (errno != ENOENT && errno != ELOOP) {
            apart = last_error();
        }
    }
    if (auto removing = before_step(hook, WriteStep::Remove); removing.is_error())
        return removing.release_error();
    ::unlinkat(folder, probe.name.c_str(), 0);
    return apart;
}

Result<void> check_case_twins(int folder, const std::vector<std::string>& names, const fs::path& shown,
                              const WriteStepHook& hook) {
    const auto twins = first_case_twins(names);
    if (!twins)
        return {};
    Result<bool> apart = tells_case_apart(folder, hook);
    if (apart.is_error())
        return file_error("Could not write into", shown, apart.error());
    if (!*apart)
        return CoreError::other(case_twins_text(twins->first, twins->second, shown));
    return {};
}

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
