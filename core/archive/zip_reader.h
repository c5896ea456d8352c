#pragma once

// Reads zip archives (jars, nested jars, update packs) from a file or from bytes in memory.
// Opening reads the central directory once; entries are found by exact, case-sensitive name and
// are read whole into memory or streamed, each checked against its CRC-32 and declared size at
// the end. Methods: stored, deflate, deflate64, bzip2, LZMA, xz and Zstandard; zip64 archives.
// An archive or entry that cannot be opened is CoreError::zip; a failure while reading is CoreError::io.
// Entries whose bytes (local header through data) overlap are refused, at opening where the
// directory shows it and at an entry's opening where its local header does.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace kiv::archive {

class MemoryAccount;

namespace internal {
class ByteSource;
struct ArchiveIndex;
} // namespace internal

// Compression method numbers as the zip format's documentation (APPNOTE.TXT, 4.4.5) gives them.
namespace method {
inline constexpr uint16_t stored = 0;
inline constexpr uint16_t deflate = 8;
inline constexpr uint16_t deflate64 = 9;
inline constexpr uint16_t bzip2 = 12;
inline constexpr uint16_t lzma = 14;
// Early Zstandard writers used 20 before the documentation assigned 93; both are read.
inline constexpr uint16_t zstd_legacy = 20;
inline constexpr uint16_t zstd = 93;
inline constexpr uint16_t xz = 95;
} // namespace method

// One entry of the central directory. The name views the stored bytes unchanged (UTF-8 in
// practice for jars) in the archive's directory, so it is valid while its ZipArchive lives; sizes
// and offsets are already widened from zip64 extra fields.
struct ZipEntry {
    std::string_view name;
    uint32_t index = 0; // position in the central directory
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint64_t local_header_offset = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    uint32_t external_attributes = 0;

    bool is_encrypted() const { return (flags & 0x0001) != 0; }
    // A name ending in a slash (or a backslash, which some Windows tools write) is a folder.
    bool is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

// The most bytes a read may produce. Every read is also capped at the entry's declared size, so
// an entry whose data inflates beyond what its central directory says fails instead of growing.
struct ReadLimit {
    uint64_t max_bytes = std::numeric_limits<uint64_t>::max();
};

// Caps for the reads the scan makes, generous for real mods and small against a zip bomb.
namespace read_limits {
inline constexpr ReadLimit metadata{16ull << 20}; // fabric.mod.json, quilt.mod.json, mods.toml
// One .class entry. The largest class files of real mods are a few megabytes (a method's code is
// at most 64 KiB, and only huge constant tables grow a class further).
inline constexpr ReadLimit class_file{16ull << 20};
// The jars under META-INF/jars/ of one jar, in all.
inline constexpr ReadLimit nested_jar{256ull << 20};
} // namespace read_limits

// Reusable room for reading entries whole one after another (a jar's class entries): it grows to
// the largest entry read and is never cleared, and what it takes is charged to the account given,
// which must outlive it. Not for use by two threads at once.
class EntryBuffer {
public:
    explicit EntryBuffer(MemoryAccount* account = nullptr);
    EntryBuffer(EntryBuffer&&) noexcept;
    EntryBuffer& operator=(EntryBuffer&&) noexcept;
    ~EntryBuffer();

private:
    friend class ZipArchive;
    struct Room;
    std::unique_ptr<Room> m_room;
};

// Receives the bytes of a streamed entry in order; an error stops the read and is returned.
using ChunkSink = std::function<Result<void>(std::string_view chunk)>;

class ZipArchive {
public:
    // Opens a file and reads its central directory with positioned reads; the archive is never
    // read whole. A file that cannot be opened is CoreError (Io); one that is no zip is Zip.
    // With an account, the directory and its index are charged to it while the archive lives
    // (see memory_budget.h), as are the buffers a whole read fills on its way; the account must
    // outlive the archive.
    static Result<ZipArchive> open_file(const std::filesystem::path& path, MemoryAccount* account = nullptr);
    // Reads an archive held in memory (a nested jar); the bytes are kept, not copied again.
    static Result<ZipArchive> open_memory(std::string bytes, MemoryAccount* account = nullptr);

    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive();

    // The account given at opening, or null; entries read whole are charged to it by the caller.
    MemoryAccount* memory_account() const;

    // All entries in central-directory order, duplicates included.
    const std::vector<ZipEntry>& entries() const;
    // The entry of exactly this name, or null. When a name occurs twice the last one wins, as it
    // does for the Java runtime that loads these jars.
    const ZipEntry* find(std::string_view name) const;

    // Fails exactly when opening the entry for a read would (its local header read, its
    // decompression prepared): refuses encrypted entries, unsupported methods and damaged local
    // headers with CoreError::zip. Keeps nothing, so it is cheap enough to call for every entry
    // of a jar.
    Result<void> check_entry_opens(const ZipEntry& entry) const;
    // Fails with CoreError::zip when the entry's local header names another file than the central
    // directory does. Readers here go by the directory's names; an extraction checks this too, as
    // other archivers do, so that no archive unpacks to one thing here and another elsewhere.
    Result<void> check_local_name(const ZipEntry& entry) const;
    // Fails as check_entry_opens would for what the central directory shows (an encrypted
    // entry, an unsupported method, a local header offset outside the archive) and reads
    // nothing, so it costs nothing for the entries a reader passes over.
    Result<void> check_entry_supported(const ZipEntry& entry) const;
    // Opens and reads an entry whole. Opening fails as check_entry_opens does; reading fails with
    // CoreError::io, also when the entry is larger than `limit`.
    Result<std::string> read_entry(const ZipEntry& entry, ReadLimit limit = {}) const;
    // As read_entry, into `buffer`: the bytes are valid until the buffer's next read. A stored or
    // deflate entry in a file takes one read for its local header and its data together.
    Result<std::string_view> read_entry_into(const ZipEntry& entry, EntryBuffer& buffer,
                                             ReadLimit limit = {}) const;
    // Reads an entry whole, as read_entry does, and opens it as an archive held in memory (a
    // nested jar), charged to this archive's account as open_memory would charge it.
    Result<ZipArchive> open_entry(const ZipEntry& entry, ReadLimit limit = {}) const;
    // As read_entry, handing the bytes to `sink` in chunks of at most 64 KiB.
    Result<void> read_entry_to(const ZipEntry& entry, const ChunkSink& sink, ReadLimit limit = {}) const;

private:
    explicit ZipArchive(std::unique_ptr<internal::ArchiveIndex> index);
    std::unique_ptr<internal::ArchiveIndex> m_index;
};

// Runs the reading of one archive (a jar, say) and returns its result. Every read is capped, yet
// an allocation may still fail on a machine short of memory; that failure becomes this archive's
// Io error instead of ending the whole job the archive is part of (a scan of hundreds of jars):
// "out of memory while reading the archive".
CoreError out_of_memory_error();
template <typename Read> auto guard_memory(Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const std::bad_alloc&) {
        return out_of_memory_error();
    }
}

// The relative path an entry may be extracted to, or none when the name is unsafe: it holds a
// NUL, has a root, drive or UNC prefix, or climbs above its start through ".." (both '/' and
// '\' separate components; "." counts nothing), or names nothing but the start itself.
// Empty components are dropped and ".." is resolved, so the path holds plain names only.
std::optional<std::filesystem::path> safe_entry_path(std::string_view entry_name);
// The same check, giving the plain names of the path as views of entry_name in `parts` (cleared
// first); false when the name is unsafe. A caller that checks many names passes one vector to
// every call, so a name costs no memory beyond the views of its deepest path so far.
bool safe_entry_parts(std::string_view entry_name, std::vector<std::string_view>& parts);

} // namespace kiv::archive
