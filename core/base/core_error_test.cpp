/*
 * Checks the texts that errors show and how an error travels through nested calls. The first two
 * tests compare display() for hand-made and errno-based errors; the last runs two small helpers,
 * one calling the other through TRY, to see both a value and an error reach the outer caller.
 */
#include "core/base/core_error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/base/result.h"

namespace kiv {
namespace {

TEST(CoreError, DisplayPrefixesEachKind) {
    struct Case {
        std::string_view name;
        CoreError error;
        std::string_view expected;
    };
    const Case cases[] = {
        {"io", CoreError::io("stream did not contain valid UTF-8"),
         "IO error: stream did not contain valid UTF-8"},
        {"json", CoreError::json("trailing comma at line 1 column 8"),
         "JSON error: trailing comma at line 1 column 8"},
        {"toml", CoreError::toml("expected a value"), "TOML error: expected a value"},
        {"zip", CoreError::zip("invalid Zip archive: Could not find EOCD"),
         "Zip error: invalid Zip archive: Could not find EOCD"},
        {"invalid instance", CoreError::invalid_instance("Not a directory: /x"),
         "Invalid instance: Not a directory: /x"},
        {"other has no prefix", CoreError::other("Data directory /d does not contain rules/rules.json"),
         "Data directory /d does not contain rules/rules.json"},
        {"empty other", CoreError::other(""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.display(), c.expected);
    }
}

TEST(CoreError, OsErrorTextNamesTheCode) {
    // The wording is the C library's for these errno values, so this expectation depends on the
    // platform and on the messages being in English.
    EXPECT_EQ(CoreError::from_errno(ENOENT).display(), "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(CoreError::from_errno(EACCES).display(), "IO error: Permission denied (os error 13)");
    EXPECT_TRUE(CoreError::from_errno(ENOENT).is_not_found());
    // Same kind as the errors above, but without a system code.
    EXPECT_FALSE(CoreError::io("x").is_not_found());
}

Result<int> half(int value) {
    if (value % 2 != 0)
        return CoreError::other("odd");
    return value / 2;
}

// Each TRY either yields the int or leaves this function with the error of half.
Result<int> quarter(int value) {
    const int first = TRY(half(value));
    return TRY(half(first));
}

TEST(Result, TryPassesTheFirstErrorUp) {
    // 8 halves to 4 and then to 2.
    EXPECT_EQ(quarter(8).value(), 2);
    // 6 halves to 3, which is odd, so the second TRY is the one that returns early.
    const auto failed = quarter(6);
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().display(), "odd");
}

} // namespace
} // namespace kiv
