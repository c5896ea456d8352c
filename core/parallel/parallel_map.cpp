#include "core/parallel/parallel_map.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <thread>

namespace kiv::parallel {

namespace {

thread_local bool t_inside_worker = false;

// One call's offer of work to the kept helpers: up to `wanted` of them run `drain`, which
// returns when the call has nothing left to hand out. Guarded by the helpers' mutex.
struct Offer {
    const std::function<void()>* drain = nullptr;
    size_t wanted = 0;
    size_t joined = 0;
    size_t running = 0;
    bool withdrawn = false;
    // The processors the calling thread may use, which a helper takes on before it runs the
    // drain: a user who limits the program to some processors sees none of its threads elsewhere.
    bool has_processors = false;
    cpu_set_t processors{};
};

// The helper threads every call shares. Starting a thread costs more on some machines than the
// small items a call hands out (half a millisecond for seven), so a helper started once waits
// for the next call instead of ending, for as long as calls keep coming: one left without work
// for `idle_time` ends. There are never more helpers than the most that calls running at the same
// moment wanted. The helpers are left running at exit, when they wait and hold nothing, and a
// child made by fork starts with none of its own (see on_fork_child).
class Helpers {
public:
    static constexpr std::chrono::seconds idle_time{10};

    static Helpers& get() {
        static const bool registered = [] {
            ::pthread_atfork(nullptr, nullptr, on_fork_child);
            return true;
        }();
        (void)registered;
        Helpers* helpers = s_current.load(std::memory_order_acquire);
        if (helpers == nullptr) {
            auto* made = new Helpers();
            if (s_current.compare_exchange_strong(helpers, made, std::memory_order_acq_rel))
                helpers = made;
            else
                delete made;
        }
        return *helpers;
    }

    // Offers the call's drain to up to `wanted` helpers, starting the helpers that are missing.
    // Returns how many helpers there are to take it up, at once or when they end what they run.
    size_t offer(Offer& offer) {
        size_t missing = 0;
        {
            std::lock_guard lock(m_mutex);
            m_offers.push_back(&offer);
            m_unclaimed += offer.wanted;
            const size_t coming = m_idle + m_starting;
            missing = m_unclaimed > coming ? m_unclaimed - coming : 0;
            m_starting += missing;
        }
        m_ready.notify_all();
        for (size_t index = 0; index < missing; ++index) {
            try {
                std::thread(&Helpers::serve, this).detach();
            } catch (...) {
                // The system refused another thread: the helpers there are, and the caller, do
                // the work.
                std::lock_guard lock(m_mutex);
                m_starting -= missing - index;
                break;
            }
        }
        std::lock_guard lock(m_mutex);
        return m_threads + m_starting;
    }

    // Takes the offer back and waits for every helper that took it up to leave its drain.
    void withdraw(Offer& offer) {
        std::unique_lock lock(m_mutex);
        offer.withdrawn = true;
        if (const auto queued = std::find(m_offers.begin(), m_offers.end(), &offer);
            queued != m_offers.end()) {
            m_unclaimed -= offer.wanted - offer.joined;
            m_offers.erase(queued);
        }
        m_left.wait(lock, [&] { return offer.running == 0; });
    }

private:
    static void on_fork_child() {
        // Only the thread that called fork runs in the child, and the helpers' lock may have
        // been held by one that is gone: the child starts a new set when it first needs one,
        // and the old one is left as it was.
        s_current.store(nullptr, std::memory_order_release);
    }

    void serve() {
        cpu_set_t own{};
        bool has_own = ::pthread_getaffinity_np(::pthread_self(), sizeof own, &own) == 0;
        std::unique_lock lock(m_mutex);
        ++m_threads;
        --m_starting;
        for (;;) {
            ++m_idle;
            const bool offered = m_ready.wait_for(lock, idle_time, [&] { return !m_offers.empty(); });
            --m_idle;
            if (!offered) {
                // What a helper keeps for its next items (an encoder, inflate states) goes with it.
                --m_threads;
                return;
            }
            Offer& offer = *m_offers.front();
            ++offer.joined;
            ++offer.running;
            --m_unclaimed;
            if (offer.joined == offer.wanted)
                m_offers.pop_front();
            lock.unlock();
            if (offer.has_processors && (!has_own || !CPU_EQUAL(&own, &offer.processors)) &&
                ::pthread_setaffinity_np(::pthread_self(), sizeof offer.processors, &offer.processors) == 0) {
                own = offer.processors;
                has_own = true;
            }
            (*offer.drain)();
            lock.lock();
            if (--offer.running == 0 && offer.withdrawn)
                m_left.notify_all();
        }
    }

    static inline std::atomic<Helpers*> s_current{nullptr};

    std::mutex m_mutex;
    std::condition_variable m_ready; // an offer was queued
    std::condition_variable m_left;  // a helper left the drain of a withdrawn offer
    std::deque<Offer*> m_offers;     // offers that want more helpers, oldest first
    size_t m_unclaimed = 0;          // helpers the queued offers still want
    size_t m_idle = 0;               // helpers waiting for an offer
    size_t m_threads = 0;            // helpers running
    size_t m_starting = 0;           // helpers asked for that have not begun to serve
};

// Offers `drain` to up to `helpers` kept helpers for as long as it lives; its end waits until
// every helper that took the drain up has left it. The drain must return once the call has
// nothing left for it, and must not rely on any one helper coming.
class HelpedRun {
public:
    HelpedRun(const std::function<void()>& drain, size_t helpers) : m_pool(Helpers::get()) {
        m_offer.drain = &drain;
        m_offer.wanted = helpers;
        m_offer.has_processors =
            ::pthread_getaffinity_np(::pthread_self(), sizeof m_offer.processors, &m_offer.processors) == 0;
        m_helpers = m_pool.offer(m_offer);
    }
    ~HelpedRun() { m_pool.withdraw(m_offer); }
    HelpedRun(const HelpedRun&) = delete;
    HelpedRun& operator=(const HelpedRun&) = delete;

    // How many helpers there are to take the drain up, now or once they end what they run.
    size_t helpers() const { return m_helpers; }

private:
    Helpers& m_pool;
    Offer m_offer;
    size_t m_helpers = 0;
};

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

    {
        const std::function<void()> helper_drain = drain;
        // Without a helper to be had, this thread does the work alone.
        HelpedRun helped(helper_drain, workers - 1);
        drain();
    }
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
    // index order. Weighted, the heaviest start first while they leave a worker's share of the
    // window free; the rest of it goes to the lowest index not started, so the item the calling
    // thread waits for always gets a place and every worker stays busy.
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
    const size_t heavy_share = weights && window > workers ? window - workers : 0;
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

    // The helpers wait for a place in the window until they are told to stop, so they are told
    // before the run waits for them to leave, whatever ends it.
    auto stop = [&] {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        may_start.notify_all();
    };
    const std::function<void()> helper_drain = drain;
    bool helped_at_all = false;
    {
        HelpedRun helped(helper_drain, workers);
        helped_at_all = helped.helpers() > 0;
        try {
            for (size_t index = 0; helped_at_all && index < count; ++index) {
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
            stop();
            throw;
        }
        stop();
    }
    if (!helped_at_all) {
        // Not even one thread could be started: the calling thread does each item itself.
        for (size_t index = 0; index < count; ++index) {
            WorkerMark mark;
            work(index);
            if (!consume(index))
                break;
        }
        return;
    }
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
