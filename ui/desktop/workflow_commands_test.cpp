// The commands of the three workflows (update packs, server generation, self-update) as the
// page calls them: the order in which arguments are read and refused, the state each one
// needs, and the replies the core's records give through the compact encoder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "core/archive/zip_writer.h"
#include "core/http/test_server.h"
#include "ui/desktop/test_support.h"

namespace kiv::desktop {
namespace {

namespace fs = std::filesystem;
using testing::call_command;
using testing::FakeApp;
using testing::json_text;
using testing::missing_reply;
using testing::poison;
using testing::poisoned_reply;
using testing::refused_reply;
using testing::ScopedVariable;
using testing::ScratchFolder;
using testing::write_file;

// A row's arguments are a valid prefix plus one bad or missing key. Since the keys after it are
// absent too, a command that looked at a later key first would name that one and fail the row. The
// order the rows fix is path, output, port, ramMinMb, ramMaxMb, motd, worldSave, replaceWorld,
// dryRun, includeDisabled.
TEST(GenerateServerCommand, RefusesTheFirstBadArgumentInReadingOrder) {
    constexpr std::string_view command = "generate_server_cmd";
    // Everything valid up to the key under test; later keys left out on purpose.
    const std::string path = R"({"path":"/nowhere")";
    // The prefixes are unclosed JSON objects, so a row has to add the final brace itself. A null
    // output counts as not given: the "no port" row gets past it and is refused for the port.
    const std::string upto_port = path + R"(,"output":null)";
    const std::string upto_ram = upto_port + R"(,"port":25565)";
    // Null motd and worldSave are accepted here, and leaving them out works too: the worldSave row
    // has no motd, yet worldSave is the key named.
    const std::string upto_flags =
        upto_ram + R"(,"ramMinMb":1024,"ramMaxMb":4096,"motd":null,"worldSave":null)";
    // The numbers sit just outside their types: 65536 is one above the largest u16 (65535), and
    // 4294967296 is 2^32, one above the largest u32. A number's spelling decides its type, so
    // 25565.0 is refused as a floating point although its value is whole. Zero for both memory
    // sizes passes the reading; comparing the two sizes is left to the core.
    testing::expect_replies({
        {"nothing given", command, "{}", missing_reply(command, "path")},
        {"path null", command, R"({"path":null})",
         refused_reply(command, "path", "invalid type: null, expected a string")},
        {"output of the wrong type", command, path + R"(,"output":5})",
         refused_reply(command, "output", "invalid type: integer `5`, expected a string")},
        {"no port", command, upto_port + "}", missing_reply(command, "port")},
        {"port above the range", command, upto_port + R"(,"port":65536})",
         refused_reply(command, "port", "invalid value: integer `65536`, expected u16")},
        {"port negative", command, upto_port + R"(,"port":-1})",
         refused_reply(command, "port", "invalid value: integer `-1`, expected u16")},
        {"port with a fraction", command, upto_port + R"(,"port":25565.5})",
         refused_reply(command, "port", "invalid type: floating point `25565.5`, expected u16")},
        {"port written as 25565.0", command, upto_port + R"(,"port":25565.0})",
         refused_reply(command, "port", "invalid type: floating point `25565.0`, expected u16")},
        {"port as a string", command, upto_port + R"(,"port":"25565"})",
         refused_reply(command, "port", "invalid type: string \"25565\", expected u16")},
        {"port bad and a flag bad: the port is named", command, upto_port + R"(,"port":-1,"dryRun":1})",
         refused_reply(command, "port", "invalid value: integer `-1`, expected u16")},
        {"ramMinMb missing", command, upto_ram + "}", missing_reply(command, "ramMinMb")},
        {"ramMaxMb above 32 bits", command, upto_ram + R"(,"ramMinMb":0,"ramMaxMb":4294967296})",
         refused_reply(command, "ramMaxMb", "invalid value: integer `4294967296`, expected u32")},
        {"motd of the wrong type", command, upto_ram + R"(,"ramMinMb":0,"ramMaxMb":0,"motd":false})",
         refused_reply(command, "motd", "invalid type: boolean `false`, expected a string")},
        {"worldSave of the wrong type", command, upto_ram + R"(,"ramMinMb":0,"ramMaxMb":0,"worldSave":[]})",
         refused_reply(command, "worldSave", "invalid type: sequence, expected a string")},
        {"replaceWorld missing", command, upto_flags + "}", missing_reply(command, "replaceWorld")},
        {"dryRun as 1", command, upto_flags + R"(,"replaceWorld":false,"dryRun":1})",
         refused_reply(command, "dryRun", "invalid type: integer `1`, expected a boolean")},
        {"includeDisabled as a string", command,
         upto_flags + R"(,"replaceWorld":false,"dryRun":true,"includeDisabled":"no"})",
         refused_reply(command, "includeDisabled", "invalid type: string \"no\", expected a boolean")},
    });
}

// Builds the argument object around fixed numbers, with the port at 65535, the top of its range.
// output_member and rest are pasted in as they are, so each must be empty or start with its own
// comma: ",\"output\":null" and ",\"dryRun\":true" give
// {"path":...,"output":null,"port":65535,"ramMinMb":1024,"ramMaxMb":8192,"dryRun":true}. The path
// goes through json_text because it needs quoting and escaping.
std::string generate_args(const fs::path& instance, std::string_view output_member, std::string_view rest) {
    return "{\"path\":" + json_text(instance.string()) + std::string(output_member) +
           ",\"port\":65535,\"ramMinMb\":1024,\"ramMaxMb\":8192" + std::string(rest) + "}";
}

// Follows the values from the page's arguments into the core's plan and back out through the
// reply. The refusals in the table come from the core, after the arguments were read successfully,
// so they arrive as plain error texts rather than as argument refusals.
TEST(GenerateServerCommand, HandsEveryValueToTheCoreUnchanged) {
    ScratchFolder temp;
    // The folder's name is part of what is checked: when no motd is given, the plan's motd is
    // expected to be "My Pack". An empty motd is a given value and must not be replaced by that
    // name.
    const auto instance = temp.path() / "My Pack";
    fs::create_directories(instance / "mods");
    const auto output = temp.path() / "out server";
    const std::string flags = R"(,"replaceWorld":false,"dryRun":true,"includeDisabled":false)";

    // A reply is checked in pieces, because a plan carries more than this test wants to fix:
    // expected_start must be its beginning and expected_inside must occur somewhere in it.
    // data_root is the folder in which the core looks for rules/rules.json, so a row can point it
    // at a folder that has none.
    struct Case {
        std::string_view name;
        std::string args;
        fs::path data_root;
        std::string expected_start;
        std::string expected_inside;
    };
    const Case cases[] = {
        // A dry run: the plan comes back with every value where it was given, and the output
        // folder stays unwritten.
        {"a dry run with motd and world left out",
         generate_args(instance, ",\"output\":" + json_text(output.string()), flags), KIV_SOURCE_DIR,
         "ok {\"output_path\":" + json_text(output.string()) +
             ",\"manifest\":{\"generator_version\":\"1.8.8\",",
         R"("configs_copied":0,"world_source":null,"settings":{"port":65535,"ram_min_mb":1024,"ram_max_mb":8192,"motd":"My Pack"}},"mods_copied":0,"warnings":[)"},
        {"null output, motd and worldSave are none; an empty motd stays empty",
         generate_args(instance, ",\"output\":" + json_text(output.string()),
                       std::string(R"(,"motd":"","worldSave":null)") + flags),
         KIV_SOURCE_DIR, "ok {\"output_path\":" + json_text(output.string()),
         R"("settings":{"port":65535,"ram_min_mb":1024,"ram_max_mb":8192,"motd":""}})"},
        {"a minimum heap above the maximum: the core's refusal",
         "{\"path\":" + json_text(instance.string()) + ",\"output\":" + json_text(output.string()) +
             ",\"port\":25565,\"ramMinMb\":2048,\"ramMaxMb\":1024" + flags + "}",
         KIV_SOURCE_DIR,
         "error The server's minimum memory (2048 MiB) is above its maximum (1024 MiB); the server would not "
         "start.",
         ""},
        {"a data directory without rules: the core's text",
         generate_args(instance, ",\"output\":" + json_text(output.string()), flags), temp.path() / "no-data",
         "error Data directory " + (temp.path() / "no-data").string() + " does not contain rules/rules.json",
         ""},
    };
    // The app is built anew for each row, so the data root set for one cannot leak into the next.
    // The output path, however, is shared: a row that wrote there would also make the rows after
    // it fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApp app;
        (void)app.state.hold([&](AppPaths& paths) { paths.data_root = c.data_root; });
        const auto reply = call_command(app, "generate_server_cmd", c.args);
        // substr stops at the end of a short reply, so a reply shorter than the expected start
        // shows up as an ordinary mismatch with both texts printed.
        EXPECT_EQ(reply.substr(0, c.expected_start.size()), c.expected_start);
        EXPECT_NE(reply.find(c.expected_inside), std::string::npos) << reply;
        // Plans get two further checks: the tail, which shows the dry-run flag coming back as
        // true, and a parse of the whole record. The parse starts at offset 3 to skip the "ok "
        // that call_command puts before the JSON.
        if (reply.starts_with("ok ")) {
            EXPECT_TRUE(reply.ends_with(R"(],"dry_run":true,"required_java_major":17})")) << reply;
            EXPECT_TRUE(json::parse_json_value(reply.substr(3)).has_value());
        }
        EXPECT_FALSE(fs::exists(output)) << "a dry run writes nothing";
    }
}

// The arguments are valid and ask for a real run (dryRun false, replaceWorld true), so the
// poisoned state is what stops the command. The missing output folder then shows that the refusal
// came before the generation wrote anything there.
TEST(GenerateServerCommand, APoisonedStateRunsNothing) {
    ScratchFolder temp;
    FakeApp app;
    poison(app);
    const auto output = temp.path() / "server";
    EXPECT_EQ(call_command(app, "generate_server_cmd",
                           generate_args(temp.path(), ",\"output\":" + json_text(output.string()),
                                         R"(,"replaceWorld":true,"dryRun":false,"includeDisabled":true)")),
              poisoned_reply);
    EXPECT_FALSE(fs::exists(output));
}

// Covers the argument reading of both baseline commands. In the rows with "/x" the reply is about
// includeDisabled, so the folder itself is not judged until both arguments have been read.
TEST(ReleaseBaselineCommands, RefusalsComeBeforeStateAndWork) {
    testing::expect_replies({
        {"no source", "get_release_baseline_cmd", "{}",
         missing_reply("get_release_baseline_cmd", "sourcePath")},
        {"source a number", "get_release_baseline_cmd", R"({"sourcePath":7})",
         refused_reply("get_release_baseline_cmd", "sourcePath",
                       "invalid type: integer `7`, expected a string")},
    });
    testing::expect_replies({
        {"nothing given", "save_release_baseline_cmd", "{}",
         missing_reply("save_release_baseline_cmd", "sourcePath")},
        {"includeDisabled missing", "save_release_baseline_cmd", R"({"sourcePath":"/x"})",
         missing_reply("save_release_baseline_cmd", "includeDisabled")},
        {"includeDisabled as a string", "save_release_baseline_cmd",
         R"({"sourcePath":"/x","includeDisabled":"true"})",
         refused_reply("save_release_baseline_cmd", "includeDisabled",
                       "invalid type: string \"true\", expected a boolean")},
    });
}

// The order of calls matters: the first read must happen before the save, to show that a pack
// without a baseline answers null rather than an error, and the later reads depend on the file
// which that save left behind.
TEST(ReleaseBaselineCommands, SaveRecordsTheModsAndGetReadsThemBack) {
    ScratchFolder temp;
    // The quotes in the folder's name make the path need escaping, both in the arguments sent and
    // in the source_path that comes back.
    const auto pack = temp.path() / "Pack \"one\"";
    write_file(pack / "mods" / "a.jar", "not a zip");
    // This jar lies in mods/disabled and the save passes includeDisabled as false, so the expected
    // mods list holds a.jar alone.
    write_file(pack / "mods" / "disabled" / "b.jar", "second jar");
    const auto source = json_text(pack.string());
    FakeApp app;
    (void)app.state.hold([&](AppPaths& paths) { paths.data_root = KIV_SOURCE_DIR; });

    EXPECT_EQ(call_command(app, "get_release_baseline_cmd", "{\"sourcePath\":" + source + "}"), "ok null");
    const auto saved = call_command(app, "save_release_baseline_cmd",
                                    "{\"sourcePath\":" + source + ",\"includeDisabled\":false}");
    // No label is ever passed; the unreadable jar stays with mod id "unknown".
    const std::string start = R"(ok {"version":1,"saved_at":"unix:)";
    // Together with start this leaves out just the digits of saved_at, which depend on the clock;
    // the text begins with the quote that closes them. The sha256 belongs to the bytes written to
    // a.jar above, so the two have to be changed together.
    const std::string end =
        R"(","label":null,"source_path":)" + source +
        R"(,"mods":[{"file_name":"a.jar","mod_id":"unknown","sha256":"a3989126344744ef800dbc88bf7e744853f3f2eac75c9ab3301f4e845ef22078"}]})";
    EXPECT_EQ(saved.substr(0, start.size()), start) << saved;
    EXPECT_TRUE(saved.ends_with(end)) << saved;
    // Equality with the whole saved reply includes saved_at, so the read must return the stored
    // record and not build a new one from the mods folder.
    EXPECT_EQ(call_command(app, "get_release_baseline_cmd", "{\"sourcePath\":" + source + "}"), saved);

    // Reading needs no state, so it still answers once the lock is poisoned; saving does not.
    poison(app);
    EXPECT_EQ(call_command(app, "get_release_baseline_cmd", "{\"sourcePath\":" + source + "}"), saved);
    EXPECT_EQ(call_command(app, "save_release_baseline_cmd",
                           "{\"sourcePath\":" + source + ",\"includeDisabled\":true}"),
              poisoned_reply);
}

// Two failures that arise after the arguments were accepted. The first pack folder exists but has
// no mods/ in it, so the error is about the missing subfolder. The second holds a baseline file
// that breaks off before its closing brace.
TEST(ReleaseBaselineCommands, CoreFailuresAreTheirDisplayTexts) {
    ScratchFolder temp;
    const auto no_mods = temp.path() / "no mods";
    fs::create_directories(no_mods);
    const auto damaged = temp.path() / "damaged";
    write_file(damaged / ".kiv" / "release-baseline.json", "{\"version\":1");
    FakeApp app;
    EXPECT_EQ(call_command(app, "save_release_baseline_cmd",
                           "{\"sourcePath\":" + json_text(no_mods.string()) + ",\"includeDisabled\":false}"),
              "error Invalid instance: No mods/ folder in " + no_mods.string());
    const auto reply =
        call_command(app, "get_release_baseline_cmd", "{\"sourcePath\":" + json_text(damaged.string()) + "}");
    // Just the prefix is compared, since what follows is the JSON reader's own description of the
    // damage.
    EXPECT_TRUE(reply.starts_with("error JSON error: ")) << reply;
}

// The bytes of a zipped update pack: kiv-update.json without changes and an empty mods/.
std::string update_pack_zip(const fs::path& scratch) {
    // The archive is built as a real file in the scratch folder and then read back, so the server
    // can hand out its bytes from memory. Both entries lie under a top folder "pack/", and the
    // empty .keep entry is what makes mods/ exist in the archive.
    const auto path = scratch / "pack.zip";
    auto writer = archive::ZipWriter::create(path);
    EXPECT_TRUE(writer.has_value());
    EXPECT_TRUE(
        writer
            ->add_bytes(
                "pack/kiv-update.json",
                R"({"version":2,"generated_at":"unix:1","source_path":"/a","baseline_path":"/b","changes":[]})")
            .has_value());
    EXPECT_TRUE(writer->add_bytes("pack/mods/.keep", "").has_value());
    // A zip's central directory stands at the end of the file, so the archive is complete, and may
    // be read back, only after finish.
    EXPECT_TRUE(writer->finish().has_value());
    // Binary mode keeps the bytes from being changed by newline translation, and
    // istreambuf_iterator copies them raw, where istream_iterator would skip whitespace bytes.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One server and one app serve the three rows, so the cache filled by the first is what the other
// two find. That all three get the same local path shows that the blanks were removed before the
// link was used to find the cached file.
TEST(DownloadUpdatePackCommand, TrimsTheLinkThenFetchesIntoTheCacheAndKeepsItWhileUnchanged) {
    ScratchFolder temp;
    const auto zip = update_pack_zip(temp.path());
    // The counter is atomic because the request handler runs on the server's side while the test
    // reads it here. It and the zip bytes are captured by reference, so both are declared before
    // the server and outlive it.
    std::atomic<int> requests{0};
    http::testing::LoopbackServer server;
    // The cached zip is kept while the server says the pack has not changed.
    server.server().Get("/pack.zip", [&](const httplib::Request& request, httplib::Response& response) {
        // Counted before the ETag is compared, so a request answered with 304 is included in the
        // total checked at the end.
        ++requests;
        response.set_header("ETag", "\"pack-1\"");
        // A 304 carries no body: the client that sent the matching tag has to use the copy it
        // already holds. A request without the tag, as the first one is, falls through to the full
        // zip.
        if (request.get_header_value("If-None-Match") == "\"pack-1\"") {
            response.status = 304;
            return;
        }
        response.set_content(zip, "application/zip");
    });
    server.start();
    const auto link = server.url("/pack.zip");
    const auto user = temp.path() / "user";
    FakeApp app;
    (void)app.state.hold([&](AppPaths& paths) { paths.app_data_dir = user; });

    std::string first_path;
    struct Case {
        std::string_view name;
        std::string url;
        bool from_cache;
    };
    // The rows must stay in this order, as just the first may download. The second puts a space
    // and a no-break space (U+00A0) before the link and a line break after it, so trimming limited
    // to ASCII blanks would not be enough.
    const Case cases[] = {
        {"the bare link", link, false},
        {"the link with a line break and blanks around it", " \u00a0" + link + "\r\n", true},
        {"the link with a tab before it", "\t" + link, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply =
            call_command(app, "download_update_pack_from_url_cmd", "{\"url\":" + json_text(c.url) + "}");
        const auto parsed = json::parse_json_value(reply.substr(3));
        ASSERT_TRUE(reply.starts_with("ok ") && parsed.has_value()) << reply;
        const auto* local_path = parsed->find("local_path");
        ASSERT_NE(local_path, nullptr);
        // The cached file's name is not fixed by the test: the first reply supplies it, and the
        // later replies are held to the same path.
        if (first_path.empty())
            first_path = *local_path->if_string();
        EXPECT_EQ(*local_path->if_string(), first_path);
        EXPECT_EQ(reply, "ok {\"local_path\":" + json_text(first_path) +
                             ",\"from_cache\":" + (c.from_cache ? "true" : "false") + "}");
    }
    // One request per row: the first gets the zip and the other two get a 304. A count of 1 would
    // mean that the cache was used without asking the server whether the pack had changed.
    EXPECT_EQ(requests.load(), 3);
    EXPECT_TRUE(fs::path(first_path).parent_path() == user / "kiv" / "update-cache") << first_path;
}

// Goes through the refusals by stage: first the argument's type, then the core's checks of the
// trimmed link, and last the state.
TEST(DownloadUpdatePackCommand, RefusalsStateAndTheCoreTexts) {
    testing::expect_replies({
        {"no url", "download_update_pack_from_url_cmd", "{}",
         missing_reply("download_update_pack_from_url_cmd", "url")},
        {"url null", "download_update_pack_from_url_cmd", R"({"url":null})",
         refused_reply("download_update_pack_from_url_cmd", "url", "invalid type: null, expected a string")},
    });
    ScratchFolder temp;
    FakeApp app;
    (void)app.state.hold([&](AppPaths& paths) { paths.app_data_dir = temp.path(); });
    EXPECT_EQ(call_command(app, "download_update_pack_from_url_cmd", R"({"url":" \n\u3000 "})"),
              "error Download link cannot be empty.");
    EXPECT_EQ(call_command(app, "download_update_pack_from_url_cmd", R"({"url":"  ftp://127.0.0.1/x.zip"})"),
              "error Download link must start with http:// or https://.");
    // Poisoning comes last because it cannot be followed by calls that need the state. The link
    // after it is well formed, so neither of the two link errors above can stand in for the
    // expected reply.
    poison(app);
    EXPECT_EQ(call_command(app, "download_update_pack_from_url_cmd", R"({"url":"http://127.0.0.1:1/x.zip"})"),
              poisoned_reply);
}

constexpr std::string_view feed_body =
    R"({"slug":"kiv","version":"9.0.0","downloads":{"nsis":{"url":"https://example.invalid/s.exe","filename":"s.exe","sha256":"ab"}}})";

// The location comes from KIV_UPDATE_FEED_URL, set anew for each row before the command runs. The
// loopback server offers one good feed and one path that answers 404, so both outcomes are met
// without leaving the machine.
TEST(CheckAppUpdateCommand, AsksTheFeedNamedByTheEnvironment) {
    http::testing::LoopbackServer feed;
    feed.server().Get("/kiv/latest.json", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(feed_body), "application/json");
    });
    feed.server().Get("/gone.json",
                      [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    feed.start();

    struct Case {
        std::string_view name;
        std::string location;
        std::string expected;
    };
    const Case cases[] = {
        // The feed's published_at is absent and comes back as null; the running version is
        // the compiled-in package's.
        {"a newer version", feed.url("/kiv/latest.json"),
         R"(ok {"status":"update_available","current_version":"1.8.8","latest_version":"9.0.0","feed":{"slug":"kiv","version":"9.0.0","published_at":null,"downloads":{"nsis":{"url":"https://example.invalid/s.exe","filename":"s.exe","sha256":"ab"}}}})"},
        {"a missing feed", feed.url("/gone.json"), "error Couldn't check for updates (HTTP 404 Not Found)"},
        // An empty variable is the location: there is no fall-back to the built-in one.
        {"an empty location", "", "error Couldn't check for updates: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedVariable variable("KIV_UPDATE_FEED_URL", c.location);
        FakeApp app;
        const auto reply = call_command(app, "check_app_update_cmd", "{}");
        // Errors are compared by their beginning, because the text after "Couldn't check for
        // updates: " is the detail of a failed request. A successful reply is compared whole
        // below, so that an extra member at its end would be noticed.
        EXPECT_EQ(reply.substr(0, c.expected.size()), c.expected);
        if (c.expected.starts_with("ok")) {
            EXPECT_EQ(reply, c.expected);
        }
    }
}

// The feed may come as an object or as an array of its members in order: four for the feed (slug,
// version, published_at, downloads), one for downloads, three for nsis. An object's members are
// judged in the order they are written, and missing ones are looked for afterwards: {"version":1}
// fails on the type of version, while {"version":"v"} fails on the missing slug.
TEST(InstallAppUpdateCommand, ReadsTheFeedArgumentByItsOwnRules) {
    constexpr std::string_view command = "install_app_update_cmd";
    auto refused = [&](std::string_view reason) { return refused_reply(command, "feed", reason); };
    const std::string nsis = R"({"url":"u","filename":"f","sha256":"h"})";
    // An array's reported length is the position where reading stopped, not always its size. For
    // ["s","v"] the absent third element is taken as no published_at, so the reader gives up at
    // downloads and reports 3, the same as for ["s","v",null]. For ["s"] it stops at version and
    // reports 1. published_at and publishedAt name one member, so giving both is a duplicate.
    testing::expect_replies({
        {"no feed", command, "{}", missing_reply(command, "feed")},
        {"feed null", command, R"({"feed":null})",
         refused("invalid type: null, expected struct AppUpdateFeed")},
        {"feed a string", command, R"({"feed":"x"})",
         refused("invalid type: string \"x\", expected struct AppUpdateFeed")},
        {"both names of published_at", command,
         R"({"feed":{"slug":"s","version":"v","published_at":"a","publishedAt":"b","downloads":{"nsis":)" +
             nsis + "}}}",
         refused("duplicate field `published_at`")},
        {"a present member of the wrong type before a missing one", command, R"({"feed":{"version":1}})",
         refused("invalid type: integer `1`, expected a string")},
        {"the first missing member", command, R"({"feed":{"version":"v"}})", refused("missing field `slug`")},
        {"downloads of the wrong type", command, R"({"feed":{"slug":"s","version":"v","downloads":5}})",
         refused("invalid type: integer `5`, expected struct AppUpdateDownloads")},
        {"nsis null", command, R"({"feed":{"slug":"s","version":"v","downloads":{"nsis":null}}})",
         refused("invalid type: null, expected struct AppUpdateNsisDownload")},
        {"nsis missing", command, R"({"feed":{"slug":"s","version":"v","downloads":{}}})",
         refused("missing field `nsis`")},
        {"filename missing", command,
         R"({"feed":{"slug":"s","version":"v","downloads":{"nsis":{"url":"u"}}}})",
         refused("missing field `filename`")},
        {"an empty array", command, R"({"feed":[]})",
         refused("invalid length 0, expected struct AppUpdateFeed with 4 elements")},
        {"one element", command, R"({"feed":["s"]})",
         refused("invalid length 1, expected struct AppUpdateFeed with 4 elements")},
        {"two elements: the missing third counts as none", command, R"({"feed":["s","v"]})",
         refused("invalid length 3, expected struct AppUpdateFeed with 4 elements")},
        {"three elements", command, R"({"feed":["s","v",null]})",
         refused("invalid length 3, expected struct AppUpdateFeed with 4 elements")},
        {"five elements", command, R"({"feed":["s","v",null,[["u","f","h"]],1]})",
         refused("invalid length 5, expected fewer elements in array")},
        {"downloads as an empty array", command, R"({"feed":["s","v",null,[]]})",
         refused("invalid length 0, expected struct AppUpdateDownloads with 1 element")},
        {"downloads with two elements", command, R"({"feed":["s","v",null,[["u","f","h"],2]]})",
         refused("invalid length 2, expected fewer elements in array")},
        {"nsis with one element", command, R"({"feed":["s","v",null,[["u"]]]})",
         refused("invalid length 1, expected struct AppUpdateNsisDownload with 3 elements")},
        {"nsis with four elements", command,
         R"({"feed":{"slug":"s","version":"v","downloads":{"nsis":["u","f","h","x"]}}})",
         refused("invalid length 4, expected fewer elements in array")},
        {"a bad first element before a long nsis", command, R"({"feed":[1,"v",null,[["u","f","h","x"]]]})",
         refused("invalid type: integer `1`, expected a string")},
        // The reader meets the members in order and learns that an array is too long only after
        // them, so a bad member, or a long array inside, is reported first.
        {"a bad element before the extra one", command, R"({"feed":["s",2,null,[["u","f","h"]],1]})",
         refused("invalid type: integer `2`, expected a string")},
        {"a long nsis inside a long feed", command, R"({"feed":["s","v",null,[["u","f","h","x"]],1]})",
         refused("invalid length 4, expected fewer elements in array")},
        {"two elements, the second of the wrong type", command, R"({"feed":["s",2]})",
         refused("invalid type: integer `2`, expected a string")},
        // The reshaping follows what the reader met, never words that a value happens to hold.
        {"a text naming a fault inside a long downloads", command,
         R"({"feed":["s","v",null,["trailing characters",2]]})",
         refused("invalid type: string \"trailing characters\", expected struct AppUpdateNsisDownload")},
    });
}

// The other side of the reading rules: unknown members (x, y, z) are ignored, publishedAt may be
// null or a text, and the array form is as good as the object. An empty url and a blank sha256
// also pass the reading, which looks at types and not at contents.
TEST(InstallAppUpdateCommand, AcceptedFeedsReachTheInstallation) {
    ScratchFolder temp;
    // This system cannot run the Windows installer, so every accepted feed ends in the core's
    // refusal, naming the version read; nothing pauses and no exit is asked for.
    const std::string accepted[] = {
        R"({"feed":{"slug":"s","version":"2.0.0","publishedAt":null,"x":1,"downloads":{"y":2,"nsis":{"url":"","filename":"f","sha256":" ","z":3}}}})",
        R"({"feed":{"slug":"s","version":"2.0.0","publishedAt":"2026-01-01","downloads":{"nsis":{"url":"u","filename":"f","sha256":"h"}}}})",
        R"({"feed":["s","2.0.0",null,[["u","f","h"]]]})",
    };
    for (const auto& args : accepted) {
        SCOPED_TRACE(args);
        FakeApp app;
        (void)app.state.hold([&](AppPaths& paths) { paths.app_data_dir = temp.path(); });
        int exits = 0;
        auto handle = app.handle();
        // The exit request is replaced by a counter on this handle. That is why the command is
        // started through invoke_handler with the handle, and not through call_command, which
        // takes the app.
        handle.request_exit = [&](int) { ++exits; };
        testing::ReplyWaiter waiter;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(invoke_handler(handle, "install_app_update_cmd", json::parse_json_value(args).value(),
                                   waiter.channel()));
        const auto reply = waiter.wait();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(testing::describe(*reply),
                  "error Updates can't be installed automatically on Linux: the update feed "
                  "offers only the Windows installer. Install KIV 2.0.0 by hand.");
        // The clock was started before the call, so a total below install_exit_pause proves that
        // the pause before an exit was not taken.
        EXPECT_LT(std::chrono::steady_clock::now() - started, install_exit_pause);
        EXPECT_EQ(exits, 0);
        EXPECT_FALSE(fs::exists(temp.path() / "updates"));
    }
    // The same array feed that reached the core above now meets a poisoned state, so the different
    // reply is due to the state and not to the argument.
    FakeApp app;
    poison(app);
    EXPECT_EQ(
        call_command(app, "install_app_update_cmd",
                     std::string("{\"feed\":") + std::string(R"(["s","2.0.0",null,[["u","f","h"]]])") + "}"),
        poisoned_reply);
}

// Calls the concluding step directly with a made-up result, since a successful installation cannot
// be reached on this system. The quotes in setup_path check that the reply escapes the paths.
TEST(InstallAppUpdateCommand, ASuccessPausesAsksForTheExitThenReplies) {
    FakeApp app;
    auto handle = app.handle();
    std::vector<int> exit_codes;
    // Starts at zero, so if the exit were never asked for, the comparison with the pause below
    // would fail too.
    std::chrono::steady_clock::duration exit_after{};
    const auto started = std::chrono::steady_clock::now();
    handle.request_exit = [&](int code) {
        exit_codes.push_back(code);
        exit_after = std::chrono::steady_clock::now() - started;
    };
    const auto reply = conclude_app_update_install(
        handle, model::AppUpdateInstallResult{"/u/updates/KIV \"2\".exe", "/opt/KIV/KIV.exe"});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply.value(),
              R"({"setup_path":"/u/updates/KIV \"2\".exe","relaunch_path":"/opt/KIV/KIV.exe"})");
    // The exit was asked for once, with code 0, after the pause and before the reply existed.
    EXPECT_EQ(exit_codes, std::vector<int>{0});
    EXPECT_GE(exit_after, install_exit_pause);

    // Cleared so that the emptiness checked at the end speaks for the failed installation alone. A
    // failure must hand the error through with its text unchanged and leave the program running,
    // so that the page can show it.
    exit_codes.clear();
    const auto failed = conclude_app_update_install(handle, CoreError::other("Installer SHA-256 mismatch"));
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().display(), "Installer SHA-256 mismatch");
    EXPECT_TRUE(exit_codes.empty());
}

} // namespace
} // namespace kiv::desktop
