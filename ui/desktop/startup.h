#pragma once

// Start-up helpers: building the application context on a dedicated thread with an 8 MiB
// stack, joined before use, and the fatal exits with code 101.

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include "core/base/result.h"
#include "ui/desktop/app_context.h"

namespace kiv::desktop {

inline constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;
inline constexpr int fatal_exit_code = 101;

enum class StartupFailure { ThreadNotStarted, BuildFailed };

struct StartupError {
    StartupFailure failure;
    std::string message; // the one line written to the error stream
};

// Runs the builder on its own thread with an 8 MiB stack and waits for it. The builder may
// throw: that is the context thread ending abnormally.
std::variant<AppContext, StartupError>
build_context_on_startup_thread(const std::function<AppContext()>& builder);

// Writes the message on the error stream and ends the process with code 101.
[[noreturn]] void fatal_exit(const std::string& message);

} // namespace kiv::desktop
