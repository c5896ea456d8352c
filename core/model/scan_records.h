#pragma once

// The records the scan produces and the rest of the system consumes: one mod jar (ModInfo),
// one instance (InstanceInfo), one finding (Finding), the whole ScanReport, and the small
// records of the instance and save listings, with their enumerations. Each record has one
// JSON form (members in declaration order), written by write_json; none is read back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/json/writer.h"

namespace kiv::model {

// The one marker of missing metadata in mod ids and versions.
inline constexpr std::string_view unknown_text = "unknown";

enum class LoaderType { Fabric, Forge, NeoForge, Quilt, Unknown };
enum class ModEnvironment { Client, Server, Universal, Unknown };
enum class DependencyType { Required, Optional, Incompatible };
// Ordered lowest first; the findings order compares them.
enum class Severity { Info, Warning, Blocking };
enum class Confidence { Low, Medium, High };

// The lower-case JSON words: "fabric", "neoforge", "client", "incompatible", "blocking", ...
std::string_view json_word(LoaderType value);
std::string_view json_word(ModEnvironment value);
std::string_view json_word(DependencyType value);
std::string_view json_word(Severity value);
std::string_view json_word(Confidence value);
// The name used where a message names a loader: "Fabric", "Forge", "NeoForge", "Quilt", "Unknown".
std::string_view display_name(LoaderType value);

struct ModDependency {
    std::string mod_id;
    std::optional<std::string> version_range; // written as null when absent
    DependencyType dependency_type = DependencyType::Required;

    bool operator==(const ModDependency&) const = default;
};

struct ModInfo {
    std::string file_name;
    std::string file_path; // lossy text of the jar's path
    std::string mod_id = std::string(unknown_text);
    std::string display_name;
    std::string version = std::string(unknown_text);
    LoaderType loader = LoaderType::Unknown;
    ModEnvironment environment = ModEnvironment::Unknown;
    std::vector<ModDependency> dependencies;
    bool disabled = false;

    bool operator==(const ModInfo&) const = default;
};

struct LoaderInfo {
    LoaderType loader_type = LoaderType::Unknown;
    std::string version = std::string(unknown_text);

    bool operator==(const LoaderInfo&) const = default;
};

struct InstanceInfo {
    std::string name;
    std::string root_path;
    std::string launcher; // "curseforge" or "manual"
    std::string minecraft_version = std::string(unknown_text);
    LoaderInfo loader;
    std::vector<ModInfo> mods;

    bool operator==(const InstanceInfo&) const = default;
};

struct SuggestedAction {
    std::string id;
    std::string label;
    std::string action_type;
    std::optional<json::Value> payload; // left out when absent

    bool operator==(const SuggestedAction&) const = default;
};

struct Finding {
    std::string id;
    Severity severity = Severity::Info;
    Confidence confidence = Confidence::Low;
    std::string title;
    std::string explanation;
    std::vector<ModInfo> affected_mods;
    std::vector<SuggestedAction> suggested_actions;
    std::vector<std::string> sources;             // "static", "bytecode" or "rule"
    std::optional<std::string> technical_details; // left out when absent
    std::optional<std::string> rule_id;           // left out when absent

    bool operator==(const Finding&) const = default;
};

struct ScanSummary {
    uint64_t blocking = 0;
    uint64_t warning = 0;
    uint64_t info = 0;
    uint64_t ok = 0;

    bool operator==(const ScanSummary&) const = default;
};

struct ScanReport {
    InstanceInfo instance;
    std::string scanned_at;
    std::vector<Finding> issues;
    ScanSummary summary;
    uint64_t duration_ms = 0;

    bool operator==(const ScanReport&) const = default;
};

// Never written as JSON.
struct ScanOptions {
    std::optional<std::filesystem::path> data_dir;
    bool include_disabled = false;
};

struct InstanceSummary {
    std::string name;
    std::string path;
    std::string launcher = "curseforge";

    bool operator==(const InstanceSummary&) const = default;
};

struct SaveInfo {
    std::string folder_name;
    std::string path;
    std::optional<std::string> level_name;  // left out when absent
    std::optional<std::string> last_played; // left out when absent

    bool operator==(const SaveInfo&) const = default;
};

void write_json(json::Writer& writer, LoaderType value);
void write_json(json::Writer& writer, ModEnvironment value);
void write_json(json::Writer& writer, DependencyType value);
void write_json(json::Writer& writer, Severity value);
void write_json(json::Writer& writer, Confidence value);
void write_json(json::Writer& writer, const ModDependency& record);
void write_json(json::Writer& writer, const ModInfo& record);
void write_json(json::Writer& writer, const LoaderInfo& record);
void write_json(json::Writer& writer, const InstanceInfo& record);
void write_json(json::Writer& writer, const SuggestedAction& record);
void write_json(json::Writer& writer, const Finding& record);
void write_json(json::Writer& writer, const ScanSummary& record);
void write_json(json::Writer& writer, const ScanReport& record);
void write_json(json::Writer& writer, const InstanceSummary& record);
void write_json(json::Writer& writer, const SaveInfo& record);

} // namespace kiv::model
