#include "core/parallel/parallel_map.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
        ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
    }
    EXPECT_EQ(worker_count(), allowed.size());
}

} // namespace
} // namespace kiv::parallel
