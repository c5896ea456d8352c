#pragma once

// What a command reaches besides its arguments: the shared state, the event listeners, the
// compiled-in context, the runtime its task runs on, the kept scans and digests, and the platform's hands
// (page call-backs, the system's default handler for a URI, the request to exit). The window and
// the headless runner each own these and fill one; they close the runtime before letting go of
// the rest, so a running task never outlives what it reaches.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace kiv::server {
class ScanReuse;
}
namespace kiv::sync {
class KnownDigests;
}

namespace kiv::desktop {

class SharedState;
class EventRegistry;
class Runtime;
struct AppContext;

// The outcome of one call, settled exactly once: the compact JSON reply or the error text.
struct Reply {
    enum class Kind { Success, Failure };
    Kind kind;
    std::string text;

    static Reply success(std::string json) { return {Kind::Success, std::move(json)}; }
    static Reply failure(std::string error) { return {Kind::Failure, std::move(error)}; }
};

using ReplyChannel = std::function<void(Reply)>;

struct AppHandle {
    SharedState* state = nullptr;
    EventRegistry* events = nullptr;
    const AppContext* context = nullptr;
    Runtime* runtime = nullptr;
    // The scans the scan command makes, kept for the server panel's dry runs of the same
    // instance while it is unchanged (see server::ScanReuse).
    server::ScanReuse* scans = nullptr;
    // Beside them, the digests of the jars the last imports put into their targets and checked,
    // for the preview the window sends after an import (see sync::KnownDigests).
    sync::KnownDigests* imported = nullptr;
    // Calls the page's call-back `handler` with the message (JSON text passed as data). May be
    // called from any thread; the window hops to its main loop itself.
    std::function<void(std::uint64_t handler, std::string message_json)> run_callback;
    // Sees every emitted event, listeners or not (the headless runner prints them).
    std::function<void(std::string_view event, const std::string& payload_json)> observe_event;
    // Opens a URI with the system's default handler, naming no program.
    std::function<Result<void>(const std::string& uri)> launch_uri;
    std::function<void(int code)> request_exit;
};

} // namespace kiv::desktop
