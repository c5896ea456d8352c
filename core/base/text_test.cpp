/*
 * Checks the text helpers with tables of inputs and expected outputs, mostly at the edges where
 * one rule gives way to another. Trimming, lossy conversion and template filling loop over named
 * cases, with SCOPED_TRACE telling which one failed. The encoder's results are also passed to the
 * validator, so the two are held to the same limits.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

#include <utility>

namespace kiv {
namespace {

TEST(Text, TrimWhiteSpace) {
    struct Case {
        std::string_view name;
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"inner space kept", "  a b  ", "a b"},
        {"no-break space is white space", "\u00a0x\u00a0", "x"},
        {"ideographic space", "\u3000x\u3000", "x"},
        {"tabs and line feeds", "\t\nx\r\n", "x"},
        {"only white space", " \u2003 ", ""},
        {"non-white multibyte kept", "é", "é"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_white_space(c.input), c.expected);
    }
}

TEST(Text, LossyUtf8ReplacesEachInvalidRun) {
    struct Case {
        std::string_view name;
        std::string_view input;
        std::string_view expected;
    };
    // The literals holding \x80 are split before the b because a hex escape takes every hex digit
    // that follows, and b is one.
    const Case cases[] = {
        {"valid", "a\xC3\xA9", "a\xC3\xA9"},
        {"lone continuation",
         "a\x80"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"truncated three-byte", "\xE2\x82", "\xEF\xBF\xBD"},
        {"surrogate encoded", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lossy_utf8(c.input), c.expected);
        // Lossy conversion leaves valid input unchanged, so a case is expected to be valid exactly
        // when its input equals its expected output. A case whose valid input already held U+FFFD
        // would fit this too.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    }
}

TEST(Text, AppendUtf8WritesEachLengthUpToItsLastScalar) {
    // The pairs sit on both sides of each change of length: 0x7F takes one byte and 0x80 two,
    // 0x7FF two and 0x800 three. The zero scalar needs an explicit length, since a view made from
    // a plain literal would end at the null byte.
    const std::pair<uint32_t, std::string_view> cases[] = {
        {0x00, std::string_view("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [scalar, expected] : cases) {
        SCOPED_TRACE(scalar);
        // Starting from a non-empty sink shows that the function appends and does not overwrite.
        std::string sink = "a";
        append_utf8(sink, scalar);
        EXPECT_EQ(sink, std::string("a").append(expected));
        EXPECT_TRUE(is_valid_utf8(sink));
    }
}

TEST(Text, UnixTimestampClampsBefore1970) {
    using namespace std::chrono;
    EXPECT_EQ(unix_timestamp(system_clock::time_point(seconds(1700000000))), "unix:1700000000");
    // Five seconds before 1970 is clamped to 0, not written with a minus sign.
    EXPECT_EQ(unix_timestamp(system_clock::time_point(seconds(-5))), "unix:0");
}

TEST(Text, FillTemplateReplacesKnownKeysInOnePass) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"no keys", "plain text\n", "plain text\n"},
        {"each key", "$a = @first@; $b = @second@\n", "$a = 'one'; $b = 2\n"},
        {"a key twice", "@second@@second@", "22"},
        {"a value is not searched for keys", "[@hostile@]", "[@first@ and @second@]"},
        {"unknown key stays", "mail me@example.com @nothing@ @first@", "mail me@example.com @nothing@ 'one'"},
        {"lone at signs stay", "@ @@ @first", "@ @@ @first"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The value of hostile itself contains @first@ and @second@; they must come out as
        // written, which fails if filled text is ever scanned again.
        EXPECT_EQ(
            fill_template(c.text, {{"first", "'one'"}, {"second", "2"}, {"hostile", "@first@ and @second@"}}),
            c.expected);
    }
}

} // namespace
} // namespace kiv
