#pragma once

// The records of server generation: ServerMetadata, the generation record written as kiv.json
// in the pretty form by write_server_metadata_json, and ServerGenResult, the generation's reply
// to the UI (compact form, every member always present).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/writer.h"
#include "core/model/scan_records.h"

namespace kiv::model {

struct ServerSourceInstance {
    std::string name;
    std::string path;
    std::string loader; // the loader's display name, a space and the loader version: "Fabric 0.16.9"
    std::string minecraft_version;

    bool operator==(const ServerSourceInstance&) const = default;
};

struct ServerSettings {
    uint16_t port = 25565;
    uint32_t ram_min_mb = 0;
    uint32_t ram_max_mb = 0;
    std::string motd;

    bool operator==(const ServerSettings&) const = default;
};

struct ServerMetadata {
    std::string generator_version;
    std::string generated_at;
    ServerSourceInstance source_instance;
    uint64_t mods_included = 0;
    std::vector<ModInfo> mods_excluded;
    uint64_t configs_copied = 0;
    std::optional<std::string> world_source; // written as null when absent
    ServerSettings settings;

    bool operator==(const ServerMetadata&) const = default;
};

struct ServerGenResult {
    std::string output_path;
    ServerMetadata manifest;
    uint64_t mods_copied = 0;
    std::vector<std::string> warnings;
    bool dry_run = false;
    uint32_t required_java_major = 17;

    bool operator==(const ServerGenResult&) const = default;
};

// The "loader" text of ServerSourceInstance: display name, one space, the version text.
std::string server_loader_text(const LoaderInfo& loader);

// The bytes of kiv.json (pretty form, no final line feed). Cannot fail.
std::string write_server_metadata_json(const ServerMetadata& metadata);

void write_json(json::Writer& writer, const ServerSourceInstance& record);
void write_json(json::Writer& writer, const ServerSettings& record);
void write_json(json::Writer& writer, const ServerMetadata& record);
void write_json(json::Writer& writer, const ServerGenResult& record);

} // namespace kiv::model
