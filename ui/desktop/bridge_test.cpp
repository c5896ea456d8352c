/*
 * Drives the bridge with raw JSON messages against a fake application and checks the exact replies
 * and side effects. BridgeFixture wires dialogs that record their options and answer at once from
 * preset values, so a test sets the answer, calls, and then inspects what was recorded. Its call
 * method also checks that each message is answered once. The event tests listen through the bridge
 * but emit through its handle, then read the callbacks the fake application collected.
 */
#include "ui/desktop/bridge.h"

#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "ui/desktop/test_support.h"

namespace kiv::desktop {
namespace {

using testing::FakeApp;
using testing::ReplyWaiter;

// The default origin of a call. The routing cases differ from it either in page kind and address
// or in the window names.
const CallOrigin main_page{"main", "main", PageKind::Local, "kiv://localhost/index.html"};

// The members declared before bridge must stay there: its initializer uses app, and members are
// built in order of declaration. The dialog lambdas capture this, so a copied fixture would still
// record into the one it came from.
struct BridgeFixture {
    FakeApp app;
    std::vector<OpenDialogOptions> opened;
    std::vector<MessageOptions> messages;
    // Preset answers, read at the moment a dialog is opened; a test may change them between calls
    // on the same fixture. Left alone they mean a cancelled file dialog and a dismissed message
    // box.
    std::vector<std::string> open_answer;
    std::optional<std::size_t> message_answer;
    Bridge bridge{
        app.handle(),
        DialogHost{[this](OpenDialogOptions options, std::function<void(std::vector<std::string>)> done) {
                       opened.push_back(options);
                       done(open_answer);
                   },
                   [this](MessageOptions options, std::function<void(std::optional<std::size_t>)> done) {
                       messages.push_back(options);
                       done(message_answer);
                   }}};

    // Sends one message and returns its reply. Waiting first lets commands that run as tasks
    // finish, and the count then catches a reply sent twice by that time. If none came, value_or
    // supplies a failure, so the test reports it and doesn't read an empty optional.
    Reply call(std::string_view message, const CallOrigin& origin = main_page) {
        ReplyWaiter waiter;
        bridge.handle_message(origin, message, waiter.channel());
        auto reply = waiter.wait();
        EXPECT_TRUE(reply.has_value());
        EXPECT_EQ(waiter.count(), 1u);
        return reply.value_or(Reply::failure("no reply"));
    }
};

// Puts the kind into the text, so one string comparison covers both and a failure can't pass for a
// success with the same words.
std::string describe(const Reply& reply) {
    return (reply.kind == Reply::Kind::Success ? "ok " : "error ") + reply.text;
}

// One fixture serves all the rows, so the check of launched at the end covers every refused
// address at once.
TEST(Bridge, RoutesAndRefusesCalls) {
    BridgeFixture fixture;
    // Same window as main_page but a remote page, so a refusal here comes from the page and not
    // from the window.
    const CallOrigin remote{"main", "main", PageKind::Remote, "https://example.com/"};
    // The reverse: a local page with the same address, in a window of another name.
    const CallOrigin other_window{"other", "other", PageKind::Local, "kiv://localhost/index.html"};
    struct Case {
        std::string_view name;
        std::string_view message;
        const CallOrigin* origin;
        std::string expected;
    };
    // Expected texts are exact. A refused command ends in "not allowed by ACL", while an admitted
    // one that nothing implements gets one of two other texts, depending on the "plugin:" prefix.
    // Names are matched byte for byte, so the row with a trailing blank expects two blanks before
    // "not found".
    const Case cases[] = {
        {"version", R"({"cmd":"plugin:app|version","args":{}})", &main_page, "ok \"1.8.8\""},
        {"version without args", R"({"cmd":"plugin:app|version"})", &main_page, "ok \"1.8.8\""},
        {"version from a remote page", R"({"cmd":"plugin:app|version"})", &remote,
         "error Command plugin:app|version not allowed by ACL"},
        {"version from another window", R"({"cmd":"plugin:app|version"})", &other_window,
         "error Command plugin:app|version not allowed by ACL"},
        {"open_path is not granted", R"({"cmd":"plugin:opener|open_path","args":{"path":"/bin/sh"}})",
         &main_page, "error Command plugin:opener|open_path not allowed by ACL"},
        {"unknown command", R"({"cmd":"no_such_cmd","args":{}})", &main_page,
         "error Command no_such_cmd not found"},
        {"command in other case", R"({"cmd":"List_instances_cmd"})", &main_page,
         "error Command List_instances_cmd not found"},
        {"command with a trailing blank", R"({"cmd":"list_instances_cmd "})", &main_page,
         "error Command list_instances_cmd  not found"},
        {"application command from a remote page", R"({"cmd":"list_instances_cmd"})", &remote,
         "error Command list_instances_cmd not allowed by ACL"},
        {"admitted built-in without a module", R"({"cmd":"plugin:window|title"})", &main_page,
         "error Command plugin:window|title is not available in this application"},
        {"open_url outside the scope", R"({"cmd":"plugin:opener|open_url","args":{"url":"file:///bin/sh"}})",
         &main_page, "error Not allowed to open url file:///bin/sh"},
        {"open_url in capitals", R"({"cmd":"plugin:opener|open_url","args":{"url":"HTTPS://x.org"}})",
         &main_page, "error Not allowed to open url HTTPS://x.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(fixture.call(c.message, *c.origin)), c.expected);
    }
    EXPECT_TRUE(fixture.app.launched.empty());
}

TEST(Bridge, MalformedMessagesAreRefused) {
    BridgeFixture fixture;
    // The first two inputs fail in the parser, the other three parse but lack a text `cmd`. Both
    // ways out of handle_message share the prefix checked below, while the rest of a parser
    // message is left open.
    for (std::string_view message : {"", "{", "[]", R"({"cmd":5})", R"({"args":{}})"}) {
        SCOPED_TRACE(message);
        const auto reply = fixture.call(message);
        EXPECT_EQ(reply.kind, Reply::Kind::Failure);
        EXPECT_TRUE(reply.text.starts_with("invalid IPC message: ")) << reply.text;
    }
}

TEST(Bridge, OpenUrlHandsAllowedLinksToTheSystem) {
    BridgeFixture fixture;
    EXPECT_EQ(describe(fixture.call(
                  R"({"cmd":"plugin:opener|open_url","args":{"url":"https://console.curseforge.com/"}})")),
              "ok null");
    // The address must arrive unchanged and only once; the reply alone wouldn't show that.
    EXPECT_EQ(fixture.app.launched, std::vector<std::string>{"https://console.curseforge.com/"});
}

TEST(Bridge, FileDialogAnswersAPathOrNull) {
    BridgeFixture fixture;
    const auto message =
        R"({"cmd":"plugin:dialog|open","args":{"options":{"multiple":false,"title":"Select update zip",)"
        R"("filters":[{"name":"Update zip","extensions":["zip"]}]}}})";
    // The quotes in the name make the reply prove its escaping: a path pasted between quotes
    // unescaped would not be valid JSON.
    fixture.open_answer = {"/home/u/pack \"1\".zip"};
    EXPECT_EQ(describe(fixture.call(message)), R"(ok "/home/u/pack \"1\".zip")");
    // An empty list stands for a cancelled dialog and must come back as null, not as an empty text
    // or array.
    fixture.open_answer.clear();
    EXPECT_EQ(describe(fixture.call(message)), "ok null");
    // Asserted and not just expected, because the lines below index into the list.
    ASSERT_EQ(fixture.opened.size(), 2u);
    EXPECT_EQ(fixture.opened[0].title, "Select update zip");
    EXPECT_FALSE(fixture.opened[0].directory);
    ASSERT_EQ(fixture.opened[0].filters.size(), 1u);
    EXPECT_EQ(fixture.opened[0].filters[0].extensions, std::vector<std::string>{"zip"});

    // Leaves out title, filters and `multiple`, so a single path must again come back as a plain
    // text.
    fixture.open_answer = {"/home/u/folder"};
    EXPECT_EQ(describe(fixture.call(R"({"cmd":"plugin:dialog|open","args":{"options":{"directory":true}}})")),
              R"(ok "/home/u/folder")");
    EXPECT_TRUE(fixture.opened.back().directory);
}

TEST(Bridge, MessageBoxAnswersThePressedLabel) {
    BridgeFixture fixture;
    struct Case {
        // buttons holds JSON text, quotes included, because it is spliced into the message as it
        // stands; "null" is therefore the JSON null and not a label.
        std::string_view name, buttons;
        std::optional<std::size_t> pressed;
        std::string expected;
        std::vector<std::string> labels;
    };
    // The dismissed row has no index and expects "No", the last label of its set. The custom rows
    // check that the labels sent are the ones answered.
    const Case cases[] = {
        {"yes of YesNo", R"("YesNo")", 0, "ok \"Yes\"", {"Yes", "No"}},
        {"no of YesNo", R"("YesNo")", 1, "ok \"No\"", {"Yes", "No"}},
        {"dismissed YesNo", R"("YesNo")", std::nullopt, "ok \"No\"", {"Yes", "No"}},
        {"custom ok", R"({"OkCancelCustom":["Apply","Cancel"]})", 0, "ok \"Apply\"", {"Apply", "Cancel"}},
        {"custom cancel",
         R"({"OkCancelCustom":["Apply","Cancel"]})",
         1,
         "ok \"Cancel\"",
         {"Apply", "Cancel"}},
        {"three custom", R"({"YesNoCancelCustom":["A","B","C"]})", 2, "ok \"C\"", {"A", "B", "C"}},
        {"absent buttons", "null", 0, "ok \"Ok\"", {"Ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be set before the call, since the fake dialog answers during it.
        fixture.message_answer = c.pressed;
        const std::string message = R"({"cmd":"plugin:dialog|message","args":{"message":"Apply the update?",)"
                                    R"("title":"Confirm","kind":"warning","buttons":)" +
                                    std::string(c.buttons) + "}}";
        EXPECT_EQ(describe(fixture.call(message)), c.expected);
        ASSERT_FALSE(fixture.messages.empty());
        // The fixture collects messages over all rows, so back() is the one from this row.
        EXPECT_EQ(fixture.messages.back().buttons, c.labels);
        EXPECT_EQ(fixture.messages.back().kind, MessageKind::Warning);
        EXPECT_EQ(fixture.messages.back().message, "Apply the update?");
    }
    // An unknown set name is refused while the options are read, before a dialog is opened.
    const auto unknown =
        fixture.call(R"({"cmd":"plugin:dialog|message","args":{"message":"x","buttons":"Maybe"}})");
    EXPECT_EQ(unknown.kind, Reply::Kind::Failure);
}

TEST(Bridge, EventsReachListenersAsData) {
    BridgeFixture fixture;
    const auto first = fixture.call(
        R"({"cmd":"plugin:event|listen","args":{"event":"import-progress","target":{"kind":"Any"},"handler":7}})");
    ASSERT_EQ(first.kind, Reply::Kind::Success);
    const auto second = fixture.call(
        R"({"cmd":"plugin:event|listen","args":{"event":"import-progress","target":{"kind":"Any"},"handler":9}})");
    // Two listeners on one event need different ids, or removing the first below could not leave
    // the second in place.
    ASSERT_NE(first.text, second.text);

    // A payload that looks like script stays inside a JSON string.
    const std::string payload =
        R"({"phase":"download","current":1,"total":2,"file_name":"');alert(1);//.jar"})";
    emit_event(fixture.bridge.handle(), "import-progress", payload);
    // Nobody listens to this event, so the callbacks must stay at two, one for each listener of
    // the first.
    emit_event(fixture.bridge.handle(), "other-event", "null");
    ASSERT_EQ(fixture.app.callbacks.size(), 2u);
    EXPECT_EQ(fixture.app.callbacks[0].first, 7u);
    EXPECT_EQ(fixture.app.callbacks[1].first, 9u);
    // The delivered text is parsed again and compared as values, so the payload must survive
    // whole, whatever its spacing.
    const auto delivered = json::parse_json_value(fixture.app.callbacks[0].second);
    ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(*delivered.value().find("event"), json::Value("import-progress"));
    // The reply to listen is a bare decimal number, so it converts directly. The event must carry
    // the id of the listener it was delivered to.
    EXPECT_EQ(*delivered.value().find("id"), json::Value(std::uint64_t{std::stoull(first.text)}));
    EXPECT_EQ(*delivered.value().find("payload"), json::parse_json_value(payload).value());
    EXPECT_EQ(fixture.app.observed.size(), 2u);

    // The id is spliced in without quotes, since eventId is accepted only as an unsigned number.
    EXPECT_EQ(describe(fixture.call(
                  R"({"cmd":"plugin:event|unlisten","args":{"event":"import-progress","eventId":)" +
                  first.text + "}}")),
              "ok null");
    // Drops the earlier deliveries, so the single callback expected below can only come from the
    // emit after unlisten.
    fixture.app.callbacks.clear();
    emit_event(fixture.bridge.handle(), "import-progress", "{}");
    ASSERT_EQ(fixture.app.callbacks.size(), 1u);
    EXPECT_EQ(fixture.app.callbacks[0].first, 9u);
}

TEST(ImportProgress, EachReportBecomesOneEventInOrder) {
    BridgeFixture fixture;
    // Sent without `target`: listen reads only the event and the handler. As the first listener of
    // a fresh fixture it gets id 1, which the expected texts below contain.
    fixture.call(R"({"cmd":"plugin:event|listen","args":{"event":"import-progress","handler":3}})");
    model::ImportProgress first;
    first.phase = "download";
    first.current = 1;
    first.total = 2;
    first.file_name = "a \"b\".jar";
    // file_name stays unset here, and the second expected text shows the member left out, not
    // written as null.
    model::ImportProgress apply;
    apply.phase = "apply";
    apply.current = 1;
    apply.total = 1;
    emit_import_progress(fixture.bridge.handle(), first);
    emit_import_progress(fixture.bridge.handle(), apply);
    ASSERT_EQ(fixture.app.callbacks.size(), 2u);
    // Compared as text, so the order of members and the escaping of the quotes in the file name
    // are part of the check. The position in callbacks checks that reports arrive in the order
    // they were emitted.
    EXPECT_EQ(fixture.app.callbacks[0].second,
              R"({"event":"import-progress","id":1,"payload":{"phase":"download","current":1,"total":2,)"
              R"("file_name":"a \"b\".jar"}})");
    EXPECT_EQ(fixture.app.callbacks[1].second,
              R"({"event":"import-progress","id":1,"payload":{"phase":"apply","current":1,"total":1}})");
}

} // namespace
} // namespace kiv::desktop
