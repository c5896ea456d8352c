#pragma once

// Reading an instance folder into an InstanceInfo: a CurseForge instance when the folder holds a
// minecraftinstance.json file, else a plain folder with mods/.

#include <filesystem>

#include "core/base/result.h"
#include "core/model/scan_records.h"

namespace kiv::instance {

Result<model::InstanceInfo> scan_instance_dir(const std::filesystem::path& instance, const model::ScanOptions& options);

} // namespace kiv::instance
