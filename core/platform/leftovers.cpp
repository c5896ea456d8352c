#include "core/platform/leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/base/unique_number.h"
#include "core/platform/case_check.h"
#include "core/platform/entry_listing.h"
#include "core/platform/locked_entries.h"
#include "core/platform/pending_file.h"

namespace kiv::platform {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int file_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// How often a lock file that was swapped under a run is made again before it gives up.
constexpr int lock_attempts = 16;

CoreError last_error() { return CoreError::from_errno(errno); }

uint64_t unix_milliseconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return milliseconds < 0 ? 0 : static_cast<uint64_t>(milliseconds);
}

bool is_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether the entry `name` of the open folder is still the file `info` describes.
bool still_named(int folder, const std::string& name, const struct stat& info) {
    struct stat now {};
    return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == info.st_dev &&
           now.st_ino == info.st_ino;
}

// A lock file only this account can open: a regular file of its own, with no other name, that
// gives no access to anyone else. Where the file system keeps no modes (exFAT, vfat, NTFS through
// FUSE, most SMB mounts) every file shows the mount's mode, whatever it was made with: there the
// mount, not the mode, decides who else may open the user's own file, and a new one would show the
// same mode.
bool is_private_lock(int descriptor, const struct stat& info) {
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1)
        return false;
    return (info.st_mode & 0077) == 0 || !keeps_modes(descriptor);
}

// The lock file of a killed run's folder, locked now, when there is one that its run made: a
// regular file of this account with no other name (the folder may show any mode: a stick's file
// system keeps none).
OwnedFd lock_of_abandoned(int folder, const std::string& name) {
    OwnedFd lock{::openat(folder, name.c_str(), file_flags)};
    struct stat info {};
    if (!lock.is_open() || ::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid() || info.st_nlink != 1 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        return OwnedFd();
    return lock;
}

} // namespace

Result<OwnedFd> take_lock_file_at(int folder, const std::string& name, const WriteStepHook& hook) {
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        OwnedFd lock{::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (!lock.is_open() && errno == ENOENT) {
            TRY(before_step(hook, WriteStep::CreateFile));
            lock = OwnedFd{
                ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
            if (!lock.is_open() && errno == EEXIST)
                continue;
        }
        struct stat info {};
        if (!lock.is_open() && errno == ELOOP) {
            // A link of that name: it goes, never what it points to.
            if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode))
                return last_error();
        } else if (!lock.is_open() || ::fstat(lock.get(), &info) != 0) {
            return last_error();
        } else if (!S_ISREG(info.st_mode)) {
            return CoreError::io("not a regular file");
        } else if (is_private_lock(lock.get(), info)) {
            if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
                return last_error();
            // Still the file under the name: a run that replaced it meanwhile holds another.
            if (still_named(folder, name, info))
                return lock;
            continue;
        }
        // Not one only this account can open: whoever else may open it could hold it.
        TRY(before_step(hook, WriteStep::Remove));
        if (still_named(folder, name, info) && ::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
            return last_error();
    }
    return CoreError::from_errno(EWOULDBLOCK);
}

std::string beside_lock_name(const std::string& name) { return name + std::string(folder_lock_name); }

Result<LockedFolder> create_locked_folder_at(int holder, std::string_view prefix, unsigned mode,
                                             LockPlace place) {
    const std::string inside_name(folder_lock_name);
    const auto lock_holder = [&](int folder) { return place == LockPlace::Inside ? folder : holder; };
    const auto lock_name = [&](const std::string& name) {
        return place == LockPlace::Inside ? inside_name : beside_lock_name(name);
    };
    Result<LockedEntry> made = create_locked_entry(
        [prefix] {
            return std::string(prefix) + std::to_string(unix_milliseconds()) + "-" +
                   std::to_string(next_unique_number());
        },
        [&](std::string& name) {
            if (::mkdirat(holder, name.c_str(), mode) != 0)
                return -1;
            const OwnedFd folder{::openat(holder, name.c_str(), folder_flags)};
            if (!folder.is_open()) {
                if (errno == ENOENT)
                    errno = EEXIST; // removed at once by another run's clean-up: another name
                return -1;
            }
            const int lock = ::openat(lock_holder(folder.get()), lock_name(name).c_str(),
                                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (lock < 0 && (errno == ENOENT || errno == EEXIST)) {
                // Another run's folder or lock of that name: another name (an empty folder goes).
                ::unlinkat(holder, name.c_str(), AT_REMOVEDIR);
                errno = EEXIST;
            }
            return lock;
        });
    if (made.is_error())
        return made.release_error();
    LockedFolder locked;
    locked.name = std::move(made->name);
    locked.lock = std::move(made->descriptor);
    locked.folder = OwnedFd{::openat(holder, locked.name.c_str(), folder_flags)};
    if (!locked.folder.is_open())
        return last_error();
    // The folder opened is the one its lock belongs to (no other was put under the name since).
    struct stat lock_info {};
    if (::fstat(locked.lock.get(), &lock_info) != 0 ||
        !still_named(lock_holder(locked.folder.get()), lock_name(locked.name), lock_info))
        return CoreError::from_errno(EEXIST);
    return locked;
}

bool is_locked_folder_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix))
        return false;
    const std::string_view numbers = name.substr(prefix.size());
    const size_t dash = numbers.find('-');
    return dash != std::string_view::npos && is_digits(numbers.substr(0, dash)) &&
           is_digits(numbers.substr(dash + 1));
}

void remove_leftovers(int folder, const LeftoverForms& forms, const WriteStepHook& hook) {
    for (const std::string& name : entry_names_at(folder)) {
        const bool file_form = forms.file && forms.file(name);
        const bool folder_form = forms.folder && forms.folder(name);
        if (!file_form && !folder_form)
            continue;
        // Looked at through one descriptor: what is examined is what goes.
        const OwnedFd entry{::openat(folder, name.c_str(), file_flags)};
        struct stat info {};
        if (!entry.is_open() || ::fstat(entry.get(), &info) != 0 || info.st_uid != ::geteuid())
            continue;
        if (file_form && S_ISREG(info.st_mode)) {
            // A lock beside a folder that still stands goes with that folder, last.
            struct stat beside {};
            if (forms.lock_place == LockPlace::Beside && name.ends_with(folder_lock_name) &&
                ::fstatat(folder, name.substr(0, name.size() - folder_lock_name.size()).c_str(), &beside,
                          AT_SYMLINK_NOFOLLOW) == 0)
                continue;
            // Held until the file is gone, so no writer can take it up half-way.
            if (::flock(entry.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(folder, name, info) ||
                before_step(hook, WriteStep::Remove).is_error())
                continue;
            ::unlinkat(folder, name.c_str(), 0);
            continue;
        }
        if (!folder_form || !S_ISDIR(info.st_mode))
            continue;
        const bool beside = forms.lock_place == LockPlace::Beside;
        const std::string lock_name = beside ? beside_lock_name(name) : std::string(folder_lock_name);
        OwnedFd lock = lock_of_abandoned(beside ? folder : entry.get(), lock_name);
        if (!lock.is_open()) {
            // A run killed before it made its lock left the folder empty; anything else stays, and
            // so does a folder whose lock stands (held by a living run, or not one KIV made).
            struct stat standing {};
            if (::fstatat(beside ? folder : entry.get(), lock_name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) !=
                    0 &&
                errno == ENOENT && before_step(hook, WriteStep::Remove))
                ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
            continue;
        }
        if (!still_named(folder, name, info))
            continue;
        if (forms.before_removal && !forms.before_removal(entry.get(), name))
            continue;
        if (before_step(hook, WriteStep::Remove).is_error())
            continue;
        // Its own lock goes last, so that no other run takes the folder for abandoned half-way.
        for (const std::string& inside : entry_names_at(entry.get()))
            if (beside || inside != folder_lock_name)
                remove_tree_at(entry.get(), inside);
        // Closed before it goes: a FUSE driver keeps a file removed while open under a hidden name
        // until it is closed, and the folder would not be empty.
        if (!beside) {
            lock = OwnedFd();
            ::unlinkat(entry.get(), lock_name.c_str(), 0);
        }
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
        if (beside)
            ::unlinkat(folder, lock_name.c_str(), 0);
    }
}

void remove_abandoned_temporaries(int folder, const WriteStepHook& hook) {
    remove_leftovers(folder, LeftoverForms{is_temporary_name, {}, {}}, hook);
}

void remove_tree_at(int parent, const std::string& name) {
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT)
        return;
    if (errno != EISDIR && errno != EPERM)
        return;
    {
        const OwnedFd folder{::openat(parent, name.c_str(), folder_flags)};
        if (!folder.is_open())
            return;
        for (const std::string& entry : entry_names_at(folder.get()))
            remove_tree_at(folder.get(), entry);
    }
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

} // namespace kiv::platform
