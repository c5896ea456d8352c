#pragma once

// The floor of jar reading: the least work any instance scan has to do, measured so that the
// real list_mod_jars and scan_instance can be compared with it in the same run. One floor opens
// every jar, reads its central directory and its metadata entries and nothing else; the other
// also inflates each jar's class entries once (at most 400 per jar), as the class-file check must.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kiv::bench {

struct FloorTotals {
    size_t jars = 0;
    size_t unreadable_jars = 0;
    size_t entries = 0;
    size_t metadata_entries = 0;
    uint64_t metadata_bytes = 0;
    size_t class_entries = 0;
    uint64_t class_bytes = 0;
};

// The jars directly inside `instance`/mods, sorted by path.
std::vector<std::filesystem::path> instance_jars(const std::filesystem::path& instance);

// Reads fabric.mod.json, quilt.mod.json and META-INF/mods.toml of every jar (those present),
// spread over the data-parallel pool as the scan does.
FloorTotals metadata_floor(const std::vector<std::filesystem::path>& jars);

// The metadata floor plus every class entry, in archive order, up to `max_classes` per jar.
FloorTotals class_floor(const std::vector<std::filesystem::path>& jars, size_t max_classes = 400);

} // namespace kiv::bench
