#include "ui/desktop/runtime.h"

#include <glib.h>

#include <exception>
#include <memory>

namespace kiv::desktop {

namespace {

void run_task(gpointer data, gpointer) {
    const std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
    try {
        (*task)();
    } catch (...) {
        // A task settles its own reply; an escape here is a programming error we must not let
        // take down the pool's thread.
    }
}

} // namespace

Runtime::Runtime() : m_pool(g_thread_pool_new(run_task, nullptr, -1, FALSE, nullptr)) {}

Runtime::~Runtime() { close(); }

void Runtime::spawn(std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    if (m_pool == nullptr)
        return;
    g_thread_pool_push(m_pool, new std::function<void()>(std::move(task)), nullptr);
}

void Runtime::close() {
    GThreadPool* pool = nullptr;
    {
        std::lock_guard lock(m_mutex);
        pool = std::exchange(m_pool, nullptr);
    }
    // Every task pushed has started (the pool has no limit of threads); this returns once the
    // last of them has ended.
    if (pool != nullptr)
        g_thread_pool_free(pool, FALSE, TRUE);
}

std::optional<std::string> Runtime::run_guarded(const std::function<void()>& work) {
    const unsigned long number = m_next_task_number.fetch_add(1);
    try {
        work();
    } catch (const std::exception& error) {
        return "task " + std::to_string(number) + " panicked with message \"" + error.what() + "\"";
    } catch (...) {
        return "task " + std::to_string(number) + " panicked";
    }
    return std::nullopt;
}

} // namespace kiv::desktop
