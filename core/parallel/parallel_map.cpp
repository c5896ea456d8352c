#include "core/parallel/parallel_map.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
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
    // The machine's processor count overstates the pool for a user who limits the program to
    // some processors (taskset, a container's cpuset): the affinity mask is what it may run on.
    // The kernel refuses a mask smaller than its own (EINVAL), so on machines with more than
    // CPU_SETSIZE processors the set grows until it fits.
    for (size_t processors = CPU_SETSIZE; processors <= (size_t{1} << 22); processors *= 2) {
        cpu_set_t* set = CPU_ALLOC(processors);
        if (set == nullptr)
            break;
        const size_t bytes = CPU_ALLOC_SIZE(processors);
        CPU_ZERO_S(bytes, set);
        const bool read = ::sched_getaffinity(0, bytes, set) == 0;
        const int error = errno;
        const int count = read ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (read)
            return count > 0 ? static_cast<size_t>(count) : 1;
        if (error != EINVAL)
            break;
    }
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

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

void run_ordered_indexed(size_t count, const std::function<void(size_t index)>& work,
                         const std::function<bool(size_t index)>& consume, size_t window,
                         size_t max_workers) {
    if (count == 0)
        return;
    if (window == 0)
        window = 1;
    size_t workers = max_workers == 0 ? worker_count() : max_workers;
    if (workers > count)
        workers = count;
    if (t_inside_worker) {
        WorkerMark mark;
        for (size_t index = 0; index < count; ++index) {
            work(index);
            if (!consume(index))
                return;
        }
        return;
    }

    // Everything below is guarded by `mutex`. `next` is the next index to hand out, `consumed`
    // how many results the calling thread has taken; a slot's flag says its result is ready.
    std::mutex mutex;
    std::condition_variable may_start;
    std::condition_variable finished_one;
    size_t next = 0;
    size_t consumed = 0;
    bool stopped = false;
    std::exception_ptr failure;
    std::vector<char> ready(window < count ? window : count, 0);

    auto drain = [&] {
        WorkerMark mark;
        std::unique_lock lock(mutex);
        for (;;) {
            may_start.wait(lock, [&] { return stopped || next >= count || next < consumed + window; });
            if (stopped || next >= count)
                return;
            const size_t index = next++;
            lock.unlock();
            try {
                work(index);
            } catch (...) {
                lock.lock();
                if (!failure)
                    failure = std::current_exception();
                stopped = true;
                may_start.notify_all();
                finished_one.notify_all();
                continue;
            }
            lock.lock();
            ready[index % ready.size()] = 1;
            finished_one.notify_all();
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(workers);
    try {
        for (size_t worker = 0; worker < workers; ++worker)
            threads.emplace_back(drain);
    } catch (...) {
        // The system refused another thread; the ones that started do the work.
    }
    auto stop_and_join = [&] {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        may_start.notify_all();
        for (auto& thread : threads)
            thread.join();
    };
    if (threads.empty()) {
        // Not even one thread could be started: the calling thread does each item itself.
        for (size_t index = 0; index < count; ++index) {
            WorkerMark mark;
            work(index);
            if (!consume(index))
                break;
        }
        return;
    }

    try {
        for (size_t index = 0; index < count; ++index) {
            {
                std::unique_lock lock(mutex);
                finished_one.wait(lock, [&] { return ready[index % ready.size()] != 0 || failure; });
                if (failure)
                    break;
                ready[index % ready.size()] = 0;
            }
            const bool go_on = consume(index);
            {
                std::lock_guard lock(mutex);
                consumed = index + 1;
                if (!go_on)
                    stopped = true;
            }
            may_start.notify_all();
            if (!go_on)
                break;
        }
    } catch (...) {
        stop_and_join();
        throw;
    }
    stop_and_join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace kiv::parallel
