/*
 * Runs server generation against a made-up Fabric instance and checks the returned plan, the files
 * written and the wording of warnings and refusals. The base fixture builds the instance, the data
 * folder and a loopback launcher service in a scratch folder; tests change one thing, call
 * generate_server and look at the result and the folder trees. Derived fixtures put the server or
 * the instance on other file systems, or stop a generation at its steps through the write hook.
 * Those set their parent folder before the base set-up runs, because the base paths are worked out
 * from it. The last tests check naming and the Java version without any fixture.
 */
#include "core/server/generate.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/http/test_server.h"
#include "core/modfile/test_jar.h"
#include "core/platform/files.h"
#include "core/platform/staged_folder.h"
#include "core/platform/test_folders.h"
#include "core/platform/test_mounts.h"
#include "core/platform/write_steps.h"
#include "core/rules/test_support.h"
#include "core/server/templates.h"
#include "core/server/test_files.h"

namespace kiv::server {
namespace {

namespace fs = std::filesystem;
using modfile::test_jar::Entry;
using modfile::test_jar::write_jar;
using platform::test_folders::tree_of;
using rules::test_support::ScopedEnv;
using rules::test_support::ScratchFolder;
using rules::test_support::write_file;
using test_files::files_below;

// `extra` is pasted in just before the closing brace, so it has to bring its own leading comma, as
// in `, "environment": "client"`. Nothing is escaped: ids and versions must be plain text without
// quotes or backslashes.
std::string fabric_json(std::string_view id, std::string_view version, std::string_view extra = "") {
    return "{\"id\": \"" + std::string(id) + "\", \"name\": \"" + std::string(id) +
           " mod\", \"version\": \"" + std::string(version) + "\"" + std::string(extra) + "}";
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty text is found at every position and the loop would not
// end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// What the loopback service sends as the launcher. Tests compare fabric-server-launch.jar with it
// byte for byte; it need not be a real jar.
const std::string launcher_bytes(4096, 'L');

// A Fabric instance "My Pack 1.20!" with one server mod, one client-only mod by the list and one
// by its environment, an older twin, a jar without metadata, configs and a save; a data folder
// whose client list names sodium; and a stand-in of the Fabric metadata service.
class GenerateServer : public ::testing::Test {
protected:
    // The routes are registered before the service starts, so no request can arrive while one is
    // still absent. Derived fixtures call this after choosing their parent folder, since the jars,
    // configs and save are written below instance().
    void SetUp() override {
        // An empty rule list: the file has to exist, or generation stops with the data directory
        // error, and without rules no test gets rule warnings it did not ask for.
        write_rules(R"({"version": 1, "rules": []})");
        // The sodium jar below says nothing of its environment, so this list is what leaves it
        // out.
        write_file(data() / "data/client-mod-ids.json", R"({"ids": ["sodium"]})");
        write_instance("fabric-0.16.10", "1.20.1");
        write_jar(instance() / "mods/lithium.jar",
                  {Entry("fabric.mod.json", fabric_json("lithium", "0.11.2"))});
        write_jar(instance() / "mods/sodium.jar", {Entry("fabric.mod.json", fabric_json("sodium", "0.5.8"))});
        // Not in the client list, so its own environment field is what leaves it out.
        write_jar(instance() / "mods/zoom.jar",
                  {Entry("fabric.mod.json", fabric_json("zoom", "1.0", R"(, "environment": "client")"))});
        // Two jars of one mod id: version 2.0.0 goes to the server and lib-1.jar is reported among
        // the excluded.
        write_jar(instance() / "mods/lib-1.jar", {Entry("fabric.mod.json", fabric_json("lib", "1.0.0"))});
        write_jar(instance() / "mods/lib-2.jar", {Entry("fabric.mod.json", fabric_json("lib", "2.0.0"))});
        // Without fabric.mod.json there is no mod id to go by; the jar is expected among the
        // excluded ones.
        write_jar(instance() / "mods/plain.jar", {Entry("x/Y.class", "bytes")});
        write_file(instance() / "config/lithium.properties", "a");
        // Of the three configs this is the one that stays behind, which is why tests expect two
        // copied. The file in sub/ shows that nested configs keep their folder.
        write_file(instance() / "config/sodium-options.json", "b");
        write_file(instance() / "config/sub/create-server.toml", "c");
        write_file(instance() / "saves/New World/level.dat", "level");

        // The installer version given here, 1.0.1, comes back as a part of the launcher path asked
        // for next.
        m_meta.server().Get(
            "/v2/versions/installer", [](const httplib::Request&, httplib::Response& response) {
                response.set_content(R"([{"version": "1.0.1", "stable": true}])", "application/json");
            });
        // The pattern takes in all loader paths, and the handler refuses those that are not the
        // expected one. A path put together wrongly therefore shows up as a 404 with a known body
        // instead of passing unnoticed.
        m_meta.server().Get(R"(/v2/versions/loader/.*)",
                            [this](const httplib::Request& request, httplib::Response& response) {
                                if (request.path != m_expected_launcher_path) {
                                    response.status = 404;
                                    response.set_content("no such loader", "text/plain");
                                    return;
                                }
                                response.set_content(launcher_bytes, "application/java-archive");
                            });
        m_meta.start();
    }

    // Replaces the whole rule file, so a test's rules stand in place of the empty list from SetUp.
    void write_rules(std::string_view text) { write_file(data() / "rules/rules.json", text); }
    // Called again by tests to change the loader or the Minecraft version while mods, configs and
    // saves stay as they are. `loader` joins name and version with a dash: "fabric-0.16.10" is
    // reported as "Fabric 0.16.10". The texts are not escaped.
    void write_instance(std::string_view loader, std::string_view minecraft) {
        write_file(instance() / "minecraftinstance.json",
                   R"({"name": "My Pack 1.20!", "gameVersion": ")" + std::string(minecraft) +
                       R"(", "baseModLoader": {"name": ")" + std::string(loader) + R"("}})");
    }

    // Beside the instance and the server, so it does not appear in the file listings the tests
    // compare.
    fs::path data() const { return m_scratch.path() / "data-dir"; }
    // The instance: in the scratch folder, or on a real mount (see OverlapOnMounts).
    fs::path instance() const {
        // The folder is called "My Pack" and the instance "My Pack 1.20!", so a result built from
        // the folder name instead of the recorded name is noticed.
        return (m_instance_parent.empty() ? m_scratch.path() : m_instance_parent) / "instances/My Pack";
    }
    // Where the server is built: beside the instance, or on a real mount (see GenerateOnMounts).
    fs::path server() const {
        // Only names the folder. It is not created here, and several tests rely on its absence to
        // show that nothing was written.
        return (m_server_parent.empty() ? m_scratch.path() : m_server_parent) / "server";
    }
    // Handed to real runs so that the launcher comes from the loopback service and the tests need
    // no outside network.
    FabricService fabric() const {
        return FabricService{m_meta.url(""), std::chrono::seconds(10), std::chrono::seconds(10)};
    }

    // The port and heap sizes differ from the defaults of ServerOptions (25565, 0 and 0), so
    // finding them in the result shows that they were passed on. The message of the day and the
    // world are left unset for tests to choose.
    ServerOptions options(bool dry_run) const {
        ServerOptions options;
        // Set explicitly, as without an output the server would go to the default folder under the
        // user's profile.
        options.output = server();
        options.port = 25570;
        options.ram_min_mb = 2048;
        options.ram_max_mb = 4096;
        options.dry_run = dry_run;
        options.data_dir = data();
        return options;
    }

    // Declared first and so destroyed last, after the service and the paths that refer to it.
    ScratchFolder m_scratch;
    // Empty means the scratch folder. It must be set before GenerateServer::SetUp, which writes
    // the instance below it.
    fs::path m_instance_parent;
    fs::path m_server_parent;
    // Minecraft 1.20.1, loader 0.16.10 and installer 1.0.1, matching the instance and the
    // installer answer of SetUp. An instance with another loader version, such as quilt-0.26.0,
    // asks for another path and gets the 404.
    std::string m_expected_launcher_path = "/v2/versions/loader/1.20.1/0.16.10/1.0.1/server/jar";
    http::testing::LoopbackServer m_meta;
};

// Keeps the manifest's order, which is part of what tests check: the older twin lib-1.jar comes
// after the jars left out for other reasons.
std::vector<std::string> excluded_files(const model::ServerGenResult& result) {
    std::vector<std::string> names;
    for (const auto& mod : result.manifest.mods_excluded)
        names.push_back(mod.file_name);
    return names;
}

// The output folder must not appear and the instance must list the same files afterwards, while
// the result still carries the full plan.
TEST_F(GenerateServer, DryRunPlansAndWritesNothing) {
    const std::vector<std::string> instance_before = files_below(instance());
    ServerOptions dry = options(true);
    dry.world_save = "No Such Save"; // a dry run does not look at the save
    const Result<model::ServerGenResult> result = generate_server(instance(), dry, fabric());
    ASSERT_TRUE(result) << result.error().display();

    EXPECT_FALSE(fs::exists(server()));
    EXPECT_EQ(files_below(instance()), instance_before);
    EXPECT_EQ(result->output_path, platform::path_to_text(server()));
    EXPECT_TRUE(result->dry_run);
    // lithium.jar and lib-2.jar, out of six jars; the other four are named in the excluded list
    // below.
    EXPECT_EQ(result->mods_copied, 2u);
    // 1.20.1 lies before 1.20.5, from which Java 21 is needed.
    EXPECT_EQ(result->required_java_major, 17u);
    EXPECT_TRUE(result->warnings.empty());
    const model::ServerMetadata& manifest = result->manifest;
    EXPECT_EQ(manifest.generator_version, "1.8.8");
    // The time changes from run to run, so just the form of the stamp is checked.
    EXPECT_TRUE(manifest.generated_at.starts_with("unix:"));
    EXPECT_EQ(manifest.source_instance,
              (model::ServerSourceInstance{"My Pack 1.20!", platform::path_to_text(instance()),
                                           "Fabric 0.16.10", "1.20.1"}));
    EXPECT_EQ(manifest.mods_included, 2u);
    EXPECT_EQ(excluded_files(*result),
              (std::vector<std::string>{"plain.jar", "sodium.jar", "zoom.jar", "lib-1.jar"}));
    EXPECT_EQ(manifest.configs_copied, 2u);
    // The name is recorded as it was asked for, although no such save exists.
    EXPECT_EQ(manifest.world_source, "No Such Save");
    // No message of the day was given, so the instance name takes its place.
    EXPECT_EQ(manifest.settings, (model::ServerSettings{25570, 2048, 4096, "My Pack 1.20!"}));
}

// A jar in mods/disabled/ is a good Fabric mod with readable metadata, so its folder alone decides
// whether it shows up in the plan.
TEST_F(GenerateServer, DisabledJarsTakePartOnlyWhenAsked) {
    write_jar(instance() / "mods/disabled/off.jar", {Entry("fabric.mod.json", fabric_json("off", "1.0"))});
    for (const bool include_disabled : {false, true}) {
        SCOPED_TRACE(include_disabled ? "included" : "not included");
        ServerOptions dry = options(true);
        dry.include_disabled = include_disabled;
        const Result<model::ServerGenResult> result = generate_server(instance(), dry, fabric());
        ASSERT_TRUE(result) << result.error().display();
        const std::vector<std::string> excluded = excluded_files(*result);
        EXPECT_EQ(std::count(excluded.begin(), excluded.end(), "off.jar"), include_disabled ? 1 : 0);
        // The count does not change: when the disabled jar takes part, it is listed as excluded
        // and not copied.
        EXPECT_EQ(result->mods_copied, 2u);
    }
}

// Checks the whole content of a new server: the list of files, the bytes of the launcher and the
// generated texts, and the warnings that come with a copied world.
TEST_F(GenerateServer, RealRunFillsTheServerFolder) {
    ServerOptions real = options(false);
    // An empty text is a choice of its own and must not be replaced by the instance name, unlike
    // an unset one.
    real.motd = "";
    real.world_save = "New World";
    const Result<model::ServerGenResult> result = generate_server(instance(), real, fabric());
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_FALSE(result->dry_run);

    // The complete listing is compared, so a client-only jar or config copied by mistake fails
    // here as much as a file that was not written.
    EXPECT_EQ(files_below(server()),
              (std::vector<std::string>{
                  "README.md", "config/lithium.properties", "config/sub/create-server.toml", "eula.txt",
                  "fabric-server-launch.jar", "kiv.json", "mods/lib-2.jar", "mods/lithium.jar",
                  "server.properties", "start.bat", "sync-from-client.ps1", "world/level.dat"}));
    EXPECT_EQ(*platform::read_file(server() / "fabric-server-launch.jar"), launcher_bytes);
    // The generated texts are compared with what the template functions give for the same values.
    // This checks which values reach which file, not the wording of the templates.
    EXPECT_EQ(*platform::read_file(server() / "start.bat"), start_bat_text("My Pack 1.20!", 2048, 4096, 17));
    EXPECT_EQ(*platform::read_file(server() / "eula.txt"), eula_text());
    EXPECT_EQ(*platform::read_file(server() / "server.properties"), server_properties_text(25570, ""));
    EXPECT_EQ(*platform::read_file(server() / "README.md"), server_readme_text("My Pack 1.20!", 17));
    EXPECT_EQ(*platform::read_file(server() / "sync-from-client.ps1"),
              sync_script_text(instance(), result->manifest.mods_excluded));
    // The comparison above takes its names from the returned manifest, so a wrong list would be
    // wrong on both sides and still match. Here the names are spelled out.
    EXPECT_NE(platform::read_file(server() / "sync-from-client.ps1")
                  ->find("@('plain.jar', 'sodium.jar', 'zoom.jar', 'lib-1.jar')"),
              std::string::npos);

    // Only sodium and zoom are named as client-only. plain.jar and lib-1.jar are excluded too, but
    // for other reasons, and must not appear in this warning.
    EXPECT_EQ(result->warnings,
              (std::vector<std::string>{
                  "Copied save 'New World' to world/. Verify mod list matches before opening.",
                  "World was played with client-only mods not on the server: sodium, zoom. Your game will "
                  "still work; the server "
                  "simply won't have those features."}));
    EXPECT_EQ(result->manifest.settings.motd, "");
    // The record on disk is exactly the returned manifest in written form, so caller and folder
    // agree.
    EXPECT_EQ(*platform::read_file(server() / "kiv.json"),
              model::write_server_metadata_json(result->manifest));
}

// A new server folder is written with one sync of each file and one of each folder (the folder
// itself, each folder in it and the one it is put into), as every writer of the layer syncs.
TEST_F(GenerateServer, ANewServerSyncsEachFileOnceAndEachFolderOnce) {
    ServerOptions real = options(false);
    real.world_save = "New World";
    size_t syncs = 0;
    const Result<model::ServerGenResult> result =
        generate_server(instance(), real, fabric(), [&](platform::WriteStep step) {
            // Returning 0 lets the step go ahead; other tests return an error number here to make
            // it fail.
            syncs += step == platform::WriteStep::Sync ? 1 : 0;
            return 0;
        });
    ASSERT_TRUE(result) << result.error().display();
    size_t files = 0;
    // Starts at one because the iterator below goes through the content of the server folder and
    // does not yield the folder itself.
    size_t folders = 1; // the server folder
    for (const auto& entry : fs::recursive_directory_iterator(server()))
        (entry.is_directory() ? folders : files) += 1;
    // README.md, two configs, eula.txt, the launcher, kiv.json, two mods, server.properties,
    // start.bat, the sync script and level.dat.
    EXPECT_EQ(files, 12u);
    // The folders are the server, config, config/sub, mods and world, five in all. With 12 files
    // and the folder the server is put into, that makes 12 + 5 + 1 = 18 syncs.
    EXPECT_EQ(syncs, files + folders + 1) << files << " files in " << folders << " folders";
}

// Pins the exact bytes of kiv.json. The text is written out by hand, so a change of key order,
// indentation or the form of an unset value is noticed, which a comparison with the writer's own
// output would not show.
TEST_F(GenerateServer, RecordBytes) {
    // A smaller instance so that the whole record can be spelled out.
    for (const char* jar : {"lib-1.jar", "lib-2.jar", "plain.jar", "zoom.jar"})
        fs::remove(instance() / "mods" / jar);
    const Result<model::ServerGenResult> result = generate_server(instance(), options(false), fabric());
    ASSERT_TRUE(result) << result.error().display();
    // With four jars removed, lithium is the one included and sodium the one excluded. A mod that
    // gives no environment is recorded as "universal", and a run without a world has null as its
    // source.
    std::string expected = R"({
  "generator_version": "1.8.8",
  "generated_at": "<time>",
  "source_instance": {
    "name": "My Pack 1.20!",
    "path": "<instance>",
    "loader": "Fabric 0.16.10",
    "minecraft_version": "1.20.1"
  },
  "mods_included": 1,
  "mods_excluded": [
    {
      "file_name": "sodium.jar",
      "file_path": "<instance>/mods/sodium.jar",
      "mod_id": "sodium",
      "display_name": "sodium mod",
      "version": "0.5.8",
      "loader": "fabric",
      "environment": "universal",
      "dependencies": [],
      "disabled": false
    }
  ],
  "configs_copied": 2,
  "world_source": null,
  "settings": {
    "port": 25570,
    "ram_min_mb": 2048,
    "ram_max_mb": 4096,
    "motd": "My Pack 1.20!"
  }
})";
    // The time and the scratch path differ in each run. The path occurs twice, in the source
    // instance and in the excluded jar's file path, so replacing a single occurrence would not do.
    replace_all(expected, "<time>", result->manifest.generated_at);
    replace_all(expected, "<instance>", platform::path_to_text(instance()));
    EXPECT_EQ(*platform::read_file(server() / "kiv.json"), expected);
}

// Brings three kinds of warning together in one dry run to check their order: rule findings first,
// then the loader, then the existing folder. Being a dry run, it succeeds with Quilt although the
// loopback service has no launcher for it.
TEST_F(GenerateServer, Warnings) {
    std::string twelve_rules = R"({"version": 1, "rules": [)";
    // Twelve rules that all match lithium, two more than are reported. They list quilt beside
    // fabric because the instance is switched to Quilt below. Doubled braces are literal ones for
    // fmt, and the two-digit titles sort alike as text and as numbers.
    for (int index = 1; index <= 12; ++index)
        twelve_rules += fmt::format(
            R"({}{{"id": "r{}", "type": "t", "severity": "blocking", "confidence": "high", "loaders": ["fabric", "quilt"],
            "title": "Rule {:02}", "explanation": "Why {}.", "when": {{"mod": "lithium"}}}})",
            index == 1 ? "" : ",", index, index, index);
    twelve_rules += "]}";
    write_rules(twelve_rules);
    // Quilt brings the loader warning, and 1.21 moves the required Java version from 17 to 21.
    write_instance("quilt-0.26.0", "1.21");
    // The folder has to exist for the last warning; a dry run would not make it.
    fs::create_directories(server());

    const Result<model::ServerGenResult> result = generate_server(instance(), options(true), fabric());
    ASSERT_TRUE(result) << result.error().display();
    std::vector<std::string> expected;
    // The eleventh and twelfth findings are left off, with no line saying so.
    for (int index = 1; index <= 10; ++index)
        expected.push_back(fmt::format("Rule {:02}: Why {}.", index, index));
    expected.push_back("Loader Quilt is not fully supported yet; Fabric server install may fail.");
    expected.push_back("Output path already exists; files will be merged/overwritten: " +
                       platform::path_to_text(server()));
    EXPECT_EQ(result->warnings, expected);
    EXPECT_EQ(result->required_java_major, 21u);
    EXPECT_EQ(result->manifest.source_instance.loader, "Quilt 0.26.0");
}

TEST_F(GenerateServer, AFailedGenerationLeavesTheFolderAsItWas) {
    // A working server from an earlier generation, with what its owner added since.
    ServerOptions first = options(false);
    // Gives the first server a world, so that the failing runs below have one they could damage.
    first.world_save = "New World";
    ASSERT_TRUE(generate_server(instance(), first, fabric()));
    write_file(server() / "world/region/r.0.0.mca", "played since");
    write_file(server() / "eula.txt", "eula=true\n");
    write_file(server() / "logs/latest.log", "the server's own");
    // Paths with their contents, so a changed byte is seen as well as an added or lost file.
    const std::map<std::string, std::string> working = tree_of(server());

    FabricService unreachable = fabric();
    // A loopback port on which no service is expected, so the connection fails at once without
    // leaving the machine.
    unreachable.endpoint = "http://127.0.0.1:1";
    struct Case {
        std::string_view name;
        std::string loader;
        FabricService service;
        std::optional<std::string> save;
        std::string expected_start;
    };
    // The expected text is just the start of the message, since the end of the network error
    // depends on the system. Quilt 0.26.0 asks for a launcher path the service does not know,
    // which gives the 404 with its body.
    const Case cases[] = {
        {"the service has no launcher for the loader", "quilt-0.26.0", fabric(), "New World",
         "Fabric server download failed (404 Not Found): no such loader"},
        {"the network is down", "fabric-0.16.10", unreachable, "New World",
         "Failed to fetch Fabric installer versions: "},
        {"the save is gone", "fabric-0.16.10", fabric(), "Gone",
         "Save folder not found: " + platform::path_to_text(instance() / "saves/Gone")},
    };
    for (const auto& c : cases) {
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (existing ? ", existing server" : ", new server"));
            // Written anew for each run, because the cases use different loaders and share one
            // instance.
            write_instance(c.loader, "1.20.1");
            ServerOptions again = options(false);
            again.world_save = c.save;
            // Asks for the most destructive form of generation: even then a failure must leave the
            // played world and the accepted eula alone.
            again.replace_world = true;
            // For a new server neither the folder nor its two parents exist yet.
            again.output = existing ? server() : m_scratch.path() / "new/parents/server";
            const Result<model::ServerGenResult> result = generate_server(instance(), again, c.service);
            ASSERT_TRUE(result.is_error());
            EXPECT_TRUE(result.error().display().starts_with(c.expected_start)) << result.error().display();
            // Also checked when the output was the other folder: a failed run elsewhere must not
            // touch this server.
            EXPECT_EQ(tree_of(server()), working);
            // Looks at the topmost missing parent, so parent folders made for a server that never
            // came about are noticed too.
            EXPECT_FALSE(fs::exists(m_scratch.path() / "new"));
        }
    }

    // A file where the server folder should be: planned with a warning, refused when writing,
    // before the network is asked (the service here cannot be reached).
    write_instance("fabric-0.16.10", "1.20.1");
    write_file(m_scratch.path() / "taken", "a file");
    ServerOptions onto_file = options(false);
    onto_file.output = m_scratch.path() / "taken";
    // The service that cannot be reached shows the order: had the network been asked first, the
    // error would be about the installer versions and not about the folder.
    const Result<model::ServerGenResult> blocked = generate_server(instance(), onto_file, unreachable);
    ASSERT_TRUE(blocked.is_error());
    EXPECT_EQ(blocked.error().display(), "IO error: Could not open " +
                                             platform::path_to_text(m_scratch.path() / "taken") +
                                             ": Not a directory (os error 20)");
    EXPECT_EQ(*platform::read_file(m_scratch.path() / "taken"), "a file");

    // A data folder without rules fails before anything is looked at.
    ServerOptions no_data = options(false);
    no_data.data_dir = m_scratch.path() / "nowhere";
    const Result<model::ServerGenResult> data_error = generate_server(instance(), no_data, fabric());
    ASSERT_TRUE(data_error.is_error());
    EXPECT_EQ(data_error.error().display(), "Data directory " +
                                                platform::path_to_text(m_scratch.path() / "nowhere") +
                                                " does not contain rules/rules.json");
}

TEST_F(GenerateServer, RegeneratingReplacesLinksNotWhatTheyPointTo) {
    // Links to the user's files planted in a server folder at the names generation writes.
    const fs::path precious = m_scratch.path() / "precious";
    write_file(precious, "the user's own");
    fs::create_directories(server() / "mods");
    fs::create_directories(server() / "config");
    // One link for each kind of file written: a copied mod, a copied config, a generated script
    // and the record.
    for (const char* name : {"mods/lithium.jar", "config/lithium.properties", "start.bat", "kiv.json"})
        fs::create_symlink(precious, server() / name);
    const Result<model::ServerGenResult> result = generate_server(instance(), options(false), fabric());
    ASSERT_TRUE(result) << result.error().display();
    // Writing through any of the links would have changed this file.
    EXPECT_EQ(*platform::read_file(precious), "the user's own");
    // is_symlink looks at the name itself and not at its target, so this shows that a file has
    // taken the link's place.
    for (const char* name : {"mods/lithium.jar", "config/lithium.properties", "start.bat", "kiv.json"})
        EXPECT_FALSE(fs::is_symlink(server() / name)) << name;
    EXPECT_EQ(*platform::read_file(server() / "config/lithium.properties"), "a");
}

TEST_F(GenerateServer, FoldersOthersMayWriteIntoGetTheServerAsTheDryRunPlanned) {
    // A USB stick (every folder 0777), a folder of the group, a folder another account made.
    struct Case {
        std::string_view name;
        fs::path folder;
        bool give_away;
    };
    // The open folder is in turn the server itself, a folder inside it, the folder that will hold
    // it, and the server owned by another account.
    const Case cases[] = {
        {"everyone may write into it", server(), false},
        {"everyone may write into its mods/", server() / "mods", false},
        {"everyone may write into the folder it is made in", m_scratch.path() / "stick", false},
        {"another account made it", server(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.give_away && ::geteuid() != 0)
            continue; // only root can give a folder away
        // The cases share these two folders, and the mode or owner set by the last one must not
        // carry over.
        fs::remove_all(server());
        fs::remove_all(m_scratch.path() / "stick");
        fs::create_directories(c.folder);
        if (c.give_away) {
            // Any id other than the test's own does here; the test runs as root at this point.
            ASSERT_EQ(::chown(c.folder.c_str(), 65534, 65534), 0);
        } else {
            // Set with chmod after creation, because the mode of a newly made folder is narrowed
            // by the process's umask.
            ASSERT_EQ(::chmod(c.folder.c_str(), 0777), 0);
        }
        ServerOptions planned = options(true);
        ServerOptions real = options(false);
        // In this case the open folder is the parent, so the server has to be a new folder inside
        // it and not the folder itself.
        if (c.folder == m_scratch.path() / "stick")
            planned.output = real.output = c.folder / "server";
        // Planned first and then written with the same output: what the dry run promised, the real
        // run has to deliver.
        const Result<model::ServerGenResult> plan = generate_server(instance(), planned, fabric());
        ASSERT_TRUE(plan) << plan.error().display();
        const Result<model::ServerGenResult> result = generate_server(instance(), real, fabric());
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(result->mods_copied, plan->mods_copied);
        EXPECT_TRUE(fs::is_regular_file(*real.output / "kiv.json"));
    }
}

// Tries one link twice, changing nothing but its owner: refused while it belongs to another
// account, followed once it belongs to the user.
TEST_F(GenerateServer, ALinkAnotherAccountPutInASharedFolderIsNotFollowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "links of another account can only be made by root";
    // A link "server" in a folder the group shares, made by another account, pointing at the
    // user's documents.
    const fs::path documents = m_scratch.path() / "documents";
    // README.md is a name generation writes itself, so following the link would replace this text
    // and be seen below.
    write_file(documents / "README.md", "the user's own");
    const fs::path shared = m_scratch.path() / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    fs::create_directory_symlink(documents, shared / "server");
    // lchown changes the owner of the link, where chown would change that of the documents folder
    // it points to.
    ASSERT_EQ(::lchown((shared / "server").c_str(), 65534, 65534), 0);

    ServerOptions into_link = options(false);
    into_link.output = shared / "server";
    const Result<model::ServerGenResult> result = generate_server(instance(), into_link, fabric());
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().display(),
              "IO error: Could not open " + platform::path_to_text(shared / "server") +
                  ": it is a link that another account made in a folder other accounts "
                  "can write into, and such links are not followed");
    // Neither a new file nor a changed one: the refusal comes before anything is written through
    // the link.
    EXPECT_EQ(files_below(documents), std::vector<std::string>{"README.md"});
    EXPECT_EQ(*platform::read_file(documents / "README.md"), "the user's own");

    // The user's own link there is theirs to follow.
    ASSERT_EQ(::lchown((shared / "server").c_str(), ::geteuid(), ::getegid()), 0);
    const Result<model::ServerGenResult> followed = generate_server(instance(), into_link, fabric());
    ASSERT_TRUE(followed) << followed.error().display();
    // The server's files now lie in the folder the link points to.
    EXPECT_TRUE(fs::is_regular_file(documents / "kiv.json"));
}

// A working server generated once, and an instance changed since (a newer jar, a changed config,
// a newer save): generating again with replace-world replaces its files. Stopped at any moment,
// each file of the server is the old one or the new one, whole, and so is the world.
class InterruptedGeneration : public GenerateServer {
protected:
    using Tree = platform::test_folders::Tree;

    // Prepares two states that can be told apart: m_old, a server generated and then used, and an
    // instance changed since, from which m_options makes the new one. m_new is not filled here but
    // by kill_at_each_step, from a complete run.
    void SetUp() override {
        GenerateServer::SetUp();
        ServerOptions first = options(false);
        first.world_save = "New World";
        // Written before the first generation so that it belongs to the old world. The old region
        // is 70000 times 'o' and the new one 90000 times 'n', so a file cut short or mixed from
        // both matches neither.
        write_file(instance() / "saves/New World/region/r.0.0.mca", std::string(70000, 'o'));
        ASSERT_TRUE(generate_server(instance(), first, fabric()));
        // Not a file generation writes; it has to survive every run, stopped or complete.
        write_file(server() / "logs/latest.log", "the server's own");
        // Taken after the log is added and before the instance changes.
        m_old = server_tree();
        write_jar(instance() / "mods/lithium.jar",
                  {Entry("fabric.mod.json", fabric_json("lithium", "0.11.3"))});
        write_file(instance() / "config/lithium.properties", "changed");
        write_file(instance() / "saves/New World/level.dat", "newer level");
        write_file(instance() / "saves/New World/region/r.0.0.mca", std::string(90000, 'n'));
        m_options = options(false);
        m_options.world_save = "New World";
        m_options.replace_world = true;
    }
    // The server folder, with kiv.json's time stamp taken out: it differs from run to run.
    Tree server_tree() const {
        // Removes the text from the key up to the end of its line. A record without the key, such
        // as the "{}" that restore_old writes, is left as it is.
        Tree tree = tree_of(server());
        if (auto record = tree.find("kiv.json"); record != tree.end())
            if (const size_t at = record->second.find("\"generated_at\""); at != std::string::npos)
                record->second.erase(at, record->second.find('\n', at) - at);
        return tree;
    }
    // Puts the server back to m_old, so that every run starts from the same state whatever the
    // last one left, staging folders included.
    void restore_old() {
        fs::remove_all(server());
        // In a tree, a folder is an entry whose content is "/". The map is in path order, so a
        // folder comes before what lies in it.
        for (const auto& [relative, bytes] : m_old)
            if (bytes == "/")
                fs::create_directories(server() / relative);
            else if (relative != "kiv.json")
                write_file(server() / relative, bytes);
        // m_old holds the record without its time stamp, which is not what was on disk. Both the
        // disk and m_old therefore get the same short text, and later comparisons still fit.
        write_file(server() / "kiv.json", "{}"); // stands for the old record
        m_old["kiv.json"] = "{}";
    }
    // Every file old or new and whole, the world all old or all new, nothing of the user's lost. Where
    // folders cannot be swapped, a stop between the two renames of the world's replacement leaves no
    // world in place, but the old one whole beside it for the next run to put back.
    enum class WorldAside { Allowed, No };
    void expect_old_or_new(const Tree& now, WorldAside aside = WorldAside::No) const {
        // The slash matters: a kept world named "world.kiv-old-..." starts with "world" too, but
        // is not part of the world.
        const auto in_world = [](const std::string& relative) {
            return relative == "world" || relative.starts_with("world/");
        };
        const auto outside_world = [&](Tree tree) {
            std::erase_if(tree, [&](const auto& entry) { return in_world(entry.first); });
            return tree;
        };
        // Outside the world, files are judged one by one, so a mix of old and new files is fine. A
        // stopped run may also leave its staging folder, which the last argument recognises by
        // name.
        platform::test_folders::expect_old_or_new(
            outside_world(now), outside_world(m_old), outside_world(m_new),
            [&](const std::string& relative) { return relative.starts_with(".kiv-staging-"); });
        // The world is compared as a whole: an old level.dat beside a new region file would pass
        // file by file, yet be a world that never existed.
        const Tree world = subtree(now, "world");
        // No world in place is accepted only where the caller allows it, and then the complete old
        // one must be found in some other folder of the server.
        if (world.empty() && aside == WorldAside::Allowed) {
            EXPECT_TRUE(
                platform::test_folders::some_folder_holds(now, platform::test_folders::below(m_old, "world")))
                << "the old world is lost";
            return;
        }
        EXPECT_TRUE(world == subtree(m_old, "world") || world == subtree(m_new, "world"))
            << ::testing::PrintToString(world);
    }
    // Stops the generation before each of its steps in turn. A next generation that keeps the world
    // finds the one the stopped run left, or the old one put back; one that replaces it again
    // completes the server and removes what the stopped one left.
    void kill_at_each_step(WorldAside aside) {
        // The counting run starts from the same state as the runs to be stopped, so its number of
        // steps holds for them as well.
        restore_old();
        int steps = 0;
        // The comma expression counts the step and then gives 0, which lets the step go ahead.
        const Result<model::ServerGenResult> counted =
            generate_server(instance(), m_options, fabric(), [&](platform::WriteStep) { return ++steps, 0; });
        ASSERT_TRUE(counted) << counted.error().display();
        // The complete run supplies the reference for "new", against which the stopped and
        // repeated runs are measured.
        m_new = server_tree();
        // Guards against an empty test: if old and new worlds were equal, no mixture could be
        // detected. The step count below does the same for a hook that is hardly ever called.
        ASSERT_NE(m_new.at("world/level.dat"), m_old.at("world/level.dat"));
        ASSERT_GT(steps, 20);

        // For each step the old server is restored, the generation is run with a hook that stops
        // it there, and the last function examines what is left.
        platform::test_folders::kill_before_each_step(
            steps, [&] { restore_old(); },
            [&](const platform::WriteStepHook& hook) {
                (void)generate_server(instance(), m_options, fabric(), hook);
            },
            [&] {
                const Tree stopped = server_tree();
                expect_old_or_new(stopped, aside);
                // Remembered before the next generation runs, as it is what that one must keep. It
                // is empty only when the stop fell between the two renames of the world.
                const Tree left = subtree(stopped, "world");
                // The first run after the stop keeps the world, which shows that recovery alone
                // leaves a usable one. Replacing at once would hide a lost world behind the fresh
                // copy.
                ServerOptions keeping = m_options;
                keeping.replace_world = false;
                const Result<model::ServerGenResult> kept = generate_server(instance(), keeping, fabric());
                ASSERT_TRUE(kept) << kept.error().display();
                EXPECT_TRUE(subtree(server_tree(), "world") ==
                            (left.empty() ? subtree(m_old, "world") : left))
                    << "the world kept is not the one the stopped generation left";
                const Result<model::ServerGenResult> again = generate_server(instance(), m_options, fabric());
                ASSERT_TRUE(again) << again.error().display();
                // Exact equality with the uninterrupted run, so a staging folder still lying there
                // fails it as well.
                EXPECT_EQ(server_tree(), m_new);
            });
    }
    // Gives the entry `top` itself and what lies below it, with paths unchanged. The added slash
    // keeps out names that merely begin the same way; if there is no such folder, the result is
    // empty.
    static Tree subtree(const Tree& tree, std::string_view top) {
        Tree part;
        for (const auto& [relative, bytes] : tree)
            if (relative == top || relative.starts_with(std::string(top) + "/"))
                part[relative] = bytes;
        return part;
    }

    ServerOptions m_options;
    // The server before the second generation. restore_old writes it back to disk and swaps its
    // record for a short text.
    Tree m_old;
    // The server after a complete second generation, without the time stamp.
    Tree m_new;
};

TEST_F(InterruptedGeneration, AKillAtAnyStepLeavesEachFileOldOrNew) { kill_at_each_step(WorldAside::No); }

TEST_F(InterruptedGeneration, AKillAtAnyStepKeepsAWorldWhereFoldersCannotBeSwapped) {
    // Lives until the end of the test, so the counting run, the stopped runs and the recovering
    // runs all work without swapping. The steps differ from those with swapping, which is why they
    // are counted again.
    const platform::FolderSwapUnavailableForTesting no_swap;
    kill_at_each_step(WorldAside::Allowed);
}

// First counts the writes of a successful run, then repeats the run with the first write failing,
// then the second, and so on. After each failure the folder must equal its state before, both for
// an existing server and for one not yet made.
TEST_F(InterruptedGeneration, AFullDiskAtAnyWriteLeavesTheFolderAsItWas) {
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "an existing server" : "a new server");
        restore_old();
        if (!existing)
            fs::remove_all(server());
        // Taken with the time stamp left in, unlike server_tree: after a failure not even the
        // record may differ.
        const Tree before = tree_of(server());
        int writes = 0;
        const Result<model::ServerGenResult> counted =
            generate_server(instance(), m_options, fabric(), [&](platform::WriteStep step) {
                // Adds one for a write and nothing for the other kinds of step.
                writes += step == platform::WriteStep::Write;
                return 0;
            });
        ASSERT_TRUE(counted) << counted.error().display();
        ASSERT_GT(writes, 10);
        for (int failing = 1; failing <= writes; ++failing) {
            SCOPED_TRACE("disk full at write " + std::to_string(failing) + " of " + std::to_string(writes));
            restore_old();
            if (!existing)
                fs::remove_all(server());
            int write = 0;
            const Result<model::ServerGenResult> failed =
                generate_server(instance(), m_options, fabric(), [&](platform::WriteStep step) {
                    // The comparison with Write comes first, so other steps do not advance the
                    // counter. With failing = 3, the first two writes succeed, the third reports a
                    // full disk and any later one would go through.
                    return step == platform::WriteStep::Write && ++write == failing ? ENOSPC : 0;
                });
            ASSERT_TRUE(failed.is_error());
            const std::string text = failed.error().display();
            // The message names a path in the server folder the user chose, also for a new server
            // whose folder does not exist.
            EXPECT_TRUE(
                text.starts_with("IO error: Could not write " + platform::path_to_text(server()) + "/"))
                << text;
            EXPECT_TRUE(text.ends_with(": No space left on device (os error 28)")) << text;
            EXPECT_EQ(tree_of(server()), before);
            // A new server is built in a folder beside its final place, where the comparison above
            // does not look, so leftovers are searched for here.
            for (const auto& entry : fs::directory_iterator(m_scratch.path()))
                EXPECT_FALSE(entry.path().filename().string().starts_with(".server.kiv-staging-"))
                    << entry.path();
            // Stops at the first failing position, as the remaining ones would mostly repeat the
            // same report.
            if (HasFailure())
                return;
        }
    }
}

// The server folder on the real file systems of sticks and shares (see core/test_support/mounts.h):
// built whole and put in place on each, new and again into it with the world replaced, leaving
// nothing of its own; two mods whose names differ only in case stop the build before anything is
// put in place where the file system takes them for one; a full disk leaves the folder as it was.
class GenerateOnMounts : public GenerateServer,
                         public ::testing::WithParamInterface<test_support::MountKind> {
protected:
    // The mount comes first and the parent is set from it, so that server() already points there
    // when the base set-up runs. The instance stays in the scratch folder.
    void SetUp() override {
        KIV_MAKE_FOLDER_ON_MOUNT(m_mounted, GetParam());
        m_server_parent = m_mounted.path();
        GenerateServer::SetUp();
    }
    void TearDown() override { m_mounted.leave(); }
    platform::test_mounts::FolderOnMount m_mounted;
};
// Runs the tests of this fixture once for each kind of mount, given by GetParam().
KIV_ON_EACH_JOB_MOUNT(GenerateOnMounts);

TEST_P(GenerateOnMounts, AServerIsWrittenWholeAndLeavesNothingOfItsOwn) {
    ServerOptions replacing = options(false);
    replacing.world_save = "New World";
    replacing.replace_world = true;
    for (const bool world : {false, true}) {
        SCOPED_TRACE(world ? "with a world" : "without a world");
        fs::remove_all(server());
        // A new folder, then again into it.
        for (const std::string_view run : {"new", "existing"}) {
            SCOPED_TRACE(run);
            // The save holds the name of the run, so the check below tells a world replaced by the
            // second run from the first one left in place.
            write_file(instance() / "saves/New World/level.dat", std::string(run));
            const Result<model::ServerGenResult> result =
                generate_server(instance(), world ? replacing : options(false), fabric());
            ASSERT_TRUE(result) << result.error().display();
            const platform::test_folders::Tree tree = tree_of(server());
            if (world) {
                EXPECT_EQ(tree.at("world/level.dat"), run);
            }
            EXPECT_EQ(tree.at("fabric-server-launch.jar"), launcher_bytes);
            EXPECT_TRUE(tree.contains("mods/lithium.jar"));
            EXPECT_TRUE(tree.contains("kiv.json"));
            // Looks for names starting with a dot at any depth, which is how the staging folders
            // and lock files of a generation are named.
            for (const auto& [relative, content] : tree)
                EXPECT_FALSE(relative.starts_with(".") || relative.find("/.") != std::string::npos)
                    << relative << " was left behind";
        }
    }
}

TEST_P(GenerateOnMounts, TwoModsWhoseNamesDifferOnlyInCaseStopTheBuildWhereTheyAreOneFile) {
    // The two mods have different ids; with one id they would be twins and just one would go to
    // the server. The instance lies in the scratch folder and not on the mount, so both files can
    // exist side by side whatever the mount does with case.
    write_jar(instance() / "mods/Extra.jar", {Entry("fabric.mod.json", fabric_json("extra-upper", "1.0"))});
    write_jar(instance() / "mods/extra.jar", {Entry("fabric.mod.json", fabric_json("extra-lower", "1.0"))});
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "into an existing folder" : "a new folder");
        fs::remove_all(server());
        if (existing)
            write_file(server() / "mods/old.jar", "old");
        const platform::test_folders::Tree before = tree_of(server());
        const Result<model::ServerGenResult> result = generate_server(instance(), options(false), fabric());
        // Where case is told apart the names are two files, and both must arrive.
        if (!m_mounted.ignores_case()) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_TRUE(fs::is_regular_file(server() / "mods/Extra.jar"));
            EXPECT_TRUE(fs::is_regular_file(server() / "mods/extra.jar"));
            continue;
        }
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().display(),
                  "Extra.jar and extra.jar are one file in " + (server() / "mods").string() +
                      ", whose file system does not tell upper from lower case, so only one of them could be "
                      "written. Rename one of them and try again.");
        // In the existing folder old.jar must be unchanged and alone; for a new server there must
        // be no folder.
        EXPECT_EQ(tree_of(server()), before) << "nothing was put in place";
    }
}

TEST_P(GenerateOnMounts, AFullDiskLeavesTheFolderAsItWas) {
    ASSERT_TRUE(generate_server(instance(), options(false), fabric()));
    const platform::test_folders::Tree before = tree_of(server());
    // One MiB more than the first generation needed, so that the second cannot fit on the filled
    // mount.
    write_file(instance() / "config/big.toml", std::string(1 << 20, 'c'));
    ASSERT_TRUE(m_mounted.mount()->fill());
    const Result<model::ServerGenResult> result = generate_server(instance(), options(false), fabric());
    // Freed before the checks, so a failing assertion does not leave the mount full.
    m_mounted.mount()->empty();
    ASSERT_TRUE(result.is_error());
    // Searches within the message, because which file runs out of space first depends on the file
    // system.
    EXPECT_NE(result.error().display().find("No space left on device (os error 28)"), std::string::npos)
        << result.error().display();
    EXPECT_EQ(tree_of(server()), before);
}

TEST_F(GenerateServer, SaveNamesThatLeaveSavesAreRefusedBeforeWriting) {
    // A real folder that "../elsewhere" reaches from saves/. The refusal is therefore about the
    // name and not about a folder that is not there.
    write_file(instance() / "elsewhere/level.dat", "not a save");
    for (const bool dry_run : {true, false}) {
        // The third name begins with an existing save and still ends up outside saves/; the empty
        // one would stand for saves/ itself. A dry run refuses them too, although it does not
        // check whether a save exists.
        for (const std::string_view name : {"../elsewhere", "..", "New World/../../elsewhere", ""}) {
            SCOPED_TRACE(std::string(name) + (dry_run ? " (dry run)" : ""));
            ServerOptions hostile = options(dry_run);
            hostile.world_save = std::string(name);
            const Result<model::ServerGenResult> result = generate_server(instance(), hostile, fabric());
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(result.error().display(), "Invalid save folder name: " + std::string(name));
            EXPECT_FALSE(fs::exists(server()));
        }
    }
}

TEST_F(GenerateServer, TheDryRunRefusesTheModNamesTheRealRunRefuses) {
    // A name this system allows in one piece but the server's Windows scripts would take apart.
    write_jar(instance() / "mods/odd\\name.jar", {Entry("fabric.mod.json", fabric_json("odd", "1.0"))});
    // Both kinds of run must give the same refusal; otherwise a plan could be shown that cannot be
    // carried out.
    for (const bool dry_run : {true, false}) {
        SCOPED_TRACE(dry_run ? "dry run" : "real run");
        const Result<model::ServerGenResult> result = generate_server(instance(), options(dry_run), fabric());
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().display(), "Invalid mod file name: odd\\name.jar");
        EXPECT_FALSE(fs::exists(server()));
    }
}

TEST_F(GenerateServer, AJarWhosePathIsNotTextIsRefusedBeforeWriting) {
    // The scan knows a jar by its path's text, which for bytes that are not UTF-8 names no file:
    // a server mod would be left off, and a left-out one named unknown.jar to the sync script.
    struct Case {
        std::string_view name;
        std::string environment;
    };
    const Case cases[] = {
        {"a server mod", ""},
        {"a left-out mod", R"(, "environment": "client")"},
    };
    // In UTF-8 the byte E9 opens a sequence of three bytes, but a dot follows it, so the name is
    // not valid text. The file system takes it all the same.
    const fs::path jar = instance() / "mods/caf\xe9.jar";
    for (const auto& c : cases) {
        // Overwrites the jar of the case before, so there is one such file at a time, first as a
        // server mod and then as a client-only one.
        write_jar(jar, {Entry("fabric.mod.json", fabric_json("cafe", "1.0", c.environment))});
        for (const bool dry_run : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (dry_run ? " (dry run)" : ""));
            const Result<model::ServerGenResult> result =
                generate_server(instance(), options(dry_run), fabric());
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(result.error().display(),
                      "IO error: " + platform::path_to_text(jar) + ": the path is not valid UTF-8");
            EXPECT_FALSE(fs::exists(server()));
        }
    }
    // Without it, the same instance is fine.
    fs::remove(jar);
    EXPECT_TRUE(generate_server(instance(), options(true), fabric()));
}

TEST_F(GenerateServer, TwoServerModsOfOneFileNameAreRefusedBeforeWriting) {
    // A jar one folder below mods/ takes part with the disabled jars; in the server's mods/ it
    // would take the place of the server mod of the same name. The jars are named in the scan's
    // order, by path.
    struct Case {
        std::string_view name;
        std::string environment;
        bool refused;
    };
    const Case cases[] = {
        {"both server mods", "", true},
        {"the other one left out", R"(, "environment": "client")", false},
    };
    // Comes before mods/lithium.jar in path order, since "extra" sorts before "lithium"; the
    // expected message names the jars in that order.
    const fs::path other = instance() / "mods/extra/lithium.jar";
    for (const auto& c : cases) {
        // A different mod id from the jar in mods/, so the two are not versions of one mod and the
        // clash is about the file name alone.
        write_jar(other, {Entry("fabric.mod.json", fabric_json("lithium-extra", "1.0", c.environment))});
        for (const bool dry_run : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (dry_run ? " (dry run)" : ""));
            // The real run of the allowed case leaves a server behind, and the refused case has to
            // show that none is made.
            fs::remove_all(server());
            ServerOptions with_others = options(dry_run);
            with_others.include_disabled = true;
            const Result<model::ServerGenResult> result = generate_server(instance(), with_others, fabric());
            if (!c.refused) {
                ASSERT_TRUE(result) << result.error().display();
                // lithium.jar and lib-2.jar as before: the client-only jar of the same name takes
                // no place in the server's mods/.
                EXPECT_EQ(result->mods_copied, 2u);
                if (!dry_run) {
                    // The names are the same, so the bytes have to show which of the two jars was
                    // copied.
                    EXPECT_EQ(platform::read_file(server() / "mods/lithium.jar").value(),
                              platform::read_file(instance() / "mods/lithium.jar").value());
                }
                continue;
            }
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(result.error().display(),
                      platform::path_to_text(other) + " and " +
                          platform::path_to_text(instance() / "mods/lithium.jar") +
                          " would both be copied to the server's mods/lithium.jar, so only one of them "
                          "could be on the server. Rename one of them and try again.");
            EXPECT_FALSE(fs::exists(server()));
        }
    }
}

TEST_F(GenerateServer, AWorldAStoppedGenerationSetAsideIsKeptAndNamed) {
    // A generation stopped between the two renames of replacing world/ (where folders cannot be
    // swapped) left the old world in its staging folder; a server started since made a new one.
    write_file(server() / "world/level.dat", "a fresh world");
    // Laid out as a stopped generation leaves it: a staging folder with the replaced world in it
    // and a lock file that no process holds.
    const fs::path staging = server() / ".kiv-staging-1700000000000-1";
    write_file(staging / ".kiv-replaced-world/level.dat", "the old world");
    write_file(staging / ".kiv-lock", "");
    ::chmod((staging / ".kiv-lock").c_str(), 0600);

    // No save is chosen, so this run has no reason of its own to touch a world; what happens to
    // the old one is recovery alone.
    const Result<model::ServerGenResult> result = generate_server(instance(), options(false), fabric());
    ASSERT_TRUE(result) << result.error().display();
    // The end of the kept folder's name is not fixed, so it is looked up by its beginning. Exactly
    // one must turn up.
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(server()))
        if (entry.path().filename().string().starts_with("world.kiv-old-"))
            kept.push_back(entry.path().filename().string());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(platform::read_file(server() / kept[0] / "level.dat").value(), "the old world");
    // The world played since keeps its place, and the recovered one goes beside it without
    // replacing it.
    EXPECT_EQ(platform::read_file(server() / "world/level.dat").value(), "a fresh world");
    EXPECT_FALSE(fs::exists(staging));
    ASSERT_EQ(result->warnings.size(), 2u);
    EXPECT_EQ(result->warnings[1],
              "An earlier generation was stopped while it replaced world/, and a new world/ has been made "
              "since; the old world is kept at " +
                  platform::path_to_text(server() / kept[0]) +
                  ". Keep the one you want and delete the other.");
}

TEST_F(GenerateServer, AServerFolderThatOverlapsWhatItCopiesIsRefusedBeforeWriting) {
    // A save named "world" matters when saves/ is the output: the server's own world/ would then
    // be the very folder copied from.
    write_file(instance() / "saves/world/level.dat", "the save named world");
    write_file(instance() / "saves/world/region/r.0.0.mca", "region");
    // A second way into config/ whose path as text has nothing in common with the instance, so
    // comparing the texts would not find the overlap.
    fs::create_directory_symlink(instance() / "config", m_scratch.path() / "config-link");
    const std::string config = platform::path_to_text(instance() / "config");
    struct Case {
        std::string_view name;
        fs::path output;
        std::optional<std::string> save;
        std::string expected_start;
    };
    // The instance itself is refused because its config/ would be the server's config/ as well. In
    // the last case "/config/./x/../server/" comes to config/server, though no folder x exists;
    // the path's form in that message is left open.
    const Case cases[] = {
        {"inside config/", instance() / "config/server", std::nullopt,
         "Server folder " + platform::path_to_text(instance() / "config/server") +
             " overlaps the instance's config/ folder (" + config +
             "). Choose a server folder outside the instance's mods/ and config/ folders and the chosen "
             "save."},
        {"inside config/ through a link", m_scratch.path() / "config-link/server", std::nullopt,
         "Server folder " + platform::path_to_text(m_scratch.path() / "config-link/server") +
             " overlaps the instance's config/ folder"},
        {"inside mods/", instance() / "mods/server", std::nullopt,
         "Server folder " + platform::path_to_text(instance() / "mods/server") +
             " overlaps the instance's mods/ folder"},
        {"the instance itself", instance(), std::nullopt,
         "Server folder " + platform::path_to_text(instance()) + " overlaps the instance's config/ folder"},
        {"inside the chosen save", instance() / "saves/New World/server", "New World",
         "Server folder " + platform::path_to_text(instance() / "saves/New World/server") +
             " overlaps the save 'New World' (" + platform::path_to_text(instance() / "saves/New World") +
             ")"},
        {"world/ would be the save itself", instance() / "saves", "world",
         "Server folder " + platform::path_to_text(instance() / "saves") + " overlaps the save 'world'"},
        {"with a trailing separator and dot parts", fs::path(instance().string() + "/config/./x/../server/"),
         std::nullopt, "Server folder "},
    };
    const auto before = files_below(instance());
    for (const bool dry_run : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dry_run ? " (dry run)" : ""));
            ServerOptions overlapping = options(dry_run);
            overlapping.output = c.output;
            overlapping.world_save = c.save;
            // Replacing the world would be the harmful case here, since the world to be replaced
            // can be the save itself.
            overlapping.replace_world = true;
            const Result<model::ServerGenResult> result = generate_server(instance(), overlapping, fabric());
            ASSERT_TRUE(result.is_error());
            EXPECT_TRUE(result.error().display().starts_with(c.expected_start)) << result.error().display();
            // The refusal must come before any folder or file is made inside the instance.
            EXPECT_EQ(files_below(instance()), before);
        }
    }
    // A folder beside them, even one whose name starts alike, is fine.
    ServerOptions beside = options(true);
    // Begins with the same letters as config/ but is another folder; a comparison by characters
    // instead of path parts would refuse it.
    beside.output = instance() / "config-server";
    beside.world_save = "world";
    EXPECT_TRUE(generate_server(instance(), beside, fabric()));
}

// The instance on the real file systems of sticks and shares: a server folder named in other
// letter case than the instance's folders is refused where the file system takes the names for
// the same folders, and allowed where they are other folders.
class OverlapOnMounts : public GenerateServer, public ::testing::WithParamInterface<test_support::MountKind> {
protected:
    // Here the instance goes onto the mount, so the parent must be set before the base set-up
    // writes the instance's files.
    void SetUp() override {
        KIV_MAKE_FOLDER_ON_MOUNT(m_mounted, GetParam());
        m_instance_parent = m_mounted.path();
        GenerateServer::SetUp();
    }
    void TearDown() override { m_mounted.leave(); }
    platform::test_mounts::FolderOnMount m_mounted;
};
KIV_ON_EACH_JOB_MOUNT(OverlapOnMounts);

TEST_P(OverlapOnMounts, AServerFolderNamedInOtherLetterCaseIsRefusedWhereTheNamesAreOneFolder) {
    const fs::path root = m_instance_parent;
    struct Case {
        std::string_view name;
        fs::path output;
        std::optional<std::string> save;
        std::string expected;
    };
    // The outputs spell the instance's folders in other letter case. The messages repeat the
    // output as it was given and name the instance's folder in its own spelling.
    const Case cases[] = {
        {"inside config/", root / "instances/my pack/CONFIG/server", std::nullopt,
         "Server folder " + platform::path_to_text(root / "instances/my pack/CONFIG/server") +
             " overlaps the instance's config/ folder (" + platform::path_to_text(instance() / "config") +
             "). Choose a server folder outside the instance's mods/ and config/ folders and the chosen "
             "save."},
        {"the instance itself", root / "INSTANCES/MY PACK", std::nullopt,
         "Server folder " + platform::path_to_text(root / "INSTANCES/MY PACK") +
             " overlaps the instance's config/ folder (" + platform::path_to_text(instance() / "config") +
             "). Choose a server folder outside the instance's mods/ and config/ folders and the chosen "
             "save."},
        {"inside mods/", root / "instances/My Pack/Mods/server", std::nullopt,
         "Server folder " + platform::path_to_text(root / "instances/My Pack/Mods/server") +
             " overlaps the instance's mods/ folder (" + platform::path_to_text(instance() / "mods") +
             "). Choose a server folder outside the instance's mods/ and config/ folders and the chosen "
             "save."},
        {"inside the chosen save", root / "instances/My Pack/saves/NEW WORLD/server", "New World",
         "Server folder " + platform::path_to_text(root / "instances/My Pack/saves/NEW WORLD/server") +
             " overlaps the save 'New World' (" + platform::path_to_text(instance() / "saves/New World") +
             "). Choose a server folder outside the instance's mods/ and config/ folders and the chosen "
             "save."},
    };
    const auto before = files_below(instance());
    for (const bool dry_run : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dry_run ? " (dry run)" : ""));
            ServerOptions overlapping = options(dry_run);
            overlapping.output = c.output;
            overlapping.world_save = c.save;
            const Result<model::ServerGenResult> result = generate_server(instance(), overlapping, fabric());
            // The file listing is compared only in this branch: where case is told apart, the real
            // run is allowed and may well put a server inside the instance, for example in
            // Mods/server beside mods/.
            if (m_mounted.ignores_case()) {
                ASSERT_TRUE(result.is_error());
                EXPECT_EQ(result.error().display(), c.expected);
                EXPECT_EQ(files_below(instance()), before);
            } else {
                EXPECT_TRUE(result) << result.error().display();
            }
        }
    }
}

// Covers both sides of the limit: 4097 against 4096 is refused, while 2048 against 2048 and zero
// against zero are accepted.
TEST_F(GenerateServer, AMinimumHeapAboveTheMaximumIsRefusedBeforeAnything) {
    struct Case {
        std::string_view name;
        bool dry_run;
        uint32_t ram_min_mb;
        uint32_t ram_max_mb;
        std::string_view expected_error; // empty: the plan is made
    };
    const Case cases[] = {
        {"dry run, minimum above maximum", true, 2048, 1024,
         "The server's minimum memory (2048 MiB) is above its maximum (1024 MiB); the server would not "
         "start."},
        {"real run, minimum above maximum", false, 4097, 4096,
         "The server's minimum memory (4097 MiB) is above its maximum (4096 MiB); the server would not "
         "start."},
        {"minimum equal to the maximum", true, 2048, 2048, ""},
        {"both zero", true, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions memory = options(c.dry_run);
        memory.ram_min_mb = c.ram_min_mb;
        memory.ram_max_mb = c.ram_max_mb;
        // The refusal comes first: even a missing data directory is not reached.
        if (!c.expected_error.empty())
            memory.data_dir = m_scratch.path() / "nowhere";
        const Result<model::ServerGenResult> result = generate_server(instance(), memory, fabric());
        if (c.expected_error.empty()) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(result.value().manifest.settings.ram_min_mb, c.ram_min_mb);
        } else {
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(result.error().display(), c.expected_error);
        }
        // Holds for the accepted cases too, as those are dry runs.
        EXPECT_FALSE(fs::exists(server()));
    }
}

// Goes through the shell's entry, which takes no service. It is a dry run, so no network is needed
// and nothing is made in the profile.
TEST_F(GenerateServer, DefaultFolderUnderTheUserProfile) {
    const ScopedEnv profile("USERPROFILE", platform::path_to_text(m_scratch.path() / "profile").c_str());
    ServerOptions defaulted = options(true);
    defaulted.output.reset();
    const Result<model::ServerGenResult> result = core_generate_server(instance(), defaulted);
    ASSERT_TRUE(result) << result.error().display();
    // "My Pack 1.20!" becomes my-pack-1-20: the space and the dot each turn into a dash, and the
    // "!" at the end leaves none.
    EXPECT_EQ(result->output_path,
              platform::path_to_text(m_scratch.path() / "profile/Projects/my-pack-1-20-server"));
}

TEST_F(GenerateServer, EmptyOutputIsTheCurrentFolder) {
    ScratchFolder work;
    // Declared after the folder and therefore undone before it: the process leaves the folder
    // before it is deleted.
    const rules::test_support::ScopedCurrentFolder current(work.path());
    ServerOptions here = options(false);
    // An empty path is a given output and not an unset one, so the default folder is not used.
    here.output = fs::path();
    const Result<model::ServerGenResult> result = generate_server(instance(), here, fabric());
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->output_path, "");
    // The current folder exists, yet no warning about an existing output is expected for it.
    EXPECT_TRUE(result->warnings.empty());
    EXPECT_TRUE(fs::exists(work.path() / "kiv.json"));
    EXPECT_TRUE(fs::exists(work.path() / "mods/lithium.jar"));
}

TEST(ServerNaming, Slugs) {
    struct Case {
        std::string_view name;
        std::string_view slug;
    };
    // Letters outside ASCII count as separators: the leading one in the second name leaves nothing
    // behind, and the two in "A..B" merge into a single dash. Dots and slashes go the same way, so
    // "../../etc" cannot lead out of the parent folder. Names without any usable character give an
    // empty slug.
    const Case cases[] = {
        {"My Pack 1.20!", "my-pack-1-20"},
        {"\u00dcber Pack", "ber-pack"},
        {"--Already--slugged--", "already-slugged"},
        {"A\u00e9\u00e9B", "a-b"},
        {"../../etc", "etc"},
        {"!!!", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server_folder_slug(c.name), c.slug);
    }
}

TEST(ServerNaming, DefaultFolder) {
    const ScopedEnv profile("USERPROFILE", "/home/player");
    EXPECT_EQ(default_server_dir("My Pack 1.20!"), fs::path("/home/player/Projects/my-pack-1-20-server"));
    // An empty slug still gives a folder name, just the suffix.
    EXPECT_EQ(default_server_dir("!!!"), fs::path("/home/player/Projects/-server"));
    // A null value unsets the variable. This second guard on USERPROFILE is undone before the
    // first, so the environment ends as it was before the test.
    const ScopedEnv no_profile("USERPROFILE", nullptr);
    const ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(default_server_dir("Pack"), fs::path("./Projects/pack-server"));
}

TEST(ServerNaming, JavaMajor) {
    struct Case {
        std::string_view version;
        uint32_t major;
    };
    // Parts are compared as numbers, so 1.20.10 counts as later than 1.20.5. The patch is read
    // from its leading digits: "4b" is 4 and gives 17, "5b" is 5 and gives 21. Spaces around the
    // version are ignored. The major part must be a number throughout, so "24w14a" gives 17, and a
    // part too large for 32 bits, such as 4294967296, falls back to 17 as well.
    const Case cases[] = {
        {"1.20.4", 17},   {"1.20.5", 21},          {"1.20", 17},          {"1.21", 21},
        {"1.20.10", 21},  {"1.20.5-pre1", 21},     {"1.21 Snapshot", 21}, {"2.0", 21},
        {"24w14a", 17},   {"unknown", 17},         {"1.x", 17},           {"+1.21", 17},
        {" 1.21.1 ", 21}, {"1.20.4b", 17},         {"1.20.5b", 21},       {"1.16.5", 17},
        {"", 17},         {"1.99999999999.0", 17}, {"4294967296.0", 17},  {"1.20.99999999999", 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(java_major_for_minecraft(c.version), c.major);
    }
    // The run ends at the first character that is no digit, and later digits are not picked up. A
    // text that does not start with a digit gives an empty result.
    EXPECT_EQ(leading_digits("12ab3"), "12");
    EXPECT_EQ(leading_digits("a12"), "");
    EXPECT_EQ(leading_digits("4\u0664"), "4"); // a non-ASCII digit ends the run
}

} // namespace
} // namespace kiv::server
