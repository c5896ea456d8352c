#pragma once

// Writes zip archives whose entries are deflate-compressed, streamed from buffers or files, with
// CRC-32 computed on the way, UTF-8 names flagged, and zip64 records added when sizes, offsets or
// the entry count need them. The archive is made aside in the destination's folder as a
// PendingFile (core/platform/pending_file.h: unnamed where the file system allows it, else under a
// marked temporary name, locked while written; the temporaries killed writers left in the folder
// are removed when the next archive there is started), synced and put under its name by finish(),
// so readers never see a half-written zip.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/platform/output_folder.h"
#include "core/platform/write_steps.h"

namespace kiv::archive {

// An MS-DOS date and time as zip entries store them (two-second resolution, 1980 to 2107).
struct DosDateTime {
    uint16_t time = 0;
    uint16_t date = (1 << 5) | 1; // 1980-01-01

    // Whole seconds since 1970 in UTC; a moment the fields cannot hold becomes 1980-01-01 00:00:00.
    static DosDateTime from_unix_seconds(int64_t seconds);
    static DosDateTime now();
};

// Always writes zip64 records even where 32-bit fields suffice; readers' tests use it.
enum class Zip64Records { WhenNeeded, Always };

struct ZipWriterOptions {
    DosDateTime time = DosDateTime::now(); // the time stamp of every entry
    int deflate_level = 6;                 // zlib's levels 0-9 (add_files: the same level in libdeflate)
    Zip64Records zip64 = Zip64Records::WhenNeeded;
    // Asked before the temporary file is made, before each write into it, and before the sync
    // and the rename of finish(); tests stop or fail the writer there.
    platform::WriteStepHook before_step = {};
};

// A file for ZipWriter::add_files, under its entry name. Given an open descriptor, the file is
// read through it (with pread, so its position does not matter) and `path` only names it.
struct ZipFileSource {
    std::string entry_name;
    std::filesystem::path path;
    int descriptor = -1;
};

// Where add_files stopped: the file (its index in the list), the step that failed and its error.
enum class ZipFileStep {
    Read,  // the file could not be opened or read, is not a regular file, or changed meanwhile
    Add,   // start_entry refused its entry name
    Write, // writing into the archive failed
};
struct ZipFileFailure {
    size_t index;
    ZipFileStep step;
    CoreError error;
};

class ZipWriter {
public:
    // Starts the archive `path`, made aside in its folder (see PendingFile) after the temporaries
    // killed writers left there went; the system's error is returned as CoreError (Io).
    static Result<ZipWriter> create(const std::filesystem::path& path, ZipWriterOptions options = {});
    // As create, for the archive `name` in the open folder `folder`.
    static Result<ZipWriter> create_in(int folder, const std::string& name, ZipWriterOptions options = {});

    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) noexcept;
    // Without finish() the temporary file is removed and the destination is left as it was.
    ~ZipWriter();

    // Starts an entry. `expected_size` decides whether the local header reserves zip64 sizes;
    // unknown sizes reserve them. A name that is empty, longer than 65,535 bytes, not valid UTF-8
    // or already written is refused with CoreError::zip, as is a call while an entry is open.
    Result<void> start_entry(std::string_view name, std::optional<uint64_t> expected_size = std::nullopt);
    // Compresses more bytes of the open entry; write failures are the system's error (Io).
    Result<void> write_entry_data(std::string_view bytes);
    // Ends the open entry, filling in its CRC-32 and sizes.
    Result<void> end_entry();

    // The three steps for bytes held in memory.
    Result<void> add_bytes(std::string_view name, std::string_view bytes);

    // Adds the files as deflate entries, in list order. Each file is cut into pieces of 1 MiB that
    // the data-parallel pool encodes at once, each into whole deflate blocks that end on a byte
    // boundary, so the pieces join into one deflate stream: a piece whose first 64 KiB do not
    // shrink (data compressed already) is written as stored blocks, the others are deflated by
    // libdeflate. The pieces are written in order as they come back; memory stays at a few pieces
    // per worker, whatever the size of the files. The first
    // failure in file order ends the call; the archive then holds the entries before that file
    // (and after a failure inside a file its entry stays open, so the archive cannot be finished).
    std::optional<ZipFileFailure> add_files(const std::vector<ZipFileSource>& files);

    // The archive's size so far, for callers that aim at a total size.
    uint64_t bytes_written() const;

    // Writes the central directory and end records and renames the file over the destination.
    // After a failure the temporary file is removed.
    Result<void> finish();

private:
    struct State;
    explicit ZipWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace kiv::archive
