#pragma once

// The core's data-parallel pool: parallel_map runs a function over every input on one worker
// per logical processor and returns the results in input order, whatever order they finished
// in. Workers are started per call and joined before the results are handed back. A call made
// from inside a work item runs inline on that worker, so nesting never waits on itself.
// run_ordered is the streaming form: the calling thread takes each result in input order as soon
// as it is ready, while the workers stay at most a fixed number of items ahead of it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace kiv::parallel {

// The number of logical processors the calling thread may run on (its affinity mask, which a
// process started under taskset or in a cpuset inherits), at least 1.
size_t worker_count();

// How many workers to spread `count` items over that each cost about one system call (a stat):
// a thread costs about as much to start and join as a hundred or more of them, so each worker
// takes a few hundred, and a few hundred items are done on the calling thread alone. Never more
// than worker_count(): more threads than processors would only wait for them.
size_t workers_for_light_items(size_t count);

// Calls `work(index)` for every index below `count`, spread over up to `max_workers` threads
// (0 means worker_count()), and returns when all are done. Items are handed out one at a time,
// so one large item does not hold back the others. An exception escaping a work item is a
// programmer error: the remaining items are skipped and the first exception is rethrown here,
// on the calling thread, after every worker has been joined.
void run_indexed(size_t count, const std::function<void(size_t index)>& work, size_t max_workers = 0);

// run_indexed over `weights.size()` items, handed out heaviest first (`weights[index]`, such as a
// file's size; equal weights in index order), so that a large item is never the last one started
// while the other workers sit idle until it ends.
void run_heaviest_first(const std::vector<uint64_t>& weights, const std::function<void(size_t index)>& work,
                        size_t max_workers = 0);

// Runs `beside` on a worker thread while `here` runs on the calling thread, and returns when both
// have ended; when no thread can be had, `beside` runs first, here. `beside` is not a work item:
// the calls it makes spread over workers of their own. An exception escaping either is rethrown
// here after both have ended, the one from `here` first.
void run_beside(const std::function<void()>& beside, const std::function<void()>& here);

// Calls `work(index)` for every index below `count` on the workers and `consume(index)` on the
// calling thread, strictly in index order, each after its work item has finished. No work item
// starts before the item `window` places earlier has been consumed, so at most `window` results
// wait at any time (window 0 counts as 1). `consume` returning false stops the run: items not
// started are skipped. Exceptions from either function are rethrown here after every worker has
// been joined. Called from inside a work item, everything runs inline, item after item.
void run_ordered_indexed(size_t count, const std::function<void(size_t index)>& work,
                         const std::function<bool(size_t index)>& consume, size_t window,
                         size_t max_workers = 0);

// run_ordered_indexed with the items started heaviest first (`weights[index]`, such as a file's
// size) while fewer than one a worker wait in the window; the other places go to the lowest
// indices not started, so results are still consumed in index order, at most `window` wait, the
// workers go on while the next to be consumed takes long, and a large item late in the order no
// longer starts last and holds the run up alone.
void run_ordered_heaviest_first_indexed(const std::vector<uint64_t>& weights,
                                        const std::function<void(size_t index)>& work,
                                        const std::function<bool(size_t index)>& consume, size_t window,
                                        size_t max_workers = 0);

// The typed form of run_ordered_indexed: `consume(index, result)` receives `produce(index)`'s
// result, in index order, and each result is destroyed once consumed.
template <typename Produce, typename Consume>
void run_ordered(size_t count, Produce&& produce, Consume&& consume, size_t window, size_t max_workers = 0) {
    using Output = std::invoke_result_t<Produce&, size_t>;
    const size_t slots_count = window == 0 ? 1 : window;
    std::vector<std::optional<Output>> slots(slots_count < count ? slots_count : count);
    run_ordered_indexed(
        count, [&](size_t index) { slots[index % slots.size()].emplace(produce(index)); },
        [&](size_t index) {
            auto& slot = slots[index % slots.size()];
            const bool go_on = consume(index, *slot);
            slot.reset();
            return go_on;
        },
        slots_count, max_workers);
}

// The typed form of run_ordered_heaviest_first_indexed.
template <typename Produce, typename Consume>
void run_ordered_heaviest_first(const std::vector<uint64_t>& weights, Produce&& produce, Consume&& consume,
                                size_t window, size_t max_workers = 0) {
    using Output = std::invoke_result_t<Produce&, size_t>;
    // A result may be made long before those of lower indices, so each has a slot of its own.
    std::vector<std::optional<Output>> slots(weights.size());
    run_ordered_heaviest_first_indexed(
        weights, [&](size_t index) { slots[index].emplace(produce(index)); },
        [&](size_t index) {
            const bool go_on = consume(index, *slots[index]);
            slots[index].reset();
            return go_on;
        },
        window, max_workers);
}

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
