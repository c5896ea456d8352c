#pragma once

// Generates a realistic CurseForge-style instance for benchmarks and large tests: a
// minecraftinstance.json, and a mods/ folder of jars whose sizes are skewed like real packs
// (many small mods, a few very large ones), each with Fabric or Forge metadata, class files,
// assets and sometimes nested jars. The same options and seed always give the same bytes.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/base/result.h"

namespace kiv::tools {

struct InstanceShape {
    std::filesystem::path out;
    size_t jars = 300;
    uint64_t total_mb = 600;
    uint64_t seed = 20240517;
};

struct InstanceStats {
    size_t jars = 0;
    size_t class_entries = 0;
    size_t nested_jars = 0;
    uint64_t bytes = 0;
};

// Writes the instance under shape.out (created when missing; files of the same names are replaced).
Result<InstanceStats> make_instance(const InstanceShape& shape);

} // namespace kiv::tools
