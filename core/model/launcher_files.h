#pragma once

// Readers of two files that come from outside: the CurseForge launcher's minecraftinstance.json
// (MinecraftInstance) and a mod jar's fabric.mod.json or quilt.mod.json (FabricModJson). Every
// member is optional and held exactly as the file gives it; meanings are decided by the
// instance and mod-jar readers.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/json/reader.h"
#include "core/json/value.h"

namespace kiv::model {

struct BaseModLoader {
    std::optional<std::string> name;
    std::optional<std::string> forge_version; // key `forgeVersion`

    bool operator==(const BaseModLoader&) const = default;
};

struct MinecraftInstance {
    std::optional<std::string> mod_folder_path;   // key `modFolderPath`
    std::optional<BaseModLoader> base_mod_loader; // key `baseModLoader`
    std::optional<std::string> game_version;      // key `gameVersion`
    std::optional<std::string> name;

    bool operator==(const MinecraftInstance&) const = default;
};

// A dependency map: mod id to the value as given (a version range text, a list, ...), ordered
// by id in ascending byte order; a repeated id keeps its last value.
using DependencyMap = std::map<std::string, json::Value>;

// Quilt keeps a mod's id and version under `quilt_loader` rather than at the top level.
struct QuiltLoader {
    std::optional<std::string> id;
    std::optional<std::string> version;

    bool operator==(const QuiltLoader&) const = default;
};

struct FabricModJson {
    std::optional<std::string> id;
    std::optional<std::string> version;
    std::optional<std::string> name;
    std::optional<std::string> environment;
    std::optional<DependencyMap> depends;
    std::optional<DependencyMap> suggests;
    // The two members below are taken from the object form only; the array form has the six
    // members above. The file format does not name them, so they are read the way skipped
    // members are: their syntax is checked, nothing else fails the file, a repeated key is no
    // fault, and the first value of the right shape is taken (for `quilt_loader` an object whose
    // `id` and `version` are texts or null, for `provides` a list of texts).
    std::optional<QuiltLoader> quilt_loader;
    // The ids the mod also answers to, as the game's loader counts them for dependencies (Cloth
    // Config provides cloth-config2).
    std::optional<std::vector<std::string>> provides;

    bool operator==(const FabricModJson&) const = default;
};

// The whole content of minecraftinstance.json, or the JSON reader's error.
Result<MinecraftInstance> parse_minecraft_instance(std::string_view bytes);
// The whole content of fabric.mod.json / quilt.mod.json. Jar metadata is read with
// ControlCharacters::Allow (real files hold raw line feeds inside strings).
Result<FabricModJson>
parse_fabric_mod_json(std::string_view bytes,
                      json::ControlCharacters control = json::ControlCharacters::Refuse);
// Only `quilt_loader` and `provides` of a fabric.mod.json or quilt.mod.json, read as
// parse_fabric_mod_json reads them; the six file members stay absent. For the inner jars, whose
// metadata is read as a generic JSON value: fails only where that read fails too.
Result<FabricModJson>
parse_fabric_mod_extras(std::string_view bytes,
                        json::ControlCharacters control = json::ControlCharacters::Refuse);

Result<void> read_json(json::Reader& reader, BaseModLoader& record);
Result<void> read_json(json::Reader& reader, MinecraftInstance& record);
Result<void> read_json(json::Reader& reader, QuiltLoader& record);
Result<void> read_json(json::Reader& reader, FabricModJson& record);

} // namespace kiv::model
