#pragma once

// The part of a ModInfo that a jar's metadata file gives, and the two readers that take it from
// an open jar: Fabric/Quilt (fabric.mod.json, else quilt.mod.json) and Forge (META-INF/mods.toml).
// Each returns none when the jar has no metadata of its kind, and an error when it has some
// that cannot be read.

#include <optional>
#include <string>
#include <vector>

#include "core/archive/zip_reader.h"
#include "core/base/result.h"
#include "core/model/scan_records.h"

namespace kiv::modfile {

struct ModMetadata {
    std::string mod_id;
    std::string display_name;
    std::string version;
    model::LoaderType loader = model::LoaderType::Unknown;
    model::ModEnvironment environment = model::ModEnvironment::Unknown;
    std::vector<model::ModDependency> dependencies;
    // Further ids the jar answers to (Fabric's `provides`), which count as installed for the
    // dependencies of other mods. Not part of ModInfo: only the scan's dependency check uses them.
    std::vector<std::string> provides;
};

// Each reads into the jar's entry buffer.
// fabric.mod.json when the jar has one that can be opened, else quilt.mod.json likewise. The
// file is read with raw control characters allowed inside strings, as the game's loader reads
// it. Missing top-level id and version are taken from quilt_loader, where Quilt keeps them.
// `provides` comes from the file's top-level `provides` list.
Result<std::optional<ModMetadata>> read_fabric_mod_json(const archive::ZipArchive& jar,
                                                        archive::EntryBuffer& buffer);

// META-INF/mods.toml when present and openable; none also when its `mods` is absent or empty.
// Only the first [[mods]] entry is used.
Result<std::optional<ModMetadata>> read_forge_mods_toml(const archive::ZipArchive& jar,
                                                        archive::EntryBuffer& buffer);

} // namespace kiv::modfile
