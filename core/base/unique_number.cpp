/*
 * One atomic counter numbers calls from any thread; uniqueness needs no stronger memory ordering.
 */
#include "core/base/unique_number.h"

#include <atomic>

namespace kiv {

namespace {
std::atomic<uint64_t> g_unique_number{0};
} // namespace

uint64_t next_unique_number() { return g_unique_number.fetch_add(1, std::memory_order_relaxed); }

} // namespace kiv
