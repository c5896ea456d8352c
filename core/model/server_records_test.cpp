/*
 * Compares the pretty text of the generation record with complete expected strings, and the
 * compact reply by its start and end. Both tests build on sample_metadata, so changing a value
 * there means changing the expected texts too. The pretty cases share a head and a tail and differ
 * only in the members between them.
 */
#include "core/model/server_records.h"

#include <gtest/gtest.h>

namespace kiv::model {
namespace {

// Leaves world_source and mods_excluded empty, for a test to fill in.
ServerMetadata sample_metadata() {
    ServerMetadata metadata;
    metadata.generator_version = "1.8.8";
    metadata.generated_at = "unix:1700000000";
    metadata.source_instance = {"Pack \xC3\xA9", "C:\\Instances\\Pack",
                                server_loader_text({LoaderType::Fabric, "0.16.9"}), "1.20.1"};
    metadata.mods_included = 12;
    metadata.configs_copied = 3;
    metadata.settings = {25565, 2048, 4096, ""};
    return metadata;
}

TEST(ServerMetadataFile, PrettyForm) {
    ServerMetadata empty = sample_metadata();
    ServerMetadata with_world = sample_metadata();
    with_world.world_source = "New World";
    ModInfo excluded;
    excluded.file_name = "sodium.jar";
    excluded.file_path = "C:\\mods\\sodium.jar";
    excluded.mod_id = "sodium";
    excluded.display_name = "Sodium";
    excluded.version = "0.5";
    excluded.loader = LoaderType::Fabric;
    excluded.environment = ModEnvironment::Client;
    // A missing range inside a dependency of an excluded jar checks null and the indentation at
    // the deepest level, ten spaces.
    excluded.dependencies = {{"minecraft", std::nullopt, DependencyType::Required}};
    with_world.mods_excluded = {excluded};

    // Stops after mods_included, because the next three members (mods_excluded, configs_copied,
    // world_source) are spelled out in each case.
    const std::string head = "{\n  \"generator_version\": \"1.8.8\",\n  \"generated_at\": "
                             "\"unix:1700000000\",\n  \"source_instance\": {\n"
                             "    \"name\": \"Pack \xC3\xA9\",\n    \"path\": \"C:\\\\Instances\\\\Pack\",\n "
                             "   \"loader\": \"Fabric 0.16.9\",\n"
                             "    \"minecraft_version\": \"1.20.1\"\n  },\n  \"mods_included\": 12,\n";
    const std::string tail =
        "  \"settings\": {\n    \"port\": 25565,\n    \"ram_min_mb\": 2048,\n    \"ram_max_mb\": 4096,\n"
        "    \"motd\": \"\"\n  }\n}";
    // expected is a string, not a view, since it is joined from head and tail at run time.
    struct Case {
        std::string_view name;
        ServerMetadata metadata;
        std::string expected;
    };
    const Case cases[] = {
        {"no world, no excluded jar", empty,
         head + "  \"mods_excluded\": [],\n  \"configs_copied\": 3,\n  \"world_source\": null,\n" + tail},
        {"world and an excluded jar", with_world,
         head +
             "  \"mods_excluded\": [\n    {\n      \"file_name\": \"sodium.jar\",\n      \"file_path\": "
             "\"C:\\\\mods\\\\sodium.jar\",\n"
             "      \"mod_id\": \"sodium\",\n      \"display_name\": \"Sodium\",\n      \"version\": "
             "\"0.5\",\n      \"loader\": \"fabric\",\n"
             "      \"environment\": \"client\",\n      \"dependencies\": [\n        {\n          "
             "\"mod_id\": \"minecraft\",\n"
             "          \"version_range\": null,\n          \"dependency_type\": \"required\"\n        }\n   "
             "   ],\n"
             "      \"disabled\": false\n    }\n  ],\n  \"configs_copied\": 3,\n  \"world_source\": \"New "
             "World\",\n" +
             tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string written = write_server_metadata_json(c.metadata);
        EXPECT_EQ(written, c.expected);
        // The first and last bytes show that there is neither a byte order mark before the object
        // nor a line feed after it.
        EXPECT_EQ(written.front(), '{');
        EXPECT_EQ(written.back(), '}');
    }
}

TEST(ServerMetadataFile, LoaderTextAndCompactResult) {
    EXPECT_EQ(server_loader_text({LoaderType::Unknown, "unknown"}), "Unknown unknown");
    EXPECT_EQ(server_loader_text({LoaderType::NeoForge, "21.0.1"}), "NeoForge 21.0.1");

    ServerGenResult result;
    result.output_path = "/srv";
    result.manifest = sample_metadata();
    result.mods_copied = 12;
    result.warnings = {"w"};
    // true here and 21 below differ from the defaults false and 17, so a writer that ignored the
    // record's values would fail.
    result.dry_run = true;
    result.required_java_major = 21;
    const std::string compact = json::to_compact_json(result);
    // 36 characters reach just to the "g" of generator_version, which shows that the manifest is a
    // nested object opening with its first member.
    EXPECT_EQ(compact.substr(0, 36), "{\"output_path\":\"/srv\",\"manifest\":{\"g");
    // The two closing braces end settings and then the manifest; the members after them belong to
    // the result itself.
    const std::string_view ending = "\"motd\":\"\"}},\"mods_copied\":12,\"warnings\":[\"w\"],\"dry_run\":"
                                    "true,\"required_java_major\":21}";
    EXPECT_EQ(compact.substr(compact.size() - ending.size()), ending);
}

} // namespace
} // namespace kiv::model
