#include "core/platform/file_copies.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/platform/files.h"

namespace kiv::platform {

namespace {

// Whether the system's copy failed only because it cannot copy between these two files (other
// file systems, an old kernel, a file system without it), so that plain reads and writes can.
bool copy_not_supported(int code) {
    return code == EXDEV || code == ENOSYS || code == EINVAL || code == EOPNOTSUPP || code == ETXTBSY ||
           code == EBADF;
}

// Whether a failed copy step was the writing side's: the rest are the reading side's.
bool is_write_failure(int code) { return code == ENOSPC || code == EDQUOT || code == EFBIG || code == EROFS; }

} // namespace

Result<void> copy_file_into(const fs::path& source, int output, const fs::path& shown,
                            const WriteStepHook& hook) {
    Result<ReadOnlyFile> input = ReadOnlyFile::open(source);
    if (input.is_error())
        return file_error("Could not read", source, input.error());
    return copy_descriptor_into(input->descriptor(), source, output, shown, hook);
}

namespace {

Result<void> copy_descriptor(int input, const fs::path& source, int output, const fs::path& shown,
                             const SeePiece& see, const WriteStepHook& hook) {
    const auto write_failed = [&](const CoreError& cause) {
        return file_error("Could not write", shown, cause);
    };
    // The system's copy first: it moves the bytes inside the kernel (or shares them, on file
    // systems that can), and every piece still passes the hook. A caller who looks at the bytes
    // gets plain reads and writes.
    bool system_copy = !see;
    std::string buffer;
    if (!system_copy)
        buffer.resize(write_piece_size);
    for (;;) {
        if (auto asked = before_step(hook, WriteStep::Write); asked.is_error())
            return write_failed(asked.error());
        if (system_copy) {
            const ssize_t copied = ::copy_file_range(input, nullptr, output, nullptr, write_piece_size, 0);
            if (copied > 0)
                continue;
            if (copied == 0)
                return {};
            if (errno == EINTR)
                continue;
            if (!copy_not_supported(errno)) {
                const int code = errno;
                const CoreError cause = CoreError::from_errno(code);
                return is_write_failure(code) ? write_failed(cause)
                                              : file_error("Could not read", source, cause);
            }
            // Nothing was copied by the failed call: go on with reads and writes from here.
            system_copy = false;
            buffer.resize(write_piece_size);
        }
        Result<size_t> count = read_some(input, buffer.data(), buffer.size());
        if (count.is_error())
            return file_error("Could not read", source, count.error());
        if (*count == 0)
            return {};
        const std::string_view piece(buffer.data(), *count);
        if (see)
            see(piece);
        if (auto written = write_all(output, piece); written.is_error())
            return write_failed(written.error());
    }
}

} // namespace

Result<void> copy_descriptor_into(int input, const fs::path& source, int output, const fs::path& shown,
                                  const WriteStepHook& hook) {
    return copy_descriptor(input, source, output, shown, {}, hook);
}

Result<void> copy_descriptor_seen(int input, const fs::path& source, int output, const fs::path& shown,
                                  const SeePiece& see, const WriteStepHook& hook) {
    return copy_descriptor(input, source, output, shown, see, hook);
}

} // namespace kiv::platform
