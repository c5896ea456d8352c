/*
 * Writes ZIP archives of deflated entries, with zip64 records on request or where 32-bit fields
 * are too small. Bytes pass through State::put into a buffer and on to a pending file, while
 * `offset` counts them so that headers know their positions. An entry goes through start_entry,
 * write_entry_data and end_entry: its local header is written with a blank CRC and sizes, filled
 * in at the end by rewriting. add_files instead compresses pieces on workers and joins the results
 * in order. finish() comes last, with no entry open: it writes the central directory and commits
 * the file under its name.
 */
#include "core/archive/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/archive/internal/byte_source.h"
#include "core/archive/internal/bytes.h"
#include "core/archive/internal/codecs.h"
#include "core/archive/internal/deflate_encoder.h"
#include "core/base/text.h"
#include "core/parallel/parallel_map.h"
#include "core/platform/files.h"
#include "core/platform/folder_opener.h"
#include "core/platform/leftovers.h"
#include "core/platform/output_folder.h"
#include "core/platform/owned_fd.h"
#include "core/platform/pending_file.h"
#include "core/platform/write_steps.h"

namespace kiv::archive {

using namespace internal;

namespace {

// Both a limit and a marker: a 32-bit field holding this value sends the reader to the zip64
// field. A real value equal to it must therefore go to zip64 too, which is why the tests use >=
// and not >.
constexpr uint32_t all_ones_32 = 0xffffffff;
constexpr uint16_t version_plain = 20; // deflate (APPNOTE.TXT, 4.4.3.2)
constexpr uint16_t version_zip64 = 45;
constexpr uint16_t version_made_by = (3 << 8) | version_zip64; // Unix, so the mode bits below count
// The Unix mode of a regular file, rw-r--r--, sits in the upper 16 bits: 0100644 is 0x81a4, so the
// field is 0x81a40000.
constexpr uint32_t file_attributes = 0100644u << 16;
constexpr uint16_t utf8_name_flag = 0x0800;
// put() tests this after appending, so the buffer can exceed 1 MiB by the size of the last append.
constexpr size_t flush_threshold = 1 << 20;
// add_files: the piece a worker encodes.
constexpr uint64_t parallel_piece_size = 1 << 20;

// True for an empty text. The cast matters where char is signed: byte 0xc3 would otherwise compare
// as negative and pass for ASCII.
bool is_ascii(std::string_view text) {
    for (const char byte : text)
        if (static_cast<unsigned char>(byte) >= 0x80)
            return false;
    return true;
}

// Frees zlib's own buffers, then the struct that points to them. It fits only a stream that
// deflateInit2 accepted; create_in releases the pointer by hand when it did not.
struct DeflateStreamDeleter {
    void operator()(z_stream* stream) const {
        deflateEnd(stream);
        delete stream;
    }
};

// What finish() needs to describe an entry in the central directory, so one is kept in memory for
// each entry until then.
struct WrittenEntry {
    std::string name;
    uint16_t flags = 0;
    uint32_t crc = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    // Where the entry's local header starts; end_entry finds the fields to rewrite from it.
    uint64_t offset = 0;
    // Whether the local header reserved a zip64 field. Fixed by start_entry, since the header
    // cannot grow once data follows it.
    bool zip64_local = false;
};

} // namespace

// Converts in UTC, so the result does not depend on the machine's time zone. A time that cannot be
// converted or expressed gives a default DosDateTime, not an error.
DosDateTime DosDateTime::from_unix_seconds(int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (gmtime_r(&time, &parts) == nullptr)
        return {};
    const int year = parts.tm_year + 1900;
    // The year has 7 bits counted from 1980, so 1980 + 127 = 2107 is the last one that fits.
    if (year < 1980 || year > 2107)
        return {};
    DosDateTime result;
    // Seconds have 5 bits and are halved, so odd ones round down: 13:45:31 becomes 26624 + 1440 +
    // 15 = 28079.
    result.time = static_cast<uint16_t>((parts.tm_hour << 11) | (parts.tm_min << 5) | (parts.tm_sec / 2));
    // tm_mon counts from 0 and the format from 1: 5 March 2024 becomes (44 << 9) + (3 << 5) + 5 =
    // 22629.
    result.date = static_cast<uint16_t>(((year - 1980) << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday);
    return result;
}

DosDateTime DosDateTime::now() { return from_unix_seconds(static_cast<int64_t>(std::time(nullptr))); }

struct ZipWriter::State {
    // The archive while it is written: unnamed, or under a marked temporary name, until finish()
    // puts it under its name (see PendingFile); dropped unfinished, it goes.
    std::optional<platform::PendingFile> file;
    // Borrowed from `file`, which owns the descriptor; finish() resets it before that descriptor
    // is closed.
    int fd = -1;
    ZipWriterOptions options;
    uint64_t offset = 0; // bytes written so far, buffered ones included
    // Bytes appended but not yet written. They always belong at the end of the file, so patch()
    // has to empty this first.
    std::string pending;
    std::vector<WrittenEntry> entries;
    // Names of the entries started so far, for refusing duplicates without a search through
    // `entries`.
    std::unordered_set<std::string> names;
    bool entry_open = false;
    // The open entry's data came from add_files' pieces, finished already, not from `deflater`.
    bool entry_deflated_elsewhere = false;
    bool finished = false;
    // The open entry. Its sizes and CRC grow as data arrives, and it moves to `entries` when the
    // entry ends.
    WrittenEntry current;
    std::unique_ptr<z_stream, DeflateStreamDeleter> deflater;
    // Where deflate puts its output before put() copies it, reused from call to call.
    std::vector<unsigned char> scratch;

    // Reads options.before_step, so `options` must be set before this is called.
    Result<void> create_file(int folder, const std::string& name) {
        file.emplace(TRY(platform::PendingFile::create(folder, name, 0644, options.before_step)));
        fd = file->descriptor();
        return {};
    }

    Result<void> flush() {
        if (pending.empty())
            return {};
        TRY(platform::before_step(options.before_step, platform::WriteStep::Write));
        TRY(platform::write_all(fd, pending));
        // Cleared only after the write succeeded.
        pending.clear();
        return {};
    }

    Result<void> put(std::string_view bytes) {
        pending.append(bytes);
        offset += bytes.size();
        if (pending.size() >= flush_threshold)
            TRY(flush());
        return {};
    }

    // Rewrites bytes already written, for the sizes and CRC of a finished entry.
    Result<void> patch(uint64_t at, const std::string& bytes) {
        // The bytes to be changed may still be in `pending`. Patching the file first would let a
        // later flush write the old ones over the new. `offset` stays as it is, since nothing is
        // added.
        TRY(flush());
        TRY(platform::before_step(options.before_step, platform::WriteStep::Write));
        return platform::write_all(fd, bytes, at);
    }

    // The most bytes deflate can make of `size` bytes, in one stream or in add_files' pieces
    // (at worst stored blocks, 5 bytes for every 64 KiB and up to 6 more to end each piece).
    uint64_t compressed_bound(uint64_t size) const {
        // Rounds up, with one piece to spare for exact multiples: 2.5 MiB gives 3 and 3 MiB gives
        // 4, which adds 64 bytes to the bound. An empty entry still counts as one piece.
        const uint64_t pieces = size / parallel_piece_size + 1;
        return deflateBound(deflater.get(), static_cast<uLong>(size)) + pieces * 16;
    }

    // Compresses `bytes` on the open entry's stream and appends what comes out. With Z_NO_FLUSH
    // zlib may hold some output back, so an entry is complete only after a Z_FINISH call, which
    // may bring no bytes. The input must fit zlib's 32-bit count.
    Result<void> deflate_into_file(std::string_view bytes, int flush_mode) {
        z_stream& stream = *deflater;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream.avail_in = static_cast<uInt>(bytes.size());
        for (;;) {
            stream.next_out = scratch.data();
            stream.avail_out = static_cast<uInt>(scratch.size());
            const int code = deflate(&stream, flush_mode);
            // Z_BUF_ERROR is let through: it only says no progress was possible, as when the round
            // before took all input and exactly filled the buffer. That round then produces 0
            // bytes and the loop ends.
            if (code == Z_STREAM_ERROR)
                return CoreError::zip(zlib_error_text(code, stream.msg));
            const size_t produced = scratch.size() - stream.avail_out;
            current.compressed_size += produced;
            TRY(put(std::string_view(reinterpret_cast<const char*>(scratch.data()), produced)));
            // A full output buffer may mean more is waiting inside zlib, so used-up input alone
            // does not end the loop. When finishing, only Z_STREAM_END proves the last block is
            // out.
            if (flush_mode == Z_FINISH ? code == Z_STREAM_END
                                       : (stream.avail_in == 0 && stream.avail_out != 0))
                return {};
        }
    }
};

// The move operations and destructor are defaulted here because they need State's full definition
// above. A moved-from writer has no State, so it may only be destroyed or assigned to.
ZipWriter::ZipWriter(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path, ZipWriterOptions options) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const platform::OwnedFd folder_fd = TRY(platform::open_directory(folder));
    return create_in(folder_fd.get(), path.filename().native(), std::move(options));
}

// Opens the pending file and readies one deflate stream that serves entry after entry. A failure
// on the way drops `state`, and the unfinished file with it.
Result<ZipWriter> ZipWriter::create_in(int folder, const std::string& name, ZipWriterOptions options) {
    auto state = std::make_unique<State>();
    state->options = options;
    // What a killed writer left in the folder goes first; a living one's is locked and stays.
    platform::remove_abandoned_temporaries(folder, options.before_step);
    TRY(state->create_file(folder, name));
    // The zeroed struct leaves the allocator pointers null, which makes zlib use its default ones.
    state->deflater.reset(new z_stream{});
    // Negative window bits select raw deflate, without zlib's header and checksum: ZIP keeps its
    // own CRC in the headers.
    const int code = deflateInit2(state->deflater.get(), options.deflate_level, Z_DEFLATED, -MAX_WBITS, 8,
                                  Z_DEFAULT_STRATEGY);
    if (code != Z_OK) {
        delete state->deflater.release(); // never initialised, so deflateEnd must not see it
        return CoreError::zip(zlib_error_text(code, nullptr));
    }
    state->scratch.resize(64 * 1024);
    return ZipWriter(std::move(state));
}

// The checks come before any change, so a refused name leaves the archive as it was and another
// entry can be started. `expected_size` only decides whether to reserve zip64 space; leaving it
// out always reserves it.
Result<void> ZipWriter::start_entry(std::string_view name, std::optional<uint64_t> expected_size) {
    State& state = *m_state;
    if (state.finished)
        return CoreError::zip("the archive is already finished");
    if (state.entry_open)
        return CoreError::zip(fmt::format("entry {} is still open", state.current.name));
    if (name.empty())
        return CoreError::zip("an entry name cannot be empty");
    // The header stores the name's length in 16 bits.
    if (name.size() > 0xffff)
        return CoreError::zip("an entry name cannot be longer than 65,535 bytes");
    if (!is_valid_utf8(name))
        return CoreError::zip(fmt::format("entry name {} is not valid UTF-8", lossy_utf8(name)));
    if (state.names.count(std::string(name)) != 0)
        return CoreError::zip(fmt::format("an entry named {} is already in the archive", name));

    WrittenEntry entry;
    entry.name = std::string(name);
    entry.flags = is_ascii(name) ? 0 : utf8_name_flag;
    // Taken before the header is appended, so it points at the header's first byte.
    entry.offset = state.offset;
    // The local header has no room for sizes over 4 GiB unless its zip64 field is reserved now,
    // before the data; deflate's worst case decides, as the compressed data may be the larger.
    entry.zip64_local = state.options.zip64 == Zip64Records::Always || !expected_size ||
                        *expected_size >= all_ones_32 ||
                        state.compressed_bound(*expected_size) >= all_ones_32;

    std::string header;
    append_u32(header, local_header_signature);
    append_u16(header, entry.zip64_local ? version_zip64 : version_plain);
    append_u16(header, entry.flags);
    append_u16(header, 8);
    append_u16(header, state.options.time.time);
    append_u16(header, state.options.time.date);
    // The CRC, unknown until the data has been seen. The fields before it take 4 + 5 * 2 = 14
    // bytes, the distance end_entry uses to come back here.
    append_u32(header, 0);
    // Compressed, then uncompressed size. The all-ones markers stay for good in a zip64 entry; the
    // zeros are replaced by end_entry.
    append_u32(header, entry.zip64_local ? all_ones_32 : 0);
    append_u32(header, entry.zip64_local ? all_ones_32 : 0);
    append_u16(header, static_cast<uint16_t>(name.size()));
    // Length of the extra field: 2 bytes of id, 2 of length and two 8-byte sizes make 20.
    append_u16(header, entry.zip64_local ? 20 : 0);
    header.append(name);
    if (entry.zip64_local) {
        append_u16(header, zip64_extra_id);
        append_u16(header, 16);
        // Room for the sizes, in the order uncompressed, compressed, which is the reverse of the
        // 32-bit fields above.
        append_u64(header, 0);
        append_u64(header, 0);
    }
    // The stream still carries the previous entry's state. It is reset before the header is put,
    // so a failure here adds nothing to the archive.
    if (deflateReset(state.deflater.get()) != Z_OK)
        return CoreError::zip("the deflate stream could not be reset");
    TRY(state.put(header));
    state.names.insert(entry.name);
    state.current = std::move(entry);
    state.entry_open = true;
    return {};
}

// May be called many times for one entry, as the CRC, the sizes and the deflate stream carry on
// from call to call. Empty input changes nothing.
Result<void> ZipWriter::write_entry_data(std::string_view bytes) {
    State& state = *m_state;
    if (!state.entry_open)
        return CoreError::zip("no entry is open");
    // zlib counts in 32-bit units, so large buffers go in pieces.
    while (!bytes.empty()) {
        const std::string_view piece = bytes.substr(0, 1u << 30);
        state.current.crc =
            crc32_of(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), state.current.crc);
        state.current.uncompressed_size += piece.size();
        TRY(state.deflate_into_file(piece, Z_NO_FLUSH));
        bytes.remove_prefix(piece.size());
    }
    return {};
}

// Completes the data, then goes back to fill in the local header. If it fails, the entry stays
// open and finish() will refuse the archive.
Result<void> ZipWriter::end_entry() {
    State& state = *m_state;
    if (!state.entry_open)
        return CoreError::zip("no entry is open");
    // Needed for an empty entry too: deflate still has to write a final block, so 0 bytes become
    // 2. Pieces from add_files already contain their ending, and a second one would corrupt the
    // entry.
    if (!state.entry_deflated_elsewhere)
        TRY(state.deflate_into_file({}, Z_FINISH));
    state.entry_deflated_elsewhere = false;
    WrittenEntry& entry = state.current;
    // Happens when more data came than `expected_size` announced: the header has no zip64 field,
    // and a cast to 32 bits would silently cut the size.
    if (!entry.zip64_local &&
        (entry.compressed_size >= all_ones_32 || entry.uncompressed_size >= all_ones_32))
        return CoreError::zip(
            fmt::format("entry {} grew past 4 GiB after its header was written", entry.name));
    std::string fields;
    append_u32(fields, entry.crc);
    if (!entry.zip64_local) {
        append_u32(fields, static_cast<uint32_t>(entry.compressed_size));
        append_u32(fields, static_cast<uint32_t>(entry.uncompressed_size));
    }
    // The CRC always goes here, but in a zip64 entry the sizes after it must keep their all-ones
    // markers.
    TRY(state.patch(entry.offset + 14, fields));
    if (entry.zip64_local) {
        std::string sizes;
        append_u64(sizes, entry.uncompressed_size);
        append_u64(sizes, entry.compressed_size);
        // Skips the fixed header, the name and the extra field's id and length. For a 5-byte name
        // in an entry at offset 0 that is 30 + 5 + 4 = 39.
        TRY(state.patch(entry.offset + local_header_size + entry.name.size() + 4, sizes));
    }
    state.entries.push_back(std::move(entry));
    state.current = {};
    state.entry_open = false;
    return {};
}

// The whole size is known up front, so zip64 space is reserved only when the options or the size
// call for it.
Result<void> ZipWriter::add_bytes(std::string_view name, std::string_view bytes) {
    TRY(start_entry(name, bytes.size()));
    TRY(write_entry_data(bytes));
    return end_entry();
}

namespace {

// A file of add_files as planned on the calling thread: its size then, or why it cannot be read.
struct PlannedFile {
    uint64_t size = 0;
    std::optional<CoreError> error;
};

// Part of one file, at most parallel_piece_size long. `first` starts the entry and `last` ends it;
// a file that fits in one piece has both set.
struct Piece {
    size_t file = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool first = false;
    bool last = false;
};

// A piece as a worker returns it: its deflate output and the CRC-32 of its bytes.
struct DeflatedPiece {
    std::string bytes;
    uint32_t crc = 0;
};

// An open descriptor takes precedence over the path. On error the size stays 0, which still gives
// the file one piece, and that piece carries the error to add_files' consumer.
PlannedFile plan_file(const ZipFileSource& source) {
    struct stat info {};
    if (source.descriptor >= 0 ? ::fstat(source.descriptor, &info) != 0
                               : ::stat(source.path.c_str(), &info) != 0)
        return {0, CoreError::from_errno(errno)};
    if (S_ISDIR(info.st_mode))
        return {0, CoreError::from_errno(EISDIR)};
    if (!S_ISREG(info.st_mode))
        return {0, CoreError::io("not a regular file")};
    return {static_cast<uint64_t>(info.st_size), std::nullopt};
}

// Reads `length` bytes at `offset` of a file planned at `planned_size`. Only a regular file is
// read and opening never waits (a FIFO put in the file's place); a file whose size changed since
// it was planned is refused, since its pieces would no longer join up.
Result<std::string> read_piece(const ZipFileSource& source, uint64_t planned_size, uint64_t offset,
                               uint64_t length) {
    // Declared outside the branch because `fd` only borrows its descriptor, which must stay open
    // until the read below is done.
    std::optional<platform::ReadOnlyFile> opened;
    int fd = source.descriptor;
    if (fd < 0) {
        opened.emplace(TRY(platform::ReadOnlyFile::open(source.path)));
        fd = opened->descriptor();
        if (opened->size() != planned_size)
            return CoreError::io("the file changed while it was being added");
    }
    std::string bytes(length, '\0');
    // Reads at an explicit offset, since several workers may share one source descriptor and must
    // not depend on its current position.
    TRY(platform::read_exactly_at(fd, bytes.data(), length, offset,
                                  "the file changed while it was being added"));
    return bytes;
}

} // namespace

// Returns nothing on success, otherwise the first failure in piece order. If a file's first piece
// cannot be read or its name is refused, the files before it remain complete entries. A failure
// after the entry was started leaves it open, so finish() will refuse the archive.
std::optional<ZipFileFailure> ZipWriter::add_files(const std::vector<ZipFileSource>& files) {
    State& state = *m_state;
    std::vector<PlannedFile> planned;
    planned.reserve(files.size());
    std::vector<Piece> pieces;
    for (size_t index = 0; index < files.size(); ++index) {
        planned.push_back(plan_file(files[index]));
        const uint64_t size = planned.back().size;
        uint64_t offset = 0;
        // Runs at least once, so an empty file gets a piece of length 0 and thus an entry. A 2.5
        // MiB file gives pieces at 0, 1 MiB and 2 MiB, the last 0.5 MiB long and marked `last`.
        do {
            const uint64_t length = std::min(parallel_piece_size, size - offset);
            pieces.push_back({index, offset, length, offset == 0, offset + length == size});
            offset += length;
        } while (offset < size);
    }

    const int level = state.options.deflate_level;
    // Runs on the workers, so it only reads the plan and the sources, which no longer change, and
    // leaves `state` alone.
    auto produce = [&](size_t piece_index) -> Result<DeflatedPiece> {
        const Piece& piece = pieces[piece_index];
        const PlannedFile& file = planned[piece.file];
        if (file.error)
            return *file.error;
        const auto bytes = TRY(read_piece(files[piece.file], file.size, piece.offset, piece.length));
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        return DeflatedPiece{
            encode_deflate_piece(data, bytes.size(), level, piece.last ? FinalPiece::Yes : FinalPiece::No),
            crc32_of(data, bytes.size())};
    };

    std::optional<ZipFileFailure> failure;
    // Keeps the error for the caller; the false it returns becomes consume's own result.
    auto fail = [&](size_t file, ZipFileStep step, CoreError error) {
        failure = ZipFileFailure{file, step, std::move(error)};
        return false;
    };
    // Appends one piece to the archive. It relies on being called in piece order, one call at a
    // time, because it changes the writer's state and the pieces of a file must lie next to each
    // other.
    auto consume = [&](size_t piece_index, Result<DeflatedPiece>& result) {
        const Piece& piece = pieces[piece_index];
        // A file that cannot be opened is reported as unreadable even when its name would be
        // refused, as it would be if it were read whole before its entry is started.
        if (result.is_error())
            return fail(piece.file, ZipFileStep::Read, result.release_error());
        if (piece.first) {
            if (auto started = start_entry(files[piece.file].entry_name, planned[piece.file].size);
                started.is_error())
                return fail(piece.file, ZipFileStep::Add, started.release_error());
        }
        WrittenEntry& entry = state.current;
        // Joins two CRCs without the bytes, given the second part's length. A new entry's CRC is
        // 0, that of no data, so the first piece's own CRC comes out unchanged.
        entry.crc =
            static_cast<uint32_t>(crc32_combine(entry.crc, result->crc, static_cast<z_off_t>(piece.length)));
        entry.uncompressed_size += piece.length;
        entry.compressed_size += result->bytes.size();
        if (auto written = state.put(result->bytes); written.is_error())
            return fail(piece.file, ZipFileStep::Write, written.release_error());
        if (piece.last) {
            // Must be set before end_entry, which would otherwise finish the unused stream and
            // append its output.
            state.entry_deflated_elsewhere = true;
            if (auto ended = end_entry(); ended.is_error())
                return fail(piece.file, ZipFileStep::Write, ended.release_error());
        }
        return true;
    };
    // A few pieces per worker keep every worker busy while the archive is written; each waiting
    // piece holds at most about 1 MiB, and the bound keeps that small on machines with many cores.
    const size_t window = std::min<size_t>(3 * parallel::worker_count(), 48);
    parallel::run_ordered(pieces.size(), produce, consume, window);
    return failure;
}

// Counts buffered bytes, but not data zlib still holds back, so during an entry it can lag behind
// the input.
uint64_t ZipWriter::bytes_written() const { return m_state->offset; }

// Writes one central header per entry, then the end records, and only then puts the file under its
// name. The kept sizes and offsets are final here because no entry is open.
Result<void> ZipWriter::finish() {
    State& state = *m_state;
    if (state.finished)
        return CoreError::zip("the archive is already finished");
    if (state.entry_open)
        return CoreError::zip(fmt::format("entry {} is still open", state.current.name));
    const bool always = state.options.zip64 == Zip64Records::Always;

    // The directory starts where the last entry ended; its size is later taken as the distance
    // from here.
    const uint64_t directory_offset = state.offset;
    for (const WrittenEntry& entry : state.entries) {
        const bool wide_uncompressed = always || entry.uncompressed_size >= all_ones_32;
        const bool wide_compressed = always || entry.compressed_size >= all_ones_32;
        const bool wide_offset = always || entry.offset >= all_ones_32;
        std::string extra;
        // The extra field holds only the values whose 32-bit field is all ones, in this fixed
        // order, as readers tell them apart by position. An entry of 5 GiB packed to 1 GiB near
        // the start needs just the uncompressed size, so the length is 8.
        if (wide_uncompressed || wide_compressed || wide_offset) {
            append_u16(extra, zip64_extra_id);
            append_u16(extra, static_cast<uint16_t>(8 * (wide_uncompressed + wide_compressed + wide_offset)));
            if (wide_uncompressed)
                append_u64(extra, entry.uncompressed_size);
            if (wide_compressed)
                append_u64(extra, entry.compressed_size);
            if (wide_offset)
                append_u64(extra, entry.offset);
        }
        std::string header;
        append_u32(header, central_header_signature);
        append_u16(header, version_made_by);
        // An entry with zip64 space in its local header keeps that version here even if its values
        // turned out small, so both headers agree.
        append_u16(header, extra.empty() && !entry.zip64_local ? version_plain : version_zip64);
        append_u16(header, entry.flags);
        append_u16(header, 8);
        append_u16(header, state.options.time.time);
        append_u16(header, state.options.time.date);
        append_u32(header, entry.crc);
        append_u32(header, wide_compressed ? all_ones_32 : static_cast<uint32_t>(entry.compressed_size));
        append_u32(header, wide_uncompressed ? all_ones_32 : static_cast<uint32_t>(entry.uncompressed_size));
        append_u16(header, static_cast<uint16_t>(entry.name.size()));
        append_u16(header, static_cast<uint16_t>(extra.size()));
        append_u16(header, 0); // comment length
        append_u16(header, 0); // disk
        append_u16(header, 0); // internal attributes
        append_u32(header, file_attributes);
        append_u32(header, wide_offset ? all_ones_32 : static_cast<uint32_t>(entry.offset));
        header.append(entry.name);
        header.append(extra);
        TRY(state.put(header));
    }
    const uint64_t directory_size = state.offset - directory_offset;
    const uint64_t count = state.entries.size();

    std::string tail;
    // The count has only 16 bits in the plain record, and 0xffff is its marker, so 65,535 entries
    // already need zip64.
    const bool zip64_end =
        always || count >= 0xffff || directory_offset >= all_ones_32 || directory_size >= all_ones_32;
    if (zip64_end) {
        const uint64_t record_offset = state.offset;
        append_u32(tail, zip64_end_record_signature);
        // The record's size leaves out its own signature and this field: 4 + 8 = 12 bytes.
        append_u64(tail, zip64_end_record_size - 12);
        append_u16(tail, version_made_by);
        append_u16(tail, version_zip64);
        append_u32(tail, 0);
        append_u32(tail, 0);
        append_u64(tail, count);
        append_u64(tail, count);
        append_u64(tail, directory_size);
        append_u64(tail, directory_offset);
        append_u32(tail, zip64_locator_signature);
        append_u32(tail, 0);
        // The locator has a fixed size and sits right before the end record, so a reader working
        // back from the end finds it and follows this offset to the zip64 record.
        append_u64(tail, record_offset);
        append_u32(tail, 1);
    }
    // Written in every case and last. An archive without entries consists of these 22 bytes alone,
    // unless zip64 is set to Always.
    append_u32(tail, end_record_signature);
    append_u16(tail, 0);
    append_u16(tail, 0);
    append_u16(tail, zip64_end ? 0xffff : static_cast<uint16_t>(count));
    append_u16(tail, zip64_end ? 0xffff : static_cast<uint16_t>(count));
    append_u32(tail, zip64_end ? all_ones_32 : static_cast<uint32_t>(directory_size));
    append_u32(tail, zip64_end ? all_ones_32 : static_cast<uint32_t>(directory_offset));
    append_u16(tail, 0);
    TRY(state.put(tail));
    // The end records may still be in the buffer, and they must reach the file before commit()
    // makes it visible.
    TRY(state.flush());
    state.fd = -1;
    TRY(state.file->commit());
    // Set before closing: if close() reports an error, the archive is already under its name and
    // finish() must not run again.
    state.finished = true;
    TRY(state.file->take_descriptor().close());
    return {};
}

} // namespace kiv::archive
