#include "core/parallel/parallel_map.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
// While above 0 on a thread, the count of that thread's allocations until one fails.
thread_local size_t allocations_until_failure = 0;
} // namespace

// Not inlined, so the compiler never pairs the malloc and free below with new and delete itself.
[[gnu::noinline]] void* operator new(size_t size) {
    if (allocations_until_failure > 0 && --allocations_until_failure == 0)
        throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept { std::free(memory); }

// The threads the process makes and joins, counted on the way to the system's own calls.
std::atomic<size_t> threads_created{0};
std::atomic<size_t> threads_joined{0};

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attributes,
                              void* (*start)(void*), void* __restrict argument) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    const int result = create(thread, attributes, start, argument);
    if (result == 0)
        threads_created.fetch_add(1);
    return result;
}

extern "C" int pthread_join(pthread_t thread, void** value) {
    using Join = int (*)(pthread_t, void**);
    static const auto join = reinterpret_cast<Join>(::dlsym(RTLD_NEXT, "pthread_join"));
    const int result = join(thread, value);
    if (result == 0)
        threads_joined.fetch_add(1);
    return result;
}

namespace kiv::parallel {
namespace {

// Whether the calling thread counts as a worker, seen from outside: a call made there runs
// inline, on that same thread, where one made elsewhere hands its item to a thread of its own.
bool inside_worker() {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    run_ordered_indexed(
        1, [&](size_t) { ran_on = std::this_thread::get_id(); }, [](size_t) { return true; }, 1, 2);
    return ran_on == caller;
}

TEST(ParallelMap, KeepsInputOrderForEveryWorkerCount) {
    struct Case {
        std::string_view name;
        size_t inputs;
        size_t workers;
    };
    const Case cases[] = {
        {"no inputs", 0, 0},
        {"one input", 1, 0},
        {"default workers", 1000, 0},
        {"one worker", 50, 1},
        {"more workers than inputs", 3, 16},
        {"two workers", 257, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> inputs(c.inputs);
        for (size_t index = 0; index < inputs.size(); ++index)
            inputs[index] = static_cast<int>(index);
        // Early items take longer, so a pool that collected results by finishing order would fail.
        const auto results = parallel_map(
            inputs,
            [&](const int& value) {
                volatile unsigned spin = 0;
                for (int round = 0; round < (static_cast<int>(inputs.size()) - value) * 50; ++round)
                    spin = spin + 1;
                return std::to_string(value * 2);
            },
            c.workers);
        ASSERT_EQ(results.size(), inputs.size());
        for (size_t index = 0; index < results.size(); ++index)
            EXPECT_EQ(results[index], std::to_string(index * 2));
    }
}

// The heaviest items start first, ties in index order, and every item runs once on any number of
// workers.
TEST(ParallelMap, HeaviestFirstStartsTheLargestItemsFirst) {
    const std::vector<uint64_t> weights{5, 40, 1, 40, 0, 7};
    std::vector<size_t> started;
    run_heaviest_first(
        weights, [&](size_t index) { started.push_back(index); }, 1);
    EXPECT_EQ(started, (std::vector<size_t>{1, 3, 5, 0, 2, 4}));

    std::vector<std::atomic<int>> runs(1000);
    std::vector<uint64_t> many(runs.size());
    for (size_t index = 0; index < many.size(); ++index)
        many[index] = index % 17;
    run_heaviest_first(
        many, [&](size_t index) { ++runs[index]; }, 4);
    for (size_t index = 0; index < runs.size(); ++index)
        EXPECT_EQ(runs[index].load(), 1) << index;
}

TEST(ParallelMap, UsesSeveralThreadsAndMarksThemAsWorkers) {
    std::vector<int> inputs(64, 0);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> outside{0};
    const auto results = parallel_map(
        inputs,
        [&](const int&) {
            if (!inside_worker())
                ++outside;
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            return 1;
        },
        4);
    EXPECT_EQ(results.size(), inputs.size());
    EXPECT_EQ(outside.load(), 0);
    EXPECT_FALSE(inside_worker());
    EXPECT_GE(threads.size(), 1u);
    EXPECT_LE(threads.size(), 4u);
}

TEST(ParallelMap, NestedCallsRunInlineAndKeepOrder) {
    std::vector<int> outer(8);
    for (size_t index = 0; index < outer.size(); ++index)
        outer[index] = static_cast<int>(index);
    const auto results = parallel_map(outer, [](const int& row) {
        const auto me = std::this_thread::get_id();
        std::vector<int> inner{1, 2, 3, 4};
        const auto cells = parallel_map(inner, [&](const int& column) {
            EXPECT_EQ(std::this_thread::get_id(), me);
            return row * 10 + column;
        });
        int sum = 0;
        for (int cell : cells)
            sum += cell;
        return sum;
    });
    for (size_t row = 0; row < results.size(); ++row)
        EXPECT_EQ(results[row], static_cast<int>(row) * 40 + 10);
}

TEST(ParallelMap, RethrowsTheFirstExceptionOnTheCallingThreadAfterJoining) {
    struct Case {
        std::string_view name;
        size_t workers;
    };
    const Case cases[] = {{"pooled", 4}, {"inline", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> inputs(100);
        for (size_t index = 0; index < inputs.size(); ++index)
            inputs[index] = static_cast<int>(index);
        std::atomic<int> running{0};
        try {
            (void)parallel_map(
                inputs,
                [&](const int& value) {
                    ++running;
                    if (value == 7) {
                        --running;
                        throw std::runtime_error("item 7 broke");
                    }
                    --running;
                    return value;
                },
                c.workers);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "item 7 broke");
        }
        // Every worker has been joined, so nothing is still inside a work item.
        EXPECT_EQ(running.load(), 0);
    }
}

TEST(RunOrdered, ConsumesInOrderAndNeverRunsMoreThanTheWindowAhead) {
    struct Case {
        std::string_view name;
        size_t count;
        size_t window;
        size_t workers;
    };
    const Case cases[] = {
        {"no items", 0, 4, 0},       {"one item", 1, 4, 0},
        {"window of one", 40, 1, 4}, {"window larger than count", 5, 64, 3},
        {"many items", 500, 8, 0},   {"window zero counts as one", 20, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<size_t> consumed{0};
        std::atomic<bool> ran_ahead{false};
        std::vector<size_t> order;
        run_ordered(
            c.count,
            [&](size_t index) {
                if (index >= consumed.load() + std::max<size_t>(c.window, 1))
                    ran_ahead = true;
                // Early items take longer, so results finish out of order.
                volatile unsigned spin = 0;
                for (size_t round = 0; round < (c.count - index) * 20; ++round)
                    spin = spin + 1;
                return std::to_string(index);
            },
            [&](size_t index, std::string& result) {
                EXPECT_FALSE(inside_worker());
                EXPECT_EQ(result, std::to_string(index));
                order.push_back(index);
                consumed = index + 1;
                return true;
            },
            c.window, c.workers);
        ASSERT_EQ(order.size(), c.count);
        for (size_t index = 0; index < order.size(); ++index)
            EXPECT_EQ(order[index], index);
        EXPECT_FALSE(ran_ahead.load());
    }
}

// Weighted, the heaviest items start first, yet results are consumed in index order and never more
// than the window wait: the items started and not consumed stay below it, whatever the weights.
TEST(RunOrdered, HeaviestFirstStartsLargeItemsEarlyAndStaysWithinTheWindow) {
    struct Case {
        std::string_view name;
        std::vector<uint64_t> weights;
        size_t window;
        size_t workers;
    };
    std::vector<uint64_t> last_heavy(60, 1);
    last_heavy[55] = 1000;
    std::vector<uint64_t> rising(200);
    for (size_t index = 0; index < rising.size(); ++index)
        rising[index] = index;
    const Case cases[] = {
        {"one heavy item at the end", last_heavy, 8, 4},
        {"heavier and heavier", rising, 6, 3},
        {"window no larger than the workers", rising, 2, 2},
        {"one worker", last_heavy, 4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto heaviest =
            static_cast<size_t>(std::max_element(c.weights.begin(), c.weights.end()) - c.weights.begin());
        // Where the heaviest item is to start ahead, every other item waits for it to start: had it
        // been held back to its place, the window would fill with items waiting for it, and they
        // would give up. Which worker records its start first is left to the system's scheduling,
        // so the order of the starts is not what tells.
        const bool heaviest_ahead = c.window > c.workers;
        std::mutex mutex;
        std::condition_variable heaviest_started;
        bool heaviest_began = false;
        bool gave_up = false;
        size_t waiting = 0; // started and not yet consumed
        size_t most_waiting = 0;
        std::vector<size_t> started;
        std::vector<size_t> consumed;
        run_ordered_heaviest_first(
            c.weights,
            [&](size_t index) {
                std::unique_lock lock(mutex);
                started.push_back(index);
                most_waiting = std::max(most_waiting, ++waiting);
                if (index == heaviest) {
                    heaviest_began = true;
                    heaviest_started.notify_all();
                } else if (heaviest_ahead && !heaviest_started.wait_for(lock, std::chrono::seconds(10),
                                                                        [&] { return heaviest_began; })) {
                    gave_up = true;
                    heaviest_began = true; // the others need not wait as long
                }
                return index * 3;
            },
            [&](size_t index, size_t& result) {
                EXPECT_EQ(result, index * 3);
                std::lock_guard lock(mutex);
                --waiting;
                consumed.push_back(index);
                return true;
            },
            c.window, c.workers);
        ASSERT_EQ(consumed.size(), c.weights.size());
        for (size_t index = 0; index < consumed.size(); ++index)
            EXPECT_EQ(consumed[index], index);
        EXPECT_LE(most_waiting, c.window);
        std::vector<size_t> sorted = started;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an item started twice";
        EXPECT_FALSE(gave_up) << "the heaviest item was held back to its place";
    }
}

// The heavy items started ahead take a worker's share of the window, not all of it: the rest is
// left to the items in index order, so the workers go on with those while the one to be consumed
// next takes long. Here the first item waits until twenty more have started; had the heavy ones
// held all the window but the workers' share, at most a few more could start and the run would
// wait for ever (the bound below ends the wait instead).
TEST(RunOrdered, HeavyItemsStartedAheadLeaveTheWindowToTheItemsInOrder) {
    constexpr size_t count = 400;
    constexpr size_t window = 32;
    constexpr size_t workers = 4;
    std::vector<uint64_t> weights(count, 1);
    for (size_t index = 100; index < count; ++index)
        weights[index] = 1000 + index;
    std::mutex mutex;
    std::condition_variable started_one;
    size_t started = 0;
    bool first_saw_twenty_more = false;
    run_ordered_heaviest_first_indexed(
        weights,
        [&](size_t index) {
            std::unique_lock lock(mutex);
            ++started;
            started_one.notify_all();
            if (index == 0) {
                const size_t before = started;
                first_saw_twenty_more = started_one.wait_for(lock, std::chrono::seconds(10),
                                                             [&] { return started >= before + 20; });
            }
        },
        [](size_t) { return true; }, window, workers);
    EXPECT_TRUE(first_saw_twenty_more);
    EXPECT_EQ(started, count);
}

TEST(RunOrdered, StopsWhenConsumeSaysSoAndRethrowsWorkFailures) {
    std::atomic<size_t> started{0};
    size_t last_consumed = 0;
    run_ordered(
        1000,
        [&](size_t index) {
            ++started;
            return index;
        },
        [&](size_t index, size_t&) {
            last_consumed = index;
            return index < 10;
        },
        4, 4);
    EXPECT_EQ(last_consumed, 10u);
    // Only the window beyond the stopping item can have started.
    EXPECT_LE(started.load(), 15u);

    std::atomic<int> running{0};
    try {
        run_ordered(
            100,
            [&](size_t index) {
                ++running;
                if (index == 30) {
                    --running;
                    throw std::runtime_error("item 30 broke");
                }
                --running;
                return index;
            },
            [&](size_t index, size_t&) { return index < 30; }, 8, 4);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "item 30 broke");
    }
    EXPECT_EQ(running.load(), 0);
}

TEST(RunOrdered, InsideAWorkerRunsInlineInOrder) {
    std::vector<int> outer(4, 0);
    const auto sums = parallel_map(outer, [](const int&) {
        const auto me = std::this_thread::get_id();
        size_t sum = 0;
        size_t expected = 0;
        run_ordered(
            10,
            [&](size_t index) {
                EXPECT_EQ(std::this_thread::get_id(), me);
                return index;
            },
            [&](size_t index, size_t& value) {
                EXPECT_EQ(index, expected++);
                sum += value;
                return true;
            },
            2);
        return sum;
    });
    for (size_t sum : sums)
        EXPECT_EQ(sum, 45u);
}

// A user who limits the program to some processors gets one worker for each of those, not one
// for every processor of the machine. The test narrows its own thread's mask and restores it.
TEST(ParallelMap, WorkerCountFollowsTheProcessorsTheThreadMayUse) {
    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    std::vector<int> allowed;
    for (int processor = 0; processor < CPU_SETSIZE; ++processor)
        if (CPU_ISSET(processor, &original))
            allowed.push_back(processor);
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(worker_count(), allowed.size());

    for (const size_t wanted : {size_t{1}, size_t{2}}) {
        if (wanted > allowed.size())
            continue;
        SCOPED_TRACE(wanted);
        cpu_set_t narrowed;
        CPU_ZERO(&narrowed);
        for (size_t index = 0; index < wanted; ++index)
            CPU_SET(allowed[index], &narrowed);
        ASSERT_EQ(::sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
        EXPECT_EQ(worker_count(), wanted);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        run_indexed(64, [&](size_t) {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
        EXPECT_LE(threads.size(), wanted);
        // However many light items, no more workers than processors; a few go on the caller alone.
        EXPECT_EQ(workers_for_light_items(100'000), wanted);
        EXPECT_EQ(workers_for_light_items(10), 1u);
        ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
    }
    EXPECT_EQ(worker_count(), allowed.size());
}

// The kernel's ids of the process's threads.
std::set<pid_t> threads_of_process() {
    std::set<pid_t> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        threads.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return threads;
}

TEST(ParallelMap, EveryThreadACallStartedHasEndedWhenItReturns) {
    const std::set<pid_t> before = threads_of_process();
    for (int call = 0; call < 5; ++call) {
        SCOPED_TRACE(call);
        std::mutex mutex;
        std::set<pid_t> helpers;
        run_indexed(
            64,
            [&](size_t) {
                std::lock_guard lock(mutex);
                helpers.insert(::gettid());
            },
            4);
        run_ordered_indexed(
            8, [](size_t) {}, [](size_t) { return true; }, 4, 3);
        run_beside([] {}, [] {});
        EXPECT_EQ(threads_of_process(), before);
        EXPECT_GE(helpers.size(), 1u);
    }
}

// Memory that runs out while a call starts its workers, at each of the call's allocations in
// turn: the call ends with the failure or does all its work on the threads it has, and either
// way it has joined every thread it made (one left running would reach into the ended call).
TEST(ParallelMap, MemoryRunningOutWhileWorkersStartLeavesNoThreadUnjoined) {
    for (size_t failing = 1; failing <= 12; ++failing) {
        SCOPED_TRACE(failing);
        const size_t created_before = threads_created.load();
        const size_t joined_before = threads_joined.load();
        std::atomic<size_t> done{0};
        bool ran_out = false;
        allocations_until_failure = failing;
        try {
            run_indexed(
                8,
                [&](size_t) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    done.fetch_add(1);
                },
                4);
        } catch (const std::bad_alloc&) {
            ran_out = true;
        }
        allocations_until_failure = 0;
        EXPECT_EQ(threads_created.load() - created_before, threads_joined.load() - joined_before);
        if (!ran_out) {
            EXPECT_EQ(done.load(), 8u);
        }
    }
}

// Workers that all run at once, each filling most of a thread's default stack (8 MiB) with its
// own byte: when they are all there, every worker finds its bytes as it left them, so no two
// stacks overlap and each is as deep as a thread's own. Two callers at once, three calls each,
// so stacks that earlier calls used are handed out again while others are in use.
TEST(ParallelMap, EveryWorkerRunsOnAFullStackOfItsOwn) {
    constexpr size_t workers = 4;
    constexpr size_t filled = size_t{6} << 20;
    const auto call = [&](unsigned char first_byte) {
        std::mutex mutex;
        std::condition_variable arrived;
        size_t present = 0;
        std::atomic<size_t> intact{0};
        run_indexed(
            workers,
            [&](size_t index) {
                alignas(64) unsigned char bytes[filled];
                const auto mine = static_cast<unsigned char>(first_byte + index);
                std::fill(std::begin(bytes), std::end(bytes), mine);
                {
                    std::unique_lock lock(mutex);
                    ++present;
                    arrived.notify_all();
                    arrived.wait_for(lock, std::chrono::seconds(20), [&] { return present == workers; });
                }
                const bool whole = std::all_of(std::begin(bytes), std::end(bytes),
                                               [&](unsigned char byte) { return byte == mine; });
                intact.fetch_add(whole ? 1 : 0);
            },
            workers);
        EXPECT_EQ(present, workers);
        EXPECT_EQ(intact.load(), workers);
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::thread other([&] { call(100); });
        call(1);
        other.join();
    }
}

// The permissions of the mapping that holds `address`, as /proc/self/maps shows them ("rw-p"),
// or empty when none does.
std::string permissions_at(uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        uintptr_t low = 0, high = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &low, &high, permissions) == 3 && low <= address &&
            address < high)
            return permissions;
    }
    return "";
}

// Below every worker's stack lies memory no one may touch, so a worker that runs past its stack
// ends in a fault, not in the stack mapped next to it.
TEST(ParallelMap, AGuardLiesBelowEveryWorkersStack) {
    std::mutex mutex;
    std::condition_variable recorded;
    std::vector<std::pair<std::string, size_t>> seen; // below the stack, the stack's size
    const auto caller = std::this_thread::get_id();
    for (int round = 0; round < 3; ++round)
        run_indexed(
            16,
            [&](size_t) {
                if (std::this_thread::get_id() == caller) {
                    // Leaves the items to the workers until one of them has looked.
                    std::unique_lock lock(mutex);
                    recorded.wait_for(lock, std::chrono::seconds(20), [&] { return !seen.empty(); });
                    return;
                }
                pthread_attr_t attributes;
                ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attributes), 0);
                void* lowest = nullptr;
                size_t size = 0;
                ASSERT_EQ(::pthread_attr_getstack(&attributes, &lowest, &size), 0);
                ::pthread_attr_destroy(&attributes);
                std::lock_guard lock(mutex);
                seen.emplace_back(permissions_at(reinterpret_cast<uintptr_t>(lowest) - 1), size);
                recorded.notify_all();
            },
            4);
    ASSERT_FALSE(seen.empty());
    for (const auto& [below, size] : seen) {
        EXPECT_EQ(below, "---p");
        EXPECT_GE(size, size_t{8} << 20);
    }
}

TEST(RunBeside, RunsBothAtOnceAndRethrowsAfterBothEnded) {
    struct Case {
        std::string_view name;
        bool beside_throws;
        bool here_throws;
        std::string_view expected; // the text of what is rethrown, if anything
    };
    const Case cases[] = {
        {"both end", false, false, ""},
        {"beside throws", true, false, "beside broke"},
        {"here throws", false, true, "here broke"},
        {"both throw: here's first", true, true, "here broke"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::condition_variable changed;
        bool beside_running = false, here_saw_beside = false, beside_ended = false;
        pid_t beside_thread = 0;
        std::string thrown;
        try {
            run_beside(
                [&] {
                    std::unique_lock lock(mutex);
                    beside_thread = ::gettid();
                    beside_running = true;
                    changed.notify_all();
                    // Stays until `here` has seen it running, so both run at once.
                    changed.wait_for(lock, std::chrono::seconds(10), [&] { return here_saw_beside; });
                    beside_ended = true;
                    if (c.beside_throws)
                        throw std::runtime_error("beside broke");
                },
                [&] {
                    std::unique_lock lock(mutex);
                    here_saw_beside =
                        changed.wait_for(lock, std::chrono::seconds(10), [&] { return beside_running; });
                    changed.notify_all();
                    if (c.here_throws)
                        throw std::runtime_error("here broke");
                });
        } catch (const std::runtime_error& error) {
            thrown = error.what();
        }
        EXPECT_EQ(thrown, c.expected);
        EXPECT_TRUE(here_saw_beside);
        EXPECT_TRUE(beside_ended);
        EXPECT_NE(beside_thread, ::gettid());
    }
}

} // namespace
} // namespace kiv::parallel
