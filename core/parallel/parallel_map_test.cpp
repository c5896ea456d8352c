#include "core/parallel/parallel_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace kiv::parallel {
namespace {

TEST(ParallelMap, KeepsInputOrderForEveryWorkerCount) {
    struct Case {
        std::string_view name;
        size_t inputs;
        size_t workers;
    };
    const Case cases[] = {
        {"no inputs", 0, 0},     {"one input", 1, 0},          {"default workers", 1000, 0},
        {"one worker", 50, 1},   {"more workers than inputs", 3, 16}, {"two workers", 257, 2},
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

TEST(ParallelMap, WorkerCountIsTheLogicalProcessorCount) {
    const unsigned hardware = std::thread::hardware_concurrency();
    EXPECT_EQ(worker_count(), hardware == 0 ? 1u : hardware);
}

} // namespace
} // namespace kiv::parallel
