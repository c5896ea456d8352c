/*
 * Writes and syncs through open descriptors, asking a hook before each piece or sync so that a
 * caller can inject an errno. An injected error comes back in the same form as a system one, and
 * TRY ends the sequence at the first failure, so earlier pieces may already be written.
 */
#include "core/platform/write_steps.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/platform/files.h"

namespace kiv::platform {

namespace {

CoreError last_error() { return CoreError::from_errno(errno); }

} // namespace

Result<void> before_step(const WriteStepHook& hook, WriteStep step) {
    if (!hook)
        return {};
    if (const int injected = hook(step); injected != 0)
        return CoreError::from_errno(injected);
    return {};
}

// Keeps the cause's system code beside the new text, so callers can still test for it.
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
            // Interrupted before any byte was written, so the same bytes are tried again.
            if (errno == EINTR)
                continue;
            return last_error();
        }
        // A write may be short: if 4096 of 10000 bytes went out, the next round starts at byte
        // 4096.
        bytes.remove_prefix(static_cast<size_t>(count));
        if (offset)
            *offset += static_cast<uint64_t>(count);
    }
    return {};
}

Result<void> write_all_steps(int descriptor, std::string_view bytes, const WriteStepHook& hook) {
    // Runs at least once, so empty content still asks the hook; 2.5 MiB asks three times.
    do {
        const std::string_view piece = bytes.substr(0, write_piece_size);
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

Result<void> sync_folder(int folder, const WriteStepHook& hook) {
    Result<void> synced = sync_steps(folder, hook);
    // Only folders get this leniency, and it covers codes injected by the hook too.
    if (synced.is_error() && (synced.error().os_code() == EINVAL || synced.error().os_code() == EOPNOTSUPP))
        return {};
    return synced;
}

} // namespace kiv::platform
