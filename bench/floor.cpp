/*
 * Opens each jar of a list on the data-parallel pool, reads a chosen part of its entries and adds
 * up what was read. Both floors run the same code and differ only in how many class entries they
 * allow per jar. Each jar fills totals of its own, which are summed after the parallel part, so
 * the workers share no counters.
 */
#include "bench/floor.h"

#include <algorithm>
#include <string_view>

#include "core/archive/zip_reader.h"
#include "core/parallel/parallel_map.h"

namespace kiv::bench {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view metadata_names[] = {"fabric.mod.json", "quilt.mod.json", "META-INF/mods.toml"};

FloorTotals read_jar(const fs::path& jar, size_t max_classes) {
    FloorTotals totals;
    totals.jars = 1;
    auto archive = archive::ZipArchive::open_file(jar);
    if (archive.is_error()) {
        totals.unreadable_jars = 1;
        return totals;
    }
    totals.entries = archive->entries().size();
    for (const std::string_view name : metadata_names) {
        const archive::ZipEntry* entry = archive->find(name);
        if (entry == nullptr)
            continue;
        auto content = archive->read_entry(*entry, archive::read_limits::metadata);
        // An entry that is present but cannot be read adds nothing to the metadata totals.
        if (content) {
            ++totals.metadata_entries;
            totals.metadata_bytes += content->size();
        }
    }
    for (const archive::ZipEntry& entry : archive->entries()) {
        // With a limit of 0 the loop ends at its first entry, which is what makes the metadata
        // floor.
        if (totals.class_entries >= max_classes)
            break;
        const std::string_view name = entry.name;
        // The length is tested first because the subtraction would wrap around for names under six
        // characters.
        if (name.size() < 6 || name.substr(name.size() - 6) != ".class")
            continue;
        auto content = archive->read_entry(entry, archive::read_limits::class_file);
        // Counted whether or not the read succeeds, so the limit bounds the attempts.
        ++totals.class_entries;
        if (content)
            totals.class_bytes += content->size();
    }
    return totals;
}

FloorTotals read_all(const std::vector<fs::path>& jars, size_t max_classes) {
    const auto per_jar =
        parallel::parallel_map(jars, [&](const fs::path& jar) { return read_jar(jar, max_classes); });
    FloorTotals sum;
    for (const FloorTotals& totals : per_jar) {
        sum.jars += totals.jars;
        sum.unreadable_jars += totals.unreadable_jars;
        sum.entries += totals.entries;
        sum.metadata_entries += totals.metadata_entries;
        sum.metadata_bytes += totals.metadata_bytes;
        sum.class_entries += totals.class_entries;
        sum.class_bytes += totals.class_bytes;
    }
    return sum;
}

} // namespace

std::vector<fs::path> instance_jars(const fs::path& instance) {
    std::vector<fs::path> jars;
    std::error_code error;
    for (fs::directory_iterator it(instance / "mods", error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".jar" && it->is_regular_file(error))
            jars.push_back(it->path());
    std::sort(jars.begin(), jars.end());
    return jars;
}

FloorTotals metadata_floor(const std::vector<fs::path>& jars) { return read_all(jars, 0); }

FloorTotals class_floor(const std::vector<fs::path>& jars, size_t max_classes) {
    return read_all(jars, max_classes);
}

} // namespace kiv::bench
