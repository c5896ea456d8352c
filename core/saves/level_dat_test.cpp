/*
 * Exercises the level.dat reader from the inside out: gzip decoding, the structured walk, the byte
 * search, the text decoder and finally whole files on disk. Most tests are tables of named cases
 * run through one loop, with the case name attached to any failure. Inputs are either built by the
 * shared NBT and gzip helpers or spelled out byte by byte where the data has to be malformed. An
 * expected std::nullopt means that the input must be refused, which is different from an empty
 * string or a value struct with empty members.
 */
#include "core/saves/level_dat.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "core/saves/test_support.h"

namespace kiv::saves {
namespace {

using test_support::gzip;
using test_support::Nbt;

// A literal's bytes, embedded NULs included.
template <size_t size> std::string bytes_of(const char (&literal)[size]) {
    // The array size includes the literal's closing NUL, which is dropped here. Building from a
    // plain pointer would instead stop at the first zero byte, and most of these tags have one as
    // their second byte.
    return std::string(literal, size - 1);
}

TEST(LevelDat, GunzipDecodesAndRefusesDamagedOrOversizedData) {
    // The 100004 bytes do not fit in gunzip's 65536-byte buffer, so decoding takes more than one
    // round, and the tail shows that the last, partly filled round is kept.
    const std::string plain = std::string(100000, 'x') + "tail";
    const std::string packed = gzip(plain);
    auto decoded = gunzip(packed);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, plain);

    struct Case {
        std::string_view name;
        std::string input;
        size_t cap;
    };
    // The corrupt body keeps the first ten bytes, the length of a minimal gzip header, and follows
    // them with 0xFF, whose low bits name a reserved deflate block type. The two cap cases hold
    // valid gzip data, so only the size limit can make them fail.
    const Case cases[] = {
        {"truncated stream", packed.substr(0, packed.size() / 2), level_dat_max_decoded_size},
        {"corrupt body", std::string(packed.substr(0, 10)) + std::string(40, '\xff'),
         level_dat_max_decoded_size},
        {"signature only", "\x1f\x8b", level_dat_max_decoded_size},
        {"output past the cap", packed, 4096},
        // A kilobyte-sized file that would inflate to 64 MiB stops at the cap.
        {"bomb", gzip(std::string(64 * 1024 * 1024, '\0')), level_dat_max_decoded_size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = gunzip(c.input, c.cap);
        // Has to be an ASSERT, since the next line asks for the error, which exists only if the
        // call failed.
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().kind(), CoreErrorKind::Io);
    }
}

TEST(LevelDat, WalksDataCompoundSafely) {
    // The version number and the list of compounds come before the wanted tags, so the values are
    // found only if both are skipped to the exact byte.
    const std::string typical = Nbt()
                                    .compound_begin("")
                                    .compound_begin("Data")
                                    .int_tag("version", 19133)
                                    .list_of_compounds("ServerBrands", 2)
                                    .string_tag("LevelName", "My W\xc3\xb6rld 2")
                                    .long_tag("LastPlayed", 1700000000123)
                                    .end()
                                    .end()
                                    .bytes();
    // A name tag outside Data is ignored by the walk.
    const std::string name_elsewhere = Nbt()
                                           .compound_begin("")
                                           .compound_begin("Mod")
                                           .string_tag("LevelName", "wrong")
                                           .end()
                                           .compound_begin("Data")
                                           .string_tag("LevelName", "right")
                                           .end()
                                           .end()
                                           .bytes();
    // The name matches but the tag is an int, so the walk has to skip it and still succeed with no
    // values.
    const std::string name_is_int =
        Nbt().compound_begin("").compound_begin("Data").int_tag("LevelName", 3).end().end().bytes();
    // None of the compounds is closed. The reader is expected to give up at its depth limit, long
    // before the missing End tags could matter.
    std::string deep = Nbt().compound_begin("").bytes();
    for (int level = 0; level < 100000; ++level)
        deep += Nbt().compound_begin("x").bytes();

    struct Case {
        std::string_view name;
        std::string nbt;
        std::optional<LevelDatValues> expected;
    };
    // LevelDatValues{} stands for a well-formed document without usable values, std::nullopt for
    // one that could not be walked. Tag type 0x0D is one past the highest known type. The length
    // FF FF FF FF reads as -1, and 7F FF FF FF asks for 2147483647 four-byte elements, far more
    // than the input holds.
    const Case cases[] = {
        {"typical", typical, LevelDatValues{"My W\xc3\xb6rld 2", 1700000000123}},
        {"name outside Data", name_elsewhere, LevelDatValues{"right", std::nullopt}},
        {"name of the wrong tag type", name_is_int, LevelDatValues{}},
        {"empty input", "", std::nullopt},
        {"root is not a compound", bytes_of("\x08\x00\x00\x00\x01x"), std::nullopt},
        {"truncated", typical.substr(0, typical.size() - 12), std::nullopt},
        {"unknown tag type", Nbt().compound_begin("").raw(bytes_of("\x0d\x00\x01y")).bytes(), std::nullopt},
        {"negative array length",
         Nbt().compound_begin("").raw(bytes_of("\x07\x00\x01z\xff\xff\xff\xff")).bytes(), std::nullopt},
        {"array length past the end",
         Nbt().compound_begin("").raw(bytes_of("\x0b\x00\x01z\x7f\xff\xff\xff")).bytes(), std::nullopt},
        {"hostile nesting", deep, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_level_dat_values(c.nbt), c.expected);
    }
}

TEST(LevelDat, ByteLevelNameLookUp) {
    struct Case {
        std::string_view name;
        std::string nbt;
        std::optional<std::string> expected;
    };
    // A tag with length 0 gives an empty string, not none. In the overrun case the length says 9
    // while only the five bytes of "short" follow, and in the cut-off case just one of the two
    // length bytes is there.
    const Case cases[] = {
        {"bare tag", bytes_of("\x08\x00\x09LevelName\x00\x05Hello"), "Hello"},
        {"empty name", bytes_of("..\x08\x00\x09LevelName\x00\x00"), ""},
        {"not a string tag", bytes_of("\x03\x00\x09LevelName\x00\x00\x00\x05"), std::nullopt},
        {"no tag", "nothing here", std::nullopt},
        {"key at the very start", "LevelName\x00\x01x", std::nullopt},
        {"length runs past the end", bytes_of("\x08\x00\x09LevelName\x00\x09short"), std::nullopt},
        {"length bytes cut off", bytes_of("\x08\x00\x09LevelName\x00"), std::nullopt},
        {"value not UTF-8", bytes_of("\x08\x00\x09LevelName\x00\x02\xff\xfe"), std::nullopt},
        // Only the first occurrence counts, as the world list has always read it.
        {"first occurrence is not a tag", bytes_of("LevelName\x08\x00\x09LevelName\x00\x01x"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_level_name_tag(c.nbt), c.expected);
    }
}

// The game writes its names in Java's modified UTF-8; the name is shown in standard UTF-8.
TEST(LevelDat, DecodesModifiedUtf8) {
    struct Case {
        std::string_view name;
        std::string bytes;
        std::optional<std::string> expected;
    };
    // The surrogate cases cover each way in which a pair can break: either half alone, the end of
    // the text after a high half, reversed order, and a second high half where the low one
    // belongs. The four-byte case expects its input back unchanged, the same castle character that
    // the surrogate pair decodes to.
    const Case cases[] = {
        {"plain ASCII", "Castle World", "Castle World"},
        {"empty", "", ""},
        {"a character beyond U+FFFF as two surrogates", "Castle \xed\xa0\xbc\xed\xbf\xb0 World",
         "Castle \xf0\x9f\x8f\xb0 World"},
        {"NUL as C0 80", "x\xc0\x80y", bytes_of("x\0y")},
        {"two- and three-byte characters", "W\xc3\xb6rld \xe2\x82\xac", "W\xc3\xb6rld \xe2\x82\xac"},
        {"standard four-byte UTF-8", "\xf0\x9f\x8f\xb0", "\xf0\x9f\x8f\xb0"},
        {"a raw NUL byte", bytes_of("a\0b"), bytes_of("a\0b")},
        {"a lone high surrogate", "x\xed\xa0\xbcy", std::nullopt},
        {"a high surrogate at the end", "x\xed\xa0\xbc", std::nullopt},
        {"a lone low surrogate", "x\xed\xbf\xb0", std::nullopt},
        {"the halves in the wrong order", "\xed\xbf\xb0\xed\xa0\xbc", std::nullopt},
        {"two high surrogates", "\xed\xa0\xbc\xed\xa0\xbc", std::nullopt},
        {"an overlong form other than C0 80", "\xc1\x81", std::nullopt},
        {"C0 with another continuation", "\xc0\x81", std::nullopt},
        {"a stray continuation byte", "a\x80", std::nullopt},
        {"a cut-off sequence", "a\xe2\x82", std::nullopt},
        {"bytes that never start a character", "\xff\xfe", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_modified_utf8(c.bytes), c.expected);
    }
    // Both ways of finding the name decode it.
    const std::string castle = "Castle \xed\xa0\xbc\xed\xbf\xb0 World";
    // The name is stored with surrogates inside a complete document, so the walk, the byte search
    // and the file reader below can all be checked against the same text.
    const std::string document =
        Nbt().compound_begin("").compound_begin("Data").string_tag("LevelName", castle).end().end().bytes();
    EXPECT_EQ(read_level_dat_values(document)->level_name, "Castle \xf0\x9f\x8f\xb0 World");
    EXPECT_EQ(find_level_name_tag(document), "Castle \xf0\x9f\x8f\xb0 World");
    const test_support::ScratchFolder scratch("level_name_modified_utf8");
    const auto folder = scratch.path();
    test_support::write_file(folder / "level.dat", gzip(document));
    EXPECT_EQ(read_level_name(folder / "level.dat"), "Castle \xf0\x9f\x8f\xb0 World");
}

TEST(LevelDat, ReadLevelNameFromFiles) {
    const test_support::ScratchFolder scratch("level_name");
    const auto folder = scratch.path();
    const std::string walkable =
        Nbt().compound_begin("").compound_begin("Data").string_tag("LevelName", "Walked").end().end().bytes();
    // The literal is split because a hex escape takes in as many hex digits as follow; "\x04Bare"
    // would swallow the B and the a.
    const std::string bare = bytes_of("\x08\x00\x09LevelName\x00\x04"
                                      "Bare");
    struct Case {
        std::string_view name;
        std::string content;
        std::optional<std::string> expected;
    };
    // The bare tags start with type 8 instead of a compound, so the walk refuses them and the name
    // can come only from the byte search. The oversized file begins with such a tag as well:
    // without the size limit it would give "Bare", so none shows that the limit took effect.
    const Case cases[] = {
        {"gzip-compressed document", gzip(walkable), "Walked"},
        {"uncompressed document", walkable, "Walked"},
        {"gzip-compressed bare tag", gzip(bare), "Bare"},
        {"uncompressed bare tag", bare, "Bare"},
        {"damaged gzip", gzip(walkable).substr(0, 12), std::nullopt},
        // Larger than any level.dat can be, so not read at all: the file could as well be gigabytes.
        {"file past the decoded cap", bare + std::string(level_dat_max_decoded_size, '\0'), std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / "level.dat";
        test_support::write_file(path, c.content);
        EXPECT_EQ(read_level_name(path), c.expected);
    }
    // A missing file and a folder in place of a file both have to end as no name, not as an error
    // or an exception.
    EXPECT_EQ(read_level_name(folder / "missing.dat"), std::nullopt);
    EXPECT_EQ(read_level_name(folder), std::nullopt);
}

} // namespace
} // namespace kiv::saves
