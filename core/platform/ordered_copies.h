#pragma once

// Copies made on every core and put in place one after another: each file is copied into a new
// file of its open folder and synced on the data-parallel pool, still without its name (see
// platform::PendingFile), and handed to the caller on its own thread in input order to be named.
// copy_in_order ends at the first failure in that order, as if the files had been copied one at a
// time: what was named before it stays, the copies after it go unnamed. copy_each_in_order hands
// over every copy, made or failed, for callers that note a failure and go on (the import).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/platform/folder_opener.h"
#include "core/platform/pending_file.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {

struct OrderedCopy {
    int folder;                   // the open folder the new file goes into
    std::filesystem::path source; // a regular file
    std::string name;             // the new file's name in the folder
    std::filesystem::path shown;  // how errors name the new file
    // Whether a link at the source's own name is followed (the file it names is copied) or
    // refused, as where a pack's jar must be a file inside the pack.
    LinkPolicy source_link = LinkPolicy::Trusted;
};

// Puts one finished copy under its name (or fails); called in input order on the calling thread.
using PlaceCopy = std::function<Result<void>(size_t index, PendingFile& copy)>;

// The hook is asked before every step as a one-by-one copy asks it (creation, each written
// piece, the sync, and the rename that `place` makes with PendingFile::commit), one call at a
// time whatever the thread. Errors of the copy name the file as `shown`.
Result<void> copy_in_order(const std::vector<OrderedCopy>& copies, const PlaceCopy& place,
                           const WriteStepHook& hook = {});

// Takes one copy in input order on the calling thread: the new file, synced and still without
// its name, or why it could not be made.
using TakeCopy = std::function<void(size_t index, Result<PendingFile>& copy)>;
// Looks at a copy on the pool once its bytes are in, before it is synced (the import takes the
// digest of what it received there); a failure is handed over as the copy's.
using CheckCopy = std::function<Result<void>(size_t index, int descriptor)>;

// As copy_in_order, but every copy is handed over, whatever failed before it.
void copy_each_in_order(const std::vector<OrderedCopy>& copies, const TakeCopy& take,
                        const WriteStepHook& hook = {}, const CheckCopy& check = {});

} // namespace kiv::platform
