#include "core/archive/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kiv::archive {
namespace {

constexpr MemoryBudget::Sizes small_sizes{.share = 1000, .shares = 3, .large_share = 5000};

// What the readings of a test hold together, counted beside the budget: a piece counts from the
// moment its take returned until just before it is given back, so the count never exceeds what
// the budget let the readings hold at once.
class HeldCounter {
public:
    class Piece {
    public:
        Piece(HeldCounter& counter, uint64_t bytes, HeldMemory memory)
            : m_counter(counter), m_bytes(bytes), m_memory(std::move(memory)) {}
        Piece(const Piece&) = delete;
        Piece& operator=(const Piece&) = delete;
        ~Piece() { m_counter.m_held.fetch_sub(m_bytes); } // before m_memory gives it back

    private:
        HeldCounter& m_counter;
        uint64_t m_bytes;
        HeldMemory m_memory;
    };

    Piece take(MemoryAccount& account, uint64_t bytes) {
        HeldMemory memory = HeldMemory::take(&account, bytes).release_value();
        const uint64_t now = m_held.fetch_add(bytes) + bytes;
        uint64_t peak = m_peak.load();
        while (now > peak && !m_peak.compare_exchange_weak(peak, now)) {
        }
        return Piece(*this, bytes, std::move(memory));
    }
    // The most that was held at the same time so far.
    uint64_t peak() const { return m_peak.load(); }

private:
    std::atomic<uint64_t> m_held{0};
    std::atomic<uint64_t> m_peak{0};
};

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
    uint64_t held = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto taken = account.take(c.bytes);
        EXPECT_EQ(taken ? "" : taken.error().display(), c.expected);
        if (taken)
            held += c.bytes;
    }
    account.give_back(6000);
    EXPECT_EQ(held, 6000u);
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
    HeldCounter counter;
    std::vector<std::thread> threads;
    for (int thread_index = 0; thread_index < 8; ++thread_index) {
        threads.emplace_back([&budget, &counter, thread_index] {
            for (int reading = 0; reading < 200; ++reading) {
                MemoryAccount account(budget);
                HeldCounter::Piece directory = counter.take(account, 600);
                const uint64_t inner = (reading + thread_index) % 3 == 0 ? 3000 : 300;
                HeldCounter::Piece inner_jar = counter.take(account, inner);
                HeldCounter::Piece metadata = counter.take(account, 1000);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_LE(counter.peak(), small_sizes.shares * small_sizes.share + small_sizes.large_share);
    EXPECT_GT(counter.peak(), small_sizes.share); // the large share was used
}

} // namespace
} // namespace kiv::archive
