#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "bench/harness.h"
#include "core/modfile/mod.h"
#include "core/parallel/parallel_map.h"
#include "core/rules/version.h"
#include "core/scan/scan.h"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;

// The shipped data directory is the repository root, two folders above this file.
fs::path shipped_data_dir() { return fs::path(__FILE__).parent_path().parent_path(); }

std::string describe(const model::ScanReport& report) {
    return fmt::format("{} mods, {} findings ({} blocking, {} warning, {} info), ok {}",
                       report.instance.mods.size(), report.issues.size(), report.summary.blocking,
                       report.summary.warning, report.summary.info, report.summary.ok);
}

std::string run_scan(const BenchContext& context, const fs::path& data_dir) {
    auto report = scan::scan_instance(context.instance, model::ScanOptions{data_dir, false});
    if (report.is_error())
        return "failed: " + report.error().display();
    return describe(*report);
}

// The generated pack holds no Create jar, so with the shipped data the class-file check stops
// at the anchor test. This data directory anchors the shipped needles on a mod the pack does
// hold, so every other jar's first 400 classes are searched (and nothing is found, which is the
// most work the check can do).
fs::path class_check_data_dir(const BenchContext& context) {
    const fs::path folder = fs::temp_directory_path() / "kiv-bench-scan-data";
    fs::create_directories(folder / "rules");
    fs::create_directories(folder / "data");
    fs::create_directories(folder / "manifests");
    fs::copy_file(shipped_data_dir() / "rules" / "rules.json", folder / "rules" / "rules.json",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(shipped_data_dir() / "data" / "client-mod-ids.json",
                  folder / "data" / "client-mod-ids.json", fs::copy_options::overwrite_existing);
    std::string anchor = "none";
    for (const auto& mod :
         modfile::list_mod_jars(context.instance / "mods", modfile::IncludeDisabled::No).mods) {
        if (rules::version_matches_range("*", mod.version)) {
            anchor = mod.mod_id;
            break;
        }
    }
    std::ifstream shipped(shipped_data_dir() / "manifests" / "create-6.json");
    std::string manifest((std::istreambuf_iterator<char>(shipped)), {});
    const std::string from = "\"anchorMod\": \"create\"";
    manifest.replace(manifest.find(from), from.size(), fmt::format("\"anchorMod\": \"{}\"", anchor));
    const std::string range_from = "\"anchorVersionRange\": \"^6\"";
    manifest.replace(manifest.find(range_from), range_from.size(), "\"anchorVersionRange\": \"*\"");
    std::ofstream(folder / "manifests" / "create-6.json") << manifest;
    return folder;
}

const bool shipped_registered =
    register_bench(40, "scan_instance (shipped data)",
                   [](const BenchContext& context) { return run_scan(context, shipped_data_dir()); });

const bool class_check_registered =
    register_bench(41, "scan_instance (class check on)", [](const BenchContext& context) {
        static const fs::path data_dir = class_check_data_dir(context);
        return run_scan(context, data_dir);
    });

// A user who starts the program on three processors (taskset -c 5-7), with the class check on as
// the floor's reading has it; the pool should start as many workers as the floor has threads.
const bool limited_registered =
    register_bench(44, "scan_instance, 3 processors", [](const BenchContext& context) {
        static const fs::path data_dir = class_check_data_dir(context);
        const size_t processors = limit_processors(3);
        return fmt::format("{} processors, {} workers; {}", processors, parallel::worker_count(),
                           run_scan(context, data_dir));
    });

} // namespace
} // namespace kiv::bench
