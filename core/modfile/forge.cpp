/*
 * Maps the first mod entry of a jar's META-INF/mods.toml to a ModMetadata, filling defaults for
 * values the file leaves out. An entry that is absent or cannot be opened, or an empty mods list,
 * gives none, while other read errors and parse errors go back to the caller through TRY.
 */
#include "core/modfile/metadata.h"

#include "core/modfile/internal/entry_text.h"
#include "core/modfile/mods_toml.h"

namespace kiv::modfile {

Result<std::optional<ModMetadata>> read_forge_mods_toml(const archive::ZipArchive& jar,
                                                        archive::EntryBuffer& buffer) {
    const auto metadata_text = TRY(internal::read_metadata_entry(jar, "META-INF/mods.toml", buffer));
    if (!metadata_text)
        return std::optional<ModMetadata>{};
    // metadata_text has to live through this call: its text points into buffer and it holds the
    // memory reserved for the parse.
    ModsToml file = TRY(parse_mods_toml(metadata_text->text));
    if (!file.mods || file.mods->empty())
        return std::optional<ModMetadata>{};

    ForgeModEntry& first = file.mods->front();
    ModMetadata metadata;
    metadata.mod_id = first.mod_id.value_or("unknown");
    // Uses the id after its own default, so an entry with neither value shows "unknown" for both.
    metadata.display_name = first.display_name ? *first.display_name : metadata.mod_id;
    metadata.version = first.version.value_or("unknown");
    metadata.environment = model::ModEnvironment::Universal;
    // A missing loader counts as Forge; otherwise "javafml" may stand anywhere in the value.
    const bool java_fml = !file.mod_loader || file.mod_loader->find("javafml") != std::string::npos;
    metadata.loader = java_fml ? model::LoaderType::Forge : model::LoaderType::Unknown;
    for (ForgeDependency& dependency : first.dependencies) {
        if (!dependency.mod_id)
            continue;
        const bool required = dependency.mandatory.value_or(true);
        metadata.dependencies.push_back(model::ModDependency{
            std::move(*dependency.mod_id), std::move(dependency.version_range),
            required ? model::DependencyType::Required : model::DependencyType::Optional});
    }
    return std::optional<ModMetadata>(std::move(metadata));
}

} // namespace kiv::modfile
