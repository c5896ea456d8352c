/*
 * Checks the JSON text of the scan records against exact strings, then checks that a report shared
 * between threads comes out byte for byte as one thread writes it. The expected strings fix member
 * names, their order, and whether an absent value becomes null or loses its key, so renaming or
 * moving a member in a write_json fails here. sample_mod feeds both the table of small cases and
 * the large report. The large report test narrows the CPU affinity of its own thread for one write
 * and puts it back before comparing.
 */
#include "core/model/scan_records.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <string>

namespace kiv::model {
namespace {

// Has one dependency with a version range and one without, so both the quoted and the null form
// get written. The backslashes in the path must come out doubled in the JSON, which makes four of
// them in the expected C++ literal.
ModInfo sample_mod() {
    ModInfo mod;
    mod.file_name = "sodium.jar";
    mod.file_path = "C:\\mods\\sodium.jar";
    mod.mod_id = "sodium";
    mod.display_name = "Sodium";
    mod.version = "0.5.3";
    mod.loader = LoaderType::Fabric;
    mod.environment = ModEnvironment::Client;
    mod.dependencies = {{"fabricloader", ">=0.12", DependencyType::Required},
                        {"iris", std::nullopt, DependencyType::Optional}};
    return mod;
}

TEST(ScanRecords, CompactForms) {
    // Keeps the defaults of mod_id, version, loader and environment: the first two give "unknown"
    // from unknown_text, the other two from the word tables.
    ModInfo unknown_mod;
    unknown_mod.file_name = "x.jar";
    unknown_mod.file_path = "/m/x.jar";
    unknown_mod.display_name = "x";

    // technical_details and rule_id stay unset, and their keys must then be missing, unlike
    // version_range, which is written as null.
    Finding bare;
    bare.id = "dup";
    bare.severity = Severity::Blocking;
    bare.confidence = Confidence::High;
    bare.title = "T";
    bare.explanation = "E";
    bare.sources = {"static"};
    // Copied once bare is complete, so the two findings differ only in the members set below; a
    // member given to bare after this line would not reach full.
    Finding full = bare;
    full.technical_details = ">=1";
    full.rule_id = "r1";
    // One action without a payload and one with it: the first must have no "payload" key, the
    // second a nested object.
    full.suggested_actions = {{"disable-mod", "Disable", "disable-mod", std::nullopt},
                              {"keep", "Keep", "keep-newer-duplicate",
                               json::Value(json::Value::Object{{"modId", json::Value("a")}})}};

    // Serves twice, alone and as the instance inside the report case, so a change to its values
    // alters two expected strings.
    InstanceInfo empty_instance;
    empty_instance.name = "Pack";
    empty_instance.root_path = "/p";
    empty_instance.launcher = "manual";

    // json owns text made at run time, while name and expected can be views because they point at
    // string literals.
    struct Case {
        std::string_view name;
        std::string json;
        std::string_view expected;
    };
    const Case cases[] = {
        {"mod with dependencies", json::to_compact_json(sample_mod()),
         "{\"file_name\":\"sodium.jar\",\"file_path\":\"C:\\\\mods\\\\sodium.jar\",\"mod_id\":\"sodium\","
         "\"display_name\":\"Sodium\","
         "\"version\":\"0.5.3\",\"loader\":\"fabric\",\"environment\":\"client\",\"dependencies\":[{\"mod_"
         "id\":\"fabricloader\","
         "\"version_range\":\">=0.12\",\"dependency_type\":\"required\"},{\"mod_id\":\"iris\",\"version_"
         "range\":null,"
         "\"dependency_type\":\"optional\"}],\"disabled\":false}"},
        {"mod without metadata", json::to_compact_json(unknown_mod),
         "{\"file_name\":\"x.jar\",\"file_path\":\"/m/"
         "x.jar\",\"mod_id\":\"unknown\",\"display_name\":\"x\",\"version\":\"unknown\","
         "\"loader\":\"unknown\",\"environment\":\"unknown\",\"dependencies\":[],\"disabled\":false}"},
        {"finding without optional members", json::to_compact_json(bare),
         "{\"id\":\"dup\",\"severity\":\"blocking\",\"confidence\":\"high\",\"title\":\"T\",\"explanation\":"
         "\"E\",\"affected_mods\":[],"
         "\"suggested_actions\":[],\"sources\":[\"static\"]}"},
        {"finding with details, rule and payload", json::to_compact_json(full),
         "{\"id\":\"dup\",\"severity\":\"blocking\",\"confidence\":\"high\",\"title\":\"T\",\"explanation\":"
         "\"E\",\"affected_mods\":[],"
         "\"suggested_actions\":[{\"id\":\"disable-mod\",\"label\":\"Disable\",\"action_type\":\"disable-"
         "mod\"},{\"id\":\"keep\","
         "\"label\":\"Keep\",\"action_type\":\"keep-newer-duplicate\",\"payload\":{\"modId\":\"a\"}}],"
         "\"sources\":[\"static\"],"
         "\"technical_details\":\">=1\",\"rule_id\":\"r1\"}"},
        {"instance without mods", json::to_compact_json(empty_instance),
         "{\"name\":\"Pack\",\"root_path\":\"/"
         "p\",\"launcher\":\"manual\",\"minecraft_version\":\"unknown\",\"loader\":{\"loader_type\":"
         "\"unknown\",\"version\":\"unknown\"},\"mods\":[]}"},
        {"summary order", json::to_compact_json(ScanSummary{1, 2, 3, 4}),
         "{\"blocking\":1,\"warning\":2,\"info\":3,\"ok\":4}"},
        {"report", json::to_compact_json(ScanReport{empty_instance, "unix:5", {}, {}, 12}),
         "{\"instance\":{\"name\":\"Pack\",\"root_path\":\"/"
         "p\",\"launcher\":\"manual\",\"minecraft_version\":\"unknown\",\"loader\":"
         "{\"loader_type\":\"unknown\",\"version\":\"unknown\"},\"mods\":[]},\"scanned_at\":\"unix:5\","
         "\"issues\":[],\"summary\":"
         "{\"blocking\":0,\"warning\":0,\"info\":0,\"ok\":0},\"duration_ms\":12}"},
        {"instance summary", json::to_compact_json(InstanceSummary{"A", "/i/A", "curseforge"}),
         "{\"name\":\"A\",\"path\":\"/i/A\",\"launcher\":\"curseforge\"}"},
        {"save with every member", json::to_compact_json(SaveInfo{"w", "/s/w", "World", "unix:1"}),
         "{\"folder_name\":\"w\",\"path\":\"/s/w\",\"level_name\":\"World\",\"last_played\":\"unix:1\"}"},
        {"save without optional members",
         json::to_compact_json(SaveInfo{"w", "/s/w", std::nullopt, std::nullopt}),
         "{\"folder_name\":\"w\",\"path\":\"/s/w\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.json, c.expected);
    }
}

// A report of thousands of mods and findings is written on several threads in the compact form
// of a reply; the text is the one a single thread writes, record for record, in their order.
TEST(ScanRecords, ALargeReportIsWrittenAsOneThreadWritesIt) {
    ScanReport report;
    report.instance.name = "Pack";
    report.instance.root_path = "/p";
    // Indices 0, 3, ... 2997 give 1000 findings, and the empty one added after the loop makes
    // 1001. Shared in four runs, write_run would start them at 0, 250, 500 and 750, leaving 251
    // for the last, so uneven runs are covered too.
    for (int index = 0; index < 3000; ++index) {
        ModInfo mod = sample_mod();
        mod.file_name = "mod-" + std::to_string(index) + ".jar";
        // The quote in the id and the line feed in the finding's title make the writers of the
        // runs escape text as well.
        mod.mod_id = "mod\"" + std::to_string(index);
        report.instance.mods.push_back(mod);
        if (index % 3 == 0) {
            Finding finding;
            finding.id = "missing-" + std::to_string(index);
            finding.title = "Mod " + std::to_string(index) + " requires\nsomething";
            // Puts an array inside each of these findings; records_member may strip only the outer
            // brackets of a run, never these.
            finding.affected_mods = {mod};
            report.issues.push_back(finding);
        }
    }
    report.issues.emplace_back();
    // Written before the affinity is narrowed, with all the CPUs the thread was given.
    const std::string written = json::to_compact_json(report);

    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    // Takes the lowest CPU the thread is allowed, not simply CPU 0, which may be outside its set:
    // with CPUs 2 to 5 allowed, first ends as 2.
    int first = 0;
    while (!CPU_ISSET(first, &original))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // The second write is a useful reference only as long as the number of workers follows the
    // affinity of the calling thread. If this call fails, the test ends with the mask unchanged.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const std::string on_one_thread = json::to_compact_json(report);
    // The affinity outlasts the test body, so without this later tests on the same thread would
    // stay on one CPU.
    ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);

    // A comma lost between two runs, a dropped record or swapped runs would all show here.
    EXPECT_EQ(written, on_one_thread);
    // The shorter text is the start of the longer one, so equal positions mean that the first mod
    // written is mod-0. The leading quote keeps "affected_mods" from matching.
    EXPECT_EQ(written.find("\"mods\":[{\"file_name\":\"mod-0.jar\""), written.find("\"mods\":[{"));
    // 2999 is not a multiple of 3, so this id is in no finding, and finding it shows that the end
    // of the mods list was written.
    EXPECT_NE(written.find("\"mod_id\":\"mod\\\"2999\""), std::string::npos);
    // The pretty form is written on one thread as it always was.
    EXPECT_EQ(json::to_pretty_json(report).find("\"mods\": [\n"),
              json::to_pretty_json(report).find("\"mods\""));
}

TEST(ScanRecords, EnumerationWordsAndLoaderNames) {
    // The three arrays run in parallel. The word tables are indexed by enumerator value, so an
    // enumerator added in the middle without its word would shift the later ones and fail here.
    const LoaderType loaders[] = {LoaderType::Fabric, LoaderType::Forge, LoaderType::NeoForge,
                                  LoaderType::Quilt, LoaderType::Unknown};
    const std::string_view words[] = {"fabric", "forge", "neoforge", "quilt", "unknown"};
    const std::string_view names[] = {"Fabric", "Forge", "NeoForge", "Quilt", "Unknown"};
    for (size_t index = 0; index < 5; ++index) {
        SCOPED_TRACE(words[index]);
        EXPECT_EQ(json_word(loaders[index]), words[index]);
        EXPECT_EQ(display_name(loaders[index]), names[index]);
    }
    EXPECT_EQ(json_word(ModEnvironment::Universal), "universal");
    EXPECT_EQ(json_word(DependencyType::Incompatible), "incompatible");
    // Sorting findings relies on the declaration order of these enumerators, so reordering them
    // changes more than their words.
    EXPECT_LT(Severity::Info, Severity::Warning);
    EXPECT_LT(Severity::Warning, Severity::Blocking);
    EXPECT_LT(Confidence::Low, Confidence::Medium);
    EXPECT_LT(Confidence::Medium, Confidence::High);
}

} // namespace
} // namespace kiv::model
