/*
 * Writes the records of server generation as JSON, with members in the order of the calls.
 * ServerGenResult holds a whole ServerMetadata as "manifest", so a member added to the metadata
 * appears both in kiv.json and in the reply.
 */
#include "core/model/server_records.h"

namespace kiv::model {

// A default LoaderInfo gives "Unknown unknown"; a loader type outside the name table gives an
// empty name, so the text then starts with the space.
std::string server_loader_text(const LoaderInfo& loader) {
    std::string text(display_name(loader.loader_type));
    text += ' ';
    text += loader.version;
    return text;
}

std::string write_server_metadata_json(const ServerMetadata& metadata) {
    return json::to_pretty_json(metadata);
}

void write_json(json::Writer& writer, const ServerSourceInstance& record) {
    writer.begin_object();
    writer.member("name", record.name);
    writer.member("path", record.path);
    // Already joined text such as "Fabric 0.16.9", not the lower-case word that a LoaderType
    // member is written as.
    writer.member("loader", record.loader);
    writer.member("minecraft_version", record.minecraft_version);
    writer.end_object();
}

void write_json(json::Writer& writer, const ServerSettings& record) {
    writer.begin_object();
    writer.member("port", record.port);
    writer.member("ram_min_mb", record.ram_min_mb);
    writer.member("ram_max_mb", record.ram_max_mb);
    writer.member("motd", record.motd);
    writer.end_object();
}

void write_json(json::Writer& writer, const ServerMetadata& record) {
    writer.begin_object();
    writer.member("generator_version", record.generator_version);
    writer.member("generated_at", record.generated_at);
    writer.member("source_instance", record.source_instance);
    writer.member("mods_included", record.mods_included);
    writer.member("mods_excluded", record.mods_excluded);
    writer.member("configs_copied", record.configs_copied);
    // member, not member_if_present, keeps the key when no world was chosen.
    writer.member("world_source", record.world_source);
    writer.member("settings", record.settings);
    writer.end_object();
}

void write_json(json::Writer& writer, const ServerGenResult& record) {
    writer.begin_object();
    writer.member("output_path", record.output_path);
    writer.member("manifest", record.manifest);
    writer.member("mods_copied", record.mods_copied);
    writer.member("warnings", record.warnings);
    writer.member("dry_run", record.dry_run);
    writer.member("required_java_major", record.required_java_major);
    writer.end_object();
}

} // namespace kiv::model
