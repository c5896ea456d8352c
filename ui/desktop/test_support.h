#pragma once

// Helpers for the shell's tests: a reply channel that can be waited on with a bound, and an
// application handle with fakes in place of the platform.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/server/scan_reuse.h"
#include "core/sync/inventory.h"
#include "core/test_support/test_support.h"
#include "ui/desktop/app_context.h"
#include "ui/desktop/app_handle.h"
#include "ui/desktop/app_state.h"
#include "ui/desktop/commands.h"
#include "ui/desktop/events.h"
#include "ui/desktop/runtime.h"

const kiv::desktop::EmbeddedAssetTable& kiv_test_assets();

namespace kiv::desktop::testing {

using test_support::ScratchFolder;

class ReplyWaiter {
public:
    ReplyChannel channel() {
        auto state = m_state;
        return [state](Reply reply) {
            std::lock_guard lock(state->mutex);
            state->replies.push_back(std::move(reply));
            state->changed.notify_all();
        };
    }
    // The first reply, waiting at most ten seconds.
    std::optional<Reply> wait() {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->changed.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return !m_state->replies.empty(); }))
            return std::nullopt;
        return m_state->replies.front();
    }
    std::size_t count() {
        std::lock_guard lock(m_state->mutex);
        return m_state->replies.size();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Reply> replies;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// An application handle over fakes: launched URIs and page call-backs are recorded. It owns its
// runtime as the window does, last, so every task has ended before the rest goes.
struct FakeApp {
    AppContext context = build_app_context(kiv_test_assets());
    SharedState state{AppPaths{"/nonexistent-data", "/nonexistent-user"}};
    EventRegistry events;
    std::mutex mutex;
    std::vector<std::string> launched;
    std::vector<std::pair<std::uint64_t, std::string>> callbacks;
    std::vector<std::string> observed;
    server::ScanReuse scans;
    sync::KnownDigests imported;
    Runtime runtime;

    AppHandle handle() {
        AppHandle handle;
        handle.state = &state;
        handle.events = &events;
        handle.context = &context;
        handle.runtime = &runtime;
        handle.scans = &scans;
        handle.imported = &imported;
        handle.run_callback = [this](std::uint64_t handler, std::string message) {
            std::lock_guard lock(mutex);
            callbacks.emplace_back(handler, std::move(message));
        };
        handle.observe_event = [this](std::string_view event, const std::string& payload) {
            std::lock_guard lock(mutex);
            observed.push_back(std::string(event) + " " + payload);
        };
        handle.launch_uri = [this](const std::string& uri) -> Result<void> {
            std::lock_guard lock(mutex);
            launched.push_back(uri);
            return {};
        };
        return handle;
    }
};

using ScopedVariable = test_support::ScopedEnv;

// The text as a JSON string, quotes included, for building argument objects.
inline std::string json_text(std::string_view text) {
    std::string json;
    json::append_json_string(json, text);
    return json;
}

inline std::string describe(const Reply& reply) {
    return (reply.kind == Reply::Kind::Success ? "ok " : "error ") + reply.text;
}

// Calls a command through the registry and waits for its reply: "ok " + the reply JSON, or
// "error " + the error text.
inline std::string call_command(FakeApp& app, std::string_view name, std::string_view args_json) {
    auto args = json::parse_json_value(args_json);
    if (args.is_error())
        return "bad test arguments: " + args.error().display();
    ReplyWaiter waiter;
    if (!invoke_handler(app.handle(), name, args.value(), waiter.channel()))
        return "not handled";
    const auto reply = waiter.wait();
    return reply ? describe(*reply) : "no reply within the bound";
}

using test_support::write_file;

// A pack folder whose mods/ holds one jar per name, each holding its name as bytes (so with
// unreadable metadata and mod id "unknown").
inline std::filesystem::path make_pack(const std::filesystem::path& folder,
                                       std::initializer_list<std::string_view> jars) {
    std::filesystem::create_directories(folder / "mods");
    for (const auto jar : jars)
        write_file(folder / "mods" / jar, jar);
    return folder;
}

// The replies of a refused argument, as call_command gives them.
inline std::string refused_reply(std::string_view command, std::string_view key, std::string_view reason) {
    return "error invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}
inline std::string missing_reply(std::string_view command, std::string_view key) {
    return refused_reply(command, key,
                         "command " + std::string(command) + " missing required key " + std::string(key));
}

inline constexpr const char* poisoned_reply = "error poisoned lock: another task failed inside";

// Leaves the app's shared state poisoned, as a holder that failed would.
inline void poison(FakeApp& app) {
    try {
        (void)app.state.hold([](AppPaths&) { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {
    }
}

// One call and the whole reply it must get, each row in a fresh app.
struct CommandCase {
    std::string_view name;
    std::string_view command;
    std::string args;
    std::string expected;
};

inline void expect_replies(std::initializer_list<CommandCase> rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeApp app;
        EXPECT_EQ(call_command(app, row.command, row.args), row.expected);
    }
}

} // namespace kiv::desktop::testing
