#pragma once

// The scripts the shell places in its own pages at document start: the bridge object
// (window.__KIV_IPC__ and window.__KIV_EVENTS__) and the link interception that hands
// new-window links to the opener.

#include <string_view>

namespace kiv::desktop {

// Replies reach the bridge script as one text: "R" + compact JSON for a success, "E" + the
// error text for a failure.
inline constexpr char reply_success_mark = 'R';
inline constexpr char reply_failure_mark = 'E';

std::string_view bridge_script();
std::string_view link_interception_script();

// The body the shell runs (as a function with the arguments `handler` and `message`) to call a
// page call-back; the message is a JSON text passed as data and parsed inside the page.
std::string_view run_callback_body();

} // namespace kiv::desktop
