#pragma once

// The command runtime: one unbounded GLib thread pool on which every command task runs, its
// blocking work included, so a task is handed over once. Its owner (the window, or the headless
// runner) closes it before letting go of what the tasks reach: closing stops taking tasks and
// waits for every running one to end. Nothing here touches GTK or WebKit; the window hands
// results back to its main loop itself.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/result.h"

typedef struct _GThreadPool GThreadPool;

namespace kiv::desktop {

class Runtime {
public:
    Runtime();
    // Closes the runtime first (see close).
    ~Runtime();

    // Starts a task on a pool thread and forgets it. After close the task is dropped unrun.
    void spawn(std::function<void()> task);

    // Runs a task's blocking work. The task already runs on a thread of the pool, which may block
    // as long as the work takes, so the work runs right here. A closure that throws gives
    // "background work failed: task N panicked[ with message "…"]".
    template <typename T> Result<T> run_blocking(const std::function<Result<T>()>& closure) {
        std::optional<Result<T>> outcome;
        if (auto failure = run_guarded([&] { outcome.emplace(closure()); }))
            return CoreError::other("background work failed: " + *failure);
        return std::move(*outcome);
    }

    // Stops taking tasks and waits, without limit, for every task already started to end: no
    // task is cancelled in the middle of its work. Called on a thread that is not the pool's.
    void close();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

private:
    // Runs the work; the runtime's description of its failure, if it threw.
    std::optional<std::string> run_guarded(const std::function<void()>& work);

    std::mutex m_mutex;
    GThreadPool* m_pool = nullptr; // none once closed
    std::atomic<unsigned long> m_next_task_number{1};
};

} // namespace kiv::desktop
