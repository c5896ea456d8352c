// The commands of the three workflows (update packs, server generation, self-update) as the
// page calls them: the order in which arguments are read and refused, the state each one
// needs, and the replies the core's records give through the compact encoder.

#include <gtest/gtest.h>

#include <fstream>

#include "ui/desktop/test_support.h"

namespace kiv::desktop {
namespace {

namespace fs = std::filesystem;
using testing::call_command;
using testing::FakeApp;
using testing::json_text;
using testing::TempFolder;

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
    return "error invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(reason);
}

std::string missing(std::string_view command, std::string_view key) {
    return invalid_args(command, key, "command " + std::string(command) + " missing required key " + std::string(key));
}

void poison(FakeApp& app) {
    EXPECT_THROW((void)app.state.hold([](AppPaths&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
}

constexpr const char* poisoned = "error poisoned lock: another task failed inside";

// One refusal row: the arguments and the whole reply text.
struct Refusal {
    std::string_view name;
    std::string args;
    std::string expected;
};

void expect_refusals(std::string_view command, const std::vector<Refusal>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeApp app;
        EXPECT_EQ(call_command(app, command, row.args), row.expected);
    }
}

TEST(GenerateServerCommand, RefusesTheFirstBadArgumentInReadingOrder) {
    constexpr std::string_view command = "generate_server_cmd";
    // Everything valid up to the key under test; later keys left out on purpose.
    const std::string path = R"({"path":"/nowhere")";
    const std::string upto_port = path + R"(,"output":null)";
    const std::string upto_ram = upto_port + R"(,"port":25565)";
    const std::string upto_flags = upto_ram + R"(,"ramMinMb":1024,"ramMaxMb":4096,"motd":null,"worldSave":null)";
    expect_refusals(command, {
        {"nothing given", "{}", missing(command, "path")},
        {"path null", R"({"path":null})", invalid_args(command, "path", "invalid type: null, expected a string")},
        {"output of the wrong type", path + R"(,"output":5})",
         invalid_args(command, "output", "invalid type: integer `5`, expected a string")},
        {"no port", upto_port + "}", missing(command, "port")},
        {"port above the range", upto_port + R"(,"port":65536})",
         invalid_args(command, "port", "invalid value: integer `65536`, expected u16")},
        {"port negative", upto_port + R"(,"port":-1})",
         invalid_args(command, "port", "invalid value: integer `-1`, expected u16")},
        {"port with a fraction", upto_port + R"(,"port":25565.5})",
         invalid_args(command, "port", "invalid type: floating point `25565.5`, expected u16")},
        {"port written as 25565.0", upto_port + R"(,"port":25565.0})",
         invalid_args(command, "port", "invalid type: floating point `25565.0`, expected u16")},
        {"port as a string", upto_port + R"(,"port":"25565"})",
         invalid_args(command, "port", "invalid type: string \"25565\", expected u16")},
        {"port bad and a flag bad: the port is named", upto_port + R"(,"port":-1,"dryRun":1})",
         invalid_args(command, "port", "invalid value: integer `-1`, expected u16")},
        {"ramMinMb missing", upto_ram + "}", missing(command, "ramMinMb")},
        {"ramMaxMb above 32 bits", upto_ram + R"(,"ramMinMb":0,"ramMaxMb":4294967296})",
         invalid_args(command, "ramMaxMb", "invalid value: integer `4294967296`, expected u32")},
        {"motd of the wrong type", upto_ram + R"(,"ramMinMb":0,"ramMaxMb":0,"motd":false})",
         invalid_args(command, "motd", "invalid type: boolean `false`, expected a string")},
        {"worldSave of the wrong type", upto_ram + R"(,"ramMinMb":0,"ramMaxMb":0,"worldSave":[]})",
         invalid_args(command, "worldSave", "invalid type: sequence, expected a string")},
        {"replaceWorld missing", upto_flags + "}", missing(command, "replaceWorld")},
        {"dryRun as 1", upto_flags + R"(,"replaceWorld":false,"dryRun":1})",
         invalid_args(command, "dryRun", "invalid type: integer `1`, expected a boolean")},
        {"includeDisabled as a string", upto_flags + R"(,"replaceWorld":false,"dryRun":true,"includeDisabled":"no"})",
         invalid_args(command, "includeDisabled", "invalid type: string \"no\", expected a boolean")},
    });
}

std::string generate_args(const fs::path& instance, std::string_view output_member, std::string_view rest) {
    return "{\"path\":" + json_text(instance.string()) + std::string(output_member) +
           ",\"port\":65535,\"ramMinMb\":8192,\"ramMaxMb\":0" + std::string(rest) + "}";
}

TEST(GenerateServerCommand, HandsEveryValueToTheCoreUnchanged) {
    TempFolder temp;
    const auto instance = temp.path() / "My Pack";
    fs::create_directories(instance / "mods");
    const auto output = temp.path() / "out server";
    const std::string flags = R"(,"replaceWorld":false,"dryRun":true,"includeDisabled":false)";

    struct Case {
        std::string_view name;
        std::string args;
        fs::path data_root;
        std::string expected_start;
        std::string expected_inside;
    };
    const Case cases[] = {
        // A dry run: the plan comes back, a minimum heap above the maximum included, and the
        // output folder stays unwritten.
        {"a dry run with motd and world left out",
         generate_args(instance, ",\"output\":" + json_text(output.string()), flags), KIV_SOURCE_DIR,
         "ok {\"output_path\":" + json_text(output.string()) + ",\"manifest\":{\"generator_version\":\"1.8.8\",",
         R"("configs_copied":0,"world_source":null,"settings":{"port":65535,"ram_min_mb":8192,"ram_max_mb":0,"motd":"My Pack"}},"mods_copied":0,"warnings":[)"},
        {"null output, motd and worldSave are none; an empty motd stays empty",
         generate_args(instance, ",\"output\":" + json_text(output.string()),
                       std::string(R"(,"motd":"","worldSave":null)") + flags),
         KIV_SOURCE_DIR, "ok {\"output_path\":" + json_text(output.string()),
         R"("settings":{"port":65535,"ram_min_mb":8192,"ram_max_mb":0,"motd":""}})"},
        {"a data directory without rules: the core's text",
         generate_args(instance, ",\"output\":" + json_text(output.string()), flags), temp.path() / "no-data",
         "error Data directory " + (temp.path() / "no-data").string() + " does not contain rules/rules.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApp app;
        (void)app.state.hold([&](AppPaths& paths) { paths.data_root = c.data_root; });
        const auto reply = call_command(app, "generate_server_cmd", c.args);
        EXPECT_EQ(reply.substr(0, c.expected_start.size()), c.expected_start);
        EXPECT_NE(reply.find(c.expected_inside), std::string::npos) << reply;
        if (reply.starts_with("ok ")) {
            EXPECT_TRUE(reply.ends_with(R"(],"dry_run":true,"required_java_major":17})")) << reply;
            EXPECT_TRUE(json::parse_json_value(reply.substr(3)).has_value());
        }
        EXPECT_FALSE(fs::exists(output)) << "a dry run writes nothing";
    }
}

TEST(GenerateServerCommand, APoisonedStateRunsNothing) {
    TempFolder temp;
    FakeApp app;
    poison(app);
    const auto output = temp.path() / "server";
    EXPECT_EQ(call_command(app, "generate_server_cmd",
                           generate_args(temp.path(), ",\"output\":" + json_text(output.string()),
                                         R"(,"replaceWorld":true,"dryRun":false,"includeDisabled":true)")),
              poisoned);
    EXPECT_FALSE(fs::exists(output));
}

} // namespace
} // namespace kiv::desktop
