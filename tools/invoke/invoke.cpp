// kiv-invoke: answers one of the application's commands from the command line, with the same
// registry, state and JSON as the window.
//   kiv-invoke COMMAND ['JSON-ARGS']
// The reply goes to stdout (exit 0), the error text to stderr (exit 1); events such as
// import-progress go to stderr as one JSON line each.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/server/scan_reuse.h"
#include "core/sync/inventory.h"
#include "ui/desktop/app_context.h"
#include "ui/desktop/app_state.h"
#include "ui/desktop/commands.h"
#include "ui/desktop/events.h"
#include "ui/desktop/runtime.h"

namespace {

using namespace kiv::desktop;

// The runner serves no page, so its asset set is empty.
const EmbeddedAssetTable& no_assets() {
    static const EmbeddedAssetTable table{nullptr, 0, nullptr, 0, 0, nullptr, 0};
    return table;
}

// Written with their length: an error text may hold a NUL, and it is printed whole.
void print_line(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

int fail(const std::string& text) {
    print_line(stderr, text);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3)
        return fail("usage: kiv-invoke COMMAND ['JSON-ARGS']");
    const std::string command = argv[1];
    auto args = kiv::json::parse_json_value(argc == 3 ? argv[2] : "{}");
    if (args.is_error())
        return fail("invalid JSON arguments: " + args.error().display());

    const AppContext context = build_app_context(no_assets());
    const auto data_root = locate_data_root(resource_folder(), KIV_DESKTOP_SOURCE_DIR, current_folder());
    SharedState state(settle_app_paths(data_root, app_data_folder(context.config.identifier)));
    EventRegistry events;
    kiv::server::ScanReuse scans;
    kiv::sync::KnownDigests imported;

    std::mutex output_mutex;
    AppHandle handle;
    handle.state = &state;
    handle.events = &events;
    handle.context = &context;
    handle.observe_event = [&](std::string_view event, const std::string& payload) {
        std::string line = "{\"event\":";
        kiv::json::append_json_string(line, event);
        line += ",\"payload\":" + payload + "}\n";
        std::lock_guard lock(output_mutex);
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    };
    handle.launch_uri = launch_default_handler;
    handle.request_exit = [](int) {}; // the runner ends on its own once the reply is printed

    std::mutex mutex;
    std::condition_variable settled;
    std::optional<Reply> outcome;
    // Declared after everything its tasks reach, so it is closed (every task ended) before any
    // of that goes.
    Runtime runtime;
    handle.runtime = &runtime;
    handle.scans = &scans;
    handle.imported = &imported;
    const bool handled = invoke_handler(handle, command, args.value(), [&](Reply reply) {
        std::lock_guard lock(mutex);
        outcome = std::move(reply);
        settled.notify_all();
    });
    if (!handled)
        return fail("Command " + command + " not found");

    // Commands run to their end; nothing here limits how long one may take. The task may still
    // be letting go of what it held: the runtime waits for it to end before the state goes.
    {
        std::unique_lock lock(mutex);
        settled.wait(lock, [&] { return outcome.has_value(); });
    }
    runtime.close();
    if (outcome->kind == Reply::Kind::Failure)
        return fail(outcome->text);
    print_line(stdout, outcome->text);
    return 0;
}
