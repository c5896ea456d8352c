#pragma once

// The command runtime: worker threads for command tasks and an unbounded pool for blocking
// work, both GLib thread pools started on first use. Nothing here touches GTK or WebKit; the
// window hands results back to its main loop itself.

#include <functional>
#include <optional>
#include <string>

#include "core/base/result.h"

namespace kiv::desktop {

class Runtime {
public:
    // The process-wide runtime, started on first use.
    static Runtime& shared();

    // Starts a task on a worker and forgets it.
    void spawn(std::function<void()> task);

    // Runs the closure on the blocking pool and waits for its end. A closure that throws gives
    // "background work failed: task N panicked[ with message "…"]".
    template <typename T> Result<T> run_blocking(std::function<Result<T>()> closure) {
        std::optional<Result<T>> outcome;
        if (auto failure = run_on_blocking_pool([&] { outcome.emplace(closure()); }))
            return CoreError::other("background work failed: " + *failure);
        return std::move(*outcome);
    }

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

private:
    Runtime();
    ~Runtime() = default;
    // Runs the work on a blocking thread and waits; the runtime's description of a failure, if any.
    std::optional<std::string> run_on_blocking_pool(const std::function<void()>& work);

    struct Pools;
    Pools* m_pools; // lives as long as the process
};

} // namespace kiv::desktop
