#pragma once

// The full diagnosis of one instance folder: settles the data directory, loads the client-only
// ids and the rules, reads the instance and its jars, runs the static checks, the class-file
// check and the rules, and returns the ordered findings with their summary.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/base/result.h"
#include "core/model/scan_records.h"
#include "core/modfile/mod.h"
#include "core/rules/data_dir.h"
#include "core/rules/rules_engine.h"
#include "core/rules/rules_file.h"
#include "core/scan/bytecode.h"

namespace kiv::scan {

// Runs on the calling thread; jar reading, nested ids and the class-file check spread over the
// data-parallel pool. Nothing is cached between calls and nothing is written.
Result<model::ScanReport> scan_instance(const std::filesystem::path& instance,
                                        const model::ScanOptions& options);
// The same within the given bounds of jar reading instead of the usual ones (tests give small ones).
Result<model::ScanReport> scan_instance(const std::filesystem::path& instance,
                                        const model::ScanOptions& options,
                                        const modfile::JarReadingLimits& limits);

// What a scan reads from the data directory before it reads the instance: the settled folder,
// its client-only ids and its rules. An owner that scans again and again (the shell) keeps one
// while the files are unchanged instead of loading them for every scan.
struct DiagnosisData {
    std::filesystem::path data_dir;
    rules::ClientModIds client_only_ids;
    rules::RulesFile rules;
    // The rules' patterns as the scans from this data compile them.
    std::shared_ptr<rules::PatternCache> patterns = std::make_shared<rules::PatternCache>();
    // The class-file check's plan (none without a manifest), or why the manifest could not be read:
    // a scan reports that where the check comes in its pipeline, after the instance was read.
    Result<std::shared_ptr<const ClassCheck::Plan>> class_plan = std::shared_ptr<const ClassCheck::Plan>();
};

// The first steps of a scan: the data directory settled from the options, then its client-only
// ids, then its rules, each failure as the scan reports it; then the class-file check's manifest,
// whose failure the scan reports later.
Result<DiagnosisData> load_diagnosis_data(const model::ScanOptions& options);

// The scan from the data already loaded (by load_diagnosis_data with the same options): the same
// report as scan_instance gives, less the time it took to load them.
Result<model::ScanReport> scan_instance(const std::filesystem::path& instance,
                                        const model::ScanOptions& options, const DiagnosisData& data);

// Whole milliseconds of a monotonic duration, rounded down.
std::uint64_t duration_milliseconds(std::chrono::nanoseconds elapsed);

} // namespace kiv::scan
