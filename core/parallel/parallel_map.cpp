#include "core/parallel/parallel_map.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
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

// The stacks the workers run on, kept from call to call. A thread the system makes gets a fresh
// stack of 8 MiB: glibc keeps only 40 MiB of them for reuse (five threads' worth), maps the rest
// anew and unmaps them when the thread ends, and at every thread's end drops the pages its stack
// had used. Each unmapping and each drop of pages stops every processor that runs one of the
// process's threads to flush its address cache, so the workers still reading a jar were
// interrupted by those ending before them, and the pages each new stack touched came back
// zeroed. A stack handed over by its caller is neither unmapped nor dropped by glibc, so these
// are mapped once and only the pages a worker has touched stay in memory.
class StackShelf {
public:
    // The size glibc gives a thread by default, with a guard below it that ends in a fault, not
    // in another thread's memory, for a worker that runs past its stack.
    static constexpr size_t stack_size = size_t{8} << 20;
    static constexpr size_t guard_size = size_t{64} << 10;

    static StackShelf& shared() {
        // Never destroyed: a thread may still give a stack back while the process exits.
        static StackShelf* const shelf = new StackShelf;
        return *shelf;
    }

    // The lowest byte of a stack of stack_size bytes, or null when the system has no memory to map.
    void* take() {
        {
            std::lock_guard lock(m_mutex);
            if (!m_kept.empty()) {
                void* stack = m_kept.back();
                m_kept.pop_back();
                return stack;
            }
        }
        void* region = ::mmap(nullptr, guard_size + stack_size, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (region == MAP_FAILED)
            return nullptr;
        if (::mprotect(region, guard_size, PROT_NONE) != 0) {
            ::munmap(region, guard_size + stack_size);
            return nullptr;
        }
        return static_cast<char*>(region) + guard_size;
    }

    // Takes back a stack whose thread has ended. As many are kept as calls running at once have
    // used, up to a few calls' worth; more are unmapped.
    void give(void* stack) noexcept {
        static const size_t most_kept = 4 * worker_count();
        try {
            std::lock_guard lock(m_mutex);
            if (m_kept.size() < most_kept) {
                m_kept.push_back(stack);
                return;
            }
        } catch (const std::bad_alloc&) {
            // Not kept.
        }
        ::munmap(static_cast<char*>(stack) - guard_size, guard_size + stack_size);
    }

private:
    std::mutex m_mutex;
    std::vector<void*> m_kept;
};

// The threads started for one call, each given its work when it starts; the call joins them all
// before anything their work reaches goes away. A thread per call, rather than threads kept
// waiting between calls: a waiting thread that is woken may be placed on a processor that is
// busy and wait there for milliseconds, while a new one is placed on an idle processor.
class Crew {
public:
    Crew() = default;
    ~Crew() { wait(); }

    // False when the system has no thread to give, nor the memory to start one; the work is
    // then not run. The work never throws: each caller catches what it runs and hands it on.
    bool start(std::function<void()> work) {
        // Everything that can fail comes before the thread is made: once it runs, it is joined.
        std::unique_ptr<std::function<void()>> owned;
        try {
            m_threads.reserve(m_threads.size() + 1);
            owned = std::make_unique<std::function<void()>>(std::move(work));
        } catch (const std::bad_alloc&) {
            return false;
        }
        void* stack = StackShelf::shared().take();
        if (stack == nullptr)
            return false;
        pthread_attr_t attributes;
        bool made = ::pthread_attr_init(&attributes) == 0;
        pthread_t thread{};
        if (made) {
            made = ::pthread_attr_setstack(&attributes, stack, StackShelf::stack_size) == 0 &&
                   ::pthread_create(&thread, &attributes, run_work, owned.get()) == 0;
            ::pthread_attr_destroy(&attributes);
        }
        if (!made) {
            StackShelf::shared().give(stack);
            return false;
        }
        owned.release();                      // the thread's now
        m_threads.push_back({thread, stack}); // into the room made above
        return true;
    }

    void wait() {
        for (const auto& [thread, stack] : m_threads) {
            ::pthread_join(thread, nullptr);
            StackShelf::shared().give(stack);
        }
        m_threads.clear();
    }

    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

private:
    static void* run_work(void* work) {
        const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(work));
        (*owned)();
        return nullptr;
    }

    struct Started {
        pthread_t thread;
        void* stack;
    };
    std::vector<Started> m_threads;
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

size_t workers_for_light_items(size_t count) {
    constexpr size_t items_per_worker = 256;
    const size_t wanted = count / items_per_worker;
    return wanted <= 1 ? 1 : std::min(wanted, worker_count());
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

    // When the system refuses another thread, the ones that started and this thread do the work.
    Crew crew;
    for (size_t worker = 1; worker < workers && crew.start(drain); ++worker) {
    }
    drain();
    crew.wait();
    if (failure)
        std::rethrow_exception(failure);
}

void run_heaviest_first(const std::vector<uint64_t>& weights, const std::function<void(size_t index)>& work,
                        size_t max_workers) {
    std::vector<size_t> order(weights.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t left, size_t right) { return weights[left] > weights[right]; });
    run_indexed(
        order.size(), [&](size_t position) { work(order[position]); }, max_workers);
}

void run_beside(const std::function<void()>& beside, const std::function<void()>& here) {
    std::exception_ptr beside_failure;
    const auto guarded = [&] {
        try {
            beside();
        } catch (...) {
            beside_failure = std::current_exception();
        }
    };
    Crew crew;
    if (!crew.start(guarded))
        guarded();
    std::exception_ptr here_failure;
    try {
        here();
    } catch (...) {
        here_failure = std::current_exception();
    }
    crew.wait();
    if (here_failure)
        std::rethrow_exception(here_failure);
    if (beside_failure)
        std::rethrow_exception(beside_failure);
}

namespace {

void run_ordered_weighted(size_t count, const std::vector<uint64_t>* weights,
                          const std::function<void(size_t index)>& work,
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

    // Everything below is guarded by `mutex`. `started` counts the items handed out, `consumed`
    // the results the calling thread has taken (always the lowest indices); an item may start
    // while fewer than `window` are started and not yet consumed. Unweighted, the items start in
    // index order. Weighted, the heaviest start first while fewer than a worker's share of the
    // window (one item a worker) is started and not consumed; the rest of it goes to the lowest
    // index not started, so the item the calling thread waits for always gets a place and the
    // workers go on while it takes long. Heavy items started ahead wait for their turn to be
    // consumed: had they the window but the workers' share, every worker would wait behind the
    // slowest of the few items in order (1,000 copies synced one by one: the workers sat idle for
    // half the run).
    std::mutex mutex;
    std::condition_variable may_start;
    std::condition_variable finished_one;
    size_t started = 0;
    size_t consumed = 0;
    bool stopped = false;
    std::exception_ptr failure;
    std::vector<char> is_started(count, 0);
    std::vector<char> ready(count, 0);
    std::vector<size_t> heaviest;
    if (weights) {
        heaviest.resize(count);
        std::iota(heaviest.begin(), heaviest.end(), size_t{0});
        std::stable_sort(heaviest.begin(), heaviest.end(),
                         [&](size_t left, size_t right) { return (*weights)[left] > (*weights)[right]; });
    }
    const size_t heavy_share = weights && window > workers ? std::min(workers, window - workers) : 0;
    size_t next_heaviest = 0;
    size_t lowest_not_started = 0;
    const auto take_next = [&] {
        size_t index = count;
        if (started - consumed < heavy_share) {
            while (next_heaviest < count && is_started[heaviest[next_heaviest]])
                ++next_heaviest;
            index = heaviest[next_heaviest];
        } else {
            while (is_started[lowest_not_started])
                ++lowest_not_started;
            index = lowest_not_started;
        }
        is_started[index] = 1;
        ++started;
        return index;
    };

    auto drain = [&] {
        WorkerMark mark;
        std::unique_lock lock(mutex);
        for (;;) {
            may_start.wait(lock, [&] { return stopped || started >= count || started - consumed < window; });
            if (stopped || started >= count)
                return;
            const size_t index = take_next();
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
            ready[index] = 1;
            finished_one.notify_all();
        }
    };

    // When the system refuses another thread, the ones that started do the work.
    Crew crew;
    size_t started_workers = 0;
    while (started_workers < workers && crew.start(drain))
        ++started_workers;
    auto stop_and_join = [&] {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        may_start.notify_all();
        crew.wait();
    };
    if (started_workers == 0) {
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
                finished_one.wait(lock, [&] { return ready[index] != 0 || failure; });
                if (failure)
                    break;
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

} // namespace

void run_ordered_indexed(size_t count, const std::function<void(size_t index)>& work,
                         const std::function<bool(size_t index)>& consume, size_t window,
                         size_t max_workers) {
    run_ordered_weighted(count, nullptr, work, consume, window, max_workers);
}

void run_ordered_heaviest_first_indexed(const std::vector<uint64_t>& weights,
                                        const std::function<void(size_t index)>& work,
                                        const std::function<bool(size_t index)>& consume, size_t window,
                                        size_t max_workers) {
    run_ordered_weighted(weights.size(), &weights, work, consume, window, max_workers);
}

} // namespace kiv::parallel
