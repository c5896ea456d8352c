/*
 * Two rows time floor work on the jars in the context: row 10 for directory and metadata reading,
 * row 20 with class entries added. Each is registered by initialising a constant, and describe
 * turns either row's totals into its text.
 */
#include <fmt/format.h>

#include "bench/floor.h"
#include "bench/harness.h"

namespace kiv::bench {
namespace {

std::string describe(const FloorTotals& totals) {
    return fmt::format("{} jars ({} unreadable), {} entries, {} metadata entries, {} classes ({:.1f} MB)",
                       totals.jars, totals.unreadable_jars, totals.entries, totals.metadata_entries,
                       totals.class_entries, static_cast<double>(totals.class_bytes) / (1 << 20));
}

const bool metadata_registered =
    register_bench(10, "floor: directory + metadata",
                   [](const BenchContext& context) { return describe(metadata_floor(context.jars)); });

const bool classes_registered =
    register_bench(20, "floor: + classes (400/jar)",
                   [](const BenchContext& context) { return describe(class_floor(context.jars)); });

} // namespace
} // namespace kiv::bench
