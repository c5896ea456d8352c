/*
 * Exercises the two export commands mostly as the page would, by sending JSON through call_command
 * and checking the reply text, which starts with "ok " or "error ". Packs are made in scratch
 * folders, and the app's per-user folder lies inside them, so saved releases and keys stay within
 * a test. The key test calls the blocking preview directly, since that is where other lookup
 * services can be passed in.
 */
#include "ui/desktop/export_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/http/test_server.h"
#include "ui/desktop/settings.h"
#include "ui/desktop/test_support.h"

namespace kiv::desktop {
namespace {

namespace fs = std::filesystem;
using testing::call_command;
using testing::FakeApp;
using testing::json_text;
using testing::make_pack;
using testing::missing_reply;
using testing::poison;
using testing::poisoned_reply;
using testing::refused_reply;
using testing::ScopedVariable;
using testing::ScratchFolder;
using testing::write_file;

// Rows with several faults are the point here: the reply must name the one read first, whatever
// the order of the members in the JSON. The row with a numeric preferDownloadLinks and no
// advanceReleaseBaseline, for example, must complain about the missing flag.
TEST(ExportCommands, RefuseTheFirstBadArgumentInReadingOrder) {
    constexpr std::string_view preview = "preview_export_update_cmd";
    constexpr std::string_view exporting = "export_update_pack_cmd";
    // The three flags both commands read one after another, all valid, so that rows using them
    // fail on an argument outside this group. The text has no braces because it is spliced into
    // larger objects.
    const std::string flags = R"("useLastRelease":true,"serverSafe":false,"includeDisabled":false)";
    testing::expect_replies({
        {"preview: nothing given", preview, "{}", missing_reply(preview, "sourcePath")},
        {"preview: both flags missing names the first", preview, R"({"sourcePath":"/s"})",
         missing_reply(preview, "useLastRelease")},
        {"preview: a baseline of the wrong type", preview, R"({"sourcePath":"/s","baselinePath":5})",
         refused_reply(preview, "baselinePath", "invalid type: integer `5`, expected a string")},
        {"preview: a boolean baseline", preview,
         R"({"sourcePath":"/s","baselinePath":true,"useLastRelease":true})",
         refused_reply(preview, "baselinePath", "invalid type: boolean `true`, expected a string")},
        {"preview: serverSafe as a string", preview,
         R"({"sourcePath":"/s","useLastRelease":true,"serverSafe":"no"})",
         refused_reply(preview, "serverSafe", "invalid type: string \"no\", expected a boolean")},
        {"preview: preferDownloadLinks missing", preview, "{\"sourcePath\":\"/s\"," + flags + "}",
         missing_reply(preview, "preferDownloadLinks")},
        {"export: the output comes second", exporting, R"({"sourcePath":"/s","useLastRelease":true})",
         missing_reply(exporting, "outputPath")},
        {"export: advanceReleaseBaseline before preferDownloadLinks", exporting,
         "{\"sourcePath\":\"/s\",\"outputPath\":\"/o\"," + flags + ",\"preferDownloadLinks\":1}",
         missing_reply(exporting, "advanceReleaseBaseline")},
        {"export: createZip missing", exporting,
         "{\"sourcePath\":\"/s\",\"outputPath\":\"/o\"," + flags + ",\"advanceReleaseBaseline\":false}",
         missing_reply(exporting, "createZip")},
        {"export: preferDownloadLinks as 1", exporting,
         "{\"sourcePath\":\"/s\",\"outputPath\":\"/o\"," + flags +
             ",\"advanceReleaseBaseline\":false,\"createZip\":true,\"preferDownloadLinks\":1}",
         refused_reply(exporting, "preferDownloadLinks", "invalid type: integer `1`, expected a boolean")},
    });
}

// Both baseline_member and extra are pasted in as raw JSON, so each must be empty or hold whole
// members starting with a comma, such as ,"baselinePath":null. The export rows pass outputPath the
// same way.
std::string export_args(const fs::path& source, std::string_view baseline_member, bool use_last_release,
                        std::string_view extra = "") {
    return "{\"sourcePath\":" + json_text(source.string()) + std::string(baseline_member) +
           ",\"useLastRelease\":" + (use_last_release ? "true" : "false") +
           ",\"serverSafe\":false,\"includeDisabled\":false,\"preferDownloadLinks\":false" +
           std::string(extra) + "}";
}

// The source holds a.jar and new.jar and the friends' pack only a.jar, so a comparison of the two
// must report new.jar as added.
TEST(ExportCommands, TheBaselineRuleDecidesWhatTheCoreCompares) {
    ScratchFolder temp;
    const auto source = make_pack(temp.path() / "source", {"a.jar", "new.jar"});
    const auto friends = make_pack(temp.path() / "friends", {"a.jar"});
    const auto output = temp.path() / "out";
    const std::string out = ",\"outputPath\":" + json_text(output.string());
    const std::string export_extra = ",\"advanceReleaseBaseline\":false,\"createZip\":false";
    // This text differs from baseline_required_text, which shows that the request passed the
    // baseline rule and that the core looked for a stored release.
    const std::string no_baseline =
        "error No release baseline saved yet. Mark your current pack as released before "
        "exporting updates.";
    // expected_start is only the beginning of the reply. A bare "error " accepts any error text
    // except the baseline-required one, which is checked separately below.
    struct Case {
        std::string_view name;
        std::string_view command;
        std::string args;
        std::string expected_start;
    };
    const Case cases[] = {
        {"no baseline and not the last release", "preview_export_update_cmd", export_args(source, "", false),
         std::string("error ") + baseline_required_text},
        {"a null baseline is no baseline", "export_update_pack_cmd",
         export_args(source, out + ",\"baselinePath\":null", false, export_extra),
         std::string("error ") + baseline_required_text},
        {"the last release ignores a given folder", "preview_export_update_cmd",
         export_args(source, ",\"baselinePath\":" + json_text(friends.string()), true), no_baseline},
        {"the last release, for the export", "export_update_pack_cmd",
         export_args(source, out, true, export_extra), no_baseline},
        {"an empty baseline text goes to the core", "preview_export_update_cmd",
         export_args(source, ",\"baselinePath\":\"\"", false), "error "},
        {"a baseline folder", "preview_export_update_cmd",
         export_args(source, ",\"baselinePath\":" + json_text(friends.string()), false),
         "ok {\"delta\":{\"source_path\":" + json_text(source.string()) +
             ",\"source_kind\":\"client\",\"target_path\":" + json_text(friends.string()) +
             ",\"target_kind\":\"client\",\"changes\":[{\"kind\":\"added\",\"file_name\":\"new.jar\","},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new app but shares the scratch folder. That works because no row saves a
        // release, so the "last release" rows find none whatever ran before them.
        FakeApp app;
        (void)app.state.hold([&](AppPaths& paths) {
            paths.data_root = KIV_SOURCE_DIR;
            paths.app_data_dir = temp.path() / "user";
        });
        const auto reply = call_command(app, c.command, c.args);
        // A reply shorter than the expected start is compared whole, so it fails the check instead
        // of going out of range.
        EXPECT_EQ(reply.substr(0, c.expected_start.size()), c.expected_start) << reply;
        // The baseline-required text also begins with "error ", so the prefix alone would not show
        // that an empty baseline was passed on and not taken as absent.
        if (c.expected_start == "error ") {
            EXPECT_NE(reply, std::string("error ") + baseline_required_text);
        }
        EXPECT_FALSE(fs::exists(output)) << "nothing is written";
    }
}

// The stages build on one another in a single app and source folder: save a release, preview with
// no change, add a jar and export twice, turn the source into a server folder, then poison the
// state. Reordering them changes what the later replies should hold.
TEST(ExportCommands, ReleaseThenExportWithAndWithoutAZip) {
    ScratchFolder temp;
    const auto source = make_pack(temp.path() / "source", {"a.jar"});
    FakeApp app;
    (void)app.state.hold([&](AppPaths& paths) {
        paths.data_root = KIV_SOURCE_DIR;
        paths.app_data_dir = temp.path() / "user";
    });
    // Fatal on failure, because every later stage compares against the release saved here.
    ASSERT_TRUE(call_command(app, "save_release_baseline_cmd",
                             "{\"sourcePath\":" + json_text(source.string()) + ",\"includeDisabled\":false}")
                    .starts_with("ok "));

    // Nothing changed since the release: empty change lists, written as [].
    const auto unchanged = call_command(app, "preview_export_update_cmd", export_args(source, "", true));
    EXPECT_NE(unchanged.find(R"("changes":[]},"bundled_files":0,"modrinth_files":0,"curseforge_files":0})"),
              std::string::npos)
        << unchanged;

    // Added after the release was saved, so b.jar is the only difference the exports below should
    // find.
    write_file(source / "mods" / "b.jar", "b");
    struct Case {
        std::string_view name;
        bool create_zip;
    };
    // Both runs leave advanceReleaseBaseline false and expect b.jar as added. The second therefore
    // relies on the first not having moved the release, and each writes to its own output folder.
    for (const Case c : {Case{"no zip", false}, Case{"a zip", true}}) {
        SCOPED_TRACE(c.name);
        const auto output = temp.path() / (c.create_zip ? "pack-zip" : "pack");
        const auto reply =
            call_command(app, "export_update_pack_cmd",
                         export_args(source, ",\"outputPath\":" + json_text(output.string()), true,
                                     std::string(",\"advanceReleaseBaseline\":false,\"createZip\":") +
                                         (c.create_zip ? "true" : "false")));
        ASSERT_TRUE(
            reply.starts_with("ok {\"output_path\":" + json_text(output.string()) + ",\"manifest\":{"))
            << reply;
        EXPECT_NE(reply.find(R"("changes":[{"kind":"added","file_name":"b.jar","mod_id":"unknown",)"),
                  std::string::npos)
            << reply;
        EXPECT_NE(reply.find(R"(,"dry_run":false,)"), std::string::npos);
        // Without a zip the member is left out, not null.
        EXPECT_EQ(reply.find("\"zip_path\""), c.create_zip ? reply.find("\"zip_path\":") : std::string::npos);
        if (c.create_zip) {
            // The suffix is appended to the whole output path, so the folder pack-zip gives
            // pack-zip.zip beside it.
            EXPECT_NE(reply.find("\"zip_path\":" + json_text(output.string() + ".zip")), std::string::npos)
                << reply;
        }
        // One bundled file and not two: a.jar is already in the release, so only b.jar is
        // delivered.
        EXPECT_TRUE(reply.ends_with(R"("bundled_files":1,"modrinth_files":0,"curseforge_files":0})"))
            << reply;
        EXPECT_TRUE(fs::is_regular_file(output / "kiv-update.json"));
        EXPECT_TRUE(fs::is_regular_file(output / "mods" / "b.jar"));
    }

    // A source holding kiv.json is a generated server folder for the core.
    write_file(source / "kiv.json", "{}");
    const auto server = call_command(app, "preview_export_update_cmd", export_args(source, "", true));
    EXPECT_NE(server.find("\"source_kind\":\"server\""), std::string::npos) << server;

    // Kept for last because the app's state is unusable afterwards. The arguments are all valid,
    // so no argument error can come ahead of the poisoned reply.
    poison(app);
    EXPECT_EQ(call_command(app, "preview_export_update_cmd", export_args(source, "", true)), poisoned_reply);
}

// Records the key the CurseForge lookup carries; Modrinth knows none of the jars.
class LookupRecorder {
public:
    // Routes are registered before the server starts, so no request can arrive ahead of its
    // handler.
    LookupRecorder() {
        m_server.server().Post("/modrinth/version_files",
                               [](const httplib::Request&, httplib::Response& response) {
                                   response.set_content("{}", "application/json");
                               });
        m_server.server().Post(R"(/curseforge/fingerprints/\d+)", [this](const httplib::Request& request,
                                                                         httplib::Response& response) {
            // Handlers run on the server's threads while the test reads the keys from its own, so
            // both sides take this lock.
            std::lock_guard lock(m_mutex);
            m_keys.push_back(request.get_header_value("x-api-key"));
            // A well-formed answer without matches: the lookup succeeds, and the jar still has to
            // be bundled, which the test counts.
            response.set_content(R"({"data":{"exactMatches":[]}})", "application/json");
        });
        m_server.start();
    }
    sync::LookupServices services() const { return {m_server.url("/modrinth"), m_server.url("/curseforge")}; }
    // Returns a copy made under the lock, so the caller can compare it while the server is still
    // running.
    std::vector<std::string> keys() {
        std::lock_guard lock(m_mutex);
        return m_keys;
    }

private:
    http::testing::LoopbackServer m_server;
    std::mutex m_mutex;
    std::vector<std::string> m_keys;
};

// The packs differ by b.jar alone, so a row with a key expects exactly one recorded request, and
// the row without one expects none.
TEST(ExportCommands, TheEffectiveCurseForgeKeyReachesTheLookup) {
    struct Case {
        std::string_view name;
        // Without a value no settings are saved at all, which is a different case from a saved
        // blank key.
        std::optional<std::string> saved;
        std::optional<std::string> variable;
        std::vector<std::string> expected_keys;
    };
    const Case cases[] = {
        {"the saved key", "saved-key", "env-key", {"saved-key"}},
        {"a blank saved key gives way to the variable", " ", "env-key", {"env-key"}},
        {"no key anywhere: no CurseForge lookup", std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so a key saved by one row cannot be found by the next.
        ScratchFolder temp;
        const auto source = make_pack(temp.path() / "source", {"a.jar", "b.jar"});
        const auto friends = make_pack(temp.path() / "friends", {"a.jar"});
        if (c.saved) {
            ASSERT_TRUE(save_app_settings(temp.path() / "user", model::AppSettings{c.saved}).has_value());
        }
        // A named object, so the variable keeps its value until the end of the row and covers the
        // preview call below.
        const ScopedVariable variable(curseforge_key_variable, c.variable);
        LookupRecorder lookups;
        ExportRequest request;
        // use_last_release keeps its default of false, so the baseline given next is the one
        // compared and no release has to be saved first.
        request.source = source.string();
        request.baseline = friends.string();
        request.prefer_download_links = true;
        request.data_root = KIV_SOURCE_DIR;
        request.app_data_dir = temp.path() / "user";
        // The command always uses the default services; calling the blocking work directly lets
        // the lookups go to the loopback server.
        const auto preview = preview_export_update_blocking(request, lookups.services());
        ASSERT_TRUE(preview.has_value()) << preview.error().display();
        EXPECT_EQ(preview->bundled_files, 1u);
        // Compares the whole list, so a second request or a request with the wrong key fails, and
        // an empty list proves that CurseForge was not asked.
        EXPECT_EQ(lookups.keys(), c.expected_keys);
    }
}

} // namespace
} // namespace kiv::desktop
