/*
 * Exercises the rules engine from single conditions up to the rules that ship with the
 * application. Small builders make instances, leaves and rules, and tables of cases vary one
 * aspect at a time, mostly through eval_condition, rule_affected_mods or evaluate_rules. The later
 * tests cover the order of findings, a pattern cache shared between threads and the errors of
 * load_rules. Many expectations depend on the order of jars in an instance, because the first
 * enabled jar of an id supplies the version and the affected jars are listed in that order.
 */
#include "core/rules/rules_engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/json/writer.h"
#include "core/rules/test_support.h"

namespace kiv::rules {
namespace {

using model::Confidence;
using model::InstanceInfo;
using model::LoaderType;
using model::ModInfo;
using model::Severity;
using test_support::mod_jar;

// The defaults suit tests that do not care about loader or game version: Fabric on 1.20.1.
InstanceInfo instance_with(std::vector<ModInfo> mods, LoaderType loader = LoaderType::Fabric,
                           std::string minecraft = "1.20.1") {
    InstanceInfo instance;
    instance.name = "pack";
    instance.minecraft_version = std::move(minecraft);
    instance.loader.loader_type = loader;
    instance.mods = std::move(mods);
    return instance;
}

RuleConditionLeaf when_mod(std::string id, std::optional<std::string> version = std::nullopt) {
    RuleConditionLeaf leaf;
    leaf.mod = std::move(id);
    leaf.version = std::move(version);
    return leaf;
}

RuleConditionLeaf when_pattern(std::string pattern) {
    RuleConditionLeaf leaf;
    leaf.jar_pattern = std::move(pattern);
    return leaf;
}

// The id is optional so that a duplicate test naming no mod can be built, which must be false.
RuleConditionLeaf when_duplicate(std::optional<std::string> id) {
    RuleConditionLeaf leaf;
    leaf.mod = std::move(id);
    leaf.duplicate = true;
    return leaf;
}

// Leaves versions, loaders and fix unset, so the rule applies to any instance and suggests no
// action until a test fills them in.
RuleDefinition rule(std::string id, RuleCondition when) {
    RuleDefinition definition;
    definition.id = std::move(id);
    definition.type = "compatibility";
    definition.severity = "warning";
    definition.confidence = "high";
    // Reads the id from the definition because the parameter has already been moved from.
    definition.title = "Title " + definition.id;
    definition.explanation = "Explanation";
    definition.when = std::move(when);
    return definition;
}

// File names tell apart jars that share a mod id, and comparing the lists checks their order as
// well.
std::vector<std::string> file_names(const std::vector<ModInfo>& mods) {
    std::vector<std::string> names;
    for (const auto& mod : mods)
        names.push_back(mod.file_name);
    return names;
}

TEST(RulesEngine, ConditionKinds) {
    // The order matters: sodium 0.5.8 stands before 0.6.0, and the unparseable create version
    // before 6.0.4, so the later jar would give the opposite answer. The disabled ferritecore
    // 6.0.0 comes before the enabled 5.0.0 to show that it does not count as the first jar.
    const InstanceInfo instance = instance_with({
        mod_jar("sodium-a.jar", "sodium", "0.5.8+mc1.20.1"),
        mod_jar("sodium-b.jar", "sodium", "0.6.0"),
        mod_jar("iris.jar", "iris", "1.7.0"),
        mod_jar("iris-old.jar", "iris", "1.6.0", true),
        mod_jar("create.jar", "create", "not-a-version"),
        mod_jar("create-new.jar", "create", "6.0.4"),
        mod_jar("worldedit.jar", "worldedit", "7.2.0", true),
        mod_jar("ferritecore-off.jar", "ferritecore", "6.0.0", true),
        mod_jar("ferritecore.jar", "ferritecore", "5.0.0"),
    });
    RuleConditionLeaf nested_all;
    nested_all.all = {when_mod("sodium"), when_mod("iris")};
    RuleConditionLeaf nested_all_failing;
    nested_all_failing.all = {when_mod("sodium"), when_mod("missing")};
    // Its two children hold while its own mod is absent, so a true result shows that the nested
    // list alone decides.
    RuleConditionLeaf all_beats_members = nested_all;
    all_beats_members.mod = "missing";
    // The pattern finds iris.jar while the mod is absent, so the result is true only if the mod is
    // ignored.
    RuleConditionLeaf pattern_beats_mod = when_pattern("^iris\\.jar$");
    pattern_beats_mod.mod = "missing";
    RuleConditionLeaf empty_nested_all;

    struct Case {
        std::string_view name;
        RuleConditionLeaf leaf;
        bool expected;
    };
    // In the malformed range the two bounds are parted by a space. Version 1.7.0 lies within both,
    // so false shows that the range is refused as a whole. For ferritecore, ">=6" is false and
    // "<6" true because 5.0.0 is the version compared. The pattern "iris-old" fits one file name,
    // but that jar is disabled.
    const Case cases[] = {
        {"mod present", when_mod("sodium"), true},
        {"mod absent", when_mod("lithium"), false},
        {"mod only disabled", when_mod("iris-old"), false},
        {"mod present only as a disabled jar", when_mod("worldedit"), false},
        {"a disabled first jar is passed over for the version", when_mod("ferritecore", ">=6"), false},
        {"the first enabled jar gives the version", when_mod("ferritecore", "<6"), true},
        {"first jar version in range", when_mod("sodium", "<0.6"), true},
        {"only the first jar is tested", when_mod("sodium", ">=0.6"), false},
        {"unparseable first version", when_mod("create", ">=6"), false},
        {"malformed range", when_mod("iris", ">=1.0 <2"), false},
        {"duplicate of two enabled jars", when_duplicate("sodium"), true},
        {"one enabled and one disabled is no duplicate", when_duplicate("iris"), false},
        {"duplicate without mod", when_duplicate(std::nullopt), false},
        {"pattern matches a file", when_pattern("^create-new"), true},
        {"pattern matches only disabled jar", when_pattern("iris-old"), false},
        {"pattern that does not compile", when_pattern("(iris"), false},
        {"pattern decides alone", pattern_beats_mod, true},
        {"nested all holds", nested_all, true},
        {"nested all fails", nested_all_failing, false},
        {"nested all decides over members", all_beats_members, true},
        {"empty leaf", empty_nested_all, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(eval_condition(c.leaf, instance), c.expected);
    }
}

// The condition holds in all cases, since both instances contain the mod "a"; only the two filters
// decide whether the rule fires.
TEST(RulesEngine, VersionAndLoaderFilters) {
    const InstanceInfo fabric = instance_with({mod_jar("a.jar", "a")}, LoaderType::Fabric, "1.20.1");
    const InstanceInfo unknown = instance_with({mod_jar("a.jar", "a")}, LoaderType::Unknown, "1.20.1");
    struct Case {
        std::string_view name;
        std::vector<std::string> minecraft;
        std::vector<std::string> loaders;
        const InstanceInfo* instance;
        bool fires;
    };
    // Both filters compare whole words: "1.20" does not cover 1.20.1, and "Fabric" differs from
    // the loader's word "fabric". An unrecognised loader has a word of its own, "unknown", and is
    // not taken for Fabric.
    const Case cases[] = {
        {"no restriction", {}, {}, &fabric, true},
        {"exact version and loader", {"1.20.1"}, {"fabric"}, &fabric, true},
        {"stars", {"*"}, {"*"}, &fabric, true},
        {"major version is no prefix match", {"1.20"}, {}, &fabric, false},
        {"other loader", {}, {"forge", "quilt"}, &fabric, false},
        {"capitalised loader never matches", {}, {"Fabric"}, &fabric, false},
        {"unknown loader by its word", {}, {"unknown"}, &unknown, true},
        {"unknown loader not by fabric", {}, {"fabric"}, &unknown, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RulesFile file;
        file.rules.push_back(rule("r", when_mod("a")));
        file.rules.back().minecraft_versions = c.minecraft;
        file.rules.back().loaders = c.loaders;
        EXPECT_EQ(evaluate_rules(file, *c.instance).size(), c.fires ? 1u : 0u);
    }
}

TEST(RulesEngine, FindingFieldsAndFixes) {
    // The OptiFine jar has the id "unknown", so only the pattern can find it.
    const InstanceInfo instance =
        instance_with({mod_jar("optifine_1.jar", "unknown"), mod_jar("create.jar", "create")});
    struct Case {
        std::string_view name;
        std::string severity;
        std::string confidence;
        std::optional<RuleFix> fix;
        Severity expected_severity;
        Confidence expected_confidence;
        std::string_view expected_action; // compact JSON of the action, empty for none
    };
    // A fix without a mod gives no payload, so the note "n" disappears and the label keeps its
    // trailing space after "Disable". With a mod, the payload also carries the condition's
    // pattern, and its keys come out in alphabetical order whatever order they were added in. An
    // absent note is written as null. An action the engine has no label for is labelled with its
    // own name.
    const Case cases[] = {
        {"capitals fold", "BLOCKING", "High", std::nullopt, Severity::Blocking, Confidence::High, ""},
        {"unknown words", "error", "certain", std::nullopt, Severity::Info, Confidence::Low, ""},
        {"empty words", "", "", std::nullopt, Severity::Info, Confidence::Low, ""},
        {"kelvin sign folds to k", "bloc\u212Aing", "medium", std::nullopt, Severity::Blocking,
         Confidence::Medium, ""},
        {"disable without mod", "warning", "low", RuleFix{"disable-mod", std::nullopt, "n"},
         Severity::Warning, Confidence::Low,
         R"({"id":"disable-mod","label":"Disable ","action_type":"disable-mod"})"},
        {"disable with mod and pattern", "info", "low", RuleFix{"disable-mod", "create", std::nullopt},
         Severity::Info, Confidence::Low,
         R"({"id":"disable-mod","label":"Disable create","action_type":"disable-mod","payload":{"jarPattern":"^optifine_","modId":"create","note":null}})"},
        {"keep newer", "info", "low", RuleFix{"keep-newer-duplicate", "create", "keep one"}, Severity::Info,
         Confidence::Low,
         R"({"id":"keep-newer-duplicate","label":"Keep newest duplicate only","action_type":"keep-newer-duplicate","payload":{"jarPattern":"^optifine_","modId":"create","note":"keep one"}})"},
        {"other action", "info", "low", RuleFix{"update-mod", std::nullopt, std::nullopt}, Severity::Info,
         Confidence::Low, R"({"id":"update-mod","label":"update-mod","action_type":"update-mod"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RulesFile file;
        // Both leaves hold for the instance, so the rule fires in each case and only the severity,
        // confidence and fix vary.
        file.rules.push_back(
            rule("optifine-create", RuleConditionAll{{when_pattern("^optifine_"), when_mod("create")}}));
        file.rules.back().severity = c.severity;
        file.rules.back().confidence = c.confidence;
        file.rules.back().fix = c.fix;
        const auto findings = evaluate_rules(file, instance);
        ASSERT_EQ(findings.size(), 1u);
        const model::Finding& finding = findings[0];
        EXPECT_EQ(finding.id, "optifine-create");
        EXPECT_EQ(finding.rule_id, "optifine-create");
        EXPECT_EQ(finding.severity, c.expected_severity);
        EXPECT_EQ(finding.confidence, c.expected_confidence);
        EXPECT_EQ(finding.title, "Title optifine-create");
        EXPECT_EQ(finding.sources, std::vector<std::string>{"rule"});
        // Rules do not fill in technical details, so the field must stay unset.
        EXPECT_FALSE(finding.technical_details.has_value());
        // The first pattern names the affected jars.
        EXPECT_EQ(file_names(finding.affected_mods), std::vector<std::string>{"optifine_1.jar"});
        if (c.expected_action.empty()) {
            EXPECT_TRUE(finding.suggested_actions.empty());
        } else {
            ASSERT_EQ(finding.suggested_actions.size(), 1u);
            // Comparing the serialized action covers its id, label, type and payload at once,
            // including keys that must be absent.
            EXPECT_EQ(json::to_compact_json(finding.suggested_actions[0]), c.expected_action);
        }
    }
}

TEST(RulesEngine, AffectedMods) {
    // The two jars of "a" are separated by "b", and "c" exists only as a disabled jar, so the
    // expected lists show both the jar order and the exclusion of disabled jars.
    const std::vector<ModInfo> mods = {
        mod_jar("a-1.jar", "a"), mod_jar("b-1.jar", "b"),
        mod_jar("a-2.jar", "a"), mod_jar("c-1.jar", "c", "1.0.0", true),
        mod_jar("d-1.jar", "d"),
    };
    // A leaf with a mod of its own and a nested list. Its truth would depend on the list alone,
    // yet both ids count towards the affected jars.
    RuleConditionLeaf parent = when_mod("b");
    parent.all = {when_mod("d")};
    struct Case {
        std::string_view name;
        RuleCondition when;
        std::optional<RuleFix> fix;
        std::vector<std::string> expected;
    };
    // Some of these conditions would not hold, such as "b" together with "^zzz":
    // rule_affected_mods does not evaluate the condition, it only chooses jars. There "^zzz" finds
    // nothing, so the id "b" gives b-1.jar. The broken pattern "((" falls back to ids in the same
    // way, and with an empty condition the fix alone can supply the id.
    const Case cases[] = {
        {"pattern matches",
         RuleConditionAll{{when_mod("b"), when_pattern("^a-")}},
         std::nullopt,
         {"a-1.jar", "a-2.jar"}},
        {"pattern matches nothing falls back to ids",
         RuleConditionAll{{when_mod("b"), when_pattern("^zzz")}},
         std::nullopt,
         {"b-1.jar"}},
        {"pattern does not compile falls back",
         RuleConditionAll{{when_pattern("(("), when_mod("d")}},
         std::nullopt,
         {"d-1.jar"}},
        {"ids of children and parents", RuleConditionAll{{parent}}, std::nullopt, {"b-1.jar", "d-1.jar"}},
        {"fix mod counts",
         RuleConditionAll{},
         RuleFix{"disable-mod", "a", std::nullopt},
         {"a-1.jar", "a-2.jar"}},
        {"disabled jars never", RuleCondition(when_mod("c")), std::nullopt, {}},
        {"nothing named", RuleConditionAll{}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuleDefinition definition = rule("r", c.when);
        definition.fix = c.fix;
        EXPECT_EQ(file_names(rule_affected_mods(definition, mods)), c.expected);
    }
}

TEST(RulesEngine, RulesFireInFileOrderOncePerRule) {
    const InstanceInfo instance =
        instance_with({mod_jar("x-1.jar", "x"), mod_jar("x-2.jar", "x"), mod_jar("y.jar", "y")});
    // The titles run against the file order, "B" before "A", so sorting the findings by title
    // would fail the test.
    RulesFile file;
    file.rules.push_back(rule("second-title-first", RuleCondition(when_duplicate("x"))));
    file.rules.back().title = "B";
    file.rules.push_back(rule("no-affected", RuleConditionAll{})); // holds, names nothing
    file.rules.push_back(rule("not-holding", RuleCondition(when_mod("z"))));
    file.rules.push_back(rule("first-title-second", RuleConditionAll{{when_mod("y"), when_mod("x")}}));
    file.rules.back().title = "A";
    const auto findings = evaluate_rules(file, instance);
    // Two of the four rules fire: "no-affected" holds but points at no jar, and "z" is not
    // installed.
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].id, "second-title-first");
    // The two duplicate jars are reported in one finding, not one finding each.
    EXPECT_EQ(file_names(findings[0].affected_mods), (std::vector<std::string>{"x-1.jar", "x-2.jar"}));
    EXPECT_EQ(findings[1].id, "first-title-second");
    // The condition names "y" before "x", but the jars come in the order of the instance.
    EXPECT_EQ(file_names(findings[1].affected_mods),
              (std::vector<std::string>{"x-1.jar", "x-2.jar", "y.jar"}));

    // The empty All form holds: with a fix naming an enabled jar the rule fires.
    file.rules[1].fix = RuleFix{"disable-mod", "y", std::nullopt};
    EXPECT_EQ(evaluate_rules(file, instance).size(), 3u);
}

// One cache of compiled patterns serves evaluations of other instances and of several threads at
// once, each giving what an evaluation with a cache of its own gives; a pattern that does not
// compile stays false from the cache too.
TEST(RulesEngine, APatternCacheServesEvaluationsOfSeveralInstancesAndThreads) {
    RulesFile file;
    file.rules.push_back(rule("optifine", RuleCondition(when_pattern("(?i)^optifine.*\\.jar$"))));
    file.rules.push_back(rule("broken", RuleCondition(when_pattern("(unclosed"))));
    // Needs two different jars, so it tells the first instance from the third, which has OptiFine
    // but no Sodium.
    file.rules.push_back(
        rule("sodium-and-optifine", RuleConditionAll{{when_pattern("optifine"), when_pattern("^sodium-")}}));
    // The file "(unclosed.jar" contains the broken pattern's text literally, so the "broken" rule
    // would fire there if the pattern were ever treated as plain text. The second instance matches
    // none of the rules.
    const std::vector<InstanceInfo> instances = {
        instance_with({mod_jar("optifine_1.20.1.jar", "optifine"), mod_jar("sodium-0.5.jar", "sodium")}),
        instance_with({mod_jar("sodium-0.5.jar", "sodium")}),
        instance_with({mod_jar("optifine-hd.jar", "optifine"), mod_jar("(unclosed.jar", "x")}),
    };
    // Computed by the overload that makes a new cache for each call, which gives the yardstick for
    // the shared cache.
    std::vector<std::vector<std::string>> expected;
    for (const auto& instance : instances) {
        std::vector<std::string> ids;
        for (const auto& finding : evaluate_rules(file, instance))
            ids.push_back(finding.id);
        expected.push_back(ids);
    }
    // Checks the yardstick against fixed lists first, as otherwise both ways of evaluating could
    // be wrong alike and still agree.
    EXPECT_EQ(expected,
              (std::vector<std::vector<std::string>>{{"optifine", "sodium-and-optifine"}, {}, {"optifine"}}));
    // Starts empty, so the threads may also meet while the patterns are first being compiled, not
    // only when reading finished ones.
    PatternCache patterns;
    // One slot for each of four threads. The outer vector does not grow afterwards, so each thread
    // appends to its own list without a lock.
    std::vector<std::vector<std::vector<std::string>>> seen(4);
    std::vector<std::thread> threads;
    for (auto& thread_seen : seen)
        threads.emplace_back([&] {
            // Each round adds one list for each of the three instances, so a thread ends with 60
            // lists. The rounds after the first find the patterns in the cache, including the one
            // that failed.
            for (int round = 0; round < 20; ++round)
                for (const auto& instance : instances) {
                    std::vector<std::string> ids;
                    for (const auto& finding : evaluate_rules(file, instance, patterns))
                        ids.push_back(finding.id);
                    thread_seen.push_back(ids);
                }
        });
    // The results may be read only once all threads have finished; a thread still joinable when
    // destroyed would also end the program.
    for (auto& thread : threads)
        thread.join();
    for (const auto& thread_seen : seen)
        for (size_t index = 0; index < thread_seen.size(); ++index)
            EXPECT_EQ(thread_seen[index], expected[index % instances.size()]);
    EXPECT_EQ(patterns.get("(unclosed"), nullptr);
}

// The rules that ship with the application fire on the combinations they describe and stay
// silent on their near misses (other versions, the other loader family, disabled jars,
// file names that only look like OptiFine).
TEST(ShippedRules, FireOnTheirCombinationsOnly) {
    // Reads the rules file from the source tree, so an edit to the shipped rules is tested without
    // being copied here.
    auto rules = load_rules(KIV_SOURCE_DIR);
    ASSERT_TRUE(rules.has_value()) << rules.error().display();
    struct Case {
        std::string_view name;
        LoaderType loader;
        std::vector<ModInfo> mods;
        std::vector<std::string> fired;
    };
    // Cases stand beside their near misses: Indium fires with Sodium 0.6.0-beta.2 but not with
    // 0.5.11, and Create 6.0.4 with Flywheel 0.6.11-13 but not with 1.0.0-215, while Create
    // 0.5.1.f accepts the old Flywheel. OptiFine jars carry the id "unknown", so a rule has to
    // recognise them by file name. The game version is 1.20.1 throughout, whatever the jar names
    // and versions mention.
    const Case cases[] = {
        {"OptiFabric with Sodium and Iris",
         LoaderType::Fabric,
         {mod_jar("optifabric-1.14.3.jar", "optifabric", "1.14.3"),
          mod_jar("OptiFine_1.20.1_HD_U_I6.jar", "unknown"),
          mod_jar("sodium.jar", "sodium", "0.5.11+mc1.20.1"), mod_jar("iris.jar", "iris", "1.7.2+mc1.20.1")},
         {"optifine-with-sodium", "optifine-with-iris"}},
        {"a disabled OptiFabric",
         LoaderType::Quilt,
         {mod_jar("optifabric-1.14.3.jar", "optifabric", "1.14.3", true),
          mod_jar("sodium.jar", "sodium", "0.5.11")},
         {}},
        {"OptiFine on Forge with Embeddium, Oculus and Create",
         LoaderType::Forge,
         {mod_jar("OptiFine_1.20.1_HD_U_I6.jar", "unknown"),
          mod_jar("embeddium.jar", "embeddium", "0.3.31+mc1.20.1"), mod_jar("oculus.jar", "oculus", "1.8.0"),
          mod_jar("create.jar", "create", "6.0.4")},
         {"optifine-with-embeddium", "optifine-with-oculus", "optifine-with-create"}},
        {"OptiFine preview jar with Rubidium",
         LoaderType::Forge,
         {mod_jar("preview_OptiFine_1.20.4_HD_U_I7_pre3.jar", "unknown"),
          mod_jar("rubidium.jar", "rubidium", "0.7.1")},
         {"optifine-with-rubidium"}},
        {"OptiFabric's own jar is not OptiFine",
         LoaderType::Fabric,
         {mod_jar("optifabric-1.14.3.jar", "optifabric", "1.14.3"), mod_jar("create.jar", "create", "6.0.4")},
         {}},
        {"Indium with Sodium 0.6",
         LoaderType::Fabric,
         {mod_jar("indium.jar", "indium", "1.0.34+mc1.21"),
          mod_jar("sodium.jar", "sodium", "0.6.0-beta.2+mc1.21.1")},
         {"indium-with-sodium-0.6"}},
        {"Indium with Sodium 0.5",
         LoaderType::Fabric,
         {mod_jar("indium.jar", "indium", "1.0.30+mc1.20.4"),
          mod_jar("sodium.jar", "sodium", "0.5.11+mc1.20.1")},
         {}},
        {"Create 6 with Flywheel 0.6",
         LoaderType::Forge,
         {mod_jar("create.jar", "create", "6.0.4"), mod_jar("flywheel.jar", "flywheel", "0.6.11-13")},
         {"create-6-with-old-flywheel"}},
        {"Create 6 with Flywheel 1.0",
         LoaderType::NeoForge,
         {mod_jar("create.jar", "create", "6.0.4"), mod_jar("flywheel.jar", "flywheel", "1.0.0-215")},
         {}},
        {"Create 0.5 with Flywheel 0.6",
         LoaderType::Forge,
         {mod_jar("create.jar", "create", "0.5.1.f"), mod_jar("flywheel.jar", "flywheel", "0.6.10-7")},
         {}},
        {"two Sodium ports and two shader loaders on NeoForge",
         LoaderType::NeoForge,
         {mod_jar("sodium.jar", "sodium", "0.6.0"), mod_jar("embeddium.jar", "embeddium", "1.0.11"),
          mod_jar("iris.jar", "iris", "1.8.0"), mod_jar("oculus.jar", "oculus", "1.8.0")},
         {"sodium-with-embeddium", "iris-with-oculus"}},
        {"Sodium beside Iris on Fabric is the usual pair",
         LoaderType::Fabric,
         {mod_jar("sodium.jar", "sodium", "0.6.0"), mod_jar("iris.jar", "iris", "1.8.0")},
         {}},
        {"Embeddium with Rubidium",
         LoaderType::Forge,
         {mod_jar("embeddium.jar", "embeddium", "0.3.31"), mod_jar("rubidium.jar", "rubidium", "0.7.1")},
         {"embeddium-with-rubidium"}},
        {"Starlight with Phosphor",
         LoaderType::Fabric,
         {mod_jar("starlight.jar", "starlight", "1.1.2"), mod_jar("phosphor.jar", "phosphor", "0.8.1")},
         {"starlight-with-phosphor"}},
        {"both editions of Xaero's Minimap",
         LoaderType::Forge,
         {mod_jar("minimap.jar", "xaerominimap", "24.2.0"),
          mod_jar("minimap-fair.jar", "xaerominimapfair", "24.2.0")},
         {"xaero-minimap-both-editions"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> fired;
        for (const auto& finding : evaluate_rules(*rules, instance_with(c.mods, c.loader)))
            fired.push_back(finding.id);
        // The lists must be equal, so a shipped rule that fires unexpectedly fails the case just
        // as a silent one does, and the ids must follow the order of the rules file.
        EXPECT_EQ(fired, c.fired);
    }
}

TEST(RulesEngine, LoadRulesFailures) {
    test_support::ScratchFolder scratch;
    const auto path = scratch.path() / "rules" / "rules.json";
    auto missing = load_rules(scratch.path());
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().kind(), CoreErrorKind::Other);
    EXPECT_EQ(missing.error().display(),
              "Failed to read rules at " + path.string() + ": No such file or directory (os error 2)");

    // Makes a folder at the path of the rules file itself, with its parents, so the read meets
    // something that exists but is not a regular file. The cause then differs from that of the
    // missing file above.
    std::filesystem::create_directories(path);
    auto folder = load_rules(scratch.path());
    ASSERT_TRUE(folder.is_error());
    EXPECT_EQ(folder.error().display(),
              "Failed to read rules at " + path.string() + ": Is a directory (os error 21)");

    // The empty folder has to go before a file can take its name.
    std::filesystem::remove(path);
    test_support::write_file(path, "{\"version\": 1, \"rules\": [}");
    auto broken = load_rules(scratch.path());
    ASSERT_TRUE(broken.is_error());
    EXPECT_EQ(broken.error().kind(), CoreErrorKind::Json);
    // Column 26 is the closing brace straight after "[", where the reader wants the first rule.
    // The message comes without the "Failed to read rules" prefix, because the file was read and
    // only its content is malformed.
    EXPECT_EQ(broken.error().display(), "JSON error: expected value at line 1 column 26");
}

} // namespace
} // namespace kiv::rules
