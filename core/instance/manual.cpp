#include "core/instance/manual.h"

#include "core/instance/internal/folder_name.h"
#include "core/modfile/mod.h"
#include "core/platform/files.h"

namespace kiv::instance {

namespace {

// Create's versions name the Minecraft version after "-mc": 6.0.4-mc1.21.1 or
// 1.0-mc1.20.1+build.7.
std::optional<std::string> minecraft_version_from_create(std::string_view version) {
    constexpr std::string_view marker = "-mc";
    const size_t at = version.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = version.substr(at + marker.size());
    rest = rest.substr(0, rest.find(marker));
    rest = rest.substr(0, rest.find('+'));
    return std::string(rest);
}

} // namespace

InferredVersions infer_from_mods(const std::vector<model::ModInfo>& mods) {
    InferredVersions inferred{model::LoaderInfo{model::LoaderType::Unknown, "unknown"}, "unknown"};
    for (const model::ModInfo& mod : mods) {
        const std::string& id = mod.mod_id;
        if (id == "forge") {
            inferred.loader.loader_type = model::LoaderType::Forge;
        } else if (id == "neoforge") {
            inferred.loader.loader_type = model::LoaderType::NeoForge;
        } else if (id == "fabric-api") {
            inferred.loader.loader_type = model::LoaderType::Fabric;
        } else if (id == "fabricloader") {
            inferred.loader.loader_type = model::LoaderType::Fabric;
            if (!mod.version.empty())
                inferred.loader.version = mod.version;
        } else if (id == "quilt_loader") {
            inferred.loader.loader_type = model::LoaderType::Quilt;
        } else if (id == "create") {
            // The first Create jar that names its Minecraft version ends the examination.
            if (auto minecraft = minecraft_version_from_create(mod.version)) {
                inferred.minecraft_version = std::move(*minecraft);
                break;
            }
        }
    }
    return inferred;
}

Result<void> check_manual_instance(const std::filesystem::path& instance) {
    if (!platform::is_dir(instance))
        return CoreError::invalid_instance("Not a directory: " + platform::path_to_text(instance));
    if (!platform::is_dir(instance / "mods"))
        return CoreError::invalid_instance(
            "No mods/ folder in " + platform::path_to_text(instance) +
            ". Point scan at a Minecraft instance or folder containing mods/.");
    return {};
}

Result<ScannedInstance> scan_manual_instance(const std::filesystem::path& instance,
                                             const model::ScanOptions& options, modfile::NestedIds nested_ids,
                                             modfile::ListedJarVisitor* visitor,
                                             const modfile::JarReadingLimits& limits) {
    TRY(check_manual_instance(instance));
    const auto mods_folder = instance / "mods";
    ScannedInstance scanned;
    model::InstanceInfo& info = scanned.info;
    modfile::ModJarListing listing = modfile::list_mod_jars(
        mods_folder, modfile::include_disabled_from(options), nested_ids, visitor, limits);
    info.mods = std::move(listing.mods);
    scanned.nested_ids = std::move(listing.nested_ids);
    scanned.nested_unread = std::move(listing.nested_unread);
    InferredVersions inferred = infer_from_mods(info.mods);
    info.name = internal::instance_folder_name(instance);
    info.root_path = platform::path_to_text(instance);
    info.launcher = "manual";
    info.minecraft_version = std::move(inferred.minecraft_version);
    info.loader = std::move(inferred.loader);
    return scanned;
}

} // namespace kiv::instance
