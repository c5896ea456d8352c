#include "core/scan/scan.h"

#include "core/base/text.h"
#include "core/instance/instance.h"
#include "core/modfile/nested.h"
#include "core/parallel/parallel_map.h"
#include "core/rules/data_dir.h"
#include "core/rules/rules_engine.h"
#include "core/scan/bytecode.h"
#include "core/scan/findings.h"
#include "core/scan/static_checks.h"

namespace kiv::scan {

std::uint64_t duration_milliseconds(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() < 0)
        return 0;
    const auto count = static_cast<std::uint64_t>(elapsed.count());
    return count / 1'000'000'000 * 1000 + count % 1'000'000'000 / 1'000'000;
}

Result<model::ScanReport> scan_instance(const std::filesystem::path& instance_path,
                                        const model::ScanOptions& options) {
    return scan_instance(instance_path, options, modfile::JarReadingLimits{});
}

Result<DiagnosisData> load_diagnosis_data(const model::ScanOptions& options) {
    DiagnosisData data;
    data.data_dir = TRY(rules::find_data_dir(options.data_dir));
    data.client_only_ids = TRY(rules::load_client_mod_ids(data.data_dir));
    data.rules = TRY(rules::load_rules(data.data_dir));
    data.class_plan = ClassCheck::plan(options.data_dir);
    return data;
}

namespace {

// The mods of an instance from which its rules are weighed on a thread of their own.
constexpr size_t mods_worth_a_thread = 256;

Result<model::ScanReport> scan_with(const std::filesystem::path& instance_path,
                                    const model::ScanOptions& options, const DiagnosisData& data,
                                    const modfile::JarReadingLimits& limits,
                                    std::chrono::steady_clock::time_point started) {
    const rules::ClientModIds& client_only_ids = data.client_only_ids;
    const rules::RulesFile& rules_file = data.rules;
    // The class-file check is made before the jars are read, so that each jar's classes are
    // searched in the reading that lists it; a manifest that could not be read is reported only
    // where the check comes in the pipeline, after the instance was read.
    std::unique_ptr<ClassCheck> class_check;
    if (data.class_plan.has_value() && *data.class_plan)
        class_check = std::make_unique<ClassCheck>(*data.class_plan);
    ClassCheck* visitor = class_check.get();
    // The jars are read once: the nested id set and the class search come from the same opening
    // as the metadata; the set is the one collect_nested_mod_ids would gather from the listed mods.
    instance::ScannedInstance scanned = TRY(
        instance::scan_instance_dir(instance_path, options, modfile::NestedIds::Collect, visitor, limits));
    model::InstanceInfo instance = std::move(scanned.info);
    const modfile::NestedIdSet nested_ids = std::move(scanned.nested_ids);

    // The rules read only the instance, so for a few hundred mods or more they are weighed beside
    // the built-in checks; for fewer a thread costs more than they take.
    std::vector<model::Finding> static_findings;
    std::vector<model::Finding> rule_findings;
    const auto evaluate = [&] {
        rule_findings = rules::evaluate_rules(rules_file, instance, *data.patterns);
    };
    const auto check = [&] {
        static_findings = run_static_checks(instance, client_only_ids, nested_ids, scanned.nested_unread);
    };
    if (instance.mods.size() >= mods_worth_a_thread) {
        parallel::run_beside(evaluate, check);
    } else {
        check();
        evaluate();
    }
    if (data.class_plan.is_error())
        return data.class_plan.error();
    std::vector<model::Finding> bytecode_findings =
        visitor ? visitor->findings(instance) : std::vector<model::Finding>();

    std::vector<model::Finding> issues = merge_and_sort_findings(
        merge_and_sort_findings(std::move(static_findings), std::move(bytecode_findings)),
        std::move(rule_findings));

    model::ScanReport report;
    report.summary = summarize_findings(instance.mods, issues);
    report.scanned_at = unix_timestamp_now();
    report.duration_ms = duration_milliseconds(std::chrono::steady_clock::now() - started);
    report.instance = std::move(instance);
    report.issues = std::move(issues);
    return report;
}

} // namespace

Result<model::ScanReport> scan_instance(const std::filesystem::path& instance_path,
                                        const model::ScanOptions& options,
                                        const modfile::JarReadingLimits& limits) {
    const auto started = std::chrono::steady_clock::now();
    const DiagnosisData data = TRY(load_diagnosis_data(options));
    return scan_with(instance_path, options, data, limits, started);
}

Result<model::ScanReport> scan_instance(const std::filesystem::path& instance_path,
                                        const model::ScanOptions& options, const DiagnosisData& data) {
    return scan_with(instance_path, options, data, modfile::JarReadingLimits{},
                     std::chrono::steady_clock::now());
}

} // namespace kiv::scan
