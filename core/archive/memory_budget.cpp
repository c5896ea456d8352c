/*
 * Keeps count of bytes against a job's limits; it allocates nothing itself. An account claims one
 * share when constructed, and take() claims the large share once the account's total passes that
 * share. Both waits use the budget's one mutex and condition variable, signalled when an account
 * is destroyed or gives the large share back. HeldMemory ties a charge to a lifetime but keeps a
 * bare pointer, so the account must outlive it.
 */
#include "core/archive/memory_budget.h"

#include <fmt/format.h>

namespace kiv::archive {

Result<HeldMemory> HeldMemory::take(MemoryAccount* account, uint64_t bytes) {
    if (account == nullptr || bytes == 0)
        return HeldMemory();
    TRY(account->take(bytes));
    return HeldMemory(account, bytes);
}

HeldMemory::HeldMemory(HeldMemory&& other) noexcept
    : m_account(std::exchange(other.m_account, nullptr)), m_bytes(std::exchange(other.m_bytes, 0)) {}

HeldMemory& HeldMemory::operator=(HeldMemory&& other) noexcept {
    if (this != &other) {
        if (m_account != nullptr)
            m_account->give_back(m_bytes);
        m_account = std::exchange(other.m_account, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

HeldMemory::~HeldMemory() {
    if (m_account != nullptr)
        m_account->give_back(m_bytes);
}

MemoryBudget::MemoryBudget() : MemoryBudget(Sizes{}) {}

// With zero shares every account would wait forever, so there is at least one.
MemoryBudget::MemoryBudget(Sizes sizes)
    : m_sizes(sizes), m_free_shares(sizes.shares == 0 ? 1 : sizes.shares) {}

MemoryAccount::MemoryAccount(MemoryBudget& budget) : m_budget(budget) {
    std::unique_lock lock(m_budget.m_mutex);
    m_budget.m_changed.wait(lock, [&] { return m_budget.m_free_shares > 0; });
    --m_budget.m_free_shares;
}

MemoryAccount::~MemoryAccount() {
    {
        std::lock_guard lock(m_budget.m_mutex);
        ++m_budget.m_free_shares;
        if (m_large)
            m_budget.m_large_free = true;
    }
    // Waiters for a share and for the large share use the same condition, so waking just one could
    // pick a waiter that still cannot go on.
    m_budget.m_changed.notify_all();
}

Result<void> MemoryAccount::take(uint64_t bytes) {
    const MemoryBudget::Sizes& sizes = m_budget.m_sizes;
    // Subtracting m_held, rather than adding it to `bytes`, keeps a huge request from wrapping
    // past the check. With the default sizes and 200 MiB held, up to 72 MiB more passes.
    if (bytes > sizes.share + sizes.large_share - m_held) {
        ++m_refusals;
        return CoreError::io(
            fmt::format("reading the archive needs more than the {} bytes of memory allowed at once",
                        sizes.share + sizes.large_share));
    }
    // m_held and m_large are used without the lock, so an account must not be shared by threads
    // running at once.
    if (m_held + bytes > sizes.share && !m_large) {
        std::unique_lock lock(m_budget.m_mutex);
        m_budget.m_changed.wait(lock, [&] { return m_budget.m_large_free; });
        m_budget.m_large_free = false;
        m_large = true;
    }
    m_held += bytes;
    return {};
}

// `bytes` must have been taken before, or m_held wraps around.
void MemoryAccount::give_back(uint64_t bytes) {
    m_held -= bytes;
    if (m_large && m_held <= m_budget.m_sizes.share) {
        {
            std::lock_guard lock(m_budget.m_mutex);
            m_budget.m_large_free = true;
        }
        m_large = false;
        m_budget.m_changed.notify_all();
    }
}

} // namespace kiv::archive
