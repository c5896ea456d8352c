// make_instance: writes a generated instance for benchmarks.
//   make_instance [--jars N] [--total-mb M] [--seed S] --out DIR

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "tools/make_instance/instance_maker.h"

// Turns the command line into an InstanceShape and prints the resulting totals. Exit codes tell
// the failures apart: 2 for a command line it cannot use, 1 when generation fails.
int main(int argc, char** argv) {
    kiv::tools::InstanceShape shape;
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        // An option standing last has no value, matches no branch and so ends in the usage text,
        // as an unknown option does.
        const bool has_value = index + 1 < argc;
        // The increment consumes the value so that the loop does not read it as an option. When an
        // option is repeated, the last value wins.
        if (option == "--jars" && has_value)
            shape.jars = std::strtoull(argv[++index], nullptr, 10);
        else if (option == "--total-mb" && has_value)
            shape.total_mb = std::strtoull(argv[++index], nullptr, 10);
        else if (option == "--seed" && has_value)
            shape.seed = std::strtoull(argv[++index], nullptr, 10);
        else if (option == "--out" && has_value)
            shape.out = argv[++index];
        else {
            std::fputs("usage: make_instance [--jars N] [--total-mb M] [--seed S] --out DIR\n", stderr);
            return 2;
        }
    }
    if (shape.out.empty()) {
        std::fputs("make_instance: --out DIR is required\n", stderr);
        return 2;
    }
    auto stats = kiv::tools::make_instance(shape);
    if (stats.is_error()) {
        fmt::print(stderr, "make_instance: {}\n", stats.error().display());
        return 1;
    }
    fmt::print("{} jars ({} nested), {} class entries, {:.1f} MB in {}\n", stats->jars, stats->nested_jars,
               stats->class_entries, static_cast<double>(stats->bytes) / (1 << 20), shape.out.string());
    return 0;
}
