/*
 * Runs run_static_checks on instance records built by hand and compares the findings with exact
 * ids, wording, severities and action JSON, so a reworded message needs a change here as well.
 * instance_with supplies a Fabric instance whose versions are known, so findings come from what a
 * test adds to it, and depending supplies a jar with one declared dependency. The findings come
 * back as one flat list that the tests index by position. The order of the kinds is therefore
 * pinned too: unknown versions, jars without metadata, duplicates, missing dependencies,
 * client-only mods, loader mismatches. The tests share no state and can run in any order.
 */
#include "core/scan/static_checks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/json/writer.h"
#include "core/scan/test_mods.h"

namespace kiv::scan {
namespace {

using model::DependencyType;
using model::LoaderType;
using model::ModEnvironment;
using test_mods::ids_of;
using test_mods::mod_jar;

// The known Minecraft and loader versions keep the two version checks silent. Tests of those
// checks overwrite the fields with "unknown" afterwards.
model::InstanceInfo instance_with(std::vector<model::ModInfo> mods, LoaderType loader = LoaderType::Fabric) {
    model::InstanceInfo instance;
    instance.minecraft_version = "1.20.1";
    instance.loader = {loader, "0.15.0"};
    instance.mods = std::move(mods);
    return instance;
}

// The jar is named after its id, so "addon" gives addon.jar. With the default arguments the
// dependency is required and has no version range; tests push further dependencies onto the
// returned record.
model::ModInfo depending(std::string id, std::string dependency,
                         DependencyType type = DependencyType::Required,
                         std::optional<std::string> range = std::nullopt) {
    model::ModInfo mod = mod_jar(id + ".jar", id);
    mod.dependencies.push_back({std::move(dependency), std::move(range), type});
    return mod;
}

TEST(StaticChecks, DependencySatisfaction) {
    struct Case {
        std::string_view name;
        std::string dependency;
        std::vector<model::ModInfo> others;
        // Passed as nested_ids: ids that count as present although no entry of the mod list has
        // them.
        IdSet nested;
        // True when no missing-dep finding may be raised for the dependency.
        bool satisfied;
    };
    // Each row isolates one way a dependency can count as present, often next to a near miss that
    // must not. For example, cardinal-components-entity is satisfied by cardinal-components-base,
    // installed or nested, but not by a mod whose id is just "cardinal". A disabled jar still
    // satisfies a dependency, while a jar whose id is "unknown" does not satisfy a dependency on
    // "unknown".
    const Case cases[] = {
        {"porting_lib prefix", "porting_lib_base", {}, {}, true},
        {"porting_lib itself", "porting_lib", {}, {}, true},
        {"porting_lib prefix is exact", "porting-lib_base", {}, {}, false},
        {"built-in table", "fabricloader", {}, {}, true},
        {"built-in table is case-sensitive", "Minecraft", {}, {}, false},
        {"installed", "sodium", {mod_jar("s.jar", "sodium")}, {}, true},
        {"installed only as disabled jar", "sodium", {mod_jar("s.jar", "sodium", "1", true)}, {}, true},
        {"nested in another jar", "fabric-api-base", {}, {"fabric-api-base"}, true},
        {"fabric- module with fabric-api", "fabric-renderer-api", {mod_jar("f.jar", "fabric-api")}, {}, true},
        {"fabric- module without fabric-api", "fabric-renderer-api", {}, {}, false},
        {"alternative id", "balm-fabric", {mod_jar("b.jar", "balm")}, {}, true},
        {"-fabric suffix", "cloth-config-fabric", {mod_jar("c.jar", "cloth-config")}, {}, true},
        {"-fabric suffix without base", "cloth-config-fabric", {}, {}, false},
        {"cardinal components family",
         "cardinal-components-entity",
         {mod_jar("cc.jar", "cardinal-components-base")},
         {},
         true},
        {"cardinal components family via nested",
         "cardinal-components-entity",
         {},
         {"cardinal-components-base"},
         true},
        {"cardinal components absent",
         "cardinal-components-entity",
         {mod_jar("x.jar", "cardinal")},
         {},
         false},
        {"unknown ids do not count", "unknown", {mod_jar("u.jar", "unknown")}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<model::ModInfo> mods = c.others;
        mods.push_back(depending("addon", c.dependency));
        const auto findings = run_static_checks(instance_with(mods), {}, c.nested);
        // Looks for the one exact id instead of expecting an empty list, because a row's other
        // jars can raise findings of their own: u.jar with id "unknown" also gets a metadata
        // finding. The rows with satisfied set to false also guard the id format, since a changed
        // format would make them fail.
        bool missing = false;
        for (const auto& finding : findings)
            missing = missing || finding.id == "missing-dep-addon-" + c.dependency;
        EXPECT_EQ(missing, !c.satisfied);
    }
}

TEST(StaticChecks, MissingDependencyFinding) {
    model::ModInfo addon = depending("addon", "lib", DependencyType::Required, ">=1.2");
    addon.display_name = "Addon Mod";
    addon.dependencies.push_back({"opt", std::nullopt, DependencyType::Optional});
    addon.dependencies.push_back({"bad", std::nullopt, DependencyType::Incompatible});
    // The second declaration of lib has no range. That tells the two findings apart below: the
    // first carries ">=1.2" as its technical details, the second has none.
    addon.dependencies.push_back({"lib", std::nullopt, DependencyType::Required});
    const auto findings = run_static_checks(instance_with({addon}), {}, {});
    ASSERT_EQ(findings.size(), 2u); // declared twice, reported twice; optional and incompatible never
    const model::Finding& first = findings[0];
    EXPECT_EQ(first.id, "missing-dep-addon-lib");
    EXPECT_EQ(first.severity, model::Severity::Blocking);
    EXPECT_EQ(first.confidence, model::Confidence::High);
    EXPECT_EQ(first.title, "Addon Mod requires missing mod lib");
    EXPECT_EQ(first.explanation,
              "Addon Mod declares a required dependency on 'lib', which is not installed. Disable "
              "Addon Mod to let the rest of the pack load, or install the missing mod.");
    EXPECT_EQ(first.technical_details, ">=1.2");
    EXPECT_EQ(findings[1].technical_details, std::nullopt);
    EXPECT_EQ(first.sources, std::vector<std::string>{"static"});
    EXPECT_EQ(first.rule_id, std::nullopt);
    // An ASSERT, because the next check indexes the first action and must not run on an empty
    // list.
    ASSERT_EQ(first.suggested_actions.size(), 1u);
    // The action names the mod by its id, whereas the loader mismatch action names the jar file.
    // Comparing the compact JSON pins the field names and their order along with the values.
    EXPECT_EQ(
        json::to_compact_json(first.suggested_actions[0]),
        R"({"id":"disable-mod","label":"Disable Addon Mod","action_type":"disable-mod","payload":{"modId":"addon"}})");
}

// A jar whose nested jars a bound left unread may bundle any mod, so a dependency that nothing
// installed provides is reported as possibly missing, naming the jars, and never as missing.
TEST(StaticChecks, JarsWhoseNestedJarsWereLeftUnread) {
    model::ModInfo addon = depending("addon", "lib", DependencyType::Required, ">=1.2");
    addon.display_name = "Addon Mod";
    // sodium is installed below, so this dependency must stay unreported: an unread jar changes
    // only how unmet dependencies are worded and does not cast doubt on those that are met.
    addon.dependencies.push_back({"sodium", std::nullopt, DependencyType::Required});
    const model::ModInfo sodium = mod_jar("sodium.jar", "sodium");
    // The text beside the mod is the reason its inner jars were not read; it appears word for word
    // in the finding's explanation.
    std::vector<modfile::NestedJarsLeftUnread> unread{
        {mod_jar("bundle.jar", "bundle"), "the inner jars inflate to more than the 1000 bytes allowed"}};
    const auto findings = run_static_checks(instance_with({addon, sodium, unread[0].mod}), {}, {}, unread);
    ASSERT_EQ(ids_of(findings),
              (std::vector<std::string>{"nested-unread-bundle.jar", "missing-dep-addon-lib"}));

    const model::Finding& left_unread = findings[0];
    EXPECT_EQ(left_unread.severity, model::Severity::Info);
    EXPECT_EQ(left_unread.confidence, model::Confidence::High);
    EXPECT_EQ(left_unread.title, "Could not read the nested jars of bundle.jar");
    EXPECT_EQ(
        left_unread.explanation,
        "This jar's nested jars were left unread: the inner jars inflate to more than the 1000 bytes "
        "allowed. The mods they bundle are unknown, so a dependency they provide is reported as possibly "
        "missing.");
    ASSERT_EQ(left_unread.affected_mods.size(), 1u);
    EXPECT_EQ(left_unread.affected_mods[0].file_name, "bundle.jar");
    EXPECT_TRUE(left_unread.suggested_actions.empty());
    EXPECT_EQ(left_unread.sources, std::vector<std::string>{"static"});
    EXPECT_EQ(left_unread.technical_details, std::nullopt);

    // The id is the same as for a dependency known to be missing, so code that looks at the id
    // alone cannot tell the two apart. What changes is the severity, from Blocking to Warning, the
    // confidence, from High to Low, and the wording.
    const model::Finding& maybe_missing = findings[1];
    EXPECT_EQ(maybe_missing.severity, model::Severity::Warning);
    EXPECT_EQ(maybe_missing.confidence, model::Confidence::Low);
    EXPECT_EQ(maybe_missing.title, "Addon Mod requires mod lib, which may be missing");
    EXPECT_EQ(
        maybe_missing.explanation,
        "Addon Mod declares a required dependency on 'lib'. No installed mod provides it, but it may be "
        "bundled in bundle.jar, whose nested jars could not be read. If the game reports it missing, "
        "disable Addon Mod or install the missing mod.");
    EXPECT_EQ(maybe_missing.technical_details, ">=1.2");
    ASSERT_EQ(maybe_missing.suggested_actions.size(), 1u);
    EXPECT_EQ(maybe_missing.suggested_actions[0].label, "Disable Addon Mod");

    // Many such jars: the first six are named.
    for (int index = 2; index <= 7; ++index)
        unread.push_back({mod_jar(fmt::format("bundle-{}.jar", index), "b"), "bound"});
    // The list now holds bundle.jar and bundle-2.jar to bundle-7.jar, seven jars. That makes seven
    // nested-unread findings plus the one for lib, eight in all, and the explanation names six
    // jars and "1 more". None of the seven is in the mod list this time, so their findings come
    // from the unread list itself.
    const auto many = run_static_checks(instance_with({addon, sodium}), {}, {}, unread);
    ASSERT_EQ(many.size(), 8u);
    EXPECT_EQ(many.back().id, "missing-dep-addon-lib");
    EXPECT_NE(
        many.back().explanation.find(
            "bundled in bundle.jar, bundle-2.jar, bundle-3.jar, bundle-4.jar, bundle-5.jar, bundle-6.jar "
            "and 1 more, whose"),
        std::string::npos)
        << many.back().explanation;
}

TEST(StaticChecks, VersionAndMetadataFindings) {
    model::InstanceInfo unknown =
        instance_with({mod_jar("a.jar", "unknown"), mod_jar("b.jar", "unknown")}, LoaderType::Unknown);
    unknown.minecraft_version = "unknown";
    unknown.loader.version = "unknown";
    const auto findings = run_static_checks(unknown, {}, {});
    // Both jars have the id "unknown", yet no duplicate is reported: that id marks unreadable
    // metadata and says nothing about two jars being the same mod.
    EXPECT_EQ(ids_of(findings),
              (std::vector<std::string>{"unknown-minecraft-version", "unknown-loader-version",
                                        "unknown-mod-a.jar", "unknown-mod-b.jar"}));
    EXPECT_EQ(findings[2].title, "Could not read mod metadata for a.jar");
    EXPECT_EQ(findings[2].affected_mods.size(), 1u);

    // A Fabric instance whose loader version is unknown raises no loader finding.
    model::InstanceInfo fabric = instance_with({});
    fabric.loader.version = "unknown";
    EXPECT_TRUE(run_static_checks(fabric, {}, {}).empty());
}

TEST(StaticChecks, Duplicates) {
    // Only sodium has two enabled jars. The second iris jar is disabled, so it makes no duplicate,
    // although a disabled jar does satisfy a dependency. The sodium jars are not adjacent, so the
    // grouping must work across the list while naming the files in list order.
    const auto findings = run_static_checks(
        instance_with({mod_jar("sodium-1.jar", "sodium"), mod_jar("iris.jar", "iris"),
                       mod_jar("sodium-2.jar", "sodium"), mod_jar("iris-old.jar", "iris", "1", true),
                       mod_jar("x.jar", "unknown"), mod_jar("y.jar", "unknown")}),
        {}, {});
    std::vector<std::string> ids = ids_of(findings);
    EXPECT_EQ(ids, (std::vector<std::string>{"unknown-mod-x.jar", "unknown-mod-y.jar", "dup-sodium"}));
    const model::Finding& duplicate = findings[2];
    EXPECT_EQ(duplicate.title, "Duplicate mod: sodium");
    EXPECT_EQ(
        duplicate.explanation,
        "Multiple jars provide mod id 'sodium'. This can cause crashes or odd behavior. Files: sodium-1.jar, "
        "sodium-2.jar");
    EXPECT_EQ(duplicate.severity, model::Severity::Warning);
    ASSERT_EQ(duplicate.suggested_actions.size(), 1u);
    EXPECT_EQ(
        json::to_compact_json(duplicate.suggested_actions[0]),
        R"({"id":"keep-newer","label":"Keep newest version only","action_type":"keep-newer-duplicate","payload":{"modId":"sodium"}})");
}

TEST(StaticChecks, ClientOnlyMods) {
    struct Case {
        std::string_view name;
        size_t count;
        std::string_view title;
        std::string_view ending;
    };
    // Up to six mods are named and the rest are counted: with seven, m0 to m5 are named and "and 1
    // more" follows; with ten, "and 4 more". The title keeps the plural even for one mod.
    const Case cases[] = {
        {"one", 1, "1 client-only mods", "Examples: Mod 0 (m0)."},
        {"six", 6, "6 client-only mods", "Mod 4 (m4), Mod 5 (m5)."},
        {"seven", 7, "7 client-only mods", "Mod 5 (m5) and 1 more."},
        {"ten", 10, "10 client-only mods", "Mod 5 (m5) and 4 more."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<model::ModInfo> mods;
        IdSet client_ids;
        for (size_t index = 0; index < c.count; ++index) {
            model::ModInfo mod = mod_jar(fmt::format("m{}.jar", index), fmt::format("m{}", index));
            mod.display_name = "Mod " + std::to_string(index);
            // Half are listed by id, half declare the client environment; disabled ones count too.
            if (index % 2 == 0)
                client_ids.insert(mod.mod_id);
            else
                mod.environment = ModEnvironment::Client;
            // The mod at index 1 declares the client environment and is disabled, so every row but
            // the first checks that disabled mods are counted.
            mod.disabled = index == 1;
            mods.push_back(mod);
        }
        // Matches neither the id set nor the client environment, so it must appear in neither the
        // count nor the affected mods.
        mods.push_back(mod_jar("server.jar", "server-mod"));
        const auto findings = run_static_checks(instance_with(mods), client_ids, {});
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(findings[0].id, "client-only-mods");
        EXPECT_EQ(findings[0].severity, model::Severity::Info);
        EXPECT_EQ(findings[0].confidence, model::Confidence::High);
        EXPECT_EQ(findings[0].title, c.title);
        EXPECT_TRUE(findings[0].explanation.starts_with(
            "These mods run only on the game client (rendering, UI, performance, etc.). They are expected in "
            "a client "
            "modpack and are skipped when generating a server. Disable individual mods below only if you are "
            "troubleshooting crashes or conflicts. Examples: Mod 0 (m0)"));
        EXPECT_TRUE(findings[0].explanation.ends_with(c.ending)) << findings[0].explanation;
        // Only the examples in the text stop at six; affected_mods holds every client-only mod.
        EXPECT_EQ(findings[0].affected_mods.size(), c.count);
    }
}

// A folder of thousands of jars is checked in runs of mods on several threads: every kind of
// finding still comes in mod order, each kind after the one before it, and nothing at the edges
// of a run is lost or found twice.
TEST(StaticChecks, AFolderOfThousandsOfJarsIsCheckedInModOrder) {
    // The moduli 7, 5, 3, 4 and 11 overlap, so many jars raise several kinds of finding at once.
    // The expected lists are filled in the same pass and are therefore in mod order. Jar 0 meets
    // every condition except the id-set branch, which its client environment already rules out.
    constexpr size_t count = 3001;
    std::vector<model::ModInfo> mods;
    IdSet client_ids;
    std::vector<std::string> unknown, missing, mismatches, client_only;
    for (size_t index = 0; index < count; ++index) {
        const std::string id = fmt::format("m{}", index);
        model::ModInfo mod = mod_jar(id + ".jar", index % 7 == 0 ? "unknown" : id);
        if (index % 7 == 0)
            unknown.push_back("unknown-mod-" + mod.file_name);
        if (index % 5 == 0) {
            mod.dependencies.push_back({"absent-" + id, std::nullopt, DependencyType::Required});
            // Uses the id the jar has at this point, so jar 35 expects
            // "missing-dep-unknown-absent-m35". The two jars renamed after the loop need their
            // entries corrected.
            missing.push_back(fmt::format("missing-dep-{}-absent-{}", mod.mod_id, id));
        }
        if (index % 3 == 0) {
            mod.environment = ModEnvironment::Client;
            client_only.push_back(mod.file_name);
        } else if (index % 4 == 0 && mod.mod_id != "unknown") {
            // The "unknown" id is kept out of the set because it would mark every jar without
            // metadata as client-only. Jar 28 is the first that would add it: it is divisible by 4
            // and 7 but not by 3.
            client_ids.insert(mod.mod_id);
            client_only.push_back(mod.file_name);
        }
        if (index % 11 == 0) {
            mod.loader = LoaderType::Forge;
            mismatches.push_back("loader-mismatch-" + mod.file_name);
        }
        mods.push_back(std::move(mod));
    }
    // Two jars of one id at either end of the folder.
    mods.front().mod_id = mods.back().mod_id = "twice";
    std::vector<std::string> expected;
    expected.insert(expected.end(), unknown.begin() + 1, unknown.end()); // the first is "twice" now
    expected.push_back("dup-twice");
    // Corrects the entries of the first and last jar, whose ids were replaced after the loop:
    // "missing-dep-unknown-absent-m0" becomes "missing-dep-twice-absent-m0", and the entry of
    // m3000 changes likewise. No other entry matches, because the numbers have no leading zeros
    // and m3000 is the highest index.
    for (std::string& id : missing)
        if (id.starts_with("missing-dep-unknown-absent-m0") || id.starts_with("missing-dep-m3000-"))
            id = "missing-dep-twice" + id.substr(id.find("-absent-"));
    expected.insert(expected.end(), missing.begin(), missing.end());
    expected.push_back("client-only-mods");
    expected.insert(expected.end(), mismatches.begin(), mismatches.end());

    const auto findings = run_static_checks(instance_with(mods), client_ids, {});
    EXPECT_EQ(ids_of(findings), expected);
    const auto client = std::find_if(findings.begin(), findings.end(), [](const model::Finding& finding) {
        return finding.id == "client-only-mods";
    });
    ASSERT_NE(client, findings.end());
    std::vector<std::string> affected;
    for (const auto& mod : client->affected_mods)
        affected.push_back(mod.file_name);
    EXPECT_EQ(affected, client_only);
    EXPECT_EQ(client->title, fmt::format("{} client-only mods", client_only.size()));
}

TEST(StaticChecks, LoaderMismatch) {
    model::ModInfo forge = mod_jar("forge-mod.jar", "fm");
    forge.loader = LoaderType::Forge;
    forge.display_name = "Forge Mod";
    // Disabled, yet expected among the mismatches: the loader check does not skip disabled jars.
    model::ModInfo neoforge = mod_jar("neo.jar", "neo", "1", true);
    neoforge.loader = LoaderType::NeoForge;
    neoforge.display_name = "Neo";
    model::ModInfo unknown_loader = mod_jar("u.jar", "u");
    struct Case {
        std::string_view name;
        LoaderType instance_loader;
        std::vector<std::string> expected;
        // Left empty for the rows that expect no findings, where the loop moves on before reading
        // it.
        std::string_view ending;
    };
    const Case cases[] = {
        {"fabric",
         LoaderType::Fabric,
         {"loader-mismatch-forge-mod.jar", "loader-mismatch-neo.jar"},
         "uses Fabric."},
        {"quilt",
         LoaderType::Quilt,
         {"loader-mismatch-forge-mod.jar", "loader-mismatch-neo.jar"},
         "uses Quilt."},
        {"forge instance", LoaderType::Forge, {}, ""},
        {"unknown instance", LoaderType::Unknown, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto findings =
            run_static_checks(instance_with({forge, neoforge, unknown_loader}, c.instance_loader), {}, {});
        EXPECT_EQ(ids_of(findings), c.expected);
        if (findings.empty())
            continue;
        EXPECT_EQ(findings[1].title, "Neo is a Forge mod in a Fabric pack");
        EXPECT_TRUE(findings[0].explanation.starts_with(
            "Forge Mod appears to be built for Forge/NeoForge but this instance"));
        // The explanation ends with the instance's own loader, which is what separates the Fabric
        // row from the Quilt row.
        EXPECT_TRUE(findings[0].explanation.ends_with(c.ending));
        // The payload holds the file name and not the mod id, which is "fm" here. The action's id
        // is "remove-mod", but its type is "disable-mod", the same type the missing dependency
        // action has.
        EXPECT_EQ(
            json::to_compact_json(findings[0].suggested_actions.at(0)),
            R"({"id":"remove-mod","label":"Remove incompatible mod","action_type":"disable-mod","payload":{"file":"forge-mod.jar"}})");
    }
}

} // namespace
} // namespace kiv::scan
