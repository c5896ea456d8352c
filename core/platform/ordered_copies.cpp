#include "core/platform/ordered_copies.h"

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/parallel/parallel_map.h"
#include "core/platform/file_copies.h"
#include "core/platform/files_at.h"
#include "core/platform/output_folder.h"
#include "core/platform/owned_fd.h"
#include "core/platform/source_files.h"

namespace kiv::platform {

namespace {

// Copies on the pool and hands each copy to `take` in input order; `take` returning false ends
// the run (the copies not yet handed over go unnamed).
Result<void> copy_ordered(const std::vector<OrderedCopy>& copies,
                          const std::function<bool(size_t, Result<PendingFile>&)>& take,
                          const WriteStepHook& hook, const CopyWatch& watch) {
    // Tests count and fail steps in their hook: it is called by one thread at a time.
    std::mutex hook_mutex;
    WriteStepHook guarded;
    if (hook)
        guarded = [&](WriteStep step) {
            std::lock_guard lock(hook_mutex);
            return hook(step);
        };

    const auto produce = [&](size_t index) -> Result<PendingFile> {
        const OrderedCopy& copy = copies[index];
        Result<PendingFile> file = PendingFile::create(copy.folder, copy.name, 0644, guarded);
        if (file.is_error())
            return file_error("Could not write", copy.shown, file.error());
        SeePiece see;
        if (copy.see_bytes == SeeBytes::Yes && watch.see)
            see = [&](std::string_view piece) { watch.see(index, piece); };
        if (copy.read) {
            TRY(copy.read([&](std::string_view piece) -> Result<void> {
                if (see)
                    see(piece);
                return file->write(piece);
            }));
        } else if (copy.source_link == LinkPolicy::Trusted) {
            // Read by the rule of the writes, one name at a time (see source_files.h): what is
            // copied is what the job checked, whatever link is put on the way meanwhile.
            const OwnedFd source = TRY(open_source_file(copy.source));
            TRY(copy_descriptor_seen(source.get(), copy.source, file->descriptor(), copy.shown, see,
                                     guarded));
        } else {
            Result<OwnedFd> folder = open_directory(copy.source.parent_path());
            Result<OwnedFd> source = folder ? open_regular_file_at(folder->get(), copy.source.filename())
                                            : Result<OwnedFd>(folder.release_error());
            if (source.is_error())
                return file_error("Could not read", copy.source, source.error());
            TRY(copy_descriptor_seen(source->get(), copy.source, file->descriptor(), copy.shown, see,
                                     guarded));
        }
        if (watch.check)
            TRY(watch.check(index, file->descriptor()));
        // The bytes go to disk here, on the pool, and once: commit() then has no sync of the file
        // left to make.
        if (auto synced = file->sync(); synced.is_error())
            return file_error("Could not write", copy.shown, synced.error());
        return file;
    };
    // Every copy's source size, so that the largest start first and none is left to be copied
    // alone at the end. A source that is no file of its own (a zip's entry) has none to look up.
    std::vector<uint64_t> sizes;
    sizes.reserve(copies.size());
    for (const OrderedCopy& copy : copies) {
        struct stat status {};
        sizes.push_back(!copy.read && ::stat(copy.source.c_str(), &status) == 0
                            ? static_cast<uint64_t>(status.st_size)
                            : 0);
    }
    if (watch.before_taking) {
        // Every copy is made, and then the caller is asked, before the first is taken.
        std::vector<std::optional<Result<PendingFile>>> made(copies.size());
        parallel::run_heaviest_first(sizes, [&](size_t index) { made[index].emplace(produce(index)); });
        TRY(watch.before_taking());
        for (size_t index = 0; index < made.size(); ++index)
            if (!take(index, *made[index]))
                break;
        return {};
    }
    // Copies run ahead of the one to be named next, so that every core stays busy while the names
    // are given in order, with a bounded number of files open (two descriptors each). A sync can
    // take many times as long as the others: with only a couple of copies ahead per worker, the
    // workers all wait behind such a one, so each may run eight ahead.
    parallel::run_ordered_heaviest_first(sizes, produce, take, 8 * parallel::worker_count());
    return {};
}

} // namespace

Result<void> copy_in_order(const std::vector<OrderedCopy>& copies, const PlaceCopy& place,
                           const WriteStepHook& hook) {
    std::optional<CoreError> failure;
    (void)copy_ordered(copies,
                       [&](size_t index, Result<PendingFile>& file) {
                           Result<void> placed =
                               file.is_error() ? Result<void>(file.release_error()) : place(index, *file);
                           if (placed.is_error()) {
                               failure = placed.release_error();
                               return false;
                           }
                           return true;
                       },
                       hook, {});
    if (failure)
        return *failure;
    return {};
}

Result<void> copy_each_in_order(const std::vector<OrderedCopy>& copies, const TakeCopy& take,
                                const WriteStepHook& hook, const CopyWatch& watch) {
    return copy_ordered(
        copies,
        [&](size_t index, Result<PendingFile>& file) {
            take(index, file);
            return true;
        },
        hook, watch);
}

} // namespace kiv::platform
