#pragma once

// Scratch folders, small file writers and mod records for the diagnosis tests. Used by tests only.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/model/scan_records.h"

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

class ScratchFolder {
public:
    ScratchFolder() {
        char pattern[] = "/tmp/kiv-diagnose-XXXXXX";
        if (::mkdtemp(pattern) != nullptr)
            m_path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Sets or clears an environment variable for one scope and restores the old value after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = ::getenv(name)) {
            m_had_value = true;
            m_old = old;
        }
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_had_value)
            ::setenv(m_name, m_old.c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    bool m_had_value = false;
    std::string m_old;
};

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
