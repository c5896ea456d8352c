#include "core/archive/memory_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kiv::archive {
namespace {

constexpr MemoryBudget::Sizes small_sizes{.share = 1000, .shares = 3, .large_share = 5000};

TEST(MemoryBudget, OneReadingHoldsItsShareAndTheLargeShareAtMost) {
    MemoryBudget budget(small_sizes);
    MemoryAccount account(budget);
    struct Case {
        std::string_view name;
        uint64_t bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"within the share", 1000, ""},
        {"into the large share", 5000, ""},
        {"past both", 1,
         "IO error: reading the archive needs more than the 6000 bytes of memory allowed at once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto taken = account.take(c.bytes);
        EXPECT_EQ(taken ? "" : taken.error().display(), c.expected);
    }
    account.give_back(6000);
    EXPECT_EQ(budget.peak_held(), 6000u);
}

TEST(MemoryBudget, HeldMemoryGivesBackWhatItTook) {
    MemoryBudget budget(small_sizes);
    MemoryAccount account(budget);
    {
        HeldMemory first = HeldMemory::take(&account, 4000).release_value();
        HeldMemory moved = std::move(first);
        ASSERT_TRUE(HeldMemory::take(&account, 2000).has_value()); // given back at once
        EXPECT_TRUE(HeldMemory::take(&account, 2001).is_error());
    }
    // Everything is back, so the whole allowance can be taken again.
    EXPECT_TRUE(HeldMemory::take(&account, 6000).has_value());
    EXPECT_TRUE(HeldMemory::take(nullptr, 1ull << 62).has_value()); // no account, no charge
}

// Many readings at once, each now and then needing the large share and sometimes holding it
// while it needs more: they all finish, and together they never hold more than the bound.
TEST(MemoryBudget, ReadingsOnManyThreadsStayWithinTheBound) {
    MemoryBudget budget(small_sizes);
    std::vector<std::thread> threads;
    for (int thread_index = 0; thread_index < 8; ++thread_index) {
        threads.emplace_back([&budget, thread_index] {
            for (int reading = 0; reading < 200; ++reading) {
                MemoryAccount account(budget);
                HeldMemory directory = HeldMemory::take(&account, 600).release_value();
                const uint64_t inner = (reading + thread_index) % 3 == 0 ? 3000 : 300;
                HeldMemory inner_jar = HeldMemory::take(&account, inner).release_value();
                HeldMemory metadata = HeldMemory::take(&account, 1000).release_value();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_LE(budget.peak_held(), small_sizes.shares * small_sizes.share + small_sizes.large_share);
    EXPECT_GT(budget.peak_held(), small_sizes.share); // the large share was used
}

} // namespace
} // namespace kiv::archive
