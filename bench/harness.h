#pragma once

// A small timing harness: each benchmark registers a function over the generated instance;
// the runner times every one in a child process of its own, so the peak resident memory it
// reports (getrusage) belongs to that benchmark alone. To add one, put a file in bench/ with
//     static const bool registered = kiv::bench::register_bench(30, "scan_instance", [](const auto& c)
//     {...});
// and list the file in bench/CMakeLists.txt.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kiv::bench {

struct BenchContext {
    std::filesystem::path instance;
    std::vector<std::filesystem::path> jars; // instance_jars(instance)
};

// Runs the work once and returns a short note for the report (counts that show it did the work).
using BenchFunction = std::function<std::string(const BenchContext&)>;

// Benchmarks run in ascending `order`.
bool register_bench(int order, std::string name, BenchFunction function);

// The jars directly inside `instance`/mods, sorted by path.
std::vector<std::filesystem::path> instance_jars(const std::filesystem::path& instance);

// The processors of a row that stands for a user who limits the program (taskset -c 5-7): the
// benchmark's process is narrowed to the first `count` processors it may use (every benchmark
// runs in a process of its own, so the limit ends with the row). Returns how many it now has.
size_t limit_processors(size_t count);

// The processors this process may run on, as the system tells them (for the floors' threads and
// processes, which use no code of ours).
size_t usable_processors();

} // namespace kiv::bench
