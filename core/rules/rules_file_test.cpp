/*
 * Checks the rules reader from text to records: small JSON texts go through parse_rules_file, and
 * the result is compared either with hand-built records or with the start of the expected error
 * message. Condition tests wrap a bare `when` value in a fixed one-rule file, so the whole path
 * through record reading, raw reading and form matching runs each time. Later tests apply the same
 * scheme to the API manifest reader and then run the readers over the data files in the source
 * tree. The tests share no state beyond the constant and helpers at the top.
 */
#include "core/rules/rules_file.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/rules/jar_pattern.h"
#include "core/rules/reference_lists.h"
#include "core/rules/version.h"

namespace kiv::rules {
namespace {

// Repeats the text of condition_mismatch, which is local to the reader's source file and cannot be
// named here. A change of wording has to be made in both places.
constexpr std::string_view mismatch = "data did not match any variant of untagged enum RuleCondition";

// A rules file with one rule whose `when` is the given JSON text.
std::string file_with_when(std::string_view when) {
    // Everything stays on one line and exactly three characters follow the condition. The column
    // expected in the shape error test is worked out from the text's length and depends on both.
    // The members with defaults are left out, so they are exercised elsewhere.
    return std::string(R"({"version": 1, "rules": [{"id": "r", "type": "t", "severity": "warning",)"
                       R"( "confidence": "high", "title": "T", "explanation": "E", "when": )") +
           std::string(when) + "}]}";
}

// Uses EXPECT because ASSERT macros return without a value and would not compile in a function
// that returns one. After a failure it hands back a default RuleCondition, which is an empty All
// form; the test is already marked as failed by then, even if that value happens to equal the
// expected one.
RuleCondition read_when(std::string_view when) {
    auto file = parse_rules_file(file_with_when(when));
    EXPECT_TRUE(file.has_value()) << file.error().display();
    if (!file || file->rules.empty())
        return {};
    return file->rules[0].when;
}

// The parameters follow how often the tests need them, not the member order of the struct. `all`
// and `version` stay empty; a caller that needs a nested list sets it afterwards, as nested_full
// does.
RuleConditionLeaf leaf(std::optional<std::string> mod, std::optional<bool> duplicate = std::nullopt,
                       std::optional<std::string> pattern = std::nullopt) {
    RuleConditionLeaf result;
    result.mod = std::move(mod);
    result.duplicate = duplicate;
    result.jar_pattern = std::move(pattern);
    return result;
}

TEST(RulesFile, ReadsTheExampleRule) {
    const std::string text = R"({
  "version": 3,
  "rules": [{
    "id": "dup-example", "type": "compatibility", "severity": "Warning", "confidence": "high",
    "minecraft_versions": ["1.20.1"], "loaders": ["fabric", "Fabric"],
    "title": "Mod installed twice", "explanation": "Two jars provide the same mod; keep the newer one.",
    "when": {"all": [{"mod": "examplemod", "duplicate": true}, {"jarPattern": "^examplemod-"}]},
    "fix": {"action": "keep-newer-duplicate", "mod": "examplemod"}
  }]
})";
    auto file = parse_rules_file(text);
    // Has to be an ASSERT: the lines below dereference the result, which holds no file after an
    // error.
    ASSERT_TRUE(file.has_value()) << file.error().display();
    EXPECT_EQ(file->version, 3u);
    ASSERT_EQ(file->rules.size(), 1u);
    const RuleDefinition& rule = file->rules[0];
    EXPECT_EQ(rule.severity, "Warning"); // kept as written; the engine folds the case
    EXPECT_EQ(rule.minecraft_versions, std::vector<std::string>{"1.20.1"});
    // The two spellings both survive, so the reader neither folds case nor drops repeats.
    EXPECT_EQ(rule.loaders, (std::vector<std::string>{"fabric", "Fabric"}));
    const RuleCondition expected =
        RuleConditionAll{{leaf("examplemod", true), leaf(std::nullopt, std::nullopt, "^examplemod-")}};
    // Variant equality compares the held alternative first, so a RuleConditionLeaf with the same
    // list in `all` would not be equal. This pins the choice of form as well as its content.
    EXPECT_EQ(rule.when, expected);
    ASSERT_TRUE(rule.fix.has_value());
    EXPECT_EQ(*rule.fix, (RuleFix{"keep-newer-duplicate", "examplemod", std::nullopt}));
}

TEST(RulesFile, ConditionForms) {
    RuleConditionLeaf nested_full = leaf("m", true);
    // Below the top level, leaf_from does the reading and keeps `mod` and `duplicate` beside
    // `all`. The same members at the top level would be dropped, because all_from is tried first
    // there and keeps the list alone.
    nested_full.all = {leaf(std::nullopt, std::nullopt, "p")};
    RuleConditionLeaf array_mod;
    array_mod.mod = "x";

    struct Case {
        std::string_view name;
        std::string_view when;
        RuleCondition expected;
    };
    // Keys match exactly, so "jarpattern" in lower case counts as unknown and is skipped. An array
    // can't be the All form, so [[], "x"] goes to leaf_from, where position 0 is `all` and
    // position 1 is `mod`. Five items is the longest array accepted, and null is allowed in every
    // position but the first, which must be a list.
    const Case cases[] = {
        {"empty object is an empty leaf", "{}", RuleConditionLeaf{}},
        {"empty array is an empty leaf", "[]", RuleConditionLeaf{}},
        {"unknown members only", R"({"jarpattern": "x", "other": [1, {"deep": null}]})", RuleConditionLeaf{}},
        {"all with empty list", R"({"all": []})", RuleConditionAll{}},
        {"top-level all drops leaf members",
         R"({"mod": "m", "all": [{"jarPattern": "p"}], "duplicate": true})",
         RuleConditionAll{{leaf(std::nullopt, std::nullopt, "p")}}},
        {"nested object keeps all three",
         R"({"all": [{"mod": "m", "all": [{"jarPattern": "p"}], "duplicate": true}]})",
         RuleConditionAll{{nested_full}}},
        {"leaf array of two", R"([[], "x"])", array_mod},
        {"leaf array with nulls", R"([[], "x", null, null, null])", array_mod},
        {"leaf members null", R"({"mod": null, "version": null, "jarPattern": null, "duplicate": null})",
         RuleConditionLeaf{}},
        {"array leaves inside all", R"({"all": [[[], "a"], {"mod": "b"}]})",
         RuleConditionAll{{leaf("a"), leaf("b")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_when(c.when), c.expected);
    }
}

TEST(RulesFile, ConditionShapeErrorsGiveOneMessage) {
    // Each text is valid JSON that fits neither form. Strings are not converted to flags, a
    // repeated known key is refused even with equal values, and six positional items are one too
    // many. In the deeply nested case the bad string makes the innermost leaf_from fail, and that
    // failure passes up through each enclosing list.
    const std::string_view cases[] = {
        "null",
        R"("text")",
        "12",
        "true",
        R"({"all": null})",
        R"({"all": "x"})",
        R"({"all": [], "all": []})",
        R"({"mod": 5})",
        R"({"mod": "a", "mod": "b"})",
        R"({"duplicate": "true"})",
        R"({"all": [{"all": [{"all": ["deep string"]}]}]})",
        R"([[], null, null, null, null, null])",
        R"([null])",
        R"({"all": [{"mod": "a"}, {"version": 1.5}]})",
    };
    for (const auto& when : cases) {
        SCOPED_TRACE(std::string(when));
        const std::string text = file_with_when(when);
        auto file = parse_rules_file(text);
        ASSERT_TRUE(file.is_error());
        EXPECT_EQ(file.error().kind(), CoreErrorKind::Json);
        const std::string& message = file.error().text();
        EXPECT_EQ(message.substr(0, mismatch.size()), mismatch);
        // The message must not tell which form was tried or why it was refused.
        EXPECT_EQ(message.find("RuleConditionLeaf"), std::string::npos);
        EXPECT_EQ(message.find("RuleCondition::All"), std::string::npos);
        // The position is where reading stopped: just after the `when` value.
        const std::string position = " at line 1 column " + std::to_string(text.size() - 2);
        // Compares the whole rest of the message, so nothing may follow the column. The text ends
        // in "}]}"; for `null` the reader stops after the four letters, condition_mismatch_error
        // steps over the rule's own brace, and the last two characters remain, hence size minus 2.
        EXPECT_EQ(message.substr(mismatch.size()), position);
    }
}

TEST(RulesFile, SyntaxErrorsInsideWhenKeepTheirOwnMessage) {
    struct Case {
        std::string_view when;
        std::string_view message_start;
    };
    // read_raw fails here before either form is tried, so the reader's message comes through. The
    // unclosed string swallows the wrapper's closing brackets and runs to the end of input. In the
    // last case a number would be a shape fault for `mod` anyway, but its range is checked
    // earlier, during the raw read.
    const Case cases[] = {
        {R"({"mod": "a" "version": "b"})", "expected `,` or `}`"},
        {R"({"mod": "unclosed})", "EOF while parsing a string"},
        {R"({"mod": 1e999})", "number out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.when));
        auto file = parse_rules_file(file_with_when(c.when));
        ASSERT_TRUE(file.is_error());
        EXPECT_EQ(file.error().text().substr(0, c.message_start.size()), c.message_start);
    }
}

TEST(RulesFile, NestingLimitOfConditions) {
    // The `when` object and 61 objects below it are read; one more level exceeds the reader's limit.
    auto chain = [](int objects) {
        // Builds n objects with n - 1 arrays between them: chain(1) is {} and chain(2) is {"all":
        // [{}]}.
        std::string text;
        for (int level = 1; level < objects; ++level)
            text += R"({"all": [)";
        text += "{}";
        for (int level = 1; level < objects; ++level)
            text += "]}";
        return text;
    };
    // The wrapper adds three levels: file object, rules array and rule object. With 62 objects and
    // 61 arrays the depth is 126; one more object brings another array too, giving 128, so the
    // limit falls between them.
    EXPECT_TRUE(parse_rules_file(file_with_when(chain(62))).has_value());
    auto too_deep = parse_rules_file(file_with_when(chain(63)));
    ASSERT_TRUE(too_deep.is_error());
    EXPECT_EQ(too_deep.error().text().substr(0, 24), "recursion limit exceeded");

    // Far deeper input fails the same way instead of exhausting the stack.
    std::string hostile(200000, '[');
    // The brackets are never closed, so the limit must be reported before the end of input is.
    auto hostile_result = parse_rules_file(file_with_when(hostile));
    ASSERT_TRUE(hostile_result.is_error());
    EXPECT_EQ(hostile_result.error().text().substr(0, 24), "recursion limit exceeded");
}

TEST(RulesFile, RecordErrors) {
    // Left without its closing brace and without `when`, so that each case can append members and
    // close the object itself.
    const std::string rule_head =
        R"({"id": "r", "type": "t", "severity": "s", "confidence": "c", "title": "T", "explanation": "E")";
    // `text` owns its characters because several cases are joined at run time, and a view of such
    // a temporary would dangle.
    struct Case {
        std::string_view name;
        std::string text;
        std::string_view message;
    };
    // In array form the length reported is the index of the first required element that is absent.
    // For ["r", "t", "s", "c"], elements 4 and 5 have defaults, so reading gets as far as `title`
    // at index 6. A default covers an absent member, not a null one: `loaders` refuses null
    // because it is a plain list.
    const Case cases[] = {
        {"version negative", R"({"version": -1, "rules": []})", "invalid value: integer `-1`, expected u32"},
        {"version fraction", R"({"version": 1.5, "rules": []})",
         "invalid type: floating point `1.5`, expected u32"},
        {"version string", R"({"version": "1", "rules": []})", "invalid type: string \"1\", expected u32"},
        {"missing rules", R"({"version": 1})", "missing field `rules`"},
        {"not a record", R"("rules")", "invalid type: string \"rules\", expected struct RulesFile"},
        {"rule not a record", R"({"version": 1, "rules": [7]})",
         "invalid type: integer `7`, expected struct RuleDefinition"},
        {"when missing", R"({"version": 1, "rules": [)" + rule_head + "}]}", "missing field `when`"},
        {"first missing in order", R"({"version": 1, "rules": [{"when": {}}]})", "missing field `id`"},
        {"loaders null", R"({"version": 1, "rules": [)" + rule_head + R"(, "when": {}, "loaders": null}]})",
         "invalid type: null, expected a sequence"},
        {"duplicate id", R"({"version": 1, "rules": [)" + rule_head + R"(, "id": "again", "when": {}}]})",
         "duplicate field `id`"},
        {"fix empty object", R"({"version": 1, "rules": [)" + rule_head + R"(, "when": {}, "fix": {}}]})",
         "missing field `action`"},
        {"fix string", R"({"version": 1, "rules": [)" + rule_head + R"(, "when": {}, "fix": "x"}]})",
         "invalid type: string \"x\", expected struct RuleFix"},
        {"rule array of four", R"({"version": 1, "rules": [["r", "t", "s", "c"]]})",
         "invalid length 6, expected struct RuleDefinition with 10 elements"},
        {"file array of one", R"([1])", "invalid length 1, expected struct RulesFile with 2 elements"},
        {"fix array empty", R"({"version": 1, "rules": [)" + rule_head + R"(, "when": {}, "fix": []}]})",
         "invalid length 0, expected struct RuleFix with 3 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = parse_rules_file(c.text);
        ASSERT_TRUE(file.is_error());
        EXPECT_EQ(file.error().kind(), CoreErrorKind::Json);
        EXPECT_EQ(file.error().text().substr(0, c.message.size()), c.message) << file.error().text();
    }
}

TEST(RulesFile, DefaultsAndArrayForms) {
    // The version is the largest value a u32 holds. The second rule stops after `when`, its ninth
    // element, and leaves `fix` to its default; the third gives all ten, with an empty positional
    // leaf as condition and a fix that holds just its action.
    auto file = parse_rules_file(R"({"version": 4294967295, "rules": [
        {"id": "a", "type": "t", "severity": "s", "confidence": "c", "title": "T", "explanation": "E",
         "when": {}, "fix": null},
        ["b", "t", "s", "c", ["1.20.1"], [], "T", "E", {"mod": "x"}],
        ["c", "t", "s", "c", [], ["forge"], "T", "E", [], ["disable-mod"]]
    ]})");
    ASSERT_TRUE(file.has_value()) << file.error().display();
    EXPECT_EQ(file->version, 4294967295u);
    ASSERT_EQ(file->rules.size(), 3u);
    EXPECT_TRUE(file->rules[0].minecraft_versions.empty());
    EXPECT_TRUE(file->rules[0].loaders.empty());
    EXPECT_FALSE(file->rules[0].fix.has_value());
    EXPECT_EQ(file->rules[1].minecraft_versions, std::vector<std::string>{"1.20.1"});
    EXPECT_FALSE(file->rules[1].fix.has_value());
    EXPECT_EQ(file->rules[1].when, RuleCondition(leaf("x")));
    ASSERT_TRUE(file->rules[2].fix.has_value());
    EXPECT_EQ(*file->rules[2].fix, (RuleFix{"disable-mod", std::nullopt, std::nullopt}));

    // A version of zero and an empty rule list are both accepted.
    auto empty = parse_rules_file(R"({"version": 0, "rules": []})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->rules.empty());
}

TEST(ApiManifest, ReadsAndRefuses) {
    // Repeated classes are kept as given, and the unknown member `extra` is ignored.
    auto manifest = parse_api_manifest(R"({"anchorMod": "create", "anchorVersionRange": "^6",
        "removedClasses": ["a/B", "a/B"], "removedSignatures": [], "message": "M", "title": "T", "extra": 1})");
    ASSERT_TRUE(manifest.has_value()) << manifest.error().display();
    EXPECT_EQ(manifest->anchor_mod, "create");
    EXPECT_EQ(manifest->removed_classes, (std::vector<std::string>{"a/B", "a/B"}));
    EXPECT_TRUE(manifest->removed_signatures.empty());

    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view message;
    };
    // When several members are missing, the earliest in record order is named: `removedClasses`
    // here, although `message` is absent too. Faults met while reading, such as a null list or a
    // repeated key, are reported ahead of members that are still missing.
    const Case cases[] = {
        {"lacks only title",
         R"({"anchorMod": "c", "anchorVersionRange": "*", "removedClasses": [], "removedSignatures": [], "message": "m"})",
         "missing field `title`"},
        {"earliest missing named",
         R"({"anchorMod": "c", "anchorVersionRange": "*", "removedSignatures": [], "title": "t"})",
         "missing field `removedClasses`"},
        {"null list", R"({"anchorMod": "c", "anchorVersionRange": "*", "removedClasses": null})",
         "invalid type: null, expected a sequence"},
        {"not a record", "3", "invalid type: integer `3`, expected struct ApiManifest"},
        {"short array", R"(["c", "*", [], []])",
         "invalid length 4, expected struct ApiManifest with 6 elements"},
        {"duplicate key", R"({"anchorMod": "c", "anchorMod": "d"})", "duplicate field `anchorMod`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = parse_api_manifest(c.text);
        ASSERT_TRUE(failed.is_error());
        EXPECT_EQ(failed.error().text().substr(0, c.message.size()), c.message) << failed.error().text();
    }
}

} // namespace
} // namespace kiv::rules

namespace kiv::rules {
namespace {

// The data directory that ships with the application must always read cleanly, and its rules
// must use only version ranges and patterns that the engine understands.
TEST(ShippedData, ParsesWithOurReaders) {
    // The build has to define KIV_SOURCE_DIR as the directory that holds `rules`, `data` and
    // `manifests`.
    const std::filesystem::path root = KIV_SOURCE_DIR;
    auto read = [](const std::filesystem::path& path) {
        // A file that cannot be opened yields an empty string, which is not valid JSON, so a wrong
        // path shows up as a failed parse below.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto rules = parse_rules_file(read(root / "rules" / "rules.json"));
    ASSERT_TRUE(rules.has_value()) << rules.error().display();
    EXPECT_FALSE(rules->rules.empty());
    std::set<std::string> ids;
    for (const auto& rule : rules->rules) {
        SCOPED_TRACE(rule.id);
        // The reader accepts repeated ids, so uniqueness is checked here; `second` is false when
        // the id was already in the set.
        EXPECT_TRUE(ids.insert(rule.id).second) << "rule ids must be unique";
        const auto* all = std::get_if<RuleConditionAll>(&rule.when);
        // Shipped rules must use the All form, although the reader would also take a single leaf.
        // A failure ends the whole test, not just this rule.
        ASSERT_NE(all, nullptr);
        for (const auto& leaf : all->all) {
            // The reader stores ranges and patterns as plain text, so a malformed one would still
            // load; compiling them here brings it to light.
            if (leaf.version) {
                EXPECT_TRUE(parse_version_range(*leaf.version).has_value()) << *leaf.version;
            }
            if (leaf.jar_pattern) {
                EXPECT_TRUE(JarPattern::compile(*leaf.jar_pattern).has_value()) << *leaf.jar_pattern;
            }
        }
    }

    auto client_ids = parse_client_mod_ids(read(root / "data" / "client-mod-ids.json"));
    ASSERT_TRUE(client_ids.has_value()) << client_ids.error().display();
    EXPECT_FALSE(client_ids->ids.empty());

    auto manifest = parse_api_manifest(read(root / "manifests" / "create-6.json"));
    ASSERT_TRUE(manifest.has_value()) << manifest.error().display();
    EXPECT_EQ(manifest->anchor_mod, "create");
    // The two versions stand on either side of the manifest's range, and the second also has a
    // letter as its last part.
    EXPECT_TRUE(version_matches_range(manifest->anchor_version_range, "6.0.4"));
    EXPECT_FALSE(version_matches_range(manifest->anchor_version_range, "0.5.1.f"));
}

} // namespace
} // namespace kiv::rules
