#include "core/platform/ordered_copies.h"

#include <mutex>
#include <optional>

#include "core/parallel/parallel_map.h"
#include "core/platform/output_folder.h"

namespace kiv::platform {

Result<void> copy_in_order(const std::vector<OrderedCopy>& copies, const PlaceCopy& place,
                           const WriteStepHook& hook) {
    // Tests count and fail steps in their hook: it is called by one thread at a time.
    std::mutex hook_mutex;
    WriteStepHook guarded;
    if (hook)
        guarded = [&](WriteStep step) {
            std::lock_guard lock(hook_mutex);
            return hook(step);
        };

    std::optional<CoreError> failure;
    const auto produce = [&](size_t index) -> Result<PendingFile> {
        const OrderedCopy& copy = copies[index];
        Result<PendingFile> file = PendingFile::create(copy.folder, copy.name, 0644, guarded);
        if (file.is_error())
            return file_error("Could not write", copy.shown, file.error());
        TRY(copy_file_into(copy.source, file->descriptor(), copy.shown, guarded));
        // The bytes go to disk here, on the pool, the file's one sync: `place` commits it without
        // another (CommitSyncs::FolderOnly or Neither).
        if (auto synced = sync_steps(file->descriptor(), guarded); synced.is_error())
            return file_error("Could not write", copy.shown, synced.error());
        return file;
    };
    const auto consume = [&](size_t index, Result<PendingFile>& file) {
        Result<void> placed = file.is_error() ? Result<void>(file.release_error()) : place(index, *file);
        if (placed.is_error()) {
            failure = placed.release_error();
            return false;
        }
        return true;
    };
    // A few copies ahead per worker keep every core busy while the names are given in order,
    // with a bounded number of files open.
    parallel::run_ordered(copies.size(), produce, consume, 2 * parallel::worker_count());
    if (failure)
        return *failure;
    return {};
}

} // namespace kiv::platform
