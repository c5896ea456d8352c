#include "core/rules/jar_pattern.h"

#include <string>

#include <gtest/gtest.h>

namespace kiv::rules {
namespace {

TEST(JarPattern, UnanchoredSearchWithInlineFlags) {
    struct Case { std::string_view name; std::string_view pattern; std::string_view file; bool found; };
    const Case cases[] = {
        {"match anywhere", "sodium", "my-sodium-fork.jar", true},
        {"anchored start", "^sodium-", "sodium-fabric-0.5.8.jar", true},
        {"anchored start misses", "^sodium-", "xsodium-fabric.jar", false},
        {"anchored end", "\\.jar$", "a.jar", true},
        {"case-sensitive by default", "OptiFine", "optifine_1.20.1.jar", false},
        {"inline case flag", "(?i)optifine", "OptiFine_1.20.1_HD_U_I6.jar", true},
        {"perl classes", "\\d+\\.\\d+", "create-6.0.4.jar", true},
        {"shipped optifine pattern", "(?i)(^|[_-])optifine[_-].*\\.jar$", "preview_OptiFine_1.20.1_HD_U_I7_pre1.jar", true},
        {"shipped optifine pattern skips optifabric", "(?i)(^|[_-])optifine[_-].*\\.jar$", "optifabric-1.14.3.jar", false},
        {"non-ASCII text", "é", "café-mod.jar", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pattern = JarPattern::compile(c.pattern);
        ASSERT_TRUE(pattern.has_value());
        EXPECT_EQ(pattern->found_in(c.file), c.found);
    }
}

TEST(JarPattern, PatternsThatDoNotCompile) {
    const std::string huge = std::string("(") + std::string(200000, 'a') + "){1000}";
    const std::string_view cases[] = {
        "(unbalanced",
        "a)",
        "(a)\\1",       // back-reference
        "(?=look)",     // look-ahead
        "(?<!behind)x", // look-behind
        "[z-a]",
        "\xff",         // not UTF-8
        huge,           // beyond the matcher's memory budget
    };
    for (const auto& pattern : cases) {
        SCOPED_TRACE(std::string(pattern.substr(0, 20)));
        EXPECT_FALSE(JarPattern::compile(pattern).has_value());
    }
}

TEST(JarPattern, HostileInputStaysLinear) {
    // A pattern that makes backtracking engines take exponential time; RE2 answers at once.
    const auto pattern = JarPattern::compile("^(a+)+$");
    ASSERT_TRUE(pattern.has_value());
    const std::string name = std::string(100000, 'a') + "!";
    EXPECT_FALSE(pattern->found_in(name));
}

} // namespace
} // namespace kiv::rules
