/*
 * Drives registered commands through invoke_handler the way a caller would and checks the text of
 * their replies. A case typically lays out files in a ScratchFolder, passes parsed JSON arguments
 * with a ReplyWaiter's channel, waits for the reply and compares describe(), which puts "ok " or
 * "error " before the payload. FakeApp stands in for the application: its state supplies the
 * scan's data directory, so that must be set before the call, and its launched list records the
 * URIs that would have been opened.
 */
#include "ui/desktop/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "ui/desktop/test_support.h"

namespace kiv::desktop {
namespace {

using testing::describe;
using testing::FakeApp;
using testing::ReplyWaiter;
using testing::ScratchFolder;

// A file that can't be opened gives an empty string, which is not valid JSON, so a missing command
// list fails at the parse check below.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(CommandRegistry, HoldsExactlyTheSharedListOfNames) {
    const auto list =
        json::parse_json<std::vector<std::string>>(read_text(KIV_SOURCE_DIR "/ui/src/lib/commands.json"));
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> names;
    std::vector<std::string> inline_names;
    for (const auto& command : command_table()) {
        names.emplace_back(command.name);
        if (command.run == CommandRun::Inline)
            inline_names.emplace_back(command.name);
    }
    // Compared unsorted: the table must keep the same order as the JSON list, so a new command
    // goes into the same position in both.
    EXPECT_EQ(names, list.value());
    // Sorted so that the inline check doesn't depend on where these commands stand in the table.
    std::sort(inline_names.begin(), inline_names.end());
    EXPECT_EQ(inline_names, (std::vector<std::string>{"get_app_settings_cmd", "list_instances_cmd",
                                                      "save_app_settings_cmd"}));
}

TEST(InvokeHandler, OnlyExactNamesAreHandled) {
    FakeApp app;
    // Near misses: the empty name, another case, a trailing blank, a leading blank and a name
    // without its suffix. Trimming or case folding in the lookup would make one of them match.
    for (std::string_view name :
         {"", "Open_folder_cmd", "open_folder_cmd ", " open_folder_cmd", "open_folder"}) {
        SCOPED_TRACE(name);
        ReplyWaiter waiter;
        EXPECT_FALSE(
            invoke_handler(app.handle(), name, json::Value(json::Value::Object{}), waiter.channel()));
        // A refused call must leave the channel unused, because the caller still has to answer.
        EXPECT_EQ(waiter.count(), 0u);
    }
}

TEST(OpenFolderCommand, OpensOnlyExistingFolders) {
    ScratchFolder temp;
    // The blank and the é make the percent-encoding visible: the blank becomes %20, and é, two
    // bytes in UTF-8, becomes %C3%A9.
    const auto folder = temp.path() / "my pack \u00e9";
    std::filesystem::create_directories(folder);
    std::ofstream(temp.path() / "run-me.sh") << "#!/bin/sh\necho hi\n";
    // The script is made executable so that its refusal comes from being a file and not from
    // lacking a permission.
    std::filesystem::permissions(temp.path() / "run-me.sh", std::filesystem::perms::owner_all);
    // What a link points to decides whether it is opened, but the launched URI keeps the link's
    // own path and not the target's.
    std::filesystem::create_directory_symlink(folder, temp.path() / "link-to-folder");
    std::filesystem::create_symlink(temp.path() / "run-me.sh", temp.path() / "link-to-file");

    struct Case {
        std::string_view name;
        std::string args;
        std::string expected;
        // The URI that must be launched, or none when nothing may reach the system.
        std::optional<std::string> launched;
    };
    auto path_args = [](const std::filesystem::path& path) {
        std::string args = R"({"path":)";
        // Writes the path as a quoted, escaped JSON string, so quotes or backslashes in it can't
        // break the object.
        json::append_json_string(args, path.string());
        return args + "}";
    };
    // The scratch path is joined without encoding, so the expected URIs hold as long as that path
    // has no characters that need it.
    const std::string base_uri = "file://" + temp.path().string();
    const Case cases[] = {
        {"a folder", path_args(folder), "ok null", base_uri + "/my%20pack%20%C3%A9"},
        {"a link to a folder", path_args(temp.path() / "link-to-folder"), "ok null",
         base_uri + "/link-to-folder"},
        {"an executable file is never run", path_args(temp.path() / "run-me.sh"),
         "error Not a directory (os error 20)", std::nullopt},
        {"a link to a file", path_args(temp.path() / "link-to-file"), "error Not a directory (os error 20)",
         std::nullopt},
        {"a missing path", path_args(temp.path() / "missing"), "error No such file or directory (os error 2)",
         std::nullopt},
        // The system's calls stop at a NUL, so the folder before it must not be shown instead.
        {"a path cut by a NUL", R"({"path":")" + folder.string() + R"(\u0000/elsewhere"})",
         "error Invalid argument (os error 22)", std::nullopt},
        {"no path", "{}",
         "error invalid args `path` for command `open_folder_cmd`: command open_folder_cmd missing required "
         "key path",
         std::nullopt},
        {"path null", R"({"path":null})",
         "error invalid args `path` for command `open_folder_cmd`: invalid type: null, expected a string",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new application for each case keeps URIs launched by earlier cases out of the
        // comparison.
        FakeApp app;
        ReplyWaiter waiter;
        // True is expected even for bad arguments: the name alone decides who owns the call, and
        // argument errors arrive as the reply.
        ASSERT_TRUE(invoke_handler(app.handle(), "open_folder_cmd", json::parse_json_value(c.args).value(),
                                   waiter.channel()));
        // This command runs as a task, so the launched list is read after the reply has arrived.
        const auto reply = waiter.wait();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(describe(*reply), c.expected);
        if (c.launched)
            EXPECT_EQ(app.launched, std::vector<std::string>{*c.launched});
        else
            EXPECT_TRUE(app.launched.empty());
    }
}

} // namespace
} // namespace kiv::desktop

namespace kiv::desktop {
namespace {

TEST(ListSavesCommand, ListsWorldsAsCompactJson) {
    ScratchFolder temp;
    const auto with_saves = temp.path() / "pack";
    // The quotes in the world's name must come back escaped in both folder_name and path.
    std::filesystem::create_directories(with_saves / "saves" / "World \"1\"");
    // A level.dat that can't be read must not drop the world from the list or fail the command.
    std::ofstream(with_saves / "saves" / "World \"1\"" / "level.dat") << "not gzip";
    // A folder without level.dat beside the world; the expected text requires the world to be the
    // first entry of the reply.
    std::filesystem::create_directories(with_saves / "saves" / "no-level");
    std::filesystem::create_directories(temp.path() / "empty");

    auto path_args = [](const std::filesystem::path& path) {
        std::string args = R"({"path":)";
        json::append_json_string(args, path.string());
        return args + "}";
    };
    struct Case {
        std::string_view name;
        std::string args;
        std::string expected;
    };
    // The expected path is written as JSON text, so World "1" appears in it with a backslash
    // before each quote. An instance without a saves folder gives an empty list, not an error.
    const Case cases[] = {
        {"no saves folder", path_args(temp.path() / "empty"), "ok []"},
        {"a world with an unreadable level.dat", path_args(with_saves),
         R"(ok [{"folder_name":"World \"1\"","path":")" +
             (with_saves / "saves" / "World \\\"1\\\"").string() + R"(")"},
        {"path of the wrong type", R"({"path":1})",
         "error invalid args `path` for command `list_saves_cmd`: invalid type: integer `1`, expected a "
         "string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApp app;
        ReplyWaiter waiter;
        ASSERT_TRUE(invoke_handler(app.handle(), "list_saves_cmd", json::parse_json_value(c.args).value(),
                                   waiter.channel()));
        const auto reply = waiter.wait();
        ASSERT_TRUE(reply.has_value());
        // The world's name and time are the core's business; the reply starts with the two
        // members every save has, compact and escaped.
        const auto text = describe(*reply);
        // A reply shorter than the expected text is compared whole and fails, since substr stops
        // at the end.
        EXPECT_EQ(text.substr(0, c.expected.size()), c.expected);
        // Expected texts that are complete replies must match to the end. The world's text stops
        // after its path, so it is checked as a prefix.
        if (c.expected.ends_with("]") || c.expected.starts_with("error")) {
            EXPECT_EQ(text, c.expected);
        }
    }
}

} // namespace
} // namespace kiv::desktop

namespace kiv::desktop {
namespace {

TEST(ScanInstanceCommand, ReadsArgumentsThenStateThenScans) {
    ScratchFolder temp;
    const auto instance = temp.path() / "Manual Pack";
    std::filesystem::create_directories(instance / "mods");
    // The extra text is spliced in as it stands after the path, so it is either empty or starts
    // with a comma: ,"includeDisabled":true gives an object with both keys.
    auto args_for = [&](std::string_view extra) {
        std::string args = R"({"path":)";
        json::append_json_string(args, instance.string());
        return args + std::string(extra) + "}";
    };
    const std::string prefix = "error invalid args ";
    struct Case {
        std::string_view name;
        std::string args;
        // Put into the application's state before the call; the scan takes its data directory from
        // there and not from the arguments.
        std::filesystem::path data_root;
        std::string expected_start;
    };
    // The order of the checks shows in the errors: with no arguments at all, path is reported and
    // not includeDisabled. The case without rules has valid arguments, so its error comes from the
    // data directory.
    const Case cases[] = {
        {"nothing given: the first key in reading order", "{}", KIV_SOURCE_DIR,
         prefix +
             "`path` for command `scan_instance_cmd`: command scan_instance_cmd missing required key path"},
        {"path null", R"({"path":null,"includeDisabled":false})", KIV_SOURCE_DIR,
         prefix + "`path` for command `scan_instance_cmd`: invalid type: null, expected a string"},
        {"includeDisabled missing", args_for(""), KIV_SOURCE_DIR,
         prefix + "`includeDisabled` for command `scan_instance_cmd`: command scan_instance_cmd missing "
                  "required key "
                  "includeDisabled"},
        {"includeDisabled as a string", args_for(R"(,"includeDisabled":"true")"), KIV_SOURCE_DIR,
         prefix +
             "`includeDisabled` for command `scan_instance_cmd`: invalid type: string \"true\", expected a "
             "boolean"},
        {"data directory without rules", args_for(R"(,"includeDisabled":false)"), temp.path() / "no-data",
         "error Data directory " + (temp.path() / "no-data").string() + " does not contain rules/rules.json"},
        {"a manual instance", args_for(R"(,"includeDisabled":true)"), KIV_SOURCE_DIR,
         R"(ok {"instance":{"name":"Manual Pack","root_path":")" + instance.string() +
             R"(","launcher":"manual",)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApp app;
        (void)app.state.hold([&](AppPaths& paths) { paths.data_root = c.data_root; });
        ReplyWaiter waiter;
        ASSERT_TRUE(invoke_handler(app.handle(), "scan_instance_cmd", json::parse_json_value(c.args).value(),
                                   waiter.channel()));
        const auto reply = waiter.wait();
        ASSERT_TRUE(reply.has_value());
        const auto text = describe(*reply);
        // Just the start is compared, because the rest of a report is not spelled out here.
        EXPECT_EQ(text.substr(0, c.expected_start.size()), c.expected_start);
        if (c.expected_start.starts_with("ok")) {
            // The raw reply text, without the "ok " of describe(), must parse as one JSON value,
            // which covers the part the prefix leaves out.
            EXPECT_TRUE(json::parse_json_value(reply->text).has_value());
        }
    }
}

TEST(ScanInstanceCommand, APoisonedStateRunsNoScan) {
    FakeApp app;
    // An exception that leaves the callback reaches the holder's caller and also poisons the
    // state, so later users are refused instead of reading values that may be half changed.
    EXPECT_THROW((void)app.state.hold([](AppPaths&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
    ReplyWaiter waiter;
    ASSERT_TRUE(invoke_handler(app.handle(), "scan_instance_cmd",
                               json::parse_json_value(R"({"path":"/x","includeDisabled":false})").value(),
                               waiter.channel()));
    const auto reply = waiter.wait();
    ASSERT_TRUE(reply.has_value());
    // The arguments are valid, so this error shows that the command stopped at the state before
    // looking at the path /x.
    EXPECT_EQ(describe(*reply), "error poisoned lock: another task failed inside");
}

TEST(InvokeHandler, TwoScansRunToTheirEndsEachWithItsOwnReply) {
    ScratchFolder temp;
    FakeApp app;
    (void)app.state.hold([&](AppPaths& paths) { paths.data_root = KIV_SOURCE_DIR; });
    // One waiter per call, so a reply sent to the wrong channel can be noticed.
    ReplyWaiter waiters[2];
    // Both scans are started before either is awaited, so they may overlap while sharing one
    // application state.
    for (int index = 0; index < 2; ++index) {
        const auto instance = temp.path() / ("pack " + std::to_string(index));
        std::filesystem::create_directories(instance / "mods");
        // Here includeDisabled comes before path: the order of keys in the object doesn't matter
        // to the command.
        std::string args = R"({"includeDisabled":false,"path":)";
        json::append_json_string(args, instance.string());
        ASSERT_TRUE(invoke_handler(app.handle(), "scan_instance_cmd",
                                   json::parse_json_value(args + "}").value(), waiters[index].channel()));
    }
    for (int index = 0; index < 2; ++index) {
        const auto reply = waiters[index].wait();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->kind, Reply::Kind::Success) << reply->text;
        // The folder's name appears in its report, so "pack 0" and "pack 1" tell the two replies
        // apart.
        EXPECT_NE(reply->text.find("\"name\":\"pack " + std::to_string(index) + "\""), std::string::npos);
    }
}

} // namespace
} // namespace kiv::desktop
