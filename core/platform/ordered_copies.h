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
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/platform/folder_opener.h"
#include "core/platform/pending_file.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {

// Hands a source that is no file of its own (an entry of a zip) to `write` piece by piece, in
// order; a failure of `write` is returned as it came.
using WritePiece = std::function<Result<void>(std::string_view piece)>;
using ReadSource = std::function<Result<void>(const WritePiece& write)>;

// Whether the caller is shown the bytes of a copy as they pass (see CopyWatch::see).
enum class SeeBytes { No, Yes };

struct OrderedCopy {
    int folder;                   // the open folder the new file goes into
    std::filesystem::path source; // a regular file, or what names `read`'s bytes
    std::string name;             // the new file's name in the folder
    std::filesystem::path shown;  // how errors name the new file
    // Whether a link at the source's own name is followed (the file it names is copied) or
    // refused, as where a pack's jar must be a file inside the pack.
    LinkPolicy source_link = LinkPolicy::Trusted;
    SeeBytes see_bytes = SeeBytes::No;
    // When set, the bytes come from it and `source` is not opened.
    ReadSource read = {};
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
// Looks at a copy on the pool once its bytes are in, before it is synced (the import checks the
// digest of what it received there); a failure is handed over as the copy's.
using CheckCopy = std::function<Result<void>(size_t index, int descriptor)>;
// Sees each piece of a copy whose see_bytes is Yes, in order, on the worker that copies it.
using SeeCopied = std::function<void(size_t index, std::string_view piece)>;
// Tells, once every copy is made, whether any may be taken.
using BeforeTaking = std::function<Result<void>()>;

// What a caller of copy_each_in_order looks at on the way.
struct CopyWatch {
    SeeCopied see;
    CheckCopy check;
    // When set, every copy is made before the first is taken, and when it fails none is taken
    // (every copy goes unnamed) and its failure is returned: a job that must read all its sources
    // before it changes anything (an import whose jars come out of a zip) asks here.
    BeforeTaking before_taking;
};

// As copy_in_order, but every copy is handed over, whatever failed before it. Fails only where
// the watch's before_taking fails.
Result<void> copy_each_in_order(const std::vector<OrderedCopy>& copies, const TakeCopy& take,
                                const WriteStepHook& hook = {}, const CopyWatch& watch = {});

} // namespace kiv::platform
