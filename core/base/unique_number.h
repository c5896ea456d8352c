#pragma once

// The core's one piece of shared mutable state: a process-wide counter that makes the names of
// temporary work folders unique, even for two folders made in the same millisecond by two
// threads. It starts at 0 and only grows.

#include <cstdint>

namespace kiv {

// Returns the counter's value and increments it, in one atomic step.
uint64_t next_unique_number();

} // namespace kiv
