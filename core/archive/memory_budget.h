#pragma once

// Bounding the memory that readings of archives hold at once. A reading (one jar together with
// its inner jars) charges what it holds to its MemoryAccount: the archive reader its central
// directories, the callers the entries they read whole and what parsing those may build. A job
// that reads many archives at once on the data-parallel pool (a scan of hundreds of jars) gives
// each reading an account of one MemoryBudget, so the job holds a bounded amount in all however
// many workers it runs, and each reading's own limit depends on nothing but its own archive.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/base/result.h"

namespace kiv::archive {

class MemoryAccount;

// Memory taken from an account and given back when this is destroyed. With no account (a
// single archive read on its own) nothing is charged.
class HeldMemory {
public:
    HeldMemory() = default;
    static Result<HeldMemory> take(MemoryAccount* account, uint64_t bytes);
    HeldMemory(HeldMemory&& other) noexcept;
    HeldMemory& operator=(HeldMemory&& other) noexcept;
    ~HeldMemory();

private:
    HeldMemory(MemoryAccount* account, uint64_t bytes) : m_account(account), m_bytes(bytes) {}
    MemoryAccount* m_account = nullptr;
    uint64_t m_bytes = 0;
};

// The memory of one job. Each reading holds a share of its own, and at most `shares` readings
// hold one at a time (a worker starting a further reading waits). A reading that needs more than
// its share takes the single large share beside it, waiting while another reading has it, and
// gives it back as soon as it holds no more than its share again. A reading never waits while it
// holds the large share, so the waits cannot close a circle. The job thus holds at most
// shares × share + large_share, and one reading at most share + large_share.
class MemoryBudget {
public:
    struct Sizes {
        uint64_t share = 8ull << 20;
        size_t shares = 16;
        // Room for the largest inner jars that a jar may carry (read_limits::nested_jar), read
        // whole, with their directories and metadata beside them: a reading that may inflate an
        // inner jar must also be able to hold it.
        uint64_t large_share = 264ull << 20;
    };

    MemoryBudget();
    explicit MemoryBudget(Sizes sizes);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

private:
    friend class MemoryAccount;

    const Sizes m_sizes;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_free_shares;
    bool m_large_free = true;
};

// One reading's account of a budget; made on the worker that runs the reading, for the reading's
// length.
class MemoryAccount {
public:
    // Waits until a share is free.
    explicit MemoryAccount(MemoryBudget& budget);
    ~MemoryAccount();
    MemoryAccount(const MemoryAccount&) = delete;
    MemoryAccount& operator=(const MemoryAccount&) = delete;

    // Charges `bytes` more; may wait for memory that other readings of the job hold. Fails with
    // CoreError::io when this reading may not hold that much at once.
    Result<void> take(uint64_t bytes);
    void give_back(uint64_t bytes);
    // How many takes were refused so far, so that a caller can tell a reading that this bound
    // stopped from one that failed on its data.
    uint64_t refusals() const { return m_refusals; }

private:
    MemoryBudget& m_budget;
    uint64_t m_held = 0;
    bool m_large = false;
    uint64_t m_refusals = 0;
};

} // namespace kiv::archive
