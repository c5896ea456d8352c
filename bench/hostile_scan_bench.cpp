// scan_instance over the generated pack with hostile jars added beside its own: a sparse jar
// whose end records claim a central directory of 100 GiB, 16 small jars whose inner jars declare
// 512 MiB over a few bytes of data, 16 small jars whose inner jars really inflate to 250 MiB each,
// one jar of 2,000 inner jars each holding a 16 MiB fabric.mod.json, a FIFO named like a jar, and
// with a Create 6 jar present (so that every jar's classes are searched) a 25 MB jar of 400
// classes that each inflate to 64 MiB and one of 400 classes of 16 MiB. The scan must answer with
// its usual report, leaving the hostile jars out or naming those whose inner jars it left unread,
// at a peak RSS far under 512 MB, in about the time of the plain scan plus what the scan's budget
// of nested inflation costs (1 GiB of the 250 MiB inner jars, which a reading may hold, is read).

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Jars whose one inner jar holds a stored entry of 250 MiB of zeros, so that it really inflates
// to that much; its deflate data is made once for all of them.
void write_inflating_inner_jars(const fs::path& folder) {
    const std::string inner_bytes = test_jar::zip_bytes(
        {{"fabric.mod.json", "{\"id\": \"inflating\"}"}, {"padding.bin", std::string(250u << 20, '\0'), 0}});
    const std::string compressed = test_jar::compress(inner_bytes);
    for (size_t number = 0; number < 16; ++number)
        test_jar::write_jar(folder / fmt::format("inflating-inner-{}.jar", number),
                            {{"fabric.mod.json", fmt::format("{{\"id\": \"inflating-{}\"}}", number), 0},
                             test_jar::precompressed("META-INF/jars/inner.jar", compressed, inner_bytes)});
}

// 400 classes of `class_size` zero bytes each, which name no removed class.
void write_huge_classes_jar(const fs::path& jar, std::string_view mod_id, size_t class_size) {
    const std::string plain(class_size, '\0');
    const std::string compressed = test_jar::compress(plain);
    std::vector<test_jar::Entry> entries{{"fabric.mod.json", fmt::format("{{\"id\": \"{}\"}}", mod_id), 0}};
    for (size_t index = 0; index < 400; ++index)
        entries.push_back(test_jar::precompressed(fmt::format("huge/C{}.class", index), compressed, plain));
    test_jar::write_jar(jar, entries);
}

void write_hostile_instance(const BenchContext& context, const fs::path& folder) {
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
    write_inflating_inner_jars(folder / "mods");
    test_jar::write_jar(folder / "mods" / "create-6.jar",
                        {{"fabric.mod.json", R"({"id": "create", "version": "6.0.4"})"}});
    write_huge_classes_jar(folder / "mods" / "huge-classes.jar", "huge-classes", 64u << 20);
    write_huge_classes_jar(folder / "mods" / "capped-classes.jar", "capped-classes", 16u << 20);
}

// The generated pack's jars (as links) and its launcher file, with the hostile files beside them.
// They are written by a process of their own, so that the memory their making takes does not
// count toward the scan's peak.
fs::path hostile_instance(const BenchContext& context) {
    const fs::path folder = fs::temp_directory_path() / "kiv-bench-hostile-instance";
    const pid_t writer = ::fork();
    if (writer == 0) {
        write_hostile_instance(context, folder);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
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
                           context.jars.size() + 38, report->issues.size());
    });

// 48 small jars, each holding two deflated inner jars that inflate to 95 MiB apiece (a stored
// entry of zeros): some 18 MB on disk that would make a scan inflate 9 GB. Each jar alone stays
// within what one jar's inner jars may inflate to; only the scan's budget for all of them bounds
// the work. Written once, in a process of its own.
fs::path nested_inflation_instance() {
    const fs::path folder = fs::temp_directory_path() / "kiv-bench-nested-inflation-instance";
    const pid_t writer = ::fork();
    if (writer == 0) {
        fs::remove_all(folder);
        fs::create_directories(folder / "mods");
        const std::string inner_bytes =
            test_jar::zip_bytes({{"fabric.mod.json", "{\"id\": \"padded-lib\"}"},
                                 {"padding.bin", std::string(95u << 20, '\0'), 0}});
        const std::string compressed = test_jar::compress(inner_bytes);
        for (size_t number = 0; number < 48; ++number)
            test_jar::write_jar(folder / "mods" / fmt::format("nesting-{:02}.jar", number),
                                {{"fabric.mod.json", fmt::format("{{\"id\": \"nesting-{}\"}}", number), 0},
                                 test_jar::precompressed("META-INF/jars/a.jar", compressed, inner_bytes),
                                 test_jar::precompressed("META-INF/jars/b.jar", compressed, inner_bytes)});
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
    return folder;
}

const bool registered_nested =
    register_bench(43, "scan_instance (48 jars nesting 190 MiB each)", [](const BenchContext&) {
        static const fs::path instance = nested_inflation_instance();
        const fs::path data_dir = fs::path(__FILE__).parent_path().parent_path();
        auto report = scan::scan_instance(instance, model::ScanOptions{data_dir, false});
        if (report.is_error())
            return "failed: " + report.error().display();
        return fmt::format("{} mods listed, {} findings", report->instance.mods.size(),
                           report->issues.size());
    });

} // namespace
} // namespace kiv::bench
