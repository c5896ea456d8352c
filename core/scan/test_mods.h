#pragma once

// Small builders of mod records for the diagnosis tests. Used by tests only.

#include <string>
#include <vector>

#include "core/model/scan_records.h"

namespace kiv::scan::test_mods {

inline model::ModInfo jar(std::string file, std::string id, std::string version = "1.0.0", bool disabled = false) {
    model::ModInfo mod;
    mod.file_name = file;
    mod.file_path = "/mods/" + file;
    mod.mod_id = std::move(id);
    mod.display_name = mod.mod_id;
    mod.version = std::move(version);
    mod.loader = model::LoaderType::Fabric;
    mod.environment = model::ModEnvironment::Universal;
    mod.disabled = disabled;
    return mod;
}

inline std::vector<std::string> ids_of(const std::vector<model::Finding>& findings) {
    std::vector<std::string> ids;
    for (const auto& finding : findings)
        ids.push_back(finding.id);
    return ids;
}

} // namespace kiv::scan::test_mods
