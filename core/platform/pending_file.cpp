#include "core/platform/pending_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/base/unique_number.h"
#include "core/platform/file_names.h"
#include "core/platform/locked_entries.h"

namespace kiv::platform {

namespace {

namespace fs = std::filesystem;

// A temporary's name keeps at most this much of the final name, so that it stays within the
// file systems' 255-byte limit.
constexpr size_t temporary_name_keep = 200;

CoreError last_error() { return CoreError::from_errno(errno); }

bool is_plain_component(const fs::path& component) {
    return is_plain_file_name(component.native(), NameRule::Local);
}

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

} // namespace kiv::platform
