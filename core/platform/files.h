#pragma once

// Files and folders as the core needs them: tests that never fail, whole-file reads that keep
// the operating system's error, replacing writes, folder listings and lossy path-to-text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/platform/owned_fd.h"

namespace kiv::platform {

namespace fs = std::filesystem;

// Links are followed; a path that does not exist or cannot be examined is neither.
bool is_file(const fs::path& path);
bool is_dir(const fs::path& path);
bool exists(const fs::path& path);

// Reads at most `count` bytes from an open descriptor; 0 means the end of the file. An interrupted
// read is tried again.
Result<size_t> read_some(int descriptor, void* out, size_t count);
// As read_some at `offset` (the file's position stays).
Result<size_t> read_some_at(int descriptor, void* out, size_t count, uint64_t offset);
// The one exact read: `count` bytes at `offset`, or Io `short_text` when the file ends sooner.
Result<void> read_exactly_at(int descriptor, void* out, size_t count, uint64_t offset,
                             std::string_view short_text = "unexpected end of file");

// A regular file open for reading (an OwnedFd with the size it had when opened). Opening never waits: the
// file is opened non-blocking and its type is checked on the open descriptor, so a FIFO or a device named
// like a jar, a save or a data file is refused at once instead of hanging the reader, even when it was
// swapped in after a path test. A folder is refused with the system's "Is a directory", anything else that is
// not a regular file with "not a regular file".
class ReadOnlyFile {
public:
    static Result<ReadOnlyFile> open(const fs::path& path);
    // The entry `name` of an open folder, as open() takes a path (a link there is followed).
    static Result<ReadOnlyFile> open_at(int folder, const std::string& name);

    ReadOnlyFile(ReadOnlyFile&& other) noexcept = default;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept = default;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    int descriptor() const { return m_file.get(); }
    // The size when the file was opened; the file may grow or shrink later.
    uint64_t size() const { return m_size; }
    // Reads at most `count` bytes at the current position; 0 means the end of the file.
    Result<size_t> read(void* out, size_t count);
    // Hands the descriptor to the caller, who closes it from then on.
    int release();

private:
    ReadOnlyFile(OwnedFd file, uint64_t size) : m_file(std::move(file)), m_size(size) {}

    OwnedFd m_file;
    uint64_t m_size = 0;
};

// What a whole-file read accepts unless the caller says less: far above any file the core reads
// whole, yet a bound on the memory one damaged or hostile file can take.
inline constexpr uint64_t default_read_limit = uint64_t(1) << 30;

// Reads a whole regular file (see ReadOnlyFile). A file larger than `max_bytes` is refused before
// it is read, and so is one that grows past it while being read.
Result<std::string> read_file(const fs::path& path, uint64_t max_bytes = default_read_limit);
// As read_file, and the content must be valid UTF-8 ("stream did not contain valid UTF-8").
Result<std::string> read_text_file(const fs::path& path, uint64_t max_bytes = default_read_limit);

// Writes to a temporary name in the same folder (see replace_file_at: created exclusively, never
// through a link, synced), then renames it over the destination, which replaces a link standing
// there rather than what it points to. Links on the way to the folder are followed.
Result<void> write_file_replacing(const fs::path& path, std::string_view content);

// The entries of a folder (full paths), in no particular order.
Result<std::vector<fs::path>> list_directory(const fs::path& path);

// The path without trailing separators and "." parts, so that "out/" and "out/." name the folder
// "out" as they do for the user. A root stays as it is.
fs::path without_trailing_dots(fs::path folder);

// The path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_to_text(const fs::path& path);
// The path's file name as UTF-8 text, lossily.
std::string file_name_text(const fs::path& path);

// An std::error_code from the file-system library as a CoreError of kind Io.
CoreError io_error(const std::error_code& code);

} // namespace kiv::platform
