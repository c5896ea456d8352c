#pragma once

// Files and folders made under a fresh name and held locked while their run lives, so that a later
// run's clean-up can tell them from the ones a killed run left.

#include <functional>
#include <string>

#include "core/base/result.h"
#include "core/platform/owned_fd.h"

namespace kiv::platform {

// A file or folder made under a fresh name and held locked (flock) through `descriptor` for as long
// as that lives, so that a later run can tell it from one a killed run left.
struct LockedEntry {
    std::string name;
    OwnedFd descriptor;
};

// Makes such an entry: `make` creates the entry `name` (or picks the name itself, as mkstemp does)
// and returns its open descriptor, or -1 with errno set, EEXIST meaning that the name is taken.
// A taken name makes `next_name` be asked again, up to a bound; so does a fresh entry that another
// run's clean-up took for an abandoned one between its creation and the lock.
Result<LockedEntry> create_locked_entry(const std::function<std::string()>& next_name,
                                        const std::function<int(std::string& name)>& make);

// How many taken names a new entry tries before it gives up; names hold a counter, so a handful
// is already plenty.
inline constexpr int entry_attempts = 1000;

} // namespace kiv::platform
