#include "core/modfile/mod.h"

#include "core/archive/zip_reader.h"
#include "core/base/text.h"
#include "core/modfile/metadata.h"
#include "core/parallel/parallel_map.h"
#include "core/platform/files.h"

namespace kiv::modfile {

namespace fs = std::filesystem;

IncludeDisabled include_disabled_from(const model::ScanOptions& options) {
    return options.include_disabled ? IncludeDisabled::Yes : IncludeDisabled::No;
}

std::string unknown_mod_display_name(const fs::path& jar) {
    const std::string name = jar.filename().native();
    if (name.empty() || name == "." || name == "..")
        return "Unknown mod";
    const size_t dot = name.rfind('.');
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    return is_valid_utf8(stem) ? stem : "Unknown mod";
}

Result<model::ModInfo> read_mod_jar(const fs::path& jar) {
    model::ModInfo info;
    const std::string file_name = jar.filename().native();
    info.file_name = is_valid_utf8(file_name) ? file_name : "unknown.jar";
    info.file_path = platform::path_to_text(jar);
    info.disabled = is_in_disabled_folder(jar);

    const archive::ZipArchive archive = TRY(archive::ZipArchive::open_file(jar));
    std::optional<ModMetadata> metadata = TRY(read_fabric_mod_json(archive));
    if (!metadata)
        metadata = TRY(read_forge_mods_toml(archive));
    if (metadata) {
        info.mod_id = std::move(metadata->mod_id);
        info.display_name = std::move(metadata->display_name);
        info.version = std::move(metadata->version);
        info.loader = metadata->loader;
        info.environment = metadata->environment;
        info.dependencies = std::move(metadata->dependencies);
    } else {
        info.mod_id = "unknown";
        info.display_name = unknown_mod_display_name(jar);
        info.version = "unknown";
        info.loader = model::LoaderType::Unknown;
        info.environment = model::ModEnvironment::Unknown;
    }
    return info;
}

ModJarListing list_mod_jars(const fs::path& mods_folder, IncludeDisabled include_disabled) {
    const std::vector<fs::path> jars = find_mod_jar_paths(mods_folder, include_disabled);
    std::vector<Result<model::ModInfo>> read = parallel::parallel_map(jars, [](const fs::path& jar) { return read_mod_jar(jar); });
    ModJarListing listing;
    listing.mods.reserve(read.size());
    for (size_t index = 0; index < read.size(); ++index) {
        if (read[index].has_value())
            listing.mods.push_back(read[index].release_value());
        else
            listing.unreadable.push_back(UnreadableJar{jars[index], read[index].error().display()});
    }
    return listing;
}

} // namespace kiv::modfile
