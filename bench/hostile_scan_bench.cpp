// scan_instance over the generated pack with hostile jars added beside its own: a sparse jar
// whose end records claim a central directory of 100 GiB, 16 small jars whose inner jars declare
// 512 MiB over a few bytes of data, one jar of 2,000 inner jars each holding a 16 MiB
// fabric.mod.json, and a FIFO named like a jar. The scan must answer in about the time of the
// plain scan with its usual report, leaving the hostile jars out, at a peak RSS far under 512 MB.

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "bench/harness.h"
#include "core/archive/zip_writer.h"
#include "core/modfile/test_jar.h"
#include "core/scan/scan.h"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;
namespace test_jar = modfile::test_jar;

// A jar whose one inner jar declares 512 MiB over a deflate stream of a few bytes.
std::vector<test_jar::Entry> lying_inner_jar_outer(size_t number) {
    return {{"fabric.mod.json", fmt::format("{{\"id\": \"lying-{}\"}}", number), 0},
            {"META-INF/jars/inner.jar", "abcd", 8, 0x0800, 0, 512u << 20}};
}

Result<void> write_many_inner_jars(const fs::path& folder) {
    const std::string inner_bytes = test_jar::zip_bytes(
        {{"fabric.mod.json", "{\"id\": \"padded\"}" + std::string((16 << 20) - 64, ' ')}});
    auto outer = TRY(archive::ZipWriter::create(folder / "many-inner-jars.jar", {.deflate_level = 9}));
    TRY(outer.add_bytes("fabric.mod.json", "{\"id\": \"many-inner-jars\"}"));
    for (int index = 0; index < 2000; ++index)
        TRY(outer.add_bytes(fmt::format("META-INF/jars/padded-{}.jar", index), inner_bytes));
    return outer.finish();
}

// The generated pack's jars (as links) and its launcher file, with the hostile files beside them.
fs::path hostile_instance(const BenchContext& context) {
    const fs::path folder = fs::temp_directory_path() / "kiv-bench-hostile-instance";
    fs::remove_all(folder);
    fs::create_directories(folder / "mods");
    for (const auto& jar : context.jars)
        fs::create_symlink(fs::absolute(jar), folder / "mods" / jar.filename());
    if (fs::is_regular_file(context.instance / "minecraftinstance.json"))
        fs::copy_file(context.instance / "minecraftinstance.json", folder / "minecraftinstance.json");
    test_jar::write_sparse_jar_claiming_directory(folder / "mods" / "huge-directory.jar", 100ull << 30);
    for (size_t number = 0; number < 16; ++number)
        test_jar::write_jar(folder / "mods" / fmt::format("lying-inner-{}.jar", number),
                            lying_inner_jar_outer(number));
    if (auto written = write_many_inner_jars(folder / "mods"); written.is_error())
        fmt::print(stderr, "kiv_bench: {}\n", written.error().display());
    ::mkfifo((folder / "mods" / "pipe.jar").c_str(), 0644);
    return folder;
}

const bool registered =
    register_bench(42, "scan_instance (hostile jars added)", [](const BenchContext& context) {
        static const fs::path instance = hostile_instance(context);
        const fs::path data_dir = fs::path(__FILE__).parent_path().parent_path();
        auto report = scan::scan_instance(instance, model::ScanOptions{data_dir, false});
        if (report.is_error())
            return "failed: " + report.error().display();
        return fmt::format("{} mods of {} jars listed, {} findings", report->instance.mods.size(),
                           context.jars.size() + 19, report->issues.size());
    });

} // namespace
} // namespace kiv::bench
