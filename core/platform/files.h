#pragma once

// Files and folders as the core needs them: tests that never fail, whole-file reads that keep
// the operating system's error, replacing writes, folder listings and lossy path-to-text.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace kiv::platform {

namespace fs = std::filesystem;

// Links are followed; a path that does not exist or cannot be examined is neither.
bool is_file(const fs::path& path);
bool is_dir(const fs::path& path);
bool exists(const fs::path& path);

Result<std::string> read_file(const fs::path& path);
// As read_file, and the content must be valid UTF-8 ("stream did not contain valid UTF-8").
Result<std::string> read_text_file(const fs::path& path);

// Writes to a temporary name in the same folder, then renames over the destination.
Result<void> write_file_replacing(const fs::path& path, std::string_view content);
Result<void> create_directories(const fs::path& path);

// The entries of a folder (full paths), in no particular order.
Result<std::vector<fs::path>> list_directory(const fs::path& path);

// The path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_to_text(const fs::path& path);
// The path's file name as UTF-8 text, lossily.
std::string file_name_text(const fs::path& path);

// An std::error_code from the file-system library as a CoreError of kind Io.
CoreError io_error(const std::error_code& code);

} // namespace kiv::platform
