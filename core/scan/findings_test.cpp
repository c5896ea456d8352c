/*
 * Checks the ranking and the summary through tables of cases, each run under its name so that a
 * failure tells which one broke. Findings are built by a small helper and compared by id alone, so
 * the ids tell where each one came from. The summary cases share one list of jars and differ only
 * in their findings.
 */
#include "core/scan/findings.h"

#include <gtest/gtest.h>

#include "core/scan/test_mods.h"

namespace kiv::scan {
namespace {

using model::Confidence;
using model::Finding;
using model::Severity;
using test_mods::ids_of;
using test_mods::mod_jar;

// Sets only the fields that the ranking and the summary read, plus the id by which the expected
// order is written.
Finding finding(std::string id, Severity severity, Confidence confidence, std::string title,
                std::vector<model::ModInfo> affected = {}) {
    Finding result;
    result.id = std::move(id);
    result.severity = severity;
    result.confidence = confidence;
    result.title = std::move(title);
    result.affected_mods = std::move(affected);
    return result;
}

TEST(Findings, MergeAndSort) {
    struct Case {
        std::string_view name;
        std::vector<Finding> first;
        std::vector<Finding> second;
        std::vector<std::string> expected;
    };
    // In the title case the first bytes decide: '1' (0x31), '9' (0x39), 'B' (0x42), 'a' (0x61),
    // then 0xC3, which would come first if bytes compared as signed. "B" precedes "B " because a
    // prefix sorts before the longer string.
    const Case cases[] = {
        {"severity first",
         {finding("info", Severity::Info, Confidence::High, "A")},
         {finding("block", Severity::Blocking, Confidence::Low, "Z")},
         {"block", "info"}},
        {"confidence second",
         {finding("medium", Severity::Blocking, Confidence::Medium, "A")},
         {finding("high", Severity::Blocking, Confidence::High, "Z")},
         {"high", "medium"}},
        {"titles by unsigned bytes",
         {finding("lower", Severity::Info, Confidence::Low, "a"),
          finding("accent", Severity::Info, Confidence::Low, "\xC3\xA9"),
          finding("upper", Severity::Info, Confidence::Low, "B"),
          finding("nine", Severity::Info, Confidence::Low, "9 client-only mods"),
          finding("ten", Severity::Info, Confidence::Low, "10 client-only mods"),
          finding("prefix", Severity::Info, Confidence::Low, "B ")},
         {},
         {"ten", "nine", "upper", "prefix", "lower", "accent"}},
        {"ties keep engine order",
         {finding("static", Severity::Warning, Confidence::High, "Same"),
          finding("static-2", Severity::Warning, Confidence::High, "Same")},
         {finding("rule", Severity::Warning, Confidence::High, "Same")},
         {"static", "static-2", "rule"}},
        {"both empty", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids_of(merge_and_sort_findings(c.first, c.second)), c.expected);
    }

    // Used twice, as the scan does: static < bytecode < rule among equal keys.
    auto merged = merge_and_sort_findings({finding("static", Severity::Blocking, Confidence::High, "T")},
                                          {finding("bytecode", Severity::Blocking, Confidence::High, "T")});
    // "first" arrives last yet leads, as its title "S" sorts before "T"; the other three tie on
    // all keys and keep the order in which they were merged.
    merged = merge_and_sort_findings(std::move(merged),
                                     {finding("rule", Severity::Blocking, Confidence::High, "T"),
                                      finding("first", Severity::Blocking, Confidence::High, "S")});
    EXPECT_EQ(ids_of(merged), (std::vector<std::string>{"first", "static", "bytecode", "rule"}));
}

TEST(Findings, Summary) {
    // Seven jars, of which six have a known id: two of "a", two of "c", one each of "b" and "d".
    const std::vector<model::ModInfo> mods = {
        mod_jar("a-1.jar", "a"),          mod_jar("a-2.jar", "a"), mod_jar("b.jar", "b"),
        mod_jar("c-1.jar", "c"),          mod_jar("c-2.jar", "c"), mod_jar("u.jar", "unknown"),
        mod_jar("d.jar", "d", "1", true),
    };
    struct Case {
        std::string_view name;
        std::vector<Finding> findings;
        // Initialized in the order blocking, warning, info, ok.
        model::ScanSummary expected;
    };
    // Naming "a" through one jar drops both of its jars, 6 - 2 = 4. In the last case "b" and "d"
    // drop out, again leaving 4, and the finding on the unknown id adds to info without changing
    // ok.
    const Case cases[] = {
        {"no findings: every known jar counts, also duplicates and disabled ones", {}, {0, 0, 0, 6}},
        {"one jar named removes every jar of its id",
         {finding("x", Severity::Warning, Confidence::High, "T", {mod_jar("a-2.jar", "a")})},
         {0, 1, 0, 4}},
        {"info findings name mods too",
         {finding("client", Severity::Info, Confidence::High, "T",
                  {mod_jar("b.jar", "b"), mod_jar("d.jar", "d")}),
          finding("block", Severity::Blocking, Confidence::Low, "T"),
          finding("unknown", Severity::Info, Confidence::Low, "T", {mod_jar("u.jar", "unknown")})},
         {1, 0, 2, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(summarize_findings(mods, c.findings), c.expected);
    }
    EXPECT_EQ(summarize_findings({}, {}), (model::ScanSummary{0, 0, 0, 0}));
}

} // namespace
} // namespace kiv::scan
