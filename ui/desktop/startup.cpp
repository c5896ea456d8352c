/*
 * Passes a builder's result from a short-lived pthread back to the waiting caller through a record
 * on the caller's stack, and turns a failed thread start or a throwing builder into an error
 * value.
 */
#include "ui/desktop/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/base/core_error.h"

namespace kiv::desktop {

namespace {

// Needs no lock: the caller reads `context` only after the join, and it stays empty unless the
// builder returned.
struct ThreadWork {
    const std::function<AppContext()>* builder;
    std::optional<AppContext> context;
};

void* context_thread_main(void* argument) {
    auto* work = static_cast<ThreadWork*>(argument);
    pthread_setname_np(pthread_self(), "kiv-context");
    // An exception escaping a thread's start function would terminate the whole process.
    try {
        work->context.emplace((*work->builder)());
    } catch (...) {
        // The thread ends abnormally; the joiner sees no context.
    }
    return nullptr;
}

} // namespace

std::variant<AppContext, StartupError>
build_context_on_startup_thread(const std::function<AppContext()>& builder) {
    ThreadWork work{&builder, std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_thread_stack_size);
    pthread_t thread;
    const int code = pthread_create(&thread, &attributes, context_thread_main, &work);
    pthread_attr_destroy(&attributes);
    if (code != 0)
        return StartupError{StartupFailure::ThreadNotStarted,
                            "unable to create thread with 8MiB stack: " + os_error_text(code)};
    // The thread uses `work` in this frame, so returning before the join would leave it a dangling
    // pointer.
    pthread_join(thread, nullptr);
    if (!work.context)
        return StartupError{StartupFailure::BuildFailed,
                            "the generated application context failed during its creation"};
    return std::move(*work.context);
}

void fatal_exit(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    // `_Exit` skips atexit handlers and static destructors and need not flush streams, hence the
    // explicit flush.
    std::fflush(stderr);
    std::_Exit(fatal_exit_code);
}

} // namespace kiv::desktop
