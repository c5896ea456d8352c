#pragma once

// Instance folders not made by a launcher we know: any folder with a mods/ sub-folder. The
// loader and the Minecraft version are inferred from the mods found there.

#include <filesystem>
#include <vector>

#include "core/base/result.h"
#include "core/instance/instance.h"
#include "core/model/scan_records.h"

namespace kiv::instance {

// What scan_manual_instance checks before it lists any jar, failing as it would.
Result<void> check_manual_instance(const std::filesystem::path& instance);

// Reads a folder with mods/, with the nested ids of its jars when asked and the visitor's work done
// on each listed jar.
Result<ScannedInstance> scan_manual_instance(const std::filesystem::path& instance,
                                             const model::ScanOptions& options,
                                             modfile::NestedIds nested_ids = modfile::NestedIds::Skip,
                                             modfile::ListedJarVisitor* visitor = nullptr,
                                             const modfile::JarReadingLimits& limits = {});

// The loader (type and version) and Minecraft version that the mods, in list order, point to.
struct InferredVersions {
    model::LoaderInfo loader;
    std::string minecraft_version;
};
InferredVersions infer_from_mods(const std::vector<model::ModInfo>& mods);

} // namespace kiv::instance
