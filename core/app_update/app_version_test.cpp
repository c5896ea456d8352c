/*
 * Checks the version reader and the newer-than test against tables of texts and expected answers.
 * Each row holds a name, the input and the result, and one loop per table feeds its rows to the
 * function under test. The name goes into a trace, so a failure tells which row broke, and the
 * non-fatal EXPECT_EQ lets the later rows still run.
 */
#include "core/app_update/app_version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace kiv::app_update {
namespace {

TEST(AppVersion, ParsesLenientVersionTexts) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::optional<AppVersion> expected;
    };
    // The order of the reader's steps decides the odd rows. For "v 1.0" the "v" goes first, which
    // leaves " 1.0", and the cut at the space then leaves no digits, so there is no version. The
    // two rows around 4294967295 (2^32 - 1) pin the largest number a piece can hold: one more
    // gives none instead of wrapping to 0.
    const Case cases[] = {
        {"plain triple", "1.8.8", AppVersion{1, 8, 8}},
        {"leading v", "v1.10.0", AppVersion{1, 10, 0}},
        {"every leading v", "vv2.0", AppVersion{2, 0, 0}},
        {"upper-case V is not removed", "V2.0.0", std::nullopt},
        {"white space around", " \t2.0.0\n ", AppVersion{2, 0, 0}},
        {"no-break space trimmed", "\u00a01.2.3\u00a0", AppVersion{1, 2, 3}},
        {"pre-release cut", "1.9.0-beta.1", AppVersion{1, 9, 0}},
        {"build cut", "1.8.8+build5", AppVersion{1, 8, 8}},
        {"text after a space cut", "1.8.9 (stable)", AppVersion{1, 8, 9}},
        {"missing patch", "1.9", AppVersion{1, 9, 0}},
        {"major only", "2", AppVersion{2, 0, 0}},
        {"fourth piece ignored", "1.8.8.1", AppVersion{1, 8, 8}},
        {"fourth piece not checked", "1.8.8.x", AppVersion{1, 8, 8}},
        {"leading zeros", "01.002.0003", AppVersion{1, 2, 3}},
        {"largest 32-bit piece", "4294967295.0.0", AppVersion{4294967295u, 0, 0}},
        {"32-bit overflow", "4294967296.0.0", std::nullopt},
        {"long overflow", "1.99999999999999999999999.0", std::nullopt},
        {"word", "latest", std::nullopt},
        {"letter piece", "1.x", std::nullopt},
        {"empty piece", "1..2", std::nullopt},
        {"trailing dot", "1.2.", std::nullopt},
        {"empty", "", std::nullopt},
        {"blank", "   ", std::nullopt},
        {"only v", "v", std::nullopt},
        {"v then space", "v 1.0", std::nullopt},
        {"leading dash cuts everything", "-1.0", std::nullopt},
        {"inner tab is not a cut", "1.9\t.0", std::nullopt},
        {"hex is not decimal", "0x10.0.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An unreadable text must give an empty optional, which is unequal to a present 0.0.0.
        EXPECT_EQ(parse_app_version(c.text), c.expected);
    }
}

TEST(AppVersion, OffersOnlyStrictlyNewerVersions) {
    struct Case {
        std::string_view name;
        std::string_view latest;
        std::string_view current;
        bool newer;
    };
    // For "v1.10.0" against "1.9.9" the majors tie and 10 is greater than 9, though as text "1.10"
    // sorts before "1.9". "1.8.8-rc.2" is cut to 1.8.8 and ties with the current version, while
    // "1.8.9-rc.1" becomes 1.8.9 and is offered.
    const Case cases[] = {
        {"newer minor", "1.9.0", "1.8.8", true},
        {"same version", "1.8.8", "1.8.8", false},
        {"older version is no downgrade", "1.8.7", "1.8.8", false},
        {"numeric not textual", "v1.10.0", "1.9.9", true},
        {"newer patch", "1.8.9", "1.8.8", true},
        {"newer major beats lower minor", "2.0.0", "1.99.99", true},
        {"release candidate of the same version", "1.8.8-rc.2", "1.8.8", false},
        {"build of the same version", "1.8.8+build5", "1.8.8", false},
        {"release candidate of a newer version", "1.8.9-rc.1", "1.8.8", true},
        {"short form equal", "1.9", "1.9.0", false},
        {"fourth piece ignored", "1.8.8.1", "1.8.8", false},
        {"spaces around the feed version", " 2.0.0 ", "1.8.8", true},
        {"unreadable feed version", "latest", "1.8.8", false},
        {"unreadable current version", "2.0.0", "dev", false},
        {"largest numbers compare unsigned", "4294967295.0.0", "2147483648.0.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_newer_version(c.latest, c.current), c.newer);
    }
}

} // namespace
} // namespace kiv::app_update
