#pragma once

// The core's data-parallel pool: parallel_map runs a function over every input on one worker
// per logical processor and returns the results in input order, whatever order they finished
// in. Workers are started per call and joined before the results are handed back. A call made
// from inside a work item runs inline on that worker, so nesting never waits on itself.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace kiv::parallel {

// std::thread::hardware_concurrency(), at least 1.
size_t worker_count();

// True on a thread that is running a work item of run_indexed.
bool inside_worker();

// Calls `work(index)` for every index below `count`, spread over up to `max_workers` threads
// (0 means worker_count()), and returns when all are done. Items are handed out one at a time,
// so one large item does not hold back the others. An exception escaping a work item is a
// programmer error: the remaining items are skipped and the first exception is rethrown here,
// on the calling thread, after every worker has been joined.
void run_indexed(size_t count, const std::function<void(size_t index)>& work, size_t max_workers = 0);

// Maps `fn` over `inputs`; result i belongs to input i.
template <typename Input, typename Function>
auto parallel_map(const std::vector<Input>& inputs, Function&& fn, size_t max_workers = 0)
    -> std::vector<std::invoke_result_t<Function&, const Input&>> {
    using Output = std::invoke_result_t<Function&, const Input&>;
    std::vector<std::optional<Output>> slots(inputs.size());
    run_indexed(
        inputs.size(), [&](size_t index) { slots[index].emplace(fn(inputs[index])); }, max_workers);
    std::vector<Output> results;
    results.reserve(slots.size());
    for (auto& slot : slots)
        results.push_back(std::move(*slot));
    return results;
}

} // namespace kiv::parallel
