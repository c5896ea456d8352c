/*
 * Builds a mod's metadata from the JSON entry inside its jar, preferring fabric.mod.json and
 * turning to quilt.mod.json when that is absent. The parsed file is then reduced to the common
 * ModMetadata, with fallbacks for missing fields. A jar with neither entry is a success without a
 * value, while read and parse failures are returned as errors.
 */
#include "core/modfile/metadata.h"

#include "core/base/text.h"
#include "core/model/launcher_files.h"
#include "core/modfile/internal/entry_text.h"

namespace kiv::modfile {

namespace {

// The comparison is exact, so any other word, such as "Client", gives Unknown.
model::ModEnvironment fabric_environment(const std::optional<std::string>& environment) {
    if (!environment || *environment == "*")
        return model::ModEnvironment::Universal;
    if (*environment == "client")
        return model::ModEnvironment::Client;
    if (*environment == "server")
        return model::ModEnvironment::Server;
    return model::ModEnvironment::Unknown;
}

// A dependency's version range: a string value, or the first element of an array when that is
// a string; nothing for any other value.
std::optional<std::string> version_range_of(const json::Value& value) {
    if (const std::string* text = value.if_string())
        return *text;
    if (const json::Value::Array* array = value.if_array(); array != nullptr && !array->empty())
        if (const std::string* first = array->front().if_string())
            return *first;
    return std::nullopt;
}

// Appends to out without clearing it, so successive calls add up; an absent map adds nothing.
template <typename DependencyMap>
void append_dependencies(const std::optional<DependencyMap>& map, model::DependencyType type,
                         std::vector<model::ModDependency>& out) {
    if (!map)
        return;
    // The map is ordered by key, so dependencies come out in ascending byte order of their ids.
    for (const auto& [id, value] : *map)
        out.push_back(model::ModDependency{id, version_range_of(value), type});
}

} // namespace

Result<std::optional<ModMetadata>> read_fabric_mod_json(const archive::ZipArchive& jar,
                                                        archive::EntryBuffer& buffer) {
    std::optional<internal::MetadataText> metadata_text =
        TRY(internal::read_metadata_entry(jar, "fabric.mod.json", buffer));
    // Reached only when the first entry is absent. One that exists but does not parse is an error
    // below, with no second try.
    if (!metadata_text)
        metadata_text = TRY(internal::read_metadata_entry(jar, "quilt.mod.json", buffer));
    if (!metadata_text)
        return std::optional<ModMetadata>{};
    model::FabricModJson file =
        TRY(model::parse_fabric_mod_json(metadata_text->text, json::ControlCharacters::Allow));

    std::optional<std::string> id = std::move(file.id);
    std::optional<std::string> version = std::move(file.version);
    // Each field is filled separately: a top-level id stays even when the version comes from
    // quilt_loader.
    if (file.quilt_loader) {
        if (!id)
            id = std::move(file.quilt_loader->id);
        if (!version)
            version = std::move(file.quilt_loader->version);
    }

    ModMetadata metadata;
    metadata.mod_id = id.value_or("unknown");
    // Needs mod_id set first; without name and id both become "unknown".
    metadata.display_name = file.name ? *file.name : metadata.mod_id;
    metadata.version = version.value_or("unknown");
    metadata.loader = model::LoaderType::Fabric;
    metadata.environment = fabric_environment(file.environment);
    // Required dependencies come before optional ones, each group sorted by id.
    append_dependencies(file.depends, model::DependencyType::Required, metadata.dependencies);
    append_dependencies(file.suggests, model::DependencyType::Optional, metadata.dependencies);
    if (file.provides)
        metadata.provides = std::move(*file.provides);
    return std::optional<ModMetadata>(std::move(metadata));
}

} // namespace kiv::modfile
