#pragma once

// The full diagnosis of one instance folder: settles the data directory, loads the client-only
// ids and the rules, reads the instance and its jars, runs the static checks, the class-file
// check and the rules, and returns the ordered findings with their summary.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "core/base/result.h"
#include "core/model/scan_records.h"
#include "core/modfile/mod.h"

namespace kiv::scan {

// Runs on the calling thread; jar reading, nested ids and the class-file check spread over the
// data-parallel pool. Nothing is cached between calls and nothing is written.
Result<model::ScanReport> scan_instance(const std::filesystem::path& instance,
                                        const model::ScanOptions& options);
// The same within the given bounds of jar reading instead of the usual ones (tests give small ones).
Result<model::ScanReport> scan_instance(const std::filesystem::path& instance,
                                        const model::ScanOptions& options,
                                        const modfile::JarReadingLimits& limits);

// Whole milliseconds of a monotonic duration, rounded down.
std::uint64_t duration_milliseconds(std::chrono::nanoseconds elapsed);

} // namespace kiv::scan
