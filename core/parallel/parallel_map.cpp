#include "core/parallel/parallel_map.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace kiv::parallel {

namespace {

thread_local bool t_inside_worker = false;

// Marks the current thread as a worker for the duration of a scope, restoring the old mark.
class WorkerMark {
public:
    WorkerMark() : m_previous(t_inside_worker) { t_inside_worker = true; }
    ~WorkerMark() { t_inside_worker = m_previous; }
    WorkerMark(const WorkerMark&) = delete;
    WorkerMark& operator=(const WorkerMark&) = delete;

private:
    bool m_previous;
};

} // namespace

size_t worker_count() {
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

bool inside_worker() { return t_inside_worker; }

void run_indexed(size_t count, const std::function<void(size_t index)>& work, size_t max_workers) {
    if (count == 0)
        return;
    size_t workers = max_workers == 0 ? worker_count() : max_workers;
    if (workers > count)
        workers = count;

    // Nested calls and single items run here: a worker that waited for other workers could run
    // the machine out of threads, and one item gains nothing from a thread of its own.
    if (t_inside_worker || workers == 1) {
        WorkerMark mark;
        for (size_t index = 0; index < count; ++index)
            work(index);
        return;
    }

    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;

    auto drain = [&] {
        WorkerMark mark;
        for (;;) {
            if (failed.load(std::memory_order_relaxed))
                return;
            const size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= count)
                return;
            try {
                work(index);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure)
                    failure = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    try {
        for (size_t worker = 1; worker < workers; ++worker)
            threads.emplace_back(drain);
    } catch (...) {
        // The system refused another thread: the ones that started and this thread do the work.
    }
    drain();
    for (auto& thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace kiv::parallel
