#include "core/platform/locked_entries.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace kiv::platform {

namespace {

CoreError last_error() { return CoreError::from_errno(errno); }

} // namespace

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

} // namespace kiv::platform
