/*
 * Pins down what a rule's jarPattern can express and which patterns are refused. The first tests
 * run fixed tables through JarPattern::compile and found_in, and one checks that a costly pattern
 * still answers quickly. The last test takes its cases from the table in data/README.md, cut into
 * cells by readme_pattern_examples, so the guide for pack authors and the engine cannot drift
 * apart unnoticed.
 */
#include "core/rules/jar_pattern.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::rules {
namespace {

TEST(JarPattern, UnanchoredSearchWithInlineFlags) {
    struct Case {
        std::string_view name;
        std::string_view pattern;
        std::string_view file;
        bool found;
    };
    // The shipped pattern wants the start of the name or one of "_" and "-" before "optifine": in
    // "preview_OptiFine_1.20.1" the underscore provides it. "optifabric-1.14.3.jar" fails because
    // the word itself differs after "optif". The digits pattern is satisfied by "6.0" inside
    // "create-6.0.4.jar".
    const Case cases[] = {
        {"match anywhere", "sodium", "my-sodium-fork.jar", true},
        {"anchored start", "^sodium-", "sodium-fabric-0.5.8.jar", true},
        {"anchored start misses", "^sodium-", "xsodium-fabric.jar", false},
        {"anchored end", "\\.jar$", "a.jar", true},
        {"case-sensitive by default", "OptiFine", "optifine_1.20.1.jar", false},
        {"inline case flag", "(?i)optifine", "OptiFine_1.20.1_HD_U_I6.jar", true},
        {"perl classes", "\\d+\\.\\d+", "create-6.0.4.jar", true},
        {"shipped optifine pattern", "(?i)(^|[_-])optifine[_-].*\\.jar$",
         "preview_OptiFine_1.20.1_HD_U_I7_pre1.jar", true},
        {"shipped optifine pattern skips optifabric", "(?i)(^|[_-])optifine[_-].*\\.jar$",
         "optifabric-1.14.3.jar", false},
        {"non-ASCII text", "é", "café-mod.jar", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pattern = JarPattern::compile(c.pattern);
        // Stops the test here on a refused pattern, as the next line dereferences it.
        ASSERT_TRUE(pattern.has_value());
        EXPECT_EQ(pattern->found_in(c.file), c.found);
    }
}

TEST(JarPattern, PatternsThatDoNotCompile) {
    // Repeating 200,000 letters 1,000 times would need a program for 200 million characters,
    // although the text itself is short enough to parse.
    const std::string huge = std::string("(") + std::string(200000, 'a') + "){1000}";
    const std::string_view cases[] = {
        "(unbalanced",  "a)",
        "(a)\\1",       // back-reference
        "(?=look)",     // look-ahead
        "(?<!behind)x", // look-behind
        "[z-a]",
        "\xff", // not UTF-8
        huge,   // beyond the matcher's memory budget
    };
    for (const auto& pattern : cases) {
        // Only the first 20 characters go into the trace, or a failure would print the huge
        // pattern in full.
        SCOPED_TRACE(std::string(pattern.substr(0, 20)));
        EXPECT_FALSE(JarPattern::compile(pattern).has_value());
    }
}

TEST(JarPattern, HostileInputStaysLinear) {
    // A pattern that makes backtracking engines take exponential time; RE2 answers at once.
    const auto pattern = JarPattern::compile("^(a+)+$");
    ASSERT_TRUE(pattern.has_value());
    // The final "!" keeps the anchored pattern from matching, so an engine that backtracks would
    // try every way of splitting the run of letters before giving up.
    const std::string name = std::string(100000, 'a') + "!";
    EXPECT_FALSE(pattern->found_in(name));
}

// Pack authors edit rules/rules.json by the syntax data/README.md describes; its table of
// examples must say what the engine does.
struct ReadmeExample {
    std::string pattern;
    std::string file_name; // empty for a refused pattern
    std::string result;    // "matches", "does not match ..." or "refused ..."
};

// Trims spaces and then one pair of enclosing backticks, so " `^a` " becomes "^a". A blank cell
// gives an empty string, and a lone backtick is kept.
std::string without_backticks(std::string cell) {
    const size_t first = cell.find_first_not_of(' ');
    const size_t last = cell.find_last_not_of(' ');
    cell = first == std::string::npos ? std::string() : cell.substr(first, last - first + 1);
    if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`')
        cell = cell.substr(1, cell.size() - 2);
    return cell;
}

// Returns the table rows of one section of the guide. A file that cannot be opened yields no lines
// and thus an empty list, which the calling test reports.
std::vector<ReadmeExample> readme_pattern_examples() {
    std::ifstream readme(std::string(KIV_SOURCE_DIR) + "/data/README.md");
    std::vector<ReadmeExample> examples;
    bool in_section = false;
    for (std::string line; std::getline(readme, line);) {
        // Any heading ends the section, and only this exact one begins it; renaming it in the
        // guide leaves the list empty.
        if (line.starts_with("#"))
            in_section = line == "### Regular expressions in `jarPattern`";
        // Example rows start with a backticked pattern, which passes over the table's header and
        // separator rows.
        if (!in_section || !line.starts_with("| `"))
            continue;
        std::vector<std::string> cells;
        // Starts after the leading bar and cuts at each further one, so "| `a` | `a.jar` | matches
        // |" gives "a", "a.jar" and "matches". A pattern that itself contains a bar would be split
        // too and fail the count below.
        size_t start = 1;
        for (size_t bar = line.find('|', start); bar != std::string::npos; bar = line.find('|', start)) {
            cells.push_back(without_backticks(line.substr(start, bar - start)));
            start = bar + 1;
        }
        EXPECT_EQ(cells.size(), 3u) << line;
        if (cells.size() == 3)
            examples.push_back({cells[0], cells[1], cells[2]});
    }
    return examples;
}

TEST(JarPattern, TheSyntaxTheDataReadmeDescribes) {
    const std::vector<ReadmeExample> examples = readme_pattern_examples();
    ASSERT_FALSE(examples.empty()) << "data/README.md has no table of pattern examples";
    for (const auto& example : examples) {
        SCOPED_TRACE(example.pattern);
        const auto pattern = JarPattern::compile(example.pattern);
        if (example.result.starts_with("refused")) {
            EXPECT_FALSE(pattern.has_value());
            continue;
        }
        ASSERT_TRUE(pattern.has_value());
        // Only the exact word "matches" expects a match; any other text that does not begin with
        // "refused" expects none.
        EXPECT_EQ(pattern->found_in(example.file_name), example.result == "matches") << example.file_name;
    }
}

} // namespace
} // namespace kiv::rules
