/*
 * Checks the version functions with tables of inputs and expected results, one table for each
 * test. The loops name the current row with SCOPED_TRACE, so a failed check shows which one it
 * was. Parsing and normalising are tested on their own first; the range and ordering tests then
 * run the whole path from raw text to answer. The tests share no state and can run in any order.
 */
#include "core/rules/version.h"

#include <gtest/gtest.h>

namespace kiv::rules {
namespace {

// The result has three parts but need not be a valid version. Rows such as "unknown" and "1..2"
// fix that odd parts pass through unchanged, leaving the refusal to parse_strict_version.
TEST(Version, NormalizeCutsTagsAndMakesThreeParts) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // In "mc1.20.1-0.5.8" the cut at '-' leaves "mc1.20.1", whose pieces "mc1", "20" and "1" are
    // joined again as they were. The rows "1.2+a-b" and "1.2-a+b" show that either tag may come
    // first: both shrink to "1.2" and gain ".0".
    const Case cases[] = {
        {"1.20.1", "1.20.1"},
        {"0.5.8+mc1.20.1", "0.5.8"},
        {"6.0.0-beta.3+build.7", "6.0.0"},
        {"1.20", "1.20.0"},
        {"5", "5.0.0"},
        {"1.2.3.4", "1.2.3"},
        {"mc1.20.1-0.5.8", "mc1.20.1"},
        {"", ".0.0"},
        {"1..2", "1..2"},
        {"1.2+a-b", "1.2.0"},
        {"1.2-a+b", "1.2.0"},
        {"unknown", "unknown.0.0"},
        {"1.", "1..0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_version(c.input), c.expected);
    }
}

TEST(Version, StrictParse) {
    struct Case {
        std::string_view input;
        bool parses;
        // Left empty in rows that must not parse, where it is not compared.
        StrictVersion expected;
    };
    // The two long numbers sit on either side of the 64-bit limit: the first equals UINT64_MAX,
    // the second is one more. ".0.0" and "unknown.0.0" are what normalize_version makes of "" and
    // "unknown", so those rows fix that such versions stay unparsed.
    const Case cases[] = {
        {"1.20.1", true, {1, 20, 1}},
        {"0.0.0", true, {0, 0, 0}},
        {"18446744073709551615.0.0", true, {UINT64_MAX, 0, 0}},
        {"18446744073709551616.0.0", false, {}},
        {"01.2.3", false, {}},
        {"1.02.3", false, {}},
        {"1.2.03", false, {}},
        {"1.2", false, {}},
        {"1.2.3.4", false, {}},
        {" 1.2.3", false, {}},
        {"1.2.3 ", false, {}},
        {"+1.2.3", false, {}},
        {"1.2.3-beta", false, {}},
        {"mc1.20.1", false, {}},
        {".0.0", false, {}},
        {"1..2", false, {}},
        {"unknown.0.0", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto parsed = parse_strict_version(c.input);
        // A mismatch ends this test at once, so later rows are not run; the EXPECT checks in the
        // other tests carry on with the next row.
        ASSERT_EQ(parsed.has_value(), c.parses);
        if (parsed) {
            EXPECT_EQ(*parsed, c.expected);
        }
    }
}

// Goes through version_matches_range, so normalising, parsing and matching are checked together.
// False can mean an unmet requirement or a text that did not parse, and the table's sections keep
// the two apart.
TEST(Version, RangeMatching) {
    struct Case {
        std::string_view name;
        std::string_view range;
        std::string_view version;
        bool matches;
    };
    // One failing comparator is enough: for ">=1, <3, >=2.5" with 2.4.0 the first two hold, but in
    // the third the majors are equal and minor 4 is below 5. Many error rows pair a malformed
    // range with a version that a more lenient reading would accept, such as ">=1.0 <2.0" with
    // 1.5.0, so accepting the text by mistake would turn the row true. In the last four rows the
    // range is well formed and the version is what fails to parse.
    const Case cases[] = {
        // A bare version is a caret requirement.
        {"caret default same", "1.2.3", "1.2.3", true},
        {"caret default above", "1.2.3", "1.9.0", true},
        {"caret default next major", "1.2.3", "2.0.0", false},
        {"caret default below", "1.2.3", "1.2.2", false},
        {"caret 0.2.3 keeps minor", "^0.2.3", "0.2.9", true},
        {"caret 0.2.3 next minor", "^0.2.3", "0.3.0", false},
        {"caret 0.0.3 exact patch", "^0.0.3", "0.0.3", true},
        {"caret 0.0.3 next patch", "^0.0.3", "0.0.4", false},
        {"caret 0.0 below 0.1", "^0.0", "0.0.9", true},
        {"caret 0.0 at 0.1", "^0.0", "0.1.0", false},
        {"caret 0 below 1", "^0", "0.9.9", true},
        {"caret 0 at 1", "^0", "1.0.0", false},
        {"caret 1.2 from 1.2.0", "^1.2", "1.2.0", true},
        {"caret 1.2 below", "^1.2", "1.1.9", false},
        {"caret with build suffix in version", "^1.1", "1.2+fabric", true},
        // Comma lists: every comparator must hold.
        {"comma list inside", ">=1.0, <2.0", "1.5.0", true},
        {"comma list upper bound", ">=1.0, <2.0", "2.0.0", false},
        {"comma list without blanks", ">=1.0,<2.0", "1.9.9", true},
        {"blanks around operators", " >= 1.0 , < 2.0 ", "1.0.0", true},
        {"three comparators", ">=1, <3, >=2.5", "2.7.0", true},
        {"three comparators one fails", ">=1, <3, >=2.5", "2.4.0", false},
        // Wildcards.
        {"star", "*", "0.0.0", true},
        {"star with blanks", "  *  ", "9.9.9", true},
        {"x alone", "x", "3.1.4", true},
        {"minor wildcard", "1.*", "1.99.0", true},
        {"minor wildcard other major", "1.*", "2.0.0", false},
        {"patch wildcard", "1.2.*", "1.2.7", true},
        {"patch wildcard other minor", "1.2.x", "1.3.0", false},
        {"both wildcards", "1.X.x", "1.4.4", true},
        {"operator keeps wildcard open", ">=1.*", "1.0.0", true},
        {"exact with wildcard patch", "=1.2.*", "1.2.5", true},
        // Tilde.
        {"tilde patch", "~1.2.3", "1.2.9", true},
        {"tilde patch below", "~1.2.3", "1.2.2", false},
        {"tilde next minor", "~1.2.3", "1.3.0", false},
        {"tilde minor", "~1.2", "1.2.0", true},
        {"tilde minor next", "~1.2", "1.3.0", false},
        {"tilde major", "~1", "1.9.0", true},
        {"tilde major next", "~1", "2.0.0", false},
        // Comparators with partial versions.
        {"exact partial", "=1.2", "1.2.7", true},
        {"exact partial other", "=1.2", "1.3.0", false},
        {"exact full", "=1.2.3", "1.2.3", true},
        {"greater partial", ">1.2", "1.2.9", false},
        {"greater partial next minor", ">1.2", "1.3.0", true},
        {"greater full", ">1.2.3", "1.2.4", true},
        {"greater full equal", ">1.2.3", "1.2.3", false},
        {"greater or equal missing parts zero", ">=1.2", "1.2.0", true},
        {"greater or equal below", ">=1.2", "1.1.9", false},
        {"less", "<1.2", "1.1.9", true},
        {"less equal", "<1.2", "1.2.0", false},
        {"less or equal partial covers minor", "<=1.2", "1.2.9", true},
        {"less or equal partial next minor", "<=1.2", "1.3.0", false},
        {"greater major only", ">1", "1.9.9", false},
        {"greater major only next", ">1", "2.0.0", true},
        // Pre-release tags on the bound order below the same numbers.
        {"pre bound greater or equal", ">=6.0.0-beta.3", "6.0.0", true},
        {"pre bound greater", ">6.0.0-alpha", "6.0.0", true},
        {"pre bound less", "<6.0.0-alpha", "6.0.0", false},
        {"pre bound less below", "<6.0.0-alpha", "5.9.9", true},
        {"pre bound exact", "=6.0.0-alpha", "6.0.0", false},
        {"pre bound caret", "^6.0.0-rc.1", "6.0.0", true},
        {"pre bound with build", ">=1.0.0-rc.1+build.5", "1.0.0", true},
        {"version pre-release is cut away", ">=6.0.0", "6.0.0-beta.3", true},
        // Error cases: never satisfied.
        {"empty range", "", "1.0.0", false},
        {"blank range", "   ", "1.0.0", false},
        {"trailing comma", ">=1.0,", "1.0.0", false},
        {"space separated list", ">=1.0 <2.0", "1.5.0", false},
        {"tab is not a blank", "\t1.0", "1.0.0", false},
        {"wildcard among comparators", "*, >=1", "1.0.0", false},
        {"star after operator", ">=*", "1.0.0", false},
        {"text after wildcard", "*1", "1.0.0", false},
        {"wildcard then number", "1.*.3", "1.0.3", false},
        {"leading zero", "01.2", "1.2.0", false},
        {"pre without patch", ">=1.2-beta", "1.2.0", false},
        {"empty pre", ">=1.2.3-", "1.2.3", false},
        {"pre leading zero", ">=1.2.3-01", "1.2.3", false},
        {"pre empty segment", ">=1.2.3-a..b", "1.2.3", false},
        {"letters", "abc", "1.0.0", false},
        {"overflow", ">=18446744073709551616", "1.0.0", false},
        {"double operator", ">>1.0", "1.0.0", false},
        {"no not-equal operator", "!=2", "1.0.0", false},
        {"npm or", "1.0 || 2.0", "1.0.0", false},
        {"unparsed version never matches star", "*", "unknown", false},
        {"leading letter version", ">=1.0", "v1.2.3", false},
        {"leading zero version", ">=1.0", "01.2.3", false},
        {"empty version", "*", "", false},
    };
    for (const auto& c : cases) {
        // Traces the row's name because several rows share one range; the message below adds both
        // texts.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(version_matches_range(c.range, c.version), c.matches)
            << "range '" << c.range << "' version '" << c.version << "'";
    }
}

// Covers the three ways to an answer: both texts parse, only one does, or neither does. Pairs such
// as "abc" and "abcd" appear in both orders, so swapping the arguments must flip the result.
TEST(Version, CompareModVersions) {
    struct Case {
        std::string_view a;
        std::string_view b;
        VersionOrder expected;
    };
    // "2.0.0" against "10.0.0" and "1.10.0" against "1.9.0" would come out the other way if
    // compared as text. "garbage" is below "0.0.1" although 'g' is the higher byte, because a
    // parsed version wins over an unparsed one. In the row with the escaped bytes, 0xC3 counts as
    // 195 and so lies above 'z' at 122; as a signed char it would be negative and sort below.
    const Case cases[] = {
        {"1.10.0", "1.9.0", VersionOrder::Greater},
        {"1.0", "1.0.0", VersionOrder::Equal},
        {"1.2+fabric", "1.2.0-beta", VersionOrder::Equal},
        {"1.0.0", "unknown", VersionOrder::Greater},
        {"garbage", "0.0.1", VersionOrder::Less},
        {"alpha", "beta", VersionOrder::Less},
        {"abc", "abcd", VersionOrder::Less},
        {"abcd", "abc", VersionOrder::Greater},
        {"same", "same", VersionOrder::Equal},
        {"B", "a", VersionOrder::Less},
        {"\xC3\xA9", "z", VersionOrder::Greater}, // bytes compare unsigned
        {"2.0.0", "10.0.0", VersionOrder::Less},
    };
    for (const auto& c : cases) {
        // Copied into strings so that + can join them with the literal.
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        EXPECT_EQ(compare_mod_versions(c.a, c.b), c.expected);
    }
}

} // namespace
} // namespace kiv::rules
