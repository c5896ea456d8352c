/*
 * Listing and reading are two separate paths. Listing walks the launcher's default folder and
 * builds its summaries from folder names, without opening any minecraftinstance.json, so an
 * instance with a broken file is still listed. Reading takes a folder the caller chose, passes it
 * through check_curseforge_instance, fills name, Minecraft version and loader from the parsed file
 * with a fallback for each absent member, and then leaves mods/ to modfile::list_mod_jars.
 * Failures travel up as Result errors, and nothing is kept between calls.
 */
#include "core/instance/curseforge.h"

#include <algorithm>
#include <system_error>

#include "core/base/text.h"
#include "core/instance/internal/folder_name.h"
#include "core/model/launcher_files.h"
#include "core/modfile/mod.h"
#include "core/platform/environment.h"
#include "core/platform/files.h"

namespace kiv::instance {

namespace fs = std::filesystem;

std::optional<fs::path> default_curseforge_instances_dir() {
    // The launcher keeps its instances under the user profile; on Linux that is USERPROFILE
    // when it is set (a profile shared with Windows) and otherwise the home folder, so the list
    // is not always empty on a system that never sets USERPROFILE.
    const auto profile = platform::user_profile_dir();
    if (!profile)
        return std::nullopt;
    return *profile / "curseforge" / "minecraft" / "Instances";
}

Result<std::vector<model::InstanceSummary>> list_curseforge_instances() {
    std::vector<model::InstanceSummary> instances;
    const auto folder = default_curseforge_instances_dir();
    if (!folder || !platform::is_dir(*folder))
        return instances;
    // Passing an error_code selects the overloads that report a failure instead of throwing, which
    // keeps file system errors inside the Result.
    std::error_code error;
    fs::directory_iterator iterator(*folder, error);
    if (error)
        return platform::io_error(error);
    for (const fs::directory_iterator end; iterator != end; iterator.increment(error)) {
        if (error)
            return platform::io_error(error);
        const fs::path& path = iterator->path();
        // Loose files, folders without the file, and folders where minecraftinstance.json is
        // itself a folder are skipped without an error.
        if (!platform::is_dir(path) || !platform::is_file(path / "minecraftinstance.json"))
            continue;
        // A copy: filename() returns a temporary, which a reference to its text would outlive.
        const std::string name = path.filename().native();
        model::InstanceSummary summary;
        // This is the folder's name, not the "name" member of its file, so it can differ from what
        // read_curseforge_instance reports. Only the name falls back to "Unknown"; the path is
        // still filled from the real folder.
        summary.name = is_valid_utf8(name) ? name : "Unknown";
        summary.path = platform::path_to_text(path);
        summary.launcher = "curseforge";
        instances.push_back(std::move(summary));
    }
    // A failed increment leaves the iterator equal to end, so the loop finishes as if the folder
    // had been read through. Without this check a partial list would be returned as a complete
    // one.
    if (error)
        return platform::io_error(error);
    return instances;
}

Result<std::vector<model::InstanceSummary>> collect_instances_sorted() {
    auto instances = TRY(list_curseforge_instances());
    std::stable_sort(instances.begin(), instances.end(),
                     [](const model::InstanceSummary& left, const model::InstanceSummary& right) {
                         // Byte order puts capitals first: "Zeta" comes before "alpha".
                         return left.name < right.name;
                     });
    return instances;
}

Result<std::vector<model::InstanceSummary>> list_instances() { return collect_instances_sorted(); }

std::pair<std::string, model::LoaderType> parse_loader_name(const model::BaseModLoader& loader) {
    model::LoaderType type = model::LoaderType::Unknown;
    if (loader.name) {
        // The prefixes are ASCII, and no non-ASCII letter lower-cases onto the start of one of
        // them, so ASCII lower-casing decides these tests exactly as Unicode lower-casing would.
        const std::string lower = to_ascii_lower(*loader.name);
        // These are prefix tests, so "neoforge-21.1.77" cannot match "forge". A name with another
        // prefix keeps Unknown, yet its version is still worked out below.
        if (lower.starts_with("fabric"))
            type = model::LoaderType::Fabric;
        else if (lower.starts_with("neoforge"))
            type = model::LoaderType::NeoForge;
        else if (lower.starts_with("forge"))
            type = model::LoaderType::Forge;
        else if (lower.starts_with("quilt"))
            type = model::LoaderType::Quilt;
    }
    // Presence decides, not content: an empty forge_version is returned as it is, and the name is
    // not consulted.
    if (loader.forge_version)
        return {*loader.forge_version, type};
    if (loader.name) {
        const std::string_view name = *loader.name;
        // The version is the text between the first and second dash: "fabric-0.15.7-1.20.1" leaves
        // "0.15.7-1.20.1", cut to "0.15.7". With no second dash, find gives npos and substr keeps
        // the whole rest.
        if (const size_t first = name.find('-'); first != std::string_view::npos) {
            const std::string_view rest = name.substr(first + 1);
            return {std::string(rest.substr(0, rest.find('-'))), type};
        }
    }
    return {"unknown", type};
}

Result<model::MinecraftInstance> check_curseforge_instance(const fs::path& instance) {
    if (!platform::is_dir(instance))
        return CoreError::invalid_instance("Not a directory: " + platform::path_to_text(instance));
    const std::string bytes =
        TRY(platform::read_file(instance / "minecraftinstance.json", minecraft_instance_max_size));
    // Parsing comes before the mods/ test, so a folder with both faults reports the JSON error.
    model::MinecraftInstance file = TRY(model::parse_minecraft_instance(bytes));
    if (!platform::is_dir(instance / "mods"))
        return CoreError::invalid_instance("No mods/ folder in " + platform::path_to_text(instance));
    return file;
}

Result<ScannedInstance> read_curseforge_instance(const fs::path& instance, const model::ScanOptions& options,
                                                 modfile::NestedIds nested_ids,
                                                 modfile::ListedJarVisitor* visitor,
                                                 const modfile::JarReadingLimits& limits) {
    const model::MinecraftInstance file = TRY(check_curseforge_instance(instance));

    ScannedInstance scanned;
    model::InstanceInfo& info = scanned.info;
    // Only an absent name falls back to the folder name; an empty one stays empty.
    info.name = file.name ? *file.name : internal::instance_folder_name(instance);
    if (file.game_version) {
        info.minecraft_version = *file.game_version;
    } else if (file.base_mod_loader && file.base_mod_loader->name) {
        const std::string& name = *file.base_mod_loader->name;
        // The text after the last dash is taken, so "fabric-0.15.7-1.20.1" gives "1.20.1"; a name
        // without a dash is used whole.
        info.minecraft_version = name.substr(name.rfind('-') == std::string::npos ? 0 : name.rfind('-') + 1);
    } else {
        info.minecraft_version = "unknown";
    }
    if (file.base_mod_loader) {
        auto [version, type] = parse_loader_name(*file.base_mod_loader);
        info.loader = model::LoaderInfo{type, std::move(version)};
    } else {
        info.loader = model::LoaderInfo{model::LoaderType::Unknown, "unknown"};
    }

    const fs::path mods = instance / "mods";
    // One pass over the jars yields the mods, the nested ids and the jars left unread, so all
    // three describe the same reading.
    modfile::ModJarListing listing =
        modfile::list_mod_jars(mods, modfile::include_disabled_from(options), nested_ids, visitor, limits);
    info.mods = std::move(listing.mods);
    scanned.nested_ids = std::move(listing.nested_ids);
    scanned.nested_unread = std::move(listing.nested_unread);
    info.root_path = platform::path_to_text(instance);
    info.launcher = "curseforge";
    return scanned;
}

} // namespace kiv::instance
