// kiv_hostile_bench: times every registered benchmark over a generated instance.
//   kiv_hostile_bench [--instance DIR | --jars N --total-mb M] [--repetitions R] [--filter TEXT]
// Without --instance the instance is generated once under the temporary folder and reused.

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "bench/harness.h"
#include "tools/make_instance/instance_maker.h"

namespace kiv::bench {

namespace {

namespace fs = std::filesystem;

struct Registered {
    int order;
    std::string name;
    BenchFunction function;
};

// A function-local static is built on first use, so a registration made while other globals are
// still being initialised already finds a constructed vector.
std::vector<Registered>& registry() {
    static std::vector<Registered> benches;
    return benches;
}

// The child sends this to the parent as raw bytes through a pipe, so it must stay trivially
// copyable. That is why the note is a fixed array: a std::string would carry a pointer that means
// nothing in the other process. At about half a kilobyte it fits in a pipe's buffer, so the child
// can write it before the parent reads.
struct Report {
    double best_ms = 0;
    double median_ms = 0;
    double peak_rss_mb = 0;
    char note[512] = {};
};

// Runs in the child: one untimed round warms the page cache, then the timed rounds.
Report run_in_child(const Registered& bench, const BenchContext& context, int repetitions) {
    Report report;
    std::string note = bench.function(context);
    std::vector<double> times;
    for (int round = 0; round < repetitions; ++round) {
        const auto start = std::chrono::steady_clock::now();
        // The note is replaced on each round, so the report carries the one from the last round.
        note = bench.function(context);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // front() needs at least one time, which main ensures by raising repetitions to 1 or more. The
    // median is the element at half the count: index 2 of 5, and also index 2 of 4, the upper of
    // the two middle values.
    std::sort(times.begin(), times.end());
    report.best_ms = times.front();
    report.median_ms = times[times.size() / 2];
    // Linux gives ru_maxrss in kilobytes, hence the division by 1024. It is the highest point of
    // the child's whole life, warm-up round included.
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    report.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    // A longer note is cut to 511 characters and still ends in a zero byte.
    std::snprintf(report.note, sizeof report.note, "%s", note.c_str());
    return report;
}

// A process for each benchmark gives it a peak memory figure of its own, and a crash costs one row
// instead of the run. The report is meaningful only when this returns true.
bool run_forked(const Registered& bench, const BenchContext& context, int repetitions, Report& report) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::close(pipe_ends[0]);
        const Report result = run_in_child(bench, context, repetitions);
        // The child leaves through _exit, which flushes no stdio buffers; a plain exit could print
        // again whatever the parent had buffered before the fork.
        const ssize_t written = ::write(pipe_ends[1], &result, sizeof result);
        ::_exit(written == static_cast<ssize_t>(sizeof result) ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    // This blocks until the child has written or is gone. The parent's copy of the write end has
    // to be closed first, or a child that died early would leave the read waiting instead of
    // giving end of file.
    const ssize_t got = ::read(pipe_ends[0], &report, sizeof report);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return got == static_cast<ssize_t>(sizeof report) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// A missing mods folder sets the error code, and the result is an empty list. Sorting is needed
// because directory order is unspecified.
std::vector<fs::path> instance_jars(const fs::path& instance) {
    std::vector<fs::path> jars;
    std::error_code error;
    for (fs::directory_iterator it(instance / "mods", error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".jar" && it->is_regular_file(error))
            jars.push_back(it->path());
    std::sort(jars.begin(), jars.end());
    return jars;
}

bool register_bench(int order, std::string name, BenchFunction function) {
    registry().push_back({order, std::move(name), std::move(function)});
    return true;
}

// Counts the processors this process may run on, not those of the machine, so it follows a mask
// narrowed by limit_processors.
size_t usable_processors() {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 1;
    return static_cast<size_t>(std::max(1, CPU_COUNT(&allowed)));
}

// Keeps the lowest-numbered processors of the current mask: with 2, 3, 6 and 7 allowed and a count
// of 2, the new mask is 2 and 3 and the result is 2. Threads started afterwards inherit the mask.
// A result of 0 means that nothing was changed.
size_t limit_processors(size_t count) {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 0;
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    size_t kept = 0;
    for (int processor = 0; processor < CPU_SETSIZE && kept < count; ++processor) {
        if (CPU_ISSET(processor, &allowed)) {
            CPU_SET(processor, &narrowed);
            ++kept;
        }
    }
    // The kernel refuses an empty mask, so a count of 0 ends here and returns 0.
    if (::sched_setaffinity(0, sizeof narrowed, &narrowed) != 0)
        return 0;
    return kept;
}

} // namespace kiv::bench

int main(int argc, char** argv) {
    using namespace kiv;
    namespace fs = std::filesystem;
    fs::path instance;
    tools::InstanceShape shape;
    int repetitions = 5;
    std::string filter;
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        // An option given last without its value matches no branch and ends in the usage text.
        const bool has_value = index + 1 < argc;
        if (option == "--instance" && has_value)
            instance = argv[++index];
        else if (option == "--jars" && has_value)
            shape.jars = std::strtoull(argv[++index], nullptr, 10);
        else if (option == "--total-mb" && has_value)
            shape.total_mb = std::strtoull(argv[++index], nullptr, 10);
        else if (option == "--repetitions" && has_value)
            repetitions = std::max(1, std::atoi(argv[++index]));
        else if (option == "--filter" && has_value)
            filter = argv[++index];
        else {
            std::fputs("usage: kiv_hostile_bench [--instance DIR | --jars N --total-mb M] [--repetitions R] "
                       "[--filter TEXT]\n",
                       stderr);
            return 2;
        }
    }
    if (instance.empty()) {
        // The shape is part of the folder's name, so instances of different shapes are never mixed
        // up.
        instance = fs::temp_directory_path() /
                   fmt::format("kiv-bench-instance-{}-{}-{}", shape.jars, shape.total_mb, shape.seed);
        const fs::path marker = instance / ".complete";
        // The marker is written only after make_instance has succeeded, so a generation that was
        // interrupted is started again on the next run.
        if (!fs::exists(marker)) {
            fmt::print("generating {} jars, {} MB into {} ...\n", shape.jars, shape.total_mb,
                       instance.string());
            shape.out = instance;
            auto made = tools::make_instance(shape);
            if (made.is_error()) {
                fmt::print(stderr, "kiv_bench: {}\n", made.error().display());
                return 1;
            }
            std::ofstream(marker) << "done\n";
        }
    }
    bench::BenchContext context{instance, bench::instance_jars(instance)};
    uint64_t bytes = 0;
    for (const auto& jar : context.jars)
        bytes += fs::file_size(jar);
    fmt::print("instance {}: {} jars, {:.1f} MB; {} repetitions after one warm-up\n", instance.string(),
               context.jars.size(), static_cast<double>(bytes) / (1 << 20), repetitions);
    fmt::print("{:<34} {:>10} {:>10} {:>12}  {}\n", "benchmark", "best ms", "median ms", "peak RSS MB",
               "note");

    // This sorts a copy, and stably: benchmarks with equal order numbers stay in the order they
    // were registered.
    auto benches = bench::registry();
    std::stable_sort(benches.begin(), benches.end(),
                     [](const auto& a, const auto& b) { return a.order < b.order; });
    int failures = 0;
    for (const auto& entry : benches) {
        if (!filter.empty() && entry.name.find(filter) == std::string::npos)
            continue;
        bench::Report report;
        if (!bench::run_forked(entry, context, repetitions, report)) {
            fmt::print("{:<34} failed\n", entry.name);
            ++failures;
            continue;
        }
        fmt::print("{:<34} {:>10.1f} {:>10.1f} {:>12.1f}  {}\n", entry.name, report.best_ms, report.median_ms,
                   report.peak_rss_mb, report.note);
        // Shows each row as soon as it is measured, and leaves nothing of it in the buffer that
        // the next fork would duplicate.
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
