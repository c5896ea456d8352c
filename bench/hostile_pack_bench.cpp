// Reading the manifest of an update-pack zip (what read_update_pack_manifest_cmd does) whose
// central directory, as large as the reader allows (64 MiB), holds 1,020 names of 65,535 bytes:
// "a/a/…/a", 32,768 components each, with kiv-update.json and a carried jar beside them. The
// manifest must be read in a moment, at a peak RSS far under 512 MB.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "bench/harness.h"
#include "core/modfile/test_jar.h"
#include "core/sync/import_plan.h"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;
namespace test_jar = modfile::test_jar;

void write_deep_names_zip(const fs::path& zip) {
    std::string deep;
    for (int index = 0; index < 32767; ++index)
        deep += "a/";
    deep += "a";
    std::vector<test_jar::Entry> entries = {
        {"pack/kiv-update.json",
         R"({"version": 2, "generated_at": "unix:1", "source_path": "/home/author/pack", )"
         R"("baseline_path": "/home/author/pack/.kiv/release-baseline.json", "changes": []})",
         0},
        {"pack/mods/a.jar", "jar", 0}};
    for (int index = 0; index < 1020; ++index)
        entries.emplace_back(deep, "", 0);
    test_jar::write_jar(zip, entries);
}

// Written by a process of its own, so that the memory its making takes does not count toward
// the reading's peak.
fs::path deep_names_zip() {
    const fs::path zip = fs::temp_directory_path() / "kiv-bench-deep-names.zip";
    const pid_t writer = ::fork();
    if (writer == 0) {
        write_deep_names_zip(zip);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
    return zip;
}

const bool registered =
    register_bench(44, "read_update_pack_manifest (1,020 names 32,768 deep)", [](const BenchContext&) {
        static const fs::path zip = deep_names_zip();
        auto manifest = sync::read_update_pack_manifest(zip);
        if (manifest.is_error())
            return "failed: " + manifest.error().display();
        return fmt::format("{} changes, zip of {} bytes", manifest->changes.size(), fs::file_size(zip));
    });

} // namespace
} // namespace kiv::bench
