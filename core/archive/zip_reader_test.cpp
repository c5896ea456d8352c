/*
 * Exercises the zip reader against archives made in memory or in scratch folders, most of them put
 * together field by field, so each test knows exactly which byte is unusual. RawEntry values go
 * through build_zip, which derives offsets and directory; where records must overlap or disagree,
 * local_record and with_directory let the test place them by hand. The archive is then opened from
 * memory or a file, and contents or exact error texts are compared, mostly through read_by_name,
 * which also holds read_entry and read_entry_into to the same answer. The global operator new and
 * delete are replaced for the whole program, so that one test can measure the largest buffer a
 * read asks for.
 */
#include "core/archive/zip_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <new>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "core/archive/internal/bytes.h"
#include "core/archive/internal/test_files.h"
#include "core/archive/zip_writer.h"

// The largest single allocation made on a thread while it watches, so tests can tell that a
// read sized its buffers by the data it had rather than by what an entry declared.
namespace {
// Both variables are of plain types with constant initial values, so operator new can read them at
// any moment, even during static initialization, without running a constructor. Being per thread,
// they ignore what other threads allocate while a test watches.
thread_local bool watching_allocations = false;
// It grows while watching is on and is never lowered here, so a test must set it to zero before it
// starts to watch; otherwise it would see the peak of an earlier case.
thread_local size_t largest_allocation = 0;
} // namespace

// Not inlined, so the compiler never pairs the malloc and free below with new and delete itself.
[[gnu::noinline]] void* operator new(size_t size) {
    // Just the size asked for through this operator counts. Memory that a C library takes with
    // malloc directly, and over-aligned allocations, which use other overloads, do not show up.
    if (watching_allocations && size > largest_allocation)
        largest_allocation = size;
    // malloc may return null for a size of zero, which would look like a failure here, while
    // operator new must give a non-null pointer for it. Asking for one byte keeps the two apart.
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    // Running out of memory has to surface as std::bad_alloc, since callers of operator new do not
    // check for null.
    throw std::bad_alloc();
}
// Both forms must end in free, because the memory came from malloc. The compiler may call either
// the plain or the sized form, and the library's array forms forward to these by default, so
// leaving one out could hand malloc's memory to a different deallocator.
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace kiv::archive {
namespace {

namespace fs = std::filesystem;
using internal::append_u16;
using internal::append_u32;
using internal::append_u64;

using internal::read_whole;
using internal::ScratchFolder;
using internal::write_file;

// Starts from 0, the CRC-32 of no bytes, so empty content gives 0. crc32_z takes its length as
// size_t, where crc32 takes a narrower unsigned int, so a long body is not cut.
uint32_t crc_of(std::string_view bytes) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// The negative window size asks zlib for a raw deflate stream, without the zlib header and
// trailing checksum, which is the form a zip entry of method 8 holds.
std::string raw_deflate(std::string_view bytes) {
    return test_support::deflate_bytes(bytes, -MAX_WBITS, 6, 8);
}

// Text that compresses like class files do: words from a small vocabulary, some random bytes,
// and repeats from far back, so that long distances and long matches both occur.
std::string sample_content(size_t size, uint32_t seed) {
    // The standard fixes the output of mt19937 for a given seed, and the code below takes
    // remainders instead of using library distributions, whose results may differ between
    // libraries. The same size and seed therefore give the same bytes everywhere, so a failure can
    // be repeated.
    std::mt19937 random(seed);
    static const char* const words[] = {
        "java/lang/Object",    "<init>", "Code",      "LineNumberTable", "net/minecraft/world",
        "com/simibubi/create", "()V",    "SourceFile"};
    std::string out;
    while (out.size() < size) {
        // Picks 0 to 5 add a word, 6 and 7 add twelve random bytes, and 8 and 9 copy an earlier
        // run. Until more than 40000 bytes exist the last two add nothing and the loop simply
        // draws again.
        const unsigned pick = random() % 10;
        if (pick < 6) {
            out += words[random() % 8];
        } else if (pick < 8) {
            for (int count = 0; count < 12; ++count)
                out.push_back(static_cast<char>(random() & 0xff));
        } else if (out.size() > 40000) {
            // Copy a run from 33 KiB to 64 KiB back: only Deflate64 can reach that far.
            const size_t back = 33000 + random() % (std::min<size_t>(out.size(), 65000) - 33000);
            // Between 200 and 599 bytes, always shorter than the distance of at least 33000, so
            // the copy never reaches bytes it has itself just appended.
            const size_t length = 200 + random() % 400;
            // This cannot underflow. The branch needs more than 40000 bytes, so the remainder
            // above is taken by at least 7001, and the distance is at most one less than the
            // current size, which puts the start at index 1 or later.
            const size_t from = out.size() - back;
            // Copies by index and not through iterators or a view, because push_back may move the
            // string's storage during the loop.
            for (size_t index = 0; index < length; ++index)
                out.push_back(out[from + index]);
        }
    }
    // The last piece usually overshoots, so the text is cut to exactly `size` before the run is
    // added. The result is therefore 100000 bytes longer than asked for: sample_content(5000, 3)
    // returns 105000 bytes.
    out.resize(size);
    // One long run, so that Deflate64's 16-bit lengths appear.
    out.append(100000, 'x');
    return out;
}

// Builds archives byte by byte, so tests can state exactly what a damaged or unusual archive holds.
struct RawEntry {
    std::string name;
    // Written to both headers as it stands, and `data` is not converted to match. A test changes
    // this alone to declare a method the data does not follow.
    uint16_t method = 0;
    // Two bits matter in these tests: 0x0001 marks the entry as encrypted, though its data stays
    // plain, and 0x0008 makes build_zip move the CRC and sizes behind the data.
    uint16_t flags = 0;
    std::string data; // the bytes as stored (already compressed)
    // Taken as given and never recomputed, so flipping one bit of it is enough to make an entry
    // whose data decodes well but fails its check.
    uint32_t crc = 0;
    // The size the headers declare, independent of what `data` really expands to. Without zip64 it
    // is written as 32 bits, so larger values do not survive there.
    uint64_t uncompressed_size = 0;
    std::string local_extra = {}; // the local header's extra field (the central one holds none)
};

// Says what surrounds the entries. A prefix does not change the offsets written inside the
// archive, a suffix is not counted by the comment's length, and zip64 moves sizes, offsets and
// counts into the 64-bit records while their old fields hold all ones.
struct RawOptions {
    std::string prefix;  // bytes before the archive
    std::string comment; // archive comment
    bool zip64 = false;
    std::string suffix; // bytes after the archive
};

// The content is copied into the entry, not moved, because the initializers run from left to
// right: moving it into the data member would leave crc_of and size() to work on a moved-from
// string.
RawEntry stored_entry(std::string name, std::string content) {
    RawEntry entry{std::move(name), 0, 0, content, crc_of(content), content.size()};
    return entry;
}

// The CRC and the size describe the content before compression, as the zip format wants, while the
// compressed size is taken later by build_zip from the length of the data.
RawEntry deflated_entry(std::string name, const std::string& content) {
    RawEntry entry{std::move(name), 8, 0, raw_deflate(content), crc_of(content), content.size()};
    return entry;
}

// The records that end an archive: with `zip64`, the zip64 end record (at `record_offset`) and its
// locator, then the end record, whose fields then hold all ones.
void append_end_records(std::string& out, uint64_t entry_count, uint64_t directory_size,
                        uint64_t directory_offset, bool zip64, uint64_t record_offset,
                        std::string_view comment = {}) {
    if (zip64) {
        append_u32(out, internal::zip64_end_record_signature);
        // This size leaves out the signature and the size field itself: two versions of 2 bytes,
        // two disk numbers of 4, and four values of 8 make 4 + 8 + 32 = 44.
        append_u64(out, 44);
        append_u16(out, 45);
        append_u16(out, 45);
        append_u32(out, 0);
        append_u32(out, 0);
        append_u64(out, entry_count);
        append_u64(out, entry_count);
        append_u64(out, directory_size);
        append_u64(out, directory_offset);
        // The locator sits directly before the ordinary end record and leads back to the zip64
        // record. Its offset counts from the archive's own start, so with a prefix in front it
        // does not equal the position in the file.
        append_u32(out, internal::zip64_locator_signature);
        append_u32(out, 0);
        append_u64(out, record_offset);
        append_u32(out, 1);
    }
    append_u32(out, internal::end_record_signature);
    append_u32(out, 0);
    // The count appears twice, for this disk and for the whole archive. With no comment the second
    // copy starts 12 bytes before the end of the archive, which is where
    // RefusesArchivesThatAreNotZips patches it.
    append_u16(out, zip64 ? 0xffff : static_cast<uint16_t>(entry_count));
    append_u16(out, zip64 ? 0xffff : static_cast<uint16_t>(entry_count));
    append_u32(out, zip64 ? 0xffffffff : static_cast<uint32_t>(directory_size));
    append_u32(out, zip64 ? 0xffffffff : static_cast<uint32_t>(directory_offset));
    // The length field has 16 bits, so a comment may hold at most 65535 bytes; a longer one would
    // be appended whole under a length cut to its low bits.
    append_u16(out, static_cast<uint16_t>(comment.size()));
    out += comment;
}

// Goes over the entries once, appending each local header with its data to the output while
// gathering the matching directory record on the side. The directory and the end records follow,
// since their offsets are known only then. Nothing is checked for sense, so wrong sizes, methods
// or CRCs in an entry reach the archive as the test set them.
std::string build_zip(const std::vector<RawEntry>& entries, const RawOptions& options = {}) {
    std::string out = options.prefix;
    std::string directory;
    for (const RawEntry& entry : entries) {
        // Offsets are counted from the first byte after the prefix. With a prefix of 1000 bytes
        // the first entry states offset 0 although its header lies at byte 1000, so a reader has
        // to work out the shift itself.
        const uint64_t offset = out.size() - options.prefix.size();
        // With this flag the local header holds zeros for the CRC and both sizes, and the real
        // values follow the data. The directory record states them in either case.
        const bool descriptor = (entry.flags & 0x0008) != 0;
        append_u32(out, internal::local_header_signature);
        append_u16(out, 20);
        append_u16(out, entry.flags);
        append_u16(out, entry.method);
        append_u32(out, 0); // time and date
        append_u32(out, descriptor ? 0 : entry.crc);
        append_u32(out, descriptor ? 0 : static_cast<uint32_t>(entry.data.size()));
        append_u32(out, descriptor ? 0 : static_cast<uint32_t>(entry.uncompressed_size));
        append_u16(out, static_cast<uint16_t>(entry.name.size()));
        append_u16(out, static_cast<uint16_t>(entry.local_extra.size()));
        out += entry.name;
        out += entry.local_extra;
        out += entry.data;
        if (descriptor) {
            append_u32(out, 0x08074b50);
            append_u32(out, entry.crc);
            append_u32(out, static_cast<uint32_t>(entry.data.size()));
            append_u32(out, static_cast<uint32_t>(entry.uncompressed_size));
        }
        std::string extra;
        // The extra field carries 24 bytes, three values of 8. The uncompressed size comes first
        // here, whereas the fixed part of the record puts the compressed size first; the zip
        // format sets both orders, so swapping either pair would exchange the sizes.
        if (options.zip64) {
            append_u16(extra, internal::zip64_extra_id);
            append_u16(extra, 24);
            append_u64(extra, entry.uncompressed_size);
            append_u64(extra, entry.data.size());
            append_u64(extra, offset);
        }
        append_u32(directory, internal::central_header_signature);
        append_u16(directory, 0x0314);
        append_u16(directory, options.zip64 ? 45 : 20);
        append_u16(directory, entry.flags);
        append_u16(directory, entry.method);
        append_u32(directory, 0);
        append_u32(directory, entry.crc);
        append_u32(directory, options.zip64 ? 0xffffffff : static_cast<uint32_t>(entry.data.size()));
        append_u32(directory, options.zip64 ? 0xffffffff : static_cast<uint32_t>(entry.uncompressed_size));
        append_u16(directory, static_cast<uint16_t>(entry.name.size()));
        append_u16(directory, static_cast<uint16_t>(extra.size()));
        // No entry comment, first disk, and no attributes, which completes the 46 fixed bytes that
        // come before the name.
        append_u16(directory, 0);
        append_u16(directory, 0);
        append_u16(directory, 0);
        append_u32(directory, 0);
        append_u32(directory, options.zip64 ? 0xffffffff : static_cast<uint32_t>(offset));
        directory += entry.name;
        directory += extra;
    }
    // Must be taken before the directory is appended, because it is the place where the directory
    // begins.
    const uint64_t directory_offset = out.size() - options.prefix.size();
    out += directory;
    append_end_records(out, entries.size(), directory.size(), directory_offset, options.zip64,
                       out.size() - options.prefix.size(), options.comment);
    return out + options.suffix;
}

// An end of central directory record that states no entries, as a comment may hold it.
std::string empty_end_record() {
    // These 22 bytes form a complete end record with a comment of length zero. Inside a longer
    // comment it is followed by more bytes, so a reader searching from the end meets it before the
    // real record and must not settle for it.
    std::string record;
    append_u32(record, internal::end_record_signature);
    // The two disk numbers and the two entry counts, all zero.
    for (int field = 0; field < 4; ++field)
        append_u16(record, 0);
    append_u32(record, 0);
    append_u32(record, 0);
    append_u16(record, 0);
    return record;
}

// Compares long contents without printing them: the size and the first differing offset say enough.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // When one string is the start of the other, the loop stops at the shorter length, so the
    // offset reported is where the shorter one ends.
    size_t first = 0;
    while (first < actual.size() && first < expected.size() && actual[first] == expected[first])
        ++first;
    // Error texts of read_by_name start with '<' and are short, so they are shown whole.
    const std::string shown = actual.rfind('<', 0) == 0 ? actual : std::to_string(actual.size()) + " bytes";
    return ::testing::AssertionFailure()
           << "got " << shown << ", expected " << expected.size() << " bytes, first difference at " << first;
}

// The entry's bytes or its error as read_entry gives them; read_entry_into must give the same.
std::string read_by_name(const ZipArchive& archive, std::string_view name, ReadLimit limit = {}) {
    // Gives every outcome as one string, so a test can compare content and errors with a single
    // expectation. Texts in angle brackets stand for a missing name, an error, or a disagreement
    // between the two kinds of whole read.
    const ZipEntry* entry = archive.find(name);
    if (entry == nullptr)
        return "<missing>";
    auto content = archive.read_entry(*entry, limit);
    std::string whole = content ? content.value() : "<error " + content.error().display() + ">";
    // A new buffer for each call, so this covers the first read into an empty one. Reusing a
    // buffer across entries is covered by WholeReadsOfDeflateEntriesAgreeWithStreamedReads.
    EntryBuffer buffer;
    auto into = archive.read_entry_into(*entry, buffer, limit);
    // Copied out of the buffer, because the view stays valid only until the buffer's next read and
    // no longer than the buffer itself.
    const std::string buffered = into ? std::string(*into) : "<error " + into.error().display() + ">";
    // Compares error texts as well as contents, so both ways must also fail with the same words.
    // The text is cut to 200 bytes to keep a large body out of the test log.
    if (buffered != whole)
        return "<read_entry_into differs: " + buffered.substr(0, 200) + ">";
    return whole;
}

// The same four entries are wrapped in each layout and must read alike. What varies is how hard
// the end record is to find and whether the stated offsets match positions in the file.
TEST(ZipReader, ReadsWellFormedArchivesOfEveryLayout) {
    const std::string big = sample_content(300000, 7);
    const std::vector<RawEntry> entries = {stored_entry("fabric.mod.json", "{\"id\":\"sodium\"}"),
                                           deflated_entry("a/B.class", big), stored_entry("empty", ""),
                                           stored_entry("META-INF/", "")};
    struct Case {
        std::string_view name;
        RawOptions options;
    };
    // The comments end in an end record's signature that is no record, so a search from the back
    // finds a false match first. That tail is 9 bytes long, so the longest case makes 65526 + 9 =
    // 65535 bytes, the most a comment can have; the middle one makes 6009.
    const Case cases[] = {
        {"plain", {}},
        {"comment after the end record", {"", std::string(300, 'c') + "PK\x05\x06 fake", false, ""}},
        {"comment longer than the first tail searched",
         {"", std::string(6000, 'c') + "PK\x05\x06 fake", false, ""}},
        {"longest comment", {"", std::string(0xffff - 9, 'c') + "PK\x05\x06 fake", false, ""}},
        {"bytes before the archive", {std::string(1000, 's'), "", false, ""}},
        {"zip64 records", {"", "", true, ""}},
        {"zip64 records after a prefix", {std::string(77, 's'), "", true, ""}},
        {"comment holding a whole end record", {"", "see " + empty_end_record() + " above", false, ""}},
        {"bytes after the archive", {"", "", false, std::string(100, 'x')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto archive = ZipArchive::open_memory(build_zip(entries, c.options));
        ASSERT_TRUE(archive) << archive.error().display();
        ASSERT_EQ(archive->entries().size(), 4u);
        EXPECT_EQ(read_by_name(*archive, "fabric.mod.json"), "{\"id\":\"sodium\"}");
        EXPECT_TRUE(same_bytes(read_by_name(*archive, "a/B.class"), big));
        EXPECT_EQ(read_by_name(*archive, "empty"), "");
        EXPECT_TRUE(archive->find("META-INF/")->is_directory());
        // Names that differ from an existing one in case alone must not be found, so the lookup
        // may not fold case as some file systems do.
        EXPECT_EQ(archive->find("Fabric.mod.json"), nullptr);
        EXPECT_EQ(archive->find("a/b.class"), nullptr);
    }
}

TEST(ZipReader, ReadsEntriesWithDataDescriptors) {
    const std::string content = sample_content(5000, 3);
    RawEntry entry = deflated_entry("pack/mods.toml", content);
    // The local header now holds zeros for the CRC and sizes. A reader that took them from there
    // would expect an empty entry, so these reads succeed only when the values come from
    // elsewhere, as from the directory.
    entry.flags = 0x0008;
    RawEntry stored = stored_entry("b.txt", "hello");
    // Nothing inside stored data marks its end, unlike a deflate stream, so here the length has to
    // come from the headers alone.
    stored.flags = 0x0008;
    auto archive = ZipArchive::open_memory(build_zip({entry, stored}));
    ASSERT_TRUE(archive) << archive.error().display();
    EXPECT_TRUE(same_bytes(read_by_name(*archive, "pack/mods.toml"), content));
    EXPECT_EQ(read_by_name(*archive, "b.txt"), "hello");
}

// Each entry has one defect, and all of them share one archive, which must still open. That shows
// that a bad entry is reported when it is opened or read and does not cost the others.
TEST(ZipReader, RefusesOrFailsDamagedAndHostileEntries) {
    const std::string content = "class file bytes";
    RawEntry bad_crc = deflated_entry("bad-crc.class", content);
    bad_crc.crc ^= 1;
    RawEntry encrypted = stored_entry("secret.class", content);
    encrypted.flags = 0x0001;
    RawEntry unsupported = stored_entry("ppmd.class", content);
    unsupported.method = 98;
    // Declared as 1 KiB, inflates to 64 MiB: the read must stop at the declared size.
    const std::string huge(64 << 20, '\0');
    RawEntry bomb = deflated_entry("bomb.bin", huge);
    bomb.uncompressed_size = 1024;
    RawEntry short_data = deflated_entry("short.class", sample_content(20000, 9));
    // Half of the compressed stream is dropped. build_zip then states the shorter length as the
    // compressed size, so the headers agree with the data and the cut shows only when the stream
    // is inflated.
    short_data.data.resize(short_data.data.size() / 2);
    RawEntry short_size = stored_entry("short-size.txt", content);
    // The content has 16 bytes and the entry declares 26, which are the two numbers the expected
    // message names.
    short_size.uncompressed_size = content.size() + 10;
    RawEntry garbage = stored_entry("garbage.class", "not deflate at all");
    garbage.method = 8;
    garbage.uncompressed_size = 50;
    RawEntry garbage64 = garbage;
    garbage64.name = "garbage64.class";
    garbage64.method = 9;
    RawEntry broken_zstd = garbage;
    broken_zstd.name = "garbage.zst";
    broken_zstd.method = 93;

    auto archive = ZipArchive::open_memory(build_zip(
        {bad_crc, encrypted, unsupported, bomb, short_data, short_size, garbage, garbage64, broken_zstd}));
    ASSERT_TRUE(archive) << archive.error().display();

    struct Case {
        std::string_view name;
        // Whether check_entry_opens must succeed. It also decides the kind of error below: what
        // fails at opening is a Zip error, what fails later while the data is read is an Io error.
        bool opens;
        std::string_view error_part;
    };
    const Case cases[] = {
        {"bad-crc.class", true, "failed its CRC-32 check"},
        {"secret.class", false, "is encrypted"},
        {"ppmd.class", false, "compression method 98 is not supported"},
        {"bomb.bin", true, "holds more data than its declared size of 1024 bytes"},
        {"short.class", true, "ends before its stream does"},
        {"short-size.txt", true, "ends after 16 of its declared 26 bytes"},
        {"garbage.class", true, "deflate"},
        {"garbage64.class", true, "Deflate64"},
        {"garbage.zst", true, "Zstandard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ZipEntry* entry = archive->find(c.name);
        ASSERT_NE(entry, nullptr);
        auto opened = archive->check_entry_opens(*entry);
        EXPECT_EQ(opened.has_value(), c.opens);
        auto content = archive->read_entry(*entry);
        ASSERT_TRUE(content.is_error());
        EXPECT_EQ(content.error().kind(), c.opens ? CoreErrorKind::Io : CoreErrorKind::Zip);
        EXPECT_NE(content.error().text().find(c.error_part), std::string::npos) << content.error().text();
        // Every message must also name the entry, since an archive can hold thousands and the text
        // may be all that a user sees.
        EXPECT_NE(content.error().text().find(c.name), std::string::npos) << content.error().text();
        EntryBuffer buffer;
        auto into = archive->read_entry_into(*entry, buffer);
        ASSERT_TRUE(into.is_error());
        EXPECT_EQ(into.error().display(), content.error().display());
    }
}

// A deflate entry read whole is inflated in one piece, with the streaming read behind it for
// anything that does not come out right. Both roads must give the same bytes or the same error,
// from a file and from memory alike.
TEST(ZipReader, WholeReadsOfDeflateEntriesAgreeWithStreamedReads) {
    const std::string content = sample_content(300000, 5);
    RawEntry good = deflated_entry("good.class", content);
    RawEntry empty = deflated_entry("empty.txt", "");
    RawEntry trailing = deflated_entry("trailing.class", content);
    // The compressed size stated covers the extra bytes too, yet the entry must read without
    // error: the stream's own end decides, and what follows it within the entry is ignored.
    trailing.data += "bytes after the end of the stream";
    RawEntry bad_crc = deflated_entry("bad-crc.class", content);
    bad_crc.crc ^= 0x80;
    RawEntry bomb = deflated_entry("bomb.bin", std::string(4 << 20, 'a'));
    bomb.uncompressed_size = 4096;
    RawEntry long_size = deflated_entry("long-size.class", content);
    // One byte more than the stream gives, the smallest possible shortfall, so a whole read that
    // accepted a nearly full buffer would be caught.
    long_size.uncompressed_size += 1;
    RawEntry short_data = deflated_entry("short-data.class", content);
    // Only the last three bytes are missing, so nearly all of the content has come out before the
    // problem appears.
    short_data.data.resize(short_data.data.size() - 3);
    RawEntry garbage = stored_entry("garbage.class", std::string(200, '\xff'));
    // The data is all 0xff bytes, whose first three bits announce a final block of type 3. Deflate
    // does not define that type, so decoding fails at once.
    garbage.method = 8;
    garbage.uncompressed_size = 400;
    // A local extra field longer than the room read with the header takes a second read.
    RawEntry long_extra = deflated_entry("long-extra.class", content);
    long_extra.local_extra = std::string(3000, 'e');
    RawEntry stored = stored_entry("stored.class", content);
    RawEntry stored_bad_crc = stored_entry("stored-bad-crc.class", content);
    stored_bad_crc.crc ^= 1;
    const std::vector<RawEntry> entries = {good,       empty,   trailing,   bad_crc, bomb,          long_size,
                                           short_data, garbage, long_extra, stored,  stored_bad_crc};

    struct Case {
        std::string_view name;
        // The expected result for all three ways of reading: streamed, whole, and into the shared
        // buffer.
        bool reads;
    };
    const Case cases[] = {
        {"good.class", true},
        {"empty.txt", true},
        {"trailing.class", true},
        {"bad-crc.class", false},
        {"bomb.bin", false},
        {"long-size.class", false},
        {"short-data.class", false},
        {"garbage.class", false},
        {"long-extra.class", true},
        {"stored.class", true},
        {"stored-bad-crc.class", false},
    };
    ScratchFolder folder;
    write_file(folder.path() / "roads.zip", build_zip(entries));
    auto from_file = ZipArchive::open_file(folder.path() / "roads.zip");
    auto from_memory = ZipArchive::open_memory(build_zip(entries));
    ASSERT_TRUE(from_file) << from_file.error().display();
    ASSERT_TRUE(from_memory) << from_memory.error().display();
    for (const ZipArchive* archive : {&from_file.value(), &from_memory.value()}) {
        // One buffer for every read, as a jar's class entries share one.
        EntryBuffer buffer;
        // The order matters for the shared buffer: five failing entries stand between good ones,
        // so the read of long-extra.class shows that a failed read leaves the buffer fit for use.
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (archive == &from_file.value() ? " from a file" : " from memory"));
            const ZipEntry* entry = archive->find(c.name);
            ASSERT_NE(entry, nullptr);
            // On a failing entry this may hold the chunks delivered before the error, which is why
            // it is compared only when the read succeeds.
            std::string streamed;
            auto streaming = archive->read_entry_to(*entry, [&](std::string_view chunk) -> Result<void> {
                streamed.append(chunk);
                return {};
            });
            auto whole = archive->read_entry(*entry);
            auto into = archive->read_entry_into(*entry, buffer);
            ASSERT_EQ(whole.has_value(), c.reads);
            ASSERT_EQ(streaming.has_value(), c.reads);
            ASSERT_EQ(into.has_value(), c.reads);
            if (c.reads) {
                EXPECT_TRUE(same_bytes(*whole, streamed));
                EXPECT_TRUE(same_bytes(std::string(*into), streamed));
                if (c.name != "empty.txt") {
                    EXPECT_TRUE(same_bytes(*whole, content));
                }
                continue;
            }
            EXPECT_EQ(whole.error().kind(), CoreErrorKind::Io);
            // The streamed read sets the wording, and the whole reads must repeat it exactly, so
            // nobody can tell from an error which way was taken.
            EXPECT_EQ(whole.error().display(), streaming.error().display());
            EXPECT_EQ(into.error().display(), streaming.error().display());
        }
    }
}

TEST(ZipReader, RefusesArchivesThatAreNotZips) {
    const std::string good = build_zip({stored_entry("a.txt", "alpha"), stored_entry("b.txt", "beta")});
    std::string bad_signature = good;
    // Breaks the signature of the first directory record. The end record still states two entries,
    // but the walk through the directory stops at once, hence the expected message about 0
    // entries.
    bad_signature[good.find("PK\x01\x02")] = 'X';
    std::string lying_count = good;
    // Changes just the low byte of the total; the count for this disk, two bytes earlier, still
    // says 2.
    lying_count[good.size() - 12] = 1; // total entries
    std::string more_entries = good;
    // Two records of 46 bytes plus a name of 5 make a directory of 102 bytes, while three records
    // need at least 138. The claim can thus be refused by arithmetic, before the records are
    // walked.
    more_entries[good.size() - 12] = 3;
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string_view error_part;
    };
    // The archive has no comment, so its last 22 bytes are exactly the end record. Alone, it still
    // states the directory's old offset and size, which now point beyond the data.
    const Case cases[] = {
        {"empty", "", "too short"},
        {"text", "this is just a text file, long enough to search through", "no end of central directory"},
        {"cut at the end", good.substr(0, good.size() - 5), "no end of central directory"},
        {"cut in the middle", good.substr(0, good.size() / 2), "no end of central directory"},
        {"end record only", good.substr(good.size() - 22), "outside the archive"},
        {"damaged directory record", bad_signature, "holds 0 entries"},
        {"more entries than the directory can hold", more_entries,
         "states 3 entries, more than its central directory"},
        {"wrong entry count", lying_count, "holds 2 entries where its end record states 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto archive = ZipArchive::open_memory(c.bytes);
        ASSERT_TRUE(archive.is_error());
        EXPECT_EQ(archive.error().kind(), CoreErrorKind::Zip);
        EXPECT_NE(archive.error().display().find(c.error_part), std::string::npos)
            << archive.error().display();
    }
}

TEST(ZipReader, LocalHeaderProblemsFailOpeningTheEntry) {
    std::string bytes = build_zip({stored_entry("a.txt", "alpha"), stored_entry("b.txt", "beta")});
    bytes[bytes.find("PK\x03\x04", 1)] = 'X'; // the second local header
    auto archive = ZipArchive::open_memory(bytes);
    // The archive itself must open, because the directory is intact; the damage concerns one entry
    // and leaves a.txt readable.
    ASSERT_TRUE(archive) << archive.error().display();
    EXPECT_EQ(read_by_name(*archive, "a.txt"), "alpha");
    auto opened = archive->check_entry_opens(*archive->find("b.txt"));
    ASSERT_TRUE(opened.is_error());
    EXPECT_EQ(opened.error().kind(), CoreErrorKind::Zip);
    EXPECT_NE(opened.error().text().find("no local header"), std::string::npos);
}

// What the central directory shows is checked without reading anything; a damaged local header
// is found only by opening the entry.
TEST(ZipReader, CheckingAnEntryFromTheDirectoryAlone) {
    RawEntry encrypted = stored_entry("secret.class", "x");
    encrypted.flags = 0x0001;
    RawEntry unsupported = stored_entry("ppmd.class", "x");
    unsupported.method = 98;
    std::string bytes =
        build_zip({stored_entry("a.txt", "alpha"), encrypted, unsupported, stored_entry("b.txt", "beta")});
    bytes[bytes.rfind("PK\x03\x04")] = 'X'; // the last local header, b.txt's
    std::string outside = build_zip({stored_entry("c.txt", "gamma")});
    // The offset is the last field of the 46-byte record, so it starts at byte 42. Its low byte
    // becomes 127, while the whole archive has 40 + 51 + 22 = 113 bytes, so the header would lie
    // past the end.
    outside[outside.find("PK\x01\x02") + 42] = '\x7f'; // its local header offset
    auto archive = ZipArchive::open_memory(bytes);
    auto outside_archive = ZipArchive::open_memory(outside);
    ASSERT_TRUE(archive) << archive.error().display();
    ASSERT_TRUE(outside_archive) << outside_archive.error().display();
    struct Case {
        std::string_view name;
        const ZipArchive* archive;
        // The full error text, or empty when the check must pass. b.txt has to pass despite its
        // damaged header, because this check does not read local headers.
        std::string expected;
    };
    const Case cases[] = {
        {"a.txt", &*archive, ""},
        {"secret.class", &*archive, "Zip error: entry secret.class is encrypted, which is not supported"},
        {"ppmd.class", &*archive, "Zip error: entry ppmd.class: compression method 98 is not supported"},
        {"b.txt", &*archive, ""},
        {"c.txt", &*outside_archive,
         "Zip error: invalid zip archive: the local header of entry c.txt lies outside the archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ZipEntry& entry = *c.archive->find(c.name);
        auto checked = c.archive->check_entry_supported(entry);
        EXPECT_EQ(checked ? "" : checked.error().display(), c.expected);
        // Where the check fails, opening fails the same way.
        if (!c.expected.empty()) {
            EXPECT_EQ(c.archive->check_entry_opens(entry).error().display(), c.expected);
        }
    }
    EXPECT_TRUE(archive->check_entry_opens(*archive->find("b.txt")).is_error());
}

TEST(ZipReader, DuplicateNamesFindTheLastAndKeepBothInTheList) {
    auto archive = ZipArchive::open_memory(
        build_zip({stored_entry("fabric.mod.json", "first"), stored_entry("fabric.mod.json", "second")}));
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->entries().size(), 2u);
    EXPECT_EQ(archive->find("fabric.mod.json")->index, 1u);
    EXPECT_EQ(read_by_name(*archive, "fabric.mod.json"), "second");
    // The earlier entry cannot be reached by name any more, but reading through the list still
    // gives its own data, so reads must go by the entry passed in and not look its name up again.
    EXPECT_EQ(archive->read_entry(archive->entries()[0]).value(), "first");
}

// The first lookups of an archive search its entries, later ones use a table of names; both
// must give the same entries, the last of a repeated name, and nothing for a missing one.
TEST(ZipReader, LookupsAnswerTheSameBeforeAndAfterTheNameTableIsBuilt) {
    auto archive = ZipArchive::open_memory(
        build_zip({stored_entry("fabric.mod.json", "first"), stored_entry("a/B.class", "b"),
                   stored_entry("META-INF/", ""), stored_entry("fabric.mod.json", "second"),
                   stored_entry("", "unnamed")}));
    ASSERT_TRUE(archive) << archive.error().display();
    struct Case {
        std::string_view name;
        std::optional<uint32_t> index;
    };
    const Case cases[] = {
        {"fabric.mod.json", 3u},
        {"a/B.class", 1u},
        {"META-INF/", 2u},
        {"", 4u},
        {"a/b.class", std::nullopt},
        {"META-INF", std::nullopt},
        {"fabric.mod.json ", std::nullopt},
    };
    // Seven names in four rounds make 28 lookups, so the same questions come both early and late
    // in the archive's life. The near misses, such as a trailing space or a missing slash, must
    // stay misses throughout.
    for (int round = 0; round < 4; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("round {}, name \"{}\"", round, c.name));
            const ZipEntry* entry = archive->find(c.name);
            ASSERT_EQ(entry != nullptr, c.index.has_value());
            if (entry != nullptr) {
                EXPECT_EQ(entry->index, *c.index);
                EXPECT_EQ(entry->name, c.name);
            }
        }
    }
}

// Reading uses a name only as a key and touches no path, so such entries must stay readable.
// Keeping files inside the target folder is the task of safe_entry_path, which an extraction has
// to call before it writes.
TEST(ZipReader, NamesThatClimbOutReadLikeAnyOtherButHaveNoSafePath) {
    const std::string names[] = {"../../evil.jar", "/etc/evil", "C:\\evil.jar", "mods/../../evil.jar"};
    std::vector<RawEntry> entries;
    for (const auto& name : names)
        entries.push_back(stored_entry(name, "payload"));
    auto archive = ZipArchive::open_memory(build_zip(entries));
    ASSERT_TRUE(archive);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_by_name(*archive, name), "payload");
        EXPECT_FALSE(safe_entry_path(name).has_value());
    }
}

TEST(ZipReader, ReadLimitsStopLargeEntriesBeforeInflating) {
    const std::string content(10000, 'z');
    auto archive = ZipArchive::open_memory(build_zip({deflated_entry("big.class", content)}));
    ASSERT_TRUE(archive);
    const ZipEntry& entry = *archive->find("big.class");
    struct Case {
        std::string_view name;
        uint64_t limit;
        bool reads;
    };
    // The limit is inclusive: the entry declares 10000 bytes, so 10000 passes and 9999 does not. A
    // limit of zero means no bytes at all and not an absent limit.
    const Case cases[] = {{"no limit", UINT64_MAX, true},
                          {"exact", 10000, true},
                          {"one short", 9999, false},
                          {"zero", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto whole = archive->read_entry(entry, ReadLimit{c.limit});
        size_t streamed = 0;
        auto stream = archive->read_entry_to(
            entry,
            [&](std::string_view chunk) -> Result<void> {
                streamed += chunk.size();
                return {};
            },
            ReadLimit{c.limit});
        EXPECT_EQ(whole.has_value(), c.reads);
        EXPECT_EQ(stream.has_value(), c.reads);
        if (!c.reads) {
            EXPECT_EQ(whole.error().kind(), CoreErrorKind::Io);
            EXPECT_NE(whole.error().text().find("more than the"), std::string::npos);
            // The sink must not have been called with any data. The refusal follows from the
            // declared size, so a caller never has to undo a partly written output for this
            // reason.
            EXPECT_EQ(streamed, 0u);
        } else {
            EXPECT_TRUE(same_bytes(whole.value(), content));
            EXPECT_EQ(streamed, content.size());
        }
    }
}

TEST(ZipReader, StreamsEntriesToSinks) {
    ScratchFolder folder;
    // The content is 800000 bytes long, so with chunks of at most 65536 bytes it takes at least 13
    // calls, enough to show that chunks arrive in order and without gaps.
    const std::string content = sample_content(700000, 11);
    const fs::path zip_path = folder.path() / "streams.zip";
    write_file(zip_path, build_zip({deflated_entry("big.bin", content), stored_entry("small.txt", "tiny")}));
    auto archive = ZipArchive::open_file(zip_path);
    ASSERT_TRUE(archive) << archive.error().display();

    std::string gathered;
    size_t largest_chunk = 0;
    ASSERT_TRUE(
        archive->read_entry_to(*archive->find("big.bin"), [&](std::string_view chunk) -> Result<void> {
            gathered.append(chunk);
            largest_chunk = std::max(largest_chunk, chunk.size());
            return {};
        }));
    EXPECT_TRUE(same_bytes(gathered, content));
    EXPECT_LE(largest_chunk, 64u * 1024);

    // A sink's error stops the read and comes back unchanged.
    auto stopped = archive->read_entry_to(*archive->find("big.bin"), [](std::string_view) -> Result<void> {
        return CoreError::other("disk full");
    });
    ASSERT_TRUE(stopped.is_error());
    EXPECT_EQ(stopped.error().display(), "disk full");
}

TEST(ZipReader, OpeningAMissingFileIsAnOsError) {
    ScratchFolder folder;
    auto archive = ZipArchive::open_file(folder.path() / "missing.jar");
    ASSERT_TRUE(archive.is_error());
    EXPECT_EQ(archive.error().kind(), CoreErrorKind::Io);
    EXPECT_TRUE(archive.error().is_not_found());
    // Linux lets a folder be opened read-only, so a successful open call proves nothing here. The
    // result must still be an Io error and not a complaint about a damaged zip.
    auto folder_as_zip = ZipArchive::open_file(folder.path());
    ASSERT_TRUE(folder_as_zip.is_error());
    EXPECT_EQ(folder_as_zip.error().kind(), CoreErrorKind::Io);
}

TEST(ZipReader, ReadsZstandardEntriesUnderBothMethodNumbers) {
    const std::string content = sample_content(200000, 5);
    // ZSTD_compressBound gives the room that suffices for any input of that length. The call
    // returns the real size of the frame, and the string is cut to it, so no filler bytes end up
    // in the entry.
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3));
    // Two frames one after the other are one stream.
    std::string first(ZSTD_compressBound(1000), '\0');
    first.resize(ZSTD_compress(first.data(), first.size(), content.data(), 1000, 1));
    // The first frame holds bytes 0 to 999 and the second the remaining 299000. A decoder that
    // stopped at the end of the first frame would deliver just 1000 bytes.
    std::string second(ZSTD_compressBound(content.size() - 1000), '\0');
    second.resize(
        ZSTD_compress(second.data(), second.size(), content.data() + 1000, content.size() - 1000, 1));
    const std::vector<RawEntry> entries = {
        {"new.class", 93, 0, frame, crc_of(content), content.size()},
        {"old.class", 20, 0, frame, crc_of(content), content.size()},
        {"frames.class", 93, 0, first + second, crc_of(content), content.size()},
    };
    auto archive = ZipArchive::open_memory(build_zip(entries));
    ASSERT_TRUE(archive);
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.name);
        EXPECT_TRUE(same_bytes(read_by_name(*archive, entry.name), content));
    }
}

// 7-Zip writes the methods that zlib cannot: Deflate64, bzip2, LZMA and xz.
TEST(ZipReader, ReadsEveryMethodThat7ZipWrites) {
    // Without 7z the test fails and is not skipped, so a machine that lacks it cannot pass with
    // Deflate64, bzip2, LZMA and xz archives of another writer unread.
    ASSERT_EQ(std::system("command -v 7z >/dev/null 2>&1"), 0)
        << "7z is needed to make these fixtures: install p7zip-full (tools/install-deps.sh does)";
    ScratchFolder folder;
    const std::string content = sample_content(400000, 42);
    write_file(folder.path() / "Payload.class", content);
    write_file(folder.path() / "small.json", "{\"id\":\"tiny\"}");
    struct Case {
        // Passed on to 7z after -mm=. LZMA appears twice with the same method number, because with
        // eos the stream carries an end marker, and the decoder must accept both forms.
        std::string_view method_option;
        uint16_t method;
    };
    const Case cases[] = {
        {"Copy", method::stored}, {"Deflate", method::deflate}, {"Deflate64", method::deflate64},
        {"BZip2", method::bzip2}, {"LZMA", method::lzma},       {"LZMA:eos", method::lzma},
        {"XZ", method::xz},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method_option);
        // Each case needs a file of its own, because 7z a adds to an archive that already exists.
        // Deflate and Deflate64 share their first four letters and differ by number, giving
        // Defl8.zip and Defl9.zip; the two LZMA cases differ by the added e, giving LZMA14.zip and
        // LZMA14e.zip.
        const fs::path zip_path =
            folder.path() / (std::string(c.method_option.substr(0, 4)) + std::to_string(c.method) +
                             (c.method_option.find(':') != std::string_view::npos ? "e" : "") + ".zip");
        // Running inside the folder makes 7z store the bare names, which the lookups below need.
        const std::string command = "cd '" + folder.path().string() +
                                    "' && 7z a -bd -bso0 -tzip -mm=" + std::string(c.method_option) + " '" +
                                    zip_path.string() + "' Payload.class small.json >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        auto archive = ZipArchive::open_file(zip_path);
        ASSERT_TRUE(archive) << archive.error().display();
        const ZipEntry* entry = archive->find("Payload.class");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->method, c.method);
        EXPECT_TRUE(same_bytes(read_by_name(*archive, "Payload.class"), content));
        EXPECT_EQ(read_by_name(*archive, "small.json"), "{\"id\":\"tiny\"}");

        // The same bytes with one flipped in the middle of the data never crash the reader.
        std::string damaged = read_whole(zip_path);
        // The data follows 30 fixed bytes of local header and the name. An extra field is not
        // counted, but adding half the compressed size puts the flip well inside the data even if
        // a short one is present.
        damaged[entry->local_header_offset + 30 + entry->name.size() + entry->compressed_size / 2] ^= 0x55;
        auto damaged_archive = ZipArchive::open_memory(damaged);
        ASSERT_TRUE(damaged_archive);
        auto result = damaged_archive->read_entry(*damaged_archive->find("Payload.class"));
        // For the Copy case no decoder can object, so the CRC-32 check alone must catch the
        // change.
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().kind(), CoreErrorKind::Io);
    }
}

// Writes a deflate bit stream: values least significant bit first, Huffman code words first bit
// (their most significant) first.
class BitWriter {
public:
    // Deflate sends plain numbers with their lowest bit first, so bits(2, 2) writes 0 and then 1,
    // whereas code(2, 2) writes 1 and then 0. Using the wrong one of the two still gives a stream,
    // but with another meaning. Bits of the value above `count` are dropped.
    BitWriter& bits(uint32_t value, unsigned count) {
        for (unsigned bit = 0; bit < count; ++bit)
            put((value >> bit) & 1);
        return *this;
    }
    BitWriter& code(uint32_t word, unsigned length) {
        for (unsigned bit = length; bit-- > 0;)
            put((word >> bit) & 1);
        return *this;
    }
    // Fills the current byte with zero bits and does nothing on a byte boundary. Deflate wants
    // this between the header of a stored block and its length fields.
    BitWriter& align() {
        while (m_used != 0)
            put(0);
        return *this;
    }
    // The header of a final dynamic block with one distance code and `lengths` giving the
    // code-length code in its sending order (16, 17, 18, 0, 8, ...).
    BitWriter& dynamic_header(unsigned literal_count, std::initializer_list<unsigned> lengths) {
        // The format stores counts less their minimum: 257 literal codes are sent as 0, and 18
        // code lengths as 14. A literal count below 257 or fewer than four lengths would wrap
        // around, so callers must not pass them; 287 still fits the field and serves as a bad
        // value.
        bits(1, 1).bits(2, 2).bits(literal_count - 257, 5).bits(0, 5).bits(lengths.size() - 4, 4);
        for (const unsigned length : lengths)
            bits(length, 3);
        return *this;
    }
    // Adds the unfinished byte, its unused high bits zero, to a copy and leaves the writer as it
    // is, so a stream can be taken and then extended.
    std::string bytes() const { return m_used == 0 ? m_bytes : m_bytes + static_cast<char>(m_partial); }

private:
    void put(uint32_t bit) {
        // Bits fill a byte from its lowest position upward: writing 1, 1, 0 gives 0x03. A full
        // byte is moved out at once, which keeps m_used between 0 and 7.
        m_partial |= static_cast<unsigned char>(bit << m_used);
        if (++m_used == 8) {
            m_bytes.push_back(static_cast<char>(m_partial));
            m_partial = 0;
            m_used = 0;
        }
    }
    std::string m_bytes;
    unsigned char m_partial = 0;
    unsigned m_used = 0;
};

// Hand-made Deflate64 streams, each read whole and streamed: what the decoder makes of sound
// ones and how it words every fault of a block and of its codes.
TEST(ZipReader, Deflate64StreamsAndTheirFaults) {
    // Code-length codes (sending order 16, 17, 18, 0, then 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2,
    // 14, 1): with 18 and 0 of one bit each, 0 is sent as bit 0 and 18 as bit 1; with 0, 1, 16 and
    // 18 of two bits each, they are 00, 01, 10 and 11.
    const auto zeros = [](BitWriter& writer, unsigned count) -> BitWriter& {
        // Symbol 18 stands for a run of 11 to 138 zero lengths, its count sent less 11 in seven
        // bits; 138 is sent as 127. The one-bit code word fits just those headers that give one
        // bit each to 18 and 0. Returning the writer lets calls nest.
        return writer.code(1, 1).bits(count - 11, 7);
    };
    // With auto this is an initializer_list whose array lives as long as the variable. The lambda
    // below reads it through its reference capture, so it must stay in this scope.
    const auto two_bit_code_lengths = {2u, 0u, 2u, 2u, 0u, 0u, 0u, 0u, 0u,
                                       0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 2u};
    // A literal code of symbol 256 alone (the code word 0) and one distance code of length 0.
    const auto only_end_of_block = [&](BitWriter writer) {
        // The two runs cover 138 + 118 = 256 zero lengths, one for every literal byte, so that the
        // next length sent belongs to symbol 256.
        writer.dynamic_header(257, two_bit_code_lengths).code(3, 2).bits(127, 7).code(3, 2).bits(107, 7);
        // Sends length 1 for symbol 256 and length 0 for the distance code. That makes 93 bits,
        // and the first of the three zero bits that pad the last byte serves as the end-of-block
        // code word. The writer is returned by value, so a caller may append other bits in that
        // place.
        return writer.code(1, 2).code(0, 2);
    };
    // A fixed block: the literal a, then code word 0xC5, which is symbol 285. Deflate64 gives that
    // symbol 16 extra bits over a base of 3, so 997 means 1000 bytes, copied from distance 1. With
    // the literal that makes 1001 bytes, where plain deflate would read 285 as a length of 258.
    const std::string a_then_thousand_copies = BitWriter()
                                                   .bits(1, 1)
                                                   .bits(1, 2)
                                                   .code(0x30 + 'a', 8)
                                                   .code(0xC5, 8)
                                                   .bits(997, 16)
                                                   .code(0, 5)
                                                   .code(0, 7)
                                                   .bytes();

    struct Case {
        std::string_view name;
        std::string data;
        std::string content; // what the entry holds, or empty for a fault
        // Empty for a sound stream. This field and not `content` tells the two apart, because the
        // block with only an end-of-block code is sound and yet holds nothing.
        std::string_view fault = "";
    };
    BitWriter run_past;
    // The two runs give 276 lengths where the header announces 257 + 1 = 258.
    zeros(zeros(run_past.dynamic_header(257, {0, 0, 1, 1}), 138), 138);
    BitWriter no_end;
    // Here the runs give exactly 138 + 120 = 258 lengths, all zero, so the count is right but
    // symbol 256 has no code and the block could never end.
    zeros(zeros(no_end.dynamic_header(257, {0, 0, 1, 1}), 138), 120);
    BitWriter three_ones;
    // The runs cover 138 + 116 = 254 symbols. The next three, 254 to 256, each get length 1, but
    // one bit can tell just two codes apart; the final 0 is the distance code's length.
    three_ones.dynamic_header(257, two_bit_code_lengths).code(3, 2).bits(127, 7).code(3, 2).bits(105, 7);
    three_ones.code(1, 2).code(1, 2).code(1, 2).code(0, 2);
    // Worked values: a stored length of 3 needs the complement 0xfffc. In the repeat case symbols
    // 0 and 16 have one bit each, so the first bit sent, a 1, asks to repeat a length before there
    // is one. In the last case the 7-bit code word 1 is symbol 257, a copy of 3 bytes from
    // distance 1, while no output exists yet.
    const Case cases[] = {
        {"fixed codes, a literal and a copy with Deflate64's 16-bit length", a_then_thousand_copies,
         std::string(1001, 'a')},
        {"a stored block",
         BitWriter().bits(1, 1).bits(0, 2).align().bits(3, 16).bits(0xfffc, 16).bytes() + "xyz", "xyz"},
        {"only an end-of-block code", only_end_of_block(BitWriter()).bytes(), ""},
        {"block type 3", BitWriter().bits(1, 1).bits(3, 2).bytes(), "", "block type 3 does not exist"},
        {"a stored length without its complement",
         BitWriter().bits(1, 1).bits(0, 2).align().bits(1, 16).bits(0, 16).bytes(), "",
         "a stored block's length does not match its complement"},
        {"the data ends inside a block header", BitWriter().bits(1, 1).bits(2, 2).bits(0, 5).bytes(), "",
         "compressed data ends before its stream does"},
        {"too many literal codes", BitWriter().dynamic_header(287, {0, 0, 1, 1}).bytes(), "",
         "too many literal and length codes"},
        {"an over-subscribed code-length code", BitWriter().dynamic_header(257, {1, 1, 1, 1}).bytes(), "",
         "the code-length code is over-subscribed"},
        {"a repeat first", BitWriter().dynamic_header(257, {1, 0, 0, 1}).code(1, 1).bits(0, 2).bytes(), "",
         "a repeat has no length before it"},
        {"code lengths past their count", run_past.bytes(), "", "code lengths run past their count"},
        {"no end-of-block code", no_end.bytes(), "", "the block has no end-of-block code"},
        {"an over-subscribed literal code", three_ones.bytes(), "", "a code is over-subscribed"},
        {"bits that start no code word", only_end_of_block(BitWriter()).bits(0xffff, 16).bytes(), "",
         "a code word is not in its table"},
        {"bits that start no code word, cut short", only_end_of_block(BitWriter()).bits(1, 1).bytes(), "",
         "compressed data ends before its stream does"},
        {"a distance before the start",
         BitWriter().bits(1, 1).bits(1, 2).code(1, 7).code(0, 5).code(0, 7).bytes(), "",
         "a distance reaches before the start of the data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool sound = c.fault.empty();
        // A faulty stream declares 100 bytes, so that the read needs output from the decoder and
        // runs into the fault. A sound one declares what it really holds, which may be nothing.
        const RawEntry entry{"a.class", method::deflate64, 0,
                             c.data,    crc_of(c.content), sound ? c.content.size() : 100};
        auto archive = ZipArchive::open_memory(build_zip({entry}));
        ASSERT_TRUE(archive) << archive.error().display();
        const std::string read = read_by_name(*archive, "a.class");
        if (sound) {
            EXPECT_TRUE(same_bytes(read, c.content));
            continue;
        }
        // Data that merely ends too early is worded the same way as for plain deflate, without the
        // prefix that calls the Deflate64 data corrupt.
        const std::string fault = c.fault.starts_with("compressed data")
                                      ? std::string(c.fault)
                                      : "Deflate64 data is corrupt: " + std::string(c.fault);
        EXPECT_NE(read.find(fault), std::string::npos) << read;
        // The text must begin this way, which also shows that both whole reads failed alike:
        // read_by_name would otherwise return its text about read_entry_into differing.
        EXPECT_EQ(read.rfind("<error IO error: ", 0), 0u) << read;
    }
}

// Covers the four combinations of a stored or deflated inner jar in an outer archive on disk or in
// memory. In each, open_entry must give the same as reading the bytes and passing them to
// open_memory.
TEST(ZipReader, NestedArchivesOpenFromMemory) {
    // An inner jar larger than a string keeps in itself, so that its bytes live on the heap.
    const std::string class_bytes(5000, 'c');
    const std::string inner = build_zip(
        {stored_entry("fabric.mod.json", "{\"id\":\"inner\"}"), deflated_entry("a/B.class", class_bytes)});
    ScratchFolder scratch;
    for (const bool deflated : {false, true}) {
        for (const bool on_disk : {false, true}) {
            SCOPED_TRACE(std::string(deflated ? "deflated" : "stored") +
                         (on_disk ? ", on disk" : ", in memory"));
            const std::string outer_bytes =
                build_zip({stored_entry("readme.txt", "outer"),
                           deflated ? deflated_entry("META-INF/jars/inner.jar", inner)
                                    : stored_entry("META-INF/jars/inner.jar", inner)});
            const auto path = scratch.path() / (std::to_string(deflated) + std::to_string(on_disk) + ".jar");
            if (on_disk)
                write_file(path, outer_bytes);
            auto outer = on_disk ? ZipArchive::open_file(path) : ZipArchive::open_memory(outer_bytes);
            ASSERT_TRUE(outer);
            const ZipEntry& entry = *outer->find("META-INF/jars/inner.jar");

            auto bytes = outer->read_entry(entry, read_limits::nested_jar);
            ASSERT_TRUE(bytes);
            auto from_bytes = ZipArchive::open_memory(bytes.release_value());
            auto opened = outer->open_entry(entry, read_limits::nested_jar);
            for (auto* nested : {&from_bytes, &opened}) {
                ASSERT_TRUE(*nested);
                EXPECT_EQ(read_by_name(**nested, "fabric.mod.json", read_limits::metadata),
                          "{\"id\":\"inner\"}");
                EXPECT_EQ(read_by_name(**nested, "a/B.class", read_limits::metadata), class_bytes);
            }

            // Past the limit, both refuse it alike.
            const ReadLimit small{inner.size() - 1};
            auto too_big = outer->open_entry(entry, small);
            ASSERT_FALSE(too_big);
            EXPECT_EQ(too_big.error().display(), outer->read_entry(entry, small).error().display());
        }
    }
    // An inner jar that is no zip fails to open as one.
    auto outer = ZipArchive::open_memory(build_zip({stored_entry("META-INF/jars/bad.jar", "not a zip")}));
    ASSERT_TRUE(outer);
    auto bad = outer->open_entry(*outer->find("META-INF/jars/bad.jar"));
    ASSERT_FALSE(bad);
    // The error is the one open_memory gives for the same nine bytes, so open_entry passes it on
    // unchanged and does not add the entry's name; a caller that wants the name in the message has
    // to add it.
    EXPECT_EQ(bad.error().display(), ZipArchive::open_memory(std::string("not a zip")).error().display());
}

TEST(ZipReader, OpensArchivesWithoutEntries) {
    ScratchFolder folder;
    // With no entries the archive is nothing but the 22-byte end record, whose directory has size
    // 0 at offset 0. Zero entries is a valid archive and not an error.
    const std::string empty = build_zip({});
    write_file(folder.path() / "empty.zip", empty);
    auto from_memory = ZipArchive::open_memory(empty);
    ASSERT_TRUE(from_memory) << from_memory.error().display();
    EXPECT_TRUE(from_memory->entries().empty());
    auto from_file = ZipArchive::open_file(folder.path() / "empty.zip");
    ASSERT_TRUE(from_file) << from_file.error().display();
    EXPECT_TRUE(from_file->entries().empty());
}

// A sparse file costs nothing on disk, yet a reader that believed its end record would read
// gigabytes of zeros as the central directory, or fail to allocate them.
TEST(ZipReader, CentralDirectoryClaimsAreCheckedBeforeReading) {
    ScratchFolder folder;
    struct Case {
        std::string_view name;
        uint64_t file_size; // the end records sit at the very end
        bool zip64;
        uint64_t entry_count;
        std::string_view error_part;
    };
    const Case cases[] = {
        {"zip64 directory of 100 GiB", 100ull << 30, true, 1, "larger than the 67108864 bytes allowed"},
        {"directory of 2 GiB", 2ull << 30, false, 1, "larger than the 67108864 bytes allowed"},
        {"more entries than the directory holds", 1ull << 20, false, 40000,
         "states 40000 entries, more than its central directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory claims everything before the end records, from offset 0.
        std::string tail;
        const uint64_t records_size =
            internal::end_record_size +
            (c.zip64 ? internal::zip64_end_record_size + internal::zip64_locator_size : 0);
        // The directory is said to run from offset 0 up to this point, so it fits the file exactly
        // and no bounds check can refuse it. In the last case 1 MiB is below the size cap, but
        // 40000 records of at least 46 bytes need 1840000 bytes.
        const uint64_t records_start = c.file_size - records_size;
        append_end_records(tail, c.entry_count, records_start, 0, c.zip64, records_start);
        const fs::path path = folder.path() / "sparse.jar";
        // Every case uses the same path. O_TRUNC drops the previous size and blocks, so the write
        // far past the start leaves a hole that reads as zeros.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(records_start)),
                  static_cast<ssize_t>(tail.size()));
        ::close(fd);
        auto archive = ZipArchive::open_file(path);
        ASSERT_TRUE(archive.is_error());
        EXPECT_EQ(archive.error().kind(), CoreErrorKind::Zip);
        EXPECT_NE(archive.error().text().find(c.error_part), std::string::npos) << archive.error().text();
    }
}

// An entry may declare any size over a few bytes of data; the buffers a read takes must follow
// what the data can produce and what comes out, never the declaration alone.
TEST(ZipReader, DeclaredSizesAreTrustedOnlyAsFarAsTheDataGoes) {
    // Exactly the limit passed to the read below, so the limit does not refuse the entry up front
    // and the buffers really get sized.
    const uint64_t declared = read_limits::nested_jar.max_bytes;
    std::string zstd_frame(ZSTD_compressBound(4), '\0');
    zstd_frame.resize(ZSTD_compress(zstd_frame.data(), zstd_frame.size(), "abcd", 4, 1));
    struct Case {
        std::string_view name;
        uint16_t method;
        std::string data;
    };
    // The deflate64 case can reuse a plain deflate stream, because the two formats differ in the
    // longest length code and the farthest distances, and four literal bytes use neither. The
    // bzip2 data stops right after the start of its first block.
    const Case cases[] = {
        {"stored", method::stored, "abcd"},
        {"deflate", method::deflate, raw_deflate("abcd")},
        {"deflate64", method::deflate64, raw_deflate("abcd")},
        {"bzip2", method::bzip2, "BZh91AY&SY"},
        {"zstd", method::zstd, zstd_frame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RawEntry entry{"META-INF/jars/a.jar", c.method, 0, c.data, crc_of("abcd"), declared};
        auto archive = ZipArchive::open_memory(build_zip({entry}));
        ASSERT_TRUE(archive) << archive.error().display();
        // Reset and switched on directly before the read and switched off directly after it, so
        // that neither opening the archive nor the strings the assertions build are counted.
        largest_allocation = 0;
        watching_allocations = true;
        auto content = archive->read_entry(archive->entries().front(), read_limits::nested_jar);
        watching_allocations = false;
        ASSERT_TRUE(content.is_error());
        EXPECT_EQ(content.error().kind(), CoreErrorKind::Io);
        // A ceiling of 2 MiB against a declared 256 MiB leaves room for fixed working buffers,
        // while a buffer sized by the declaration would exceed it 128 times.
        EXPECT_LE(largest_allocation, size_t(2) << 20);
    }
}

// An entry of exactly 4 GiB - 1 bytes fits its 32-bit size fields, which then hold all ones; a
// writer needs no zip64 extra field for it, and without one the fields are the sizes. The entry
// here declares that size over a few bytes of data, so only the directory is as it would be.
TEST(ZipReader, SizeFieldsOfAllOnesWithoutAZip64FieldAreTheSizes) {
    RawEntry huge = deflated_entry("assets/huge.bin", "abcd");
    huge.uncompressed_size = 0xffffffffu;
    auto archive =
        ZipArchive::open_memory(build_zip({stored_entry("fabric.mod.json", "{\"id\":\"big\"}"), huge}));
    ASSERT_TRUE(archive) << archive.error().display();
    const ZipEntry* entry = archive->find("assets/huge.bin");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->uncompressed_size, 0xffffffffu);
    EXPECT_EQ(entry->compressed_size, raw_deflate("abcd").size());
    EXPECT_TRUE(archive->check_entry_opens(*entry));
    // The other entries read as in any archive; the large one fails only when it is read, since
    // its data ends long before the size it declares.
    EXPECT_EQ(read_by_name(*archive, "fabric.mod.json"), "{\"id\":\"big\"}");
    auto content = archive->read_entry(*entry);
    ASSERT_TRUE(content.is_error());
    EXPECT_EQ(content.error().kind(), CoreErrorKind::Io);
}

TEST(ZipReader, OnlyRegularFilesAreOpened) {
    ScratchFolder folder;
    const fs::path pipe = folder.path() / "pipe.jar";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    // Opening a FIFO for reading normally waits until a writer appears. The call runs on its own
    // thread so that a blocked open becomes a test failure after ten seconds and does not hang the
    // whole run.
    auto pending = std::async(std::launch::async, [&] { return ZipArchive::open_file(pipe); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "opening a FIFO blocked";
        // A writer that comes and goes ends the blocked open.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        // O_NONBLOCK makes the open fail at once when no reader is there, so a negative descriptor
        // is possible and must not be closed.
        if (writer >= 0)
            ::close(writer);
    }
    // This waits for the thread, so it has to come after the FIFO was released above; otherwise a
    // blocked open would hang here.
    auto archive = pending.get();
    ASSERT_TRUE(archive.is_error());
    EXPECT_EQ(archive.error().display(), "IO error: not a regular file");
}

// The distance from an entry's header to its data when it has no extra field: 30 bytes plus the
// name, so 40 for mods/a.jar.
size_t local_header_size_of(std::string_view name) { return internal::local_header_size + name.size(); }

// A local header and its stored data, as a crafted archive lays them out by hand.
std::string local_record(std::string_view name, std::string_view data, std::string_view extra = {}) {
    std::string out;
    append_u32(out, internal::local_header_signature);
    append_u16(out, 20);
    append_u16(out, 0);
    append_u16(out, 0); // stored
    append_u32(out, 0);
    append_u32(out, crc_of(data));
    append_u32(out, static_cast<uint32_t>(data.size()));
    append_u32(out, static_cast<uint32_t>(data.size()));
    append_u16(out, static_cast<uint16_t>(name.size()));
    append_u16(out, static_cast<uint16_t>(extra.size()));
    out += name;
    out += extra;
    out += data;
    return out;
}

// A central directory record of a stored entry whose header lies wherever the test says.
struct PlacedEntry {
    std::string name;
    std::string data; // what the entry holds, for its sizes and CRC-32
    // Written into the directory without any check, so several entries may name the same place or
    // a place inside another entry's data.
    uint32_t offset = 0;
};

// The archive `body` (local headers and data, laid out by the test) with a directory of `entries`.
std::string with_directory(std::string body, const std::vector<PlacedEntry>& entries) {
    std::string directory;
    for (const PlacedEntry& entry : entries) {
        append_u32(directory, internal::central_header_signature);
        append_u16(directory, 0x0314);
        append_u16(directory, 20);
        append_u16(directory, 0);
        append_u16(directory, 0);
        append_u32(directory, 0);
        append_u32(directory, crc_of(entry.data));
        append_u32(directory, static_cast<uint32_t>(entry.data.size()));
        append_u32(directory, static_cast<uint32_t>(entry.data.size()));
        append_u16(directory, static_cast<uint16_t>(entry.name.size()));
        // The lengths of the extra field and the comment, the disk number and the internal
        // attributes. The directory therefore never announces an extra field, even where a local
        // header has one.
        for (int field = 0; field < 4; ++field)
            append_u16(directory, 0);
        append_u32(directory, 0);
        append_u32(directory, entry.offset);
        directory += entry.name;
    }
    const uint64_t directory_offset = body.size();
    body += directory;
    // The last argument goes unused, since no zip64 record is written.
    append_end_records(body, entries.size(), directory.size(), directory_offset, false, 0);
    return body;
}

// Entries whose bytes overlap let a small archive give one body again under every name that
// points into it: refused when the archive opens where the directory shows it, and when the entry
// opens where only its local header does. Archives made by writers keep every entry apart.
TEST(ZipReader, RefusesEntriesThatShareTheirBytes) {
    const std::string body(4000, 'z');
    // Every directory entry points at one local header.
    const std::string one_body = local_record("mods/a.jar", body);
    std::vector<PlacedEntry> one_header;
    for (const char* name : {"mods/a.jar", "mods/b.jar", "mods/c.jar"})
        one_header.push_back({name, body, 0});

    // A local header of each entry nested inside the stored data of the one before it.
    const std::string inner = local_record("mods/c.jar", body);
    // Each record becomes the stored data of the next outer one, so all three headers are genuine
    // and their CRCs match. With a body of 4000 bytes the archive's records take 4120, and the
    // entries start at 0, 40 and 80 and all end at 4120.
    const std::string middle = local_record("mods/b.jar", inner);
    const std::string nested = local_record("mods/a.jar", middle);
    const auto middle_offset = static_cast<uint32_t>(local_header_size_of("mods/a.jar"));
    const std::vector<PlacedEntry> nested_entries = {
        {"mods/a.jar", middle, 0},
        {"mods/b.jar", inner, middle_offset},
        {"mods/c.jar", body, middle_offset + static_cast<uint32_t>(local_header_size_of("mods/b.jar"))}};

    struct Case {
        std::string_view name;
        std::string archive;
        std::string expected;
    };
    // In the third case the directory lists c first, yet the message names a and b. The clash is
    // thus reported by position in the archive and does not depend on the order of the list.
    const Case cases[] = {
        {"directory entries pointing at one local header", with_directory(one_body, one_header),
         "Zip error: entry mods/a.jar shares its bytes with entry mods/b.jar"},
        {"local headers nested inside the stored data of another", with_directory(nested, nested_entries),
         "Zip error: entry mods/a.jar shares its bytes with entry mods/b.jar"},
        {"the same headers listed in another order",
         with_directory(nested, {nested_entries[2], nested_entries[0], nested_entries[1]}),
         "Zip error: entry mods/a.jar shares its bytes with entry mods/b.jar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto archive = ZipArchive::open_memory(c.archive);
        ASSERT_TRUE(archive.is_error());
        EXPECT_EQ(archive.error().display(), c.expected);
        ScratchFolder folder;
        write_file(folder.path() / "shared.zip", c.archive);
        const auto from_file = ZipArchive::open_file(folder.path() / "shared.zip");
        ASSERT_TRUE(from_file.is_error());
        EXPECT_EQ(from_file.error().display(), c.expected);
    }

    // A local header whose extra field the directory cannot see moves the entry's data into the
    // next entry: the archive opens, that entry does not, and the next one reads.
    const std::string stolen(16, 'z');
    std::string reaching = local_record("a.txt", "", std::string(200, '\0'));
    // The header claims 200 bytes of extra field, but only 16 bytes follow the name, so b.txt
    // starts at 51. By the directory a.txt ends at 35 + 16 = 51, which looks clean apart; by its
    // local header its data would lie at 235 to 251, inside b.txt.
    reaching.resize(local_header_size_of("a.txt") + stolen.size()); // the extra field's bytes are not there
    const auto next_offset = static_cast<uint32_t>(reaching.size());
    reaching += local_record("b.txt", body);
    auto archive = ZipArchive::open_memory(
        with_directory(reaching, {{"a.txt", stolen, 0}, {"b.txt", body, next_offset}}));
    ASSERT_TRUE(archive) << archive.error().display();
    EXPECT_EQ(read_by_name(*archive, "a.txt"),
              "<error Zip error: entry a.txt shares its bytes with entry b.txt>");
    EXPECT_EQ(read_by_name(*archive, "b.txt"), body);
    // So does it when the directory lists another entry between the two, which lies after both.
    const auto last_offset = static_cast<uint32_t>(reaching.size());
    const std::string reaching_then_last = reaching + local_record("c.txt", "gamma");
    // Now c.txt, at 4086, follows a.txt in the list, while b.txt at 51 is its neighbour in the
    // archive. Comparing with the next listed entry would miss the overlap, so the neighbour must
    // be found by offset.
    archive = ZipArchive::open_memory(with_directory(
        reaching_then_last,
        {{"a.txt", stolen, 0}, {"c.txt", "gamma", last_offset}, {"b.txt", body, next_offset}}));
    ASSERT_TRUE(archive) << archive.error().display();
    EXPECT_EQ(read_by_name(*archive, "a.txt"),
              "<error Zip error: entry a.txt shares its bytes with entry b.txt>");
    EXPECT_EQ(read_by_name(*archive, "b.txt"), body);
    EXPECT_EQ(read_by_name(*archive, "c.txt"), "gamma");

    // Entries laid out one after another, in any order in the directory, open and read.
    const std::string apart = local_record("a.txt", "alpha") + local_record("b.txt", "beta");
    // The first record ends at byte 40 and the second starts there, so entries that touch must not
    // count as overlapping.
    auto honest = ZipArchive::open_memory(with_directory(
        apart, {{"b.txt", "beta", static_cast<uint32_t>(local_record("a.txt", "alpha").size())},
                {"a.txt", "alpha", 0}}));
    ASSERT_TRUE(honest) << honest.error().display();
    EXPECT_EQ(read_by_name(*honest, "a.txt"), "alpha");
    EXPECT_EQ(read_by_name(*honest, "b.txt"), "beta");
}

// A local header that names its entry otherwise than the directory is refused to an extraction,
// which checks it, while reads go by the directory's name as the Java runtime does.
TEST(ZipReader, LocalNamesThatDifferFromTheDirectoryAreFound) {
    const std::string bytes =
        with_directory(local_record("evil.jar", "data") + local_record("b.txt", "beta"),
                       {{"mods/a.jar", "data", 0},
                        {"b.txt", "beta", static_cast<uint32_t>(local_record("evil.jar", "data").size())}});
    auto archive = ZipArchive::open_memory(bytes);
    ASSERT_TRUE(archive) << archive.error().display();
    const auto checked = archive->check_local_name(*archive->find("mods/a.jar"));
    ASSERT_TRUE(checked.is_error());
    EXPECT_EQ(checked.error().display(), "Zip error: entry mods/a.jar is named evil.jar in its local header");
    EXPECT_TRUE(archive->check_local_name(*archive->find("b.txt")));
    // The two names differ in length, so the data must be located by the local header's own name
    // length: it starts at 30 + 8 = 38, whereas the directory's ten-letter name would put it at 40
    // and lose two bytes.
    EXPECT_EQ(read_by_name(*archive, "mods/a.jar"), "data");
}

TEST(SafeEntryPath, AcceptsNamesInsideTheFolderOnly) {
    struct Case {
        std::string_view name;
        std::optional<std::string_view> expected;
    };
    // A name may use .. as long as it never rises above its start, so a/../b.txt passes while
    // mods/../../evil.jar does not. A drive prefix is refused even without a slash after it, a/..
    // is refused because nothing is left of it, and ..foo is an ordinary name. The NUL case gives
    // its length, since a plain literal would end at the NUL.
    const Case cases[] = {
        {"mods/a.jar", "mods/a.jar"},
        {"pack\\mods\\a.jar", "pack/mods/a.jar"},
        {"./mods//a.jar", "mods/a.jar"},
        {"a/../b.txt", "b.txt"},
        {"mods/", "mods"},
        {"../evil.jar", std::nullopt},
        {"mods/../../evil.jar", std::nullopt},
        {"..\\evil.jar", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\\\server\\share\\x", std::nullopt},
        {"C:\\Windows\\x", std::nullopt},
        {"c:relative", std::nullopt},
        {std::string_view("a\0b", 3), std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"a/..", std::nullopt},
        {"..foo/bar", "..foo/bar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const auto path = safe_entry_path(c.name);
        ASSERT_EQ(path.has_value(), c.expected.has_value());
        if (path) {
            // generic_string writes forward slashes on every platform, so the expected texts need
            // no variant for backslash paths.
            EXPECT_EQ(path->generic_string(), *c.expected);
        }
    }
}

} // namespace
} // namespace kiv::archive
