#pragma once

// Copies made on every core and put in place one after another: each file is copied into a new
// file of its open folder and synced on the data-parallel pool, still without its name (see
// platform::PendingFile), and handed to the caller on its own thread in input order to be named.
// The first failure in that order ends the run, as if the files had been copied one at a time:
// what was named before it stays, the copies after it go unnamed.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/platform/descriptors.h"

namespace kiv::platform {

struct OrderedCopy {
    int folder;                   // the open folder the new file goes into
    std::filesystem::path source; // a regular file (a link to one is copied as the file)
    std::string name;             // the new file's name in the folder
    std::filesystem::path shown;  // how errors name the new file
};

// Puts one finished copy under its name (or fails); called in input order on the calling thread.
// The copy is synced already: `place` commits it with CommitSyncs::FolderOnly, or with Neither and
// syncs the folder itself once it has named all its copies.
using PlaceCopy = std::function<Result<void>(size_t index, PendingFile& copy)>;

// The hook is asked before every step as a one-by-one copy asks it (creation, each written
// piece, the sync, and the rename that `place` makes with PendingFile::commit), one call at a time
// whatever the thread. Errors of the copy name the file as `shown`.
Result<void> copy_in_order(const std::vector<OrderedCopy>& copies, const PlaceCopy& place,
                           const WriteStepHook& hook = {});

} // namespace kiv::platform
