#pragma once

// Files made and opened by one plain name in an open folder, never through a link: created
// exclusively for writing, or opened for reading only when a regular file stands there.

#include <string>

#include "core/base/result.h"
#include "core/platform/owned_fd.h"

namespace kiv::platform {

// Creates the file `name` in the open folder for writing, exclusively and without following a
// link (O_CREAT | O_EXCL | O_NOFOLLOW). With ReplaceExisting::Yes a file or link that stands
// there is unlinked first (never what a link points to); a folder there fails.
enum class ReplaceExisting { No, Yes };
Result<OwnedFd> create_file_at(int folder, const std::string& name, ReplaceExisting replace,
                               unsigned mode = 0600);

// Opens the regular file `name` in the open folder for reading, without following a link and
// without waiting on a FIFO; anything but a regular file fails ("not a regular file").
Result<OwnedFd> open_regular_file_at(int folder, const std::string& name);

} // namespace kiv::platform
