#pragma once

// Copies of a whole file into an open file, with the system's copy where the file systems allow it
// and plain reads and writes elsewhere, every piece passing the write-step hook.

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/base/result.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {

namespace fs = std::filesystem;

// Copies the regular file `source` (a link to a file is copied as the file) into the open file
// `output` at its position, with the system's copy where the file systems allow it, the hook asked
// (WriteStep::Write) before each piece. Errors name the file: "Could not read <source>: ..." or
// "Could not write <shown>: ...".
Result<void> copy_file_into(const fs::path& source, int output, const fs::path& shown,
                            const WriteStepHook& hook = {});
// As copy_file_into from the open file `input` (read from its position); `source` names it in
// the texts.
Result<void> copy_descriptor_into(int input, const fs::path& source, int output, const fs::path& shown,
                                  const WriteStepHook& hook = {});

// Sees each piece of a copy on its way, in order, before it is written.
using SeePiece = std::function<void(std::string_view piece)>;
// As copy_descriptor_into, but the bytes pass through this process in pieces that `see` is shown,
// so that a caller who needs their digest takes it while they are copied instead of reading the
// copy again: the system's copy is not used then, since its bytes never reach the process.
// Without a `see`, this is copy_descriptor_into.
Result<void> copy_descriptor_seen(int input, const fs::path& source, int output, const fs::path& shown,
                                  const SeePiece& see, const WriteStepHook& hook = {});

} // namespace kiv::platform
