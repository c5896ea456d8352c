/*
 * Checks the zip writer from outside: archives are built from generated data, finished, then read
 * back with the project's own reader and, in several tests, with unzip, 7-Zip or Python. Two
 * generators supply the data, one that deflate can shrink and one that it cannot, because the pool
 * encoder chooses between deflated and stored blocks by that. The piece encoder is also called
 * directly, and its joined output goes through zlib's inflater, so encoder and decoder are not the
 * same library. The remaining tests cover refusals, failures and what is left in the destination's
 * folder. Tests that write archives work in a ScratchFolder of their own, and the fixed seeds make
 * each run use the same bytes.
 */
#include "core/archive/zip_writer.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <zlib.h>

#include <fstream>
#include <random>
#include <span>

#include <fmt/format.h>

#include "core/archive/internal/deflate_encoder.h"
#include "core/archive/internal/test_files.h"
#include "core/archive/zip_reader.h"
#include "core/platform/write_steps.h"

namespace kiv::archive {
namespace {

namespace fs = std::filesystem;

using internal::read_whole;
using internal::ScratchFolder;
using internal::write_file;

// The same size and seed give the same bytes, since mt19937's output sequence is fixed by the C++
// standard. No distribution class is used, as those may differ between standard libraries.
std::string random_bytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    // Forty values, 'A' (65) to 'h' (104), carry about 5.3 bits each, so Huffman coding alone
    // brings a long run to roughly two thirds of its size. Random order leaves few long matches to
    // find.
    for (auto& byte : out)
        byte = static_cast<char>(random() % 40 + 'A'); // compressible, not trivially
    return out;
}

// Keeps the low 8 bits of each random number, so all 256 byte values are about equally likely and
// deflate finds nothing to gain. Tests use it where the encoder has to fall back to stored blocks.
std::string noise_bytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& byte : out)
        byte = static_cast<char>(random());
    return out;
}

// Writes each (entry name, bytes) as a file of that name below `folder`, and answers the files
// as add_files takes them.
std::vector<ZipFileSource> write_sources(const fs::path& folder,
                                         std::span<const std::pair<std::string, std::string>> files) {
    // The descriptor of each source keeps its default of -1, so add_files opens the files through
    // their paths. The order of the list is kept because tests compare entries by index.
    std::vector<ZipFileSource> sources;
    for (const auto& [name, bytes] : files) {
        const fs::path path = folder / name;
        // Entry names such as "mods/empty.jar" contain a folder, which has to exist before the
        // file can be written. Repeating the call for the next file in the same folder does no
        // harm.
        fs::create_directories(path.parent_path());
        write_file(path, bytes);
        sources.push_back({name, path});
    }
    return sources;
}

// Inflates raw deflate data with zlib's inflater; none unless the stream ends exactly where the
// data does.
std::optional<std::string> zlib_inflate(std::string_view compressed) {
    z_stream stream{};
    // Negative window bits tell zlib to expect raw deflate data, without the zlib header and
    // checksum. Zip entries hold exactly that; with a positive value the first bytes would be
    // taken for a header and refused.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return std::nullopt;
    std::string out;
    std::string buffer(1 << 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int code = Z_OK;
    // Each round gives inflate a fresh 64 KiB of output space: 200,000 bytes need three full
    // rounds and one of 3,392 bytes. Any code but Z_OK leaves the loop, so damaged data stops it
    // as the end of the stream does.
    while (code == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        code = inflate(&stream, Z_NO_FLUSH);
        // Appended before the code is looked at, because the round that returns Z_STREAM_END
        // usually delivers the last bytes too. What inflate left of avail_out is the unused part
        // of the buffer.
        out.append(buffer.data(), buffer.size() - stream.avail_out);
        if (code == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    // Both halves matter: a stream cut short does not reach Z_STREAM_END, and a final block set
    // too early, for example by a middle piece, leaves input unread. Either gives no result rather
    // than partial data.
    const bool whole = code == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole ? std::optional<std::string>(std::move(out)) : std::nullopt;
}

// The size of `size` bytes as deflate's stored blocks of at most 65,535 bytes.
size_t stored_size(size_t size) { return size + 5 * std::max<size_t>(1, (size + 65534) / 65535); }

// Counts the direct children of the folder, subfolders included, without descending. A named
// temporary left beside the archive would raise the count, which is what the callers look for.
size_t files_in(const fs::path& folder) {
    size_t count = 0;
    for (const auto& item : fs::directory_iterator(folder)) {
        (void)item;
        ++count;
    }
    return count;
}

// Builds the same five entries with both zip64 settings, through add_bytes and through the three
// separate steps. The second round writes over the first one's out.zip, so finish() also has to
// replace an existing archive.
TEST(ZipWriter, WritesArchivesThatReadBackAndPass7ZipsTest) {
    ScratchFolder folder;
    const std::string big = random_bytes(3 << 20, 1);
    const std::string pieces = random_bytes(200000, 2);
    struct Case {
        std::string_view name;
        Zip64Records zip64;
    };
    const Case cases[] = {{"plain records", Zip64Records::WhenNeeded},
                          {"zip64 records forced", Zip64Records::Always}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip_path = folder.path() / "out.zip";
        ZipWriterOptions options;
        options.time = DosDateTime::from_unix_seconds(1715953530); // 2024-05-17 13:45:30 UTC
        options.zip64 = c.zip64;
        auto writer = ZipWriter::create(zip_path, options);
        ASSERT_TRUE(writer) << writer.error().display();
        ASSERT_TRUE(writer->add_bytes("kiv-update.json", "{\n  \"changes\": []\n}"));
        ASSERT_TRUE(writer->add_bytes("mods/source.jar", big));
        ASSERT_TRUE(writer->add_bytes("mods/empty.jar", ""));
        ASSERT_TRUE(writer->add_bytes("mods/caf\xc3\xa9.jar", "accent"));
        // No expected size is given, so this entry's local header reserves zip64 sizes even in the
        // "plain records" round.
        ASSERT_TRUE(writer->start_entry("streamed.bin"));
        // The 200,000 bytes go in as 28 chunks of 7,000 and one of 4,000, since substr clamps the
        // last one. The entry must come out as one stream whatever the chunk borders.
        for (size_t at = 0; at < pieces.size(); at += 7000)
            ASSERT_TRUE(writer->write_entry_data(std::string_view(pieces).substr(at, 7000)));
        ASSERT_TRUE(writer->end_entry());
        ASSERT_TRUE(writer->finish());

        // In test mode 7z unpacks each entry and compares its CRC-32 without writing files.
        // std::system gives 0 only if the program ran and succeeded, so a machine without 7z fails
        // here as well.
        const std::string command = "7z t -bd -bso0 '" + zip_path.string() + "' >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << "7z rejects the archive";

        auto archive = ZipArchive::open_file(zip_path);
        ASSERT_TRUE(archive) << archive.error().display();
        ASSERT_EQ(archive->entries().size(), 5u);
        // These are views, so the strings `big` and `pieces` must outlive the table; both are
        // declared outside the loop.
        const std::pair<std::string_view, std::string_view> expected[] = {
            {"kiv-update.json", "{\n  \"changes\": []\n}"},
            {"mods/source.jar", big},
            {"mods/empty.jar", ""},
            {"mods/caf\xc3\xa9.jar", "accent"},
            {"streamed.bin", pieces},
        };
        for (const auto& [name, content] : expected) {
            SCOPED_TRACE(std::string(name));
            const ZipEntry* entry = archive->find(name);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->method, method::deflate);
            // The date packs years since 1980 from bit 9, the month from bit 5 and the day below:
            // (44 << 9) | (5 << 5) | 17 = 22705. The time holds seconds halved, so 30 is stored as
            // 15.
            EXPECT_EQ(entry->dos_date, ((2024 - 1980) << 9) | (5 << 5) | 17);
            EXPECT_EQ(entry->dos_time, (13 << 11) | (45 << 5) | 15);
            // Bit 11 of the flags marks a UTF-8 name. Only the name with the accent contains the
            // byte 0xC3, so the flag is expected there and must be absent from the plain ASCII
            // names.
            EXPECT_EQ((entry->flags & 0x0800) != 0, name.find('\xc3') != std::string_view::npos);
            auto read = archive->read_entry(*entry);
            ASSERT_TRUE(read) << read.error().display();
            // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so that a mismatch does not
            // print megabytes of content.
            EXPECT_TRUE(read.value() == content);
        }
        EXPECT_LT(fs::file_size(zip_path), big.size()) << "entries are compressed";
    }
}

// Files added on the pool, whatever their size against the 1 MiB pieces and the 32 KiB history,
// at several levels and with either kind of records: every entry is deflate, holds exactly the
// file's bytes with the right CRC-32 (the reader checks it), and the archive passes unzip's and
// 7-Zip's own tests.
TEST(ZipWriter, FilesAddedOnThePoolReadBackExactlyInOrder) {
    ScratchFolder folder;
    // Has to equal the piece size add_files uses, or "exact-piece" and "piece-and-one" no longer
    // test the border between one piece and two.
    const size_t piece = 1 << 20;
    std::mt19937 random(7);
    std::string noise(piece + 12345, '\0');
    for (auto& byte : noise)
        byte = static_cast<char>(random());
    // Repeats that reach back across a piece's edge: each piece must stand on its own.
    std::string repeats;
    // The length is a multiple of 20,000 at each step, so the seed is 0 each time and the same
    // 20,000-byte block repeats. That distance lies within deflate's 32 KiB window. The loop stops
    // after 158 blocks, at 3,160,000 bytes, which makes four pieces.
    while (repeats.size() < 3 * piece + 777)
        repeats += random_bytes(20000, static_cast<uint32_t>(repeats.size() % 5));
    const std::pair<std::string, std::string> files[] = {
        {"kiv-update.json", "{\n  \"changes\": []\n}"},
        {"mods/empty.jar", ""},
        {"mods/one-byte.jar", "x"},
        {"mods/exact-piece.jar", random_bytes(piece, 3)},
        {"mods/piece-and-one.jar", random_bytes(piece + 1, 4)},
        {"mods/noise.jar", noise},
        {"mods/repeats.jar", repeats},
        {"mods/caf\xc3\xa9.jar", "accent"},
    };
    const std::vector<ZipFileSource> sources = write_sources(folder.path() / "in", files);
    struct Case {
        std::string_view name;
        int level;
        Zip64Records zip64;
    };
    const Case cases[] = {
        {"fastest level", 1, Zip64Records::WhenNeeded},
        {"default level", 6, Zip64Records::WhenNeeded},
        {"stored blocks only", 0, Zip64Records::WhenNeeded},
        {"zip64 records forced", 1, Zip64Records::Always},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip_path = folder.path() / "pooled.zip";
        auto writer = ZipWriter::create(
            zip_path,
            {.time = DosDateTime::from_unix_seconds(1715953530), .deflate_level = c.level, .zip64 = c.zip64});
        ASSERT_TRUE(writer) << writer.error().display();
        // Entries before and after the pooled files show that add_files leaves the writer in a
        // state where the one-by-one calls still work and offsets still fit.
        ASSERT_TRUE(writer->add_bytes("first.txt", "before the pooled files"));
        const auto failure = writer->add_files(sources);
        ASSERT_FALSE(failure) << failure->error.display();
        ASSERT_TRUE(writer->add_bytes("last.txt", "after them"));
        ASSERT_TRUE(writer->finish());

        for (const std::string& command : {"unzip -tqq '" + zip_path.string() + "' >/dev/null",
                                           "7z t -bd -bso0 '" + zip_path.string() + "' >/dev/null"})
            EXPECT_EQ(std::system(command.c_str()), 0) << command;

        auto archive = ZipArchive::open_file(zip_path);
        ASSERT_TRUE(archive) << archive.error().display();
        ASSERT_EQ(archive->entries().size(), std::size(files) + 2);
        EXPECT_EQ(archive->entries().front().name, "first.txt");
        EXPECT_EQ(archive->entries().back().name, "last.txt");
        for (size_t index = 0; index < std::size(files); ++index) {
            const auto& [name, bytes] = files[index];
            SCOPED_TRACE(name);
            // Shifted by one because "first.txt" holds index 0. Looking entries up by position,
            // not by name, is what checks that parallel encoding kept the list order.
            const ZipEntry& entry = archive->entries()[index + 1];
            EXPECT_EQ(entry.name, name);
            EXPECT_EQ(entry.method, method::deflate);
            EXPECT_EQ(entry.dos_time, (13 << 11) | (45 << 5) | 15);
            auto read = archive->read_entry(entry);
            ASSERT_TRUE(read) << read.error().display();
            EXPECT_TRUE(read.value() == bytes);
            // Level 0 is left out because it writes stored blocks, whose headers make the entry
            // slightly larger than the file.
            if (c.level > 0 && name == "mods/repeats.jar") {
                EXPECT_LT(entry.compressed_size, bytes.size()) << "deflate found the repeats";
            }
        }
    }
}

// The first failure in file order stops add_files with the file's index and the failing step;
// the files before it are in the archive.
TEST(ZipWriter, FilesAddedOnThePoolReportTheFirstFailureInOrder) {
    ScratchFolder folder;
    write_file(folder.path() / "a.jar", random_bytes(3 << 20, 5));
    write_file(folder.path() / "b.jar", "b");
    fs::create_directories(folder.path() / "folder.jar");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. If
    // add_files waited on it, the test would hang instead of failing.
    ASSERT_EQ(::mkfifo((folder.path() / "pipe.jar").c_str(), 0600), 0);
    struct Case {
        std::string_view name;
        std::vector<ZipFileSource> sources;
        size_t index;
        ZipFileStep step;
        std::string display;
    };
    // In the first case both c.jar and d.jar are missing, and index 2 must be reported even if a
    // worker meets d.jar sooner. In the last case the second path is readable, so the failure can
    // come only from the repeated entry name.
    const Case cases[] = {
        {"missing file after good ones",
         {{"a.jar", folder.path() / "a.jar"},
          {"b.jar", folder.path() / "b.jar"},
          {"c.jar", folder.path() / "c.jar"},
          {"d.jar", folder.path() / "d.jar"}},
         2,
         ZipFileStep::Read,
         "IO error: No such file or directory (os error 2)"},
        {"a folder",
         {{"folder.jar", folder.path() / "folder.jar"}},
         0,
         ZipFileStep::Read,
         "IO error: Is a directory (os error 21)"},
        {"a FIFO is not waited on",
         {{"b.jar", folder.path() / "b.jar"}, {"pipe.jar", folder.path() / "pipe.jar"}},
         1,
         ZipFileStep::Read,
         "IO error: not a regular file"},
        {"a name given twice",
         {{"a.jar", folder.path() / "a.jar"}, {"a.jar", folder.path() / "b.jar"}},
         1,
         ZipFileStep::Add,
         "Zip error: an entry named a.jar is already in the archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip_path = folder.path() / "failing.zip";
        auto writer = ZipWriter::create(zip_path);
        ASSERT_TRUE(writer) << writer.error().display();
        const auto failure = writer->add_files(c.sources);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->index, c.index);
        EXPECT_EQ(failure->step, c.step);
        EXPECT_EQ(failure->error.display(), c.display);
        // These failures happen before the failing file's entry is opened, so the archive can
        // still be finished. For the folder case, at index 0, the result is a valid archive with
        // no entries.
        ASSERT_TRUE(writer->finish());
        auto archive = ZipArchive::open_file(zip_path);
        ASSERT_TRUE(archive) << archive.error().display();
        EXPECT_EQ(archive->entries().size(), c.index);
    }
}

// Data of several kinds and sizes around the 64 KiB first block and stored-block limit, cut into
// pieces that are encoded apart: joined in order they are one deflate stream that zlib inflates
// to the data, ending exactly at the last piece; a piece that is not the last never ends the
// stream and ends on a byte boundary. Data that does not shrink is stored, with nothing more
// than the stored blocks' headers.
TEST(DeflatePieces, JoinIntoOneStreamThatZlibInflates) {
    const std::string text = random_bytes(3 << 20, 11);
    const std::string noise = noise_bytes(3 << 20, 12);
    struct Case {
        std::string_view name;
        std::string data;
        size_t piece_size;
        bool stored;
    };
    // `stored` follows from the first 64 KiB of each piece, not from the whole. "Noise first, then
    // text" is one piece of 970,000 bytes that opens with 70,000 of noise, so all of it is stored
    // although most would shrink; "text first, then noise" is deflated for the opposite reason.
    const std::vector<Case> cases = {
        {"empty", "", 1 << 20, true},
        {"one byte", "x", 1 << 20, false},
        {"text, one first block", text.substr(0, 65536), 1 << 20, false},
        {"text, a block less one", text.substr(0, 65535), 1 << 20, false},
        {"text, a block and one", text.substr(0, 65537), 1 << 20, false},
        {"text in pieces of a block", text.substr(0, 5 * 65536), 65536, false},
        {"text in uneven pieces", text.substr(0, 1000003), 65537, false},
        {"text, large, many pieces", text, 1 << 20, false},
        {"repeats reach across pieces", std::string(3 << 20, 'r'), 1 << 20, false},
        {"noise, one block", noise.substr(0, 65536), 1 << 20, true},
        {"noise, a stored block and one", noise.substr(0, 65536), 1 << 20, true},
        {"noise, a stored block exactly", noise.substr(0, 65535), 1 << 20, true},
        {"noise, large, many pieces", noise, 1 << 20, true},
        {"noise in pieces of a block and one", noise.substr(0, 1 << 20), 65537, true},
        {"text first, then noise", text.substr(0, 100000) + noise.substr(0, 400000), 1 << 20, false},
        {"noise first, then text", noise.substr(0, 70000) + text.substr(0, 900000), 1 << 20, true},
    };
    // 12 is the highest level of libdeflate, beyond zlib's 9. The choice between stored and
    // deflated must come out the same at all three levels.
    for (const int level : {1, 6, 12}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} at level {}", c.name, level));
            std::string joined;
            size_t offset = 0;
            // A do-while, so that empty data still encodes one piece; without it there would be no
            // final block and no valid stream.
            do {
                const size_t length = std::min(c.piece_size, c.data.size() - offset);
                // Computed from the end of the piece, so data that divides evenly gets its final
                // block in the last full piece: 5 * 65,536 bytes make five pieces, not five and an
                // empty sixth.
                const bool last = offset + length == c.data.size();
                const auto* bytes = reinterpret_cast<const unsigned char*>(c.data.data() + offset);
                const std::string piece = internal::encode_deflate_piece(
                    bytes, length, level, last ? internal::FinalPiece::Yes : internal::FinalPiece::No);
                if (!last) {
                    // A piece alone inflates to its bytes and leaves the stream open.
                    z_stream stream{};
                    ASSERT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
                    // One byte more than the piece should yield. Inflate then does not stop for
                    // lack of space before it has read the trailing blocks, and a surplus byte
                    // would show in total_out.
                    std::string out(length + 1, '\0');
                    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
                    stream.avail_in = static_cast<uInt>(piece.size());
                    stream.next_out = reinterpret_cast<Bytef*>(out.data());
                    stream.avail_out = static_cast<uInt>(out.size());
                    EXPECT_EQ(inflate(&stream, Z_SYNC_FLUSH), Z_OK);
                    EXPECT_EQ(stream.avail_in, 0u);
                    EXPECT_EQ(stream.total_out, length);
                    // zlib's count of unused bits in the last byte, and its mark of a final block.
                    EXPECT_EQ(stream.data_type & 7, 0) << "the piece ends on a byte boundary";
                    EXPECT_EQ(stream.data_type & 64, 0) << "the piece has no final block";
                    inflateEnd(&stream);
                }
                // Stored pieces have an exact size: 65,535 bytes take one block and 65,540 bytes
                // in all, 65,536 take two and 65,546. Deflated pieces need only be smaller than
                // their input, and that is not asked below 4,096 bytes, where block overhead can
                // outweigh the gain.
                if (c.stored) {
                    EXPECT_EQ(piece.size(), stored_size(length));
                } else if (length >= 4096) {
                    EXPECT_LT(piece.size(), length);
                }
                joined += piece;
                offset += length;
            } while (offset < c.data.size());
            const auto inflated = zlib_inflate(joined);
            ASSERT_TRUE(inflated.has_value());
            EXPECT_TRUE(*inflated == c.data);
        }
    }
}

// Entries of data that is compressed already (the jars of a pack) cost their stored blocks'
// headers and no more, stay deflate entries, and read back with zlib's inflater, Python's
// zipfile and unzip, as do the compressible ones beside them.
TEST(ZipWriter, FilesThatDoNotShrinkAreStoredInDeflateEntries) {
    ScratchFolder folder;
    const size_t piece = 1 << 20;
    const std::pair<std::string, std::string> files[] = {
        {"mods/empty.jar", ""},
        {"mods/noise-block.jar", noise_bytes(65536, 21)},
        {"mods/noise-piece.jar", noise_bytes(piece, 22)},
        {"mods/noise-piece-and-one.jar", noise_bytes(piece + 1, 23)},
        {"mods/noise-large.jar", noise_bytes(5 * piece + 4321, 24)},
        {"mods/text-large.jar", random_bytes(3 * piece - 1, 25)},
    };
    const std::vector<ZipFileSource> sources = write_sources(folder.path() / "in", files);
    const fs::path zip_path = folder.path() / "pack.zip";
    auto writer = ZipWriter::create(zip_path, {.deflate_level = 1});
    ASSERT_TRUE(writer) << writer.error().display();
    ASSERT_FALSE(writer->add_files(sources));
    ASSERT_TRUE(writer->finish());

    EXPECT_EQ(std::system(("unzip -tqq '" + zip_path.string() + "' >/dev/null").c_str()), 0);
    // testzip() returns None when each CRC-32 matches, and 8 is the zip method number of deflate.
    // The expression is False when all is well, which sys.exit turns into status 0.
    const std::string python = "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                               "sys.exit(z.testzip() is not None or "
                               "any(i.compress_type != 8 for i in z.infolist()))' '" +
                               zip_path.string() + "'";
    EXPECT_EQ(std::system(python.c_str()), 0) << python;

    const std::string archive_bytes = read_whole(zip_path);
    auto archive = ZipArchive::open_file(zip_path);
    ASSERT_TRUE(archive) << archive.error().display();
    ASSERT_EQ(archive->entries().size(), std::size(files));
    for (size_t index = 0; index < std::size(files); ++index) {
        const auto& [name, bytes] = files[index];
        SCOPED_TRACE(name);
        const ZipEntry& entry = archive->entries()[index];
        EXPECT_EQ(entry.method, method::deflate);
        // Computed by zlib from the source bytes, so it checks the recorded CRC-32 without relying
        // on the project's reader.
        EXPECT_EQ(entry.crc32, crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
        if (name.find("noise") != std::string::npos || bytes.empty()) {
            size_t stored = 0;
            // Sums the pieces separately because each starts its own stored blocks. For one piece
            // and one byte: 1,048,576 bytes need 17 blocks, giving 1,048,661, and the last byte
            // costs 6, together 1,048,667. The `at == 0` test lets the empty file count its single
            // 5-byte block.
            for (size_t at = 0; at < bytes.size() || at == 0; at += piece)
                stored += stored_size(std::min(piece, bytes.size() - at));
            EXPECT_EQ(entry.compressed_size, stored);
        } else {
            EXPECT_LT(entry.compressed_size, bytes.size());
        }
        // The data starts after the 30 fixed bytes of the local header, the name and the extra
        // field, whose lengths are little-endian 16-bit values at offsets 26 and 28. They are read
        // from the local header because its extra field may differ in length from the central
        // directory's. The casts stop bytes above 127 from being sign-extended.
        const size_t name_length = static_cast<uint8_t>(archive_bytes[entry.local_header_offset + 26]) |
                                   static_cast<uint8_t>(archive_bytes[entry.local_header_offset + 27]) << 8;
        const size_t extra_length = static_cast<uint8_t>(archive_bytes[entry.local_header_offset + 28]) |
                                    static_cast<uint8_t>(archive_bytes[entry.local_header_offset + 29]) << 8;
        const auto inflated = zlib_inflate(
            std::string_view(archive_bytes)
                .substr(entry.local_header_offset + 30 + name_length + extra_length, entry.compressed_size));
        ASSERT_TRUE(inflated.has_value());
        EXPECT_TRUE(*inflated == bytes);
        auto read = archive->read_entry(entry);
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_TRUE(read.value() == bytes);
    }
}

TEST(ZipWriter, ManyEntriesSwitchToZip64Counts) {
    ScratchFolder folder;
    const fs::path zip_path = folder.path() / "many.zip";
    auto writer = ZipWriter::create(zip_path);
    ASSERT_TRUE(writer);
    // Above 65,535, the most the 16-bit entry count of the plain end record can express, so the
    // reader finds all entries only through the zip64 records.
    const size_t count = 70000;
    for (size_t index = 0; index < count; ++index)
        ASSERT_TRUE(writer->add_bytes("e/" + std::to_string(index), std::to_string(index)));
    ASSERT_TRUE(writer->finish());
    auto archive = ZipArchive::open_file(zip_path);
    ASSERT_TRUE(archive) << archive.error().display();
    ASSERT_EQ(archive->entries().size(), count);
    EXPECT_EQ(archive->read_entry(*archive->find("e/69999")).value(), "69999");
}

// A refused call must leave the writer usable. The cases run on one writer in turn, and the entry
// count at the end proves that none of them left a partial entry behind.
TEST(ZipWriter, RefusesBadEntriesAndKeepsGoing) {
    ScratchFolder folder;
    auto writer = ZipWriter::create(folder.path() / "refusals.zip");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_bytes("taken", "x"));
    struct Case {
        std::string_view name;
        std::string entry_name;
        std::string_view error_part;
    };
    const Case cases[] = {
        {"empty name", "", "cannot be empty"},
        {"repeated name", "taken", "already in the archive"},
        {"invalid UTF-8", "bad\xff.jar", "not valid UTF-8"},
        {"too long", std::string(70000, 'n'), "longer than 65,535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto added = writer->add_bytes(c.entry_name, "data");
        ASSERT_TRUE(added.is_error());
        EXPECT_EQ(added.error().kind(), CoreErrorKind::Zip);
        EXPECT_NE(added.error().text().find(c.error_part), std::string::npos) << added.error().text();
    }
    auto stray_data = writer->write_entry_data("no entry");
    EXPECT_TRUE(stray_data.is_error());
    ASSERT_TRUE(writer->start_entry("open"));
    EXPECT_TRUE(writer->start_entry("second").is_error());
    // Being refused here does not discard the archive: after end_entry() the second finish()
    // succeeds.
    EXPECT_TRUE(writer->finish().is_error()) << "an open entry blocks finishing";
    ASSERT_TRUE(writer->end_entry());
    ASSERT_TRUE(writer->finish());
    // After a successful finish() the writer takes no more entries.
    EXPECT_TRUE(writer->add_bytes("late", "x").is_error());

    auto archive = ZipArchive::open_file(folder.path() / "refusals.zip");
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->entries().size(), 2u);
    EXPECT_EQ(archive->entries()[0].name, "taken");
    EXPECT_EQ(archive->entries()[1].name, "open");
}

TEST(ZipWriter, ReplacesTheDestinationOnlyWhenFinished) {
    ScratchFolder folder;
    const fs::path zip_path = folder.path() / "pack.zip";
    write_file(zip_path, "old archive");
    {
        auto abandoned = ZipWriter::create(zip_path);
        ASSERT_TRUE(abandoned);
        ASSERT_TRUE(abandoned->add_bytes("a", "b"));
        EXPECT_EQ(read_whole(zip_path), "old archive");
    }
    EXPECT_EQ(read_whole(zip_path), "old archive");
    EXPECT_EQ(files_in(folder.path()), 1u) << "the abandoned temporary file is removed";

    auto writer = ZipWriter::create(zip_path);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_bytes("a", "b"));
    ASSERT_TRUE(writer->finish());
    EXPECT_EQ(files_in(folder.path()), 1u);
    // The finished archive must be readable by other users; a file kept at owner-only permissions,
    // as private temporaries often have, would fail here.
    EXPECT_EQ(fs::status(zip_path).permissions() & fs::perms::others_read, fs::perms::others_read);
    auto archive = ZipArchive::open_file(zip_path);
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->read_entry(*archive->find("a")).value(), "b");

    // create() does not make missing parent folders, and its error has to be recognizable as "not
    // found".
    auto nowhere = ZipWriter::create(folder.path() / "missing" / "pack.zip");
    ASSERT_TRUE(nowhere.is_error());
    EXPECT_TRUE(nowhere.error().is_not_found());
}

TEST(ZipWriter, OnlyTheTemporaryOfAKilledWriterGoes) {
    ScratchFolder folder;
    const fs::path zip_path = folder.path() / "pack.zip";
    write_file(folder.path() / "pack.zip.kiv-partial-7-1", "left by a killed export");
    write_file(folder.path() / ".pack.zip.k1ll3d", "the user's, named as a temporary once was");
    write_file(folder.path() / ".pack.zip.notes", "the user's");
    auto writer = ZipWriter::create(zip_path);
    ASSERT_TRUE(writer);
    // Checked before anything is written, since the cleanup belongs to create(), not to finish().
    // The two dot files resemble the archive's name but lack the marker, so they must survive.
    EXPECT_FALSE(fs::exists(folder.path() / "pack.zip.kiv-partial-7-1"));
    EXPECT_TRUE(fs::exists(folder.path() / ".pack.zip.k1ll3d"));
    EXPECT_TRUE(fs::exists(folder.path() / ".pack.zip.notes"));
    ASSERT_TRUE(writer->add_bytes("a", "b"));
    ASSERT_TRUE(writer->finish());
    // The two files of the user and the new pack.zip.
    EXPECT_EQ(files_in(folder.path()), 3u);
}

TEST(ZipWriter, AFailedWriteLeavesTheOldArchive) {
    ScratchFolder folder;
    const fs::path zip_path = folder.path() / "pack.zip";
    write_file(zip_path, "old archive");
    // Declared before the writer because the hook holds a reference to it and is called for as
    // long as the writer works.
    int writes = 0;
    auto writer =
        ZipWriter::create(zip_path, {.before_step = [&](platform::WriteStep step) {
                              // Returning 0 lets a step go ahead, and an errno value makes it fail
                              // with that error. The counter advances for Write steps only,
                              // because && skips the rest for others, so exactly the second write
                              // fails.
                              return step == platform::WriteStep::Write && ++writes == 2 ? ENOSPC : 0;
                          }});
    ASSERT_TRUE(writer);
    const std::string big(3 << 20, 'x');
    // Three MiB of one letter shrink to a few KiB, so the second write may come in either
    // add_bytes call or in finish(), depending on buffering. The chain keeps the first error
    // wherever it appears.
    Result<void> written = writer->add_bytes("a", big);
    if (written)
        written = writer->add_bytes("b", big);
    if (written)
        written = writer->finish();
    ASSERT_TRUE(written.is_error());
    EXPECT_EQ(written.error().display(), "IO error: No space left on device (os error 28)");
    // Assigning an error destroys the ZipWriter held in the result, so its cleanup is done before
    // the folder is counted.
    writer = CoreError::other("dropped");
    EXPECT_EQ(read_whole(zip_path), "old archive");
    EXPECT_EQ(files_in(folder.path()), 1u);
}

TEST(DosDateTime, ConvertsUnixTimesAndFallsBackOutsideItsRange) {
    struct Case {
        std::string_view name;
        int64_t seconds;
        uint16_t date;
        uint16_t time;
    };
    // The borders are one second apart: 4354819199 is 2107-12-31 23:59:59, stored with 59 / 2 =
    // 29, and the next second would need year 128 in a 7-bit field. Times past the end go back to
    // 1980-01-01 like those before the start, instead of stopping at the last valid date.
    const Case cases[] = {
        {"start of the range", 315532800, (0 << 9) | (1 << 5) | 1, 0},
        {"odd seconds round down", 1715953531, (44 << 9) | (5 << 5) | 17, (13 << 11) | (45 << 5) | 15},
        {"last day of 2107", 4354819199, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
        {"before 1980", 0, (1 << 5) | 1, 0},
        {"before 1970", -86400, (1 << 5) | 1, 0},
        {"after 2107", 4354819200, (1 << 5) | 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DosDateTime value = DosDateTime::from_unix_seconds(c.seconds);
        EXPECT_EQ(value.date, c.date);
        EXPECT_EQ(value.time, c.time);
    }
}

} // namespace
} // namespace kiv::archive
