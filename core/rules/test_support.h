#pragma once

// Scratch folders, small file writers and mod records for the diagnosis tests. Used by tests only.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/model/scan_records.h"
#include "core/test_support/test_support.h"

namespace kiv::rules::test_support {

// A Fabric jar of a universal mod, named after its id.
inline model::ModInfo mod_jar(std::string file, std::string id, std::string version = "1.0.0",
                              bool disabled = false) {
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

using ::kiv::test_support::ScopedEnv;
using ::kiv::test_support::ScratchFolder;
using ::kiv::test_support::write_file;

// Changes the current folder for one scope.
class ScopedCurrentFolder {
public:
    explicit ScopedCurrentFolder(const std::filesystem::path& folder)
        : m_old(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~ScopedCurrentFolder() {
        std::error_code ignored;
        std::filesystem::current_path(m_old, ignored);
    }
    ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
    ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

private:
    std::filesystem::path m_old;
};

} // namespace kiv::rules::test_support
