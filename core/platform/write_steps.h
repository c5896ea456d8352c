#pragma once

// The steps under every write and the hook asked before each, which lets tests fail a step (a full
// disk) or end the process there (a crash); the one write loop of the core, the syncs of files and
// folders, and the text of an error about one file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/base/result.h"

namespace kiv::platform {

namespace fs = std::filesystem;

enum class WriteStep { CreateFolder, CreateFile, Write, Sync, Rename, Remove };

// Called before each step that changes a file or folder. It returns 0 to go on, or an errno value
// that the step then fails with as if the system had reported it (how tests fill the disk); a test
// may also end the process there, as a crash would. An empty function is no hook.
using WriteStepHook = std::function<int(WriteStep)>;

// Runs the hook before a step: the error it injects, if any.
Result<void> before_step(const WriteStepHook& hook, WriteStep step);

// An error about one file or folder: Io "<action> <path>: <the cause's text>", for example

// The largest piece written or copied between two asks of the hook (WriteStep::Write).
inline constexpr size_t write_piece_size = 1 << 20;

// "Could not write /srv/mods/a.jar: No space left on device (os error 28)".
CoreError file_error(std::string_view action, const fs::path& path, const CoreError& cause);

// Writes all bytes, at the file's position or, given an offset, there (the position stays); the
// system's error otherwise. The one write loop of the core.
Result<void> write_all(int descriptor, std::string_view bytes, std::optional<uint64_t> offset = std::nullopt);
// As write_all, in pieces of at most 1 MiB with the hook asked (WriteStep::Write) before each.
Result<void> write_all_steps(int descriptor, std::string_view bytes, const WriteStepHook& hook);
// Syncs the file or folder to disk, the hook asked first (WriteStep::Sync).
Result<void> sync_steps(int descriptor, const WriteStepHook& hook);

// Syncs an open folder, so that the names renamed or made in it outlast a power cut; file systems
// that cannot sync a folder (EINVAL, ENOTSUP) count as done.
Result<void> sync_folder(int folder, const WriteStepHook& hook = {});

} // namespace kiv::platform
