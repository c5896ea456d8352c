#pragma once

// CurseForge launcher instances: listing the instances in the launcher's default folder, reading
// one instance from its minecraftinstance.json, and mapping the file's base mod loader to a
// loader type and version.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/instance/instance.h"
#include "core/model/launcher_files.h"
#include "core/model/scan_records.h"

namespace kiv::instance {

// <user profile>/curseforge/minecraft/Instances, the profile being USERPROFILE when set and not
// empty, else HOME; none when neither is set.
std::optional<std::filesystem::path> default_curseforge_instances_dir();

// Every folder of the instances folder that holds a minecraftinstance.json file, in directory
// order. Empty when there is no such folder; Io when it or one of its entries cannot be read.
Result<std::vector<model::InstanceSummary>> list_curseforge_instances();
// The same, sorted by name (bytes compared, stable).
Result<std::vector<model::InstanceSummary>> collect_instances_sorted();
// The public entry point.
Result<std::vector<model::InstanceSummary>> list_instances();

// The loader version and type that a base mod loader names (never fails).
std::pair<std::string, model::LoaderType> parse_loader_name(const model::BaseModLoader& loader);

// The largest minecraftinstance.json read. The launcher's files of large packs take a few
// megabytes; a larger file is refused (Io) before it is read, so it cannot cost its size in memory.
inline constexpr uint64_t minecraft_instance_max_size = 128ull << 20;

// What read_curseforge_instance checks before it lists any jar, failing as it would: the folder,
// its minecraftinstance.json (read and parsed, and returned) and its mods/ folder.
Result<model::MinecraftInstance> check_curseforge_instance(const std::filesystem::path& instance);

// Reads an instance folder holding minecraftinstance.json, with the nested ids when asked and the
// visitor's work done on each listed jar.
Result<ScannedInstance> read_curseforge_instance(const std::filesystem::path& instance,
                                                 const model::ScanOptions& options,
                                                 modfile::NestedIds nested_ids = modfile::NestedIds::Skip,
                                                 modfile::ListedJarVisitor* visitor = nullptr,
                                                 const modfile::JarReadingLimits& limits = {});

} // namespace kiv::instance
