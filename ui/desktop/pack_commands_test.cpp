/*
 * Drives the pack commands by name against scratch folders and a loopback HTTP server, and
 * compares the reply texts, which read "ok " plus JSON for a success and "error " plus a message
 * for a failure. Progress is watched at two points: through the handle's event observer, where raw
 * events and the reply form one sequence, and through a registered page listener, where they pass
 * over the main loop. The import tests write their packs by hand, so the manifest, the hashes and
 * the served bodies must be kept in step.
 */
#include "ui/desktop/pack_commands.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/http/test_server.h"
#include "core/sync/download.h"
#include "ui/desktop/events.h"
#include "ui/desktop/main_loop.h"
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
using testing::ScratchFolder;
using testing::write_file;

// Each row holds a case name, a command, its arguments and the expected reply. With several
// arguments missing, the reply names the one that is read first, so {} sent to the import names
// targetPath and not packPath or dryRun. The folders /t and /p need not exist, because the refusal
// comes before any blocking work. The last row shows that the text "false" is not converted to a
// boolean.
TEST(PackCommands, RefuseTheFirstBadArgumentInReadingOrder) {
    constexpr std::string_view manifest = "read_update_pack_manifest_cmd";
    constexpr std::string_view import_preview = "preview_import_update_cmd";
    constexpr std::string_view import = "import_update_pack_cmd";
    testing::expect_replies({
        {"manifest: no pack", manifest, "{}", missing_reply(manifest, "packPath")},
        {"import preview: the target first", import_preview, R"({"packPath":"/p"})",
         missing_reply(import_preview, "targetPath")},
        {"import preview: no pack", import_preview, R"({"targetPath":"/t"})",
         missing_reply(import_preview, "packPath")},
        {"import: all missing names the target", import, "{}", missing_reply(import, "targetPath")},
        {"import: no dryRun", import, R"({"targetPath":"/t","packPath":"/p"})",
         missing_reply(import, "dryRun")},
        {"import: dryRun as a string", import, R"({"targetPath":"/t","packPath":"/p","dryRun":"false"})",
         refused_reply(import, "dryRun", "invalid type: string \"false\", expected a boolean")},

    });
}

// An update pack folder: one carried jar, one linked jar served by the test, one removal.
struct ReceivedPack {
    fs::path pack;
    // The modpack folder that receives the pack; it starts with old.jar, so the removal has a file
    // to act on.
    fs::path target;
};

// Writes carried.jar into the pack itself, while linked.jar exists just as a link and a hash in
// the manifest. The link passes through json_text, which supplies its quotes, so the raw strings
// on both sides of it must not add their own.
ReceivedPack make_received_pack(const fs::path& root, const std::string& link) {
    ReceivedPack made{root / "pack", make_pack(root / "My Instance", {"old.jar"})};
    write_file(made.pack / "mods" / "carried.jar", "carried");
    // SHA-256 of "linked".
    const std::string manifest =
        R"({"version":2,"generated_at":"unix:1","source_path":"/author","baseline_path":"/friends","changes":[)"
        R"({"kind":"added","file_name":"carried.jar","mod_id":"carried","delivery":"bundled"},)"
        R"({"kind":"added","file_name":"linked.jar","mod_id":"linked","sha256":"2272bea616a05ae194c58b63752b39924a7beed67597c20dcb5586d1ee517290","delivery":"download","download_url":)" +
        json_text(link) +
        R"(,"download_provider":"modrinth"},)"
        R"({"kind":"removed","file_name":"old.jar","mod_id":"unknown"}]})";
    write_file(made.pack / "kiv-update.json", manifest);
    return made;
}

// One target folder serves the whole test, so its steps build on each other: the preview needs an
// untouched folder, the dry run must leave it that way, the first real import changes it, and the
// later calls see a modpack that is already up to date.
TEST(ImportCommands, ReadPreviewAndImportWithProgressBeforeTheReply) {
    ScratchFolder temp;
    http::testing::LoopbackServer server;
    // The body is the text whose SHA-256 the manifest gives for linked.jar; change one and the
    // other has to follow.
    server.server().Get("/linked.jar", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("linked", "application/java-archive");
    });
    server.start();
    const auto made = make_received_pack(temp.path(), server.url("/linked.jar"));
    const auto pack = json_text(made.pack.string());
    const auto target = json_text(made.target.string());

    FakeApp app;
    const auto manifest = call_command(app, "read_update_pack_manifest_cmd", "{\"packPath\":" + pack + "}");
    // Just the start is compared, since the linked.jar entry further on holds the test server's
    // own link.
    EXPECT_TRUE(manifest.starts_with(
        R"(ok {"version":2,"generated_at":"unix:1","source_path":"/author","baseline_path":"/friends","changes":[{"kind":"added","file_name":"carried.jar","mod_id":"carried","delivery":"bundled"},)"))
        << manifest;
    const auto pending = call_command(app, "preview_import_update_cmd",
                                      "{\"targetPath\":" + target + ",\"packPath\":" + pack + "}");
    EXPECT_TRUE(pending.starts_with(R"(ok [{"kind":"added","file_name":"carried.jar")")) << pending;

    // Every event and the reply go into one sequence, in the order they arrive.
    std::mutex mutex;
    std::vector<std::string> sequence;
    auto handle = app.handle();
    // The observer runs on the import's thread and not on the test's, hence the lock around the
    // shared sequence. An entry is the event name, one space and the payload.
    handle.observe_event = [&](std::string_view event, const std::string& payload) {
        std::lock_guard lock(mutex);
        sequence.push_back(std::string(event) + " " + payload);
    };
    // Runs one import from start to reply and returns what arrived during it. The sequence is
    // emptied first, so a case does not see the entries of the case before.
    auto run_import = [&](bool dry_run) {
        {
            // The lock is released before the command starts. Held any longer, it would stop the
            // observer and the reply from recording their entries while this thread waits for
            // them.
            std::lock_guard lock(mutex);
            sequence.clear();
        }
        testing::ReplyWaiter waiter;
        auto channel = waiter.channel();
        const auto args = "{\"targetPath\":" + target + ",\"packPath\":" + pack +
                          ",\"dryRun\":" + (dry_run ? "true" : "false") + "}";
        EXPECT_TRUE(invoke_handler(handle, "import_update_pack_cmd", json::parse_json_value(args).value(),
                                   [&, channel](Reply reply) {
                                       {
                                           std::lock_guard lock(mutex);
                                           sequence.push_back(testing::describe(reply));
                                       }
                                       // The reply is passed on last, because wait() returns once
                                       // it arrives and the sequence is read right after that.
                                       // Recording it later could lose the final entry, and
                                       // describe() could no longer read a reply that has been
                                       // moved away.
                                       channel(std::move(reply));
                                   }));
        EXPECT_TRUE(waiter.wait().has_value());
        // The returned value is a copy made while the lock is still held.
        std::lock_guard lock(mutex);
        return sequence;
    };

    // The expected list is the whole sequence, so a surplus or missing event fails a case just as
    // a wrong order does.
    struct Case {
        std::string_view name;
        bool dry_run;
        std::vector<std::string> expected;
    };
    // The order of the cases matters, as they share the target. The dry run lists linked.jar as
    // copied but also as skipped, with no download report. The import then reports one download,
    // for the single linked jar, and one apply step, although the pack holds three changes. The
    // third run finds nothing left to do and sends its reply alone.
    const Case cases[] = {
        {"a dry run: no download report, the one apply report",
         true,
         {R"(import-progress {"phase":"apply","current":1,"total":1})",
          R"(ok {"result":{"dry_run":true,"copied":["carried.jar","linked.jar"],"overwritten":[],"removed":["old.jar"],"skipped":["No source path for linked.jar","Would download linked.jar from modrinth"],"errors":[],"downloaded":[]}})"}},
        {"the import",
         false,
         {R"(import-progress {"phase":"download","current":1,"total":1,"file_name":"linked.jar"})",
          R"(import-progress {"phase":"apply","current":1,"total":1})",
          R"(ok {"result":{"dry_run":false,"copied":["carried.jar","linked.jar"],"overwritten":[],"removed":["old.jar"],"skipped":[],"errors":[],"downloaded":["linked.jar"]}})"}},
        {"once applied: no event at all",
         false,
         {R"(ok {"result":{"dry_run":false,"copied":[],"overwritten":[],"removed":[],"skipped":["This update is already applied to your modpack."],"errors":[],"downloaded":[]}})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_import(c.dry_run), c.expected);
    }
    EXPECT_TRUE(fs::is_regular_file(made.target / "mods" / "linked.jar"));
    // A removed jar is moved into mods/disabled and not deleted, although the reply lists it under
    // removed.
    EXPECT_TRUE(fs::is_regular_file(made.target / "mods" / "disabled" / "old.jar"));
    // The pack is the same as before, but its three changes are now in the target, so nothing is
    // pending.
    EXPECT_EQ(call_command(app, "preview_import_update_cmd",
                           "{\"targetPath\":" + target + ",\"packPath\":" + pack + "}"),
              "ok []");

    // The import uses none of the shared state.
    poison(app);
    // The reply is the last entry recorded, so back() picks it whether or not events came before
    // it. A reply starting with ok shows that the poisoned state was not needed.
    EXPECT_TRUE(run_import(false).back().starts_with("ok {\"result\":{\"dry_run\":false,"));
}

// The window hands every page call-back and every reply to the main loop, which delivers them
// in the order they were handed over. The import's reports come from its blocking thread and
// the reply from a runtime worker; all of them must reach the page on the loop's thread, each
// report in its order and all before the reply.
TEST(ImportCommands, ReportsReachTheListenerThroughTheMainLoopBeforeTheReply) {
    ScratchFolder temp;
    http::testing::LoopbackServer server;
    // One route serves all three jars: the captured name is the body, so /a.jar answers with "a",
    // which is the text hashed for that jar in the manifest below.
    server.server().Get(R"(/(\w+)\.jar)", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.matches[1].str(), "application/java-archive");
    });
    server.start();
    const auto target = make_pack(temp.path() / "Instance", {});
    const fs::path pack = temp.path() / "pack";
    std::string changes;
    // Builds the entries joined by commas, with none before the first, since changes is still
    // empty then.
    for (const std::string name : {"a", "b", "c"}) {
        changes += std::string(changes.empty() ? "" : ",") + R"({"kind":"added","file_name":")" + name +
                   R"(.jar","mod_id":")" + name + R"(","sha256":")" + sync::sha256_hex(name) +
                   R"(","delivery":"download","download_url":)" + json_text(server.url("/" + name + ".jar")) +
                   R"(,"download_provider":"modrinth"})";
    }
    write_file(
        pack / "kiv-update.json",
        R"({"version":2,"generated_at":"unix:1","source_path":"/author","baseline_path":"/friends","changes":[)" +
            changes + "]}");

    FakeApp app;
    auto handle = app.handle();
    // The observer is cleared so that the reports are seen the way a page gets them, through the
    // listener registered next.
    handle.observe_event = nullptr;
    // 41 stands for the page's call-back number and comes back at the head of each report. The
    // returned listener id is a separate number, which appears inside the event's JSON.
    const auto listener = app.events.listen(import_progress_event, 41);
    const auto loop_thread = std::this_thread::get_id();
    // Touched only on the loop's thread (this one), as the window's outbox is.
    std::vector<std::string> page;
    bool replied = false;
    bool off_the_loop = false;
    // Called on the thread that sends the event. It just posts, and the message moves into the
    // posted work because that work runs after this call has returned.
    handle.run_callback = [&](std::uint64_t handler, std::string message) {
        post_to_main_loop([&, handler, message = std::move(message)] {
            // The |= keeps an early violation on record even when later work runs on the right
            // thread.
            off_the_loop |= std::this_thread::get_id() != loop_thread;
            page.push_back(std::to_string(handler) + " " + message);
        });
    };
    const auto args = "{\"targetPath\":" + json_text(target.string()) +
                      ",\"packPath\":" + json_text(pack.string()) + ",\"dryRun\":false}";
    ASSERT_TRUE(invoke_handler(handle, "import_update_pack_cmd", json::parse_json_value(args).value(),
                               [&](Reply reply) {
                                   post_to_main_loop([&, reply = std::move(reply)] {
                                       off_the_loop |= std::this_thread::get_id() != loop_thread;
                                       page.push_back(testing::describe(reply));
                                       replied = true;
                                   });
                               }));
    // This thread plays the main loop. The iteration does not block, so the deadline is checked
    // even when no work arrives, and the wait ends after twenty seconds at the latest. It also
    // ends as soon as the reply has run, so a report arriving after the reply would be absent from
    // page and fail the comparison.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!replied && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    ASSERT_TRUE(replied);

    const auto id = std::to_string(listener);
    // Wraps a payload as the listener receives it: with listener id 7 the text starts 41
    // {"event":"import-progress","id":7,"payload": and the payload follows.
    auto report = [&](std::string_view payload) {
        return R"(41 {"event":"import-progress","id":)" + id + R"(,"payload":)" + std::string(payload) + "}";
    };
    // Downloads are counted per jar, 1 to 3 of 3 in manifest order, while the apply phase again
    // reports a single step.
    const std::vector<std::string> expected = {
        report(R"({"phase":"download","current":1,"total":3,"file_name":"a.jar"})"),
        report(R"({"phase":"download","current":2,"total":3,"file_name":"b.jar"})"),
        report(R"({"phase":"download","current":3,"total":3,"file_name":"c.jar"})"),
        report(R"({"phase":"apply","current":1,"total":1})"),
        R"(ok {"result":{"dry_run":false,"copied":["a.jar","b.jar","c.jar"],"overwritten":[],"removed":[],"skipped":[],"errors":[],"downloaded":["a.jar","b.jar","c.jar"]}})",
    };
    EXPECT_EQ(page, expected);
    EXPECT_FALSE(off_the_loop);
}

// A folder without kiv-update.json and one whose manifest breaks off after a comma both have to
// come back as error replies, carrying the core's message as plain text and not as JSON.
TEST(ImportCommands, CoreFailuresAreTheirDisplayTexts) {
    ScratchFolder temp;
    const auto empty = temp.path() / "empty";
    fs::create_directories(empty);
    FakeApp app;
    const auto manifest = call_command(app, "read_update_pack_manifest_cmd",
                                       "{\"packPath\":" + json_text(empty.string()) + "}");
    EXPECT_TRUE(manifest.starts_with("error ")) << manifest;
    write_file(temp.path() / "bad" / "kiv-update.json", "{\"version\":2,");
    const auto bad = call_command(app, "read_update_pack_manifest_cmd",
                                  "{\"packPath\":" + json_text((temp.path() / "bad").string()) + "}");
    EXPECT_TRUE(bad.starts_with("error Invalid kiv-update.json in ")) << bad;
}

} // namespace
} // namespace kiv::desktop
