#pragma once

// Reading an instance folder into an InstanceInfo: a CurseForge instance when the folder holds a
// minecraftinstance.json file, else a plain folder with mods/. The scan also takes the nested
// id set of the listed jars from the same reading, so that no jar is opened twice.

#include <filesystem>

#include "core/base/result.h"
#include "core/model/scan_records.h"
#include "core/modfile/mod.h"

namespace kiv::instance {

// An instance together with the nested id set of its listed mods and the jars whose inner jars a
// bound left unread (both empty unless collected).
struct ScannedInstance {
    model::InstanceInfo info;
    modfile::NestedIdSet nested_ids;
    std::vector<modfile::NestedJarsLeftUnread> nested_unread;
};

Result<model::InstanceInfo> scan_instance_dir(const std::filesystem::path& instance,
                                              const model::ScanOptions& options);
// The same, with NestedIds::Collect also giving what collect_nested_mod_ids(info.mods) would, and
// the visitor's work done on each listed jar while it is open for its metadata.
Result<ScannedInstance> scan_instance_dir(const std::filesystem::path& instance,
                                          const model::ScanOptions& options, modfile::NestedIds nested_ids,
                                          modfile::ListedJarVisitor* visitor = nullptr,
                                          const modfile::JarReadingLimits& limits = {});

// What scan_instance_dir checks before it reads any jar, with the same errors, for callers that
// need a folder confirmed as an instance but none of its jars read.
Result<void> check_instance_dir(const std::filesystem::path& instance);

} // namespace kiv::instance
