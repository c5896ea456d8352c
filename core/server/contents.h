#pragma once

// What a server folder takes over from the client instance: the server mods' jars, the configs
// without those of client-side mods, and optionally one single-player save as world/, with the
// warnings about mods the world was played with that the server lacks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/result.h"
#include "core/model/scan_records.h"
#include "core/modfile/jar_walk.h"
#include "core/platform/staged_folder.h"
#include "core/rules/data_dir.h"

namespace kiv::server {

using ModIdSet = std::unordered_set<std::string>;

enum class ReplaceWorld { No, Yes };

// Whether a config file, given by its path below the instance's config/ folder, belongs to a
// client-side mod: the path, with "/" separators and lower-cased, holds one of the client
// keywords anywhere.
bool is_client_config_path(const std::filesystem::path& relative);

// The number of regular files below the instance's config/ that is_client_config_path lets
// through, which is the number copy_server_config copies. 0 without a config/ folder.
uint64_t count_server_configs(const std::filesystem::path& instance_dir);
// The same, adding to `folders` each folder the count listed (config/ itself first, when it is a
// folder): a file added, removed or renamed below config/ changes one of them.
uint64_t count_server_configs(const std::filesystem::path& instance_dir,
                              std::vector<std::filesystem::path>& folders);

// Refuses, with Other "Invalid mod file name: " + name, a server mod whose file name is not one
// plain portable name (platform::NameRule::Portable: no separator of any system, not "." or "..",
// no drive prefix), and, naming both jars, two server mods of one file name (jars of different
// folders of mods/), of which the server could hold only one. The plan asks it as the copy does,
// so a dry run refuses what the real run would.
Result<void> check_server_mod_names(const std::vector<const model::ModInfo*>& server_mods);

// Refuses, with Io path + ": the path is not valid UTF-8", a jar of the instance's mods/ (as the
// scan listed them) that one of `mods` stands for while its path is not valid UTF-8: the scan
// knows a jar by its path's text, which then names another file or none, so a server mod could
// not be copied and a left-out one not be named to the sync script.
Result<void> check_mod_paths_are_text(const std::filesystem::path& instance_dir,
                                      const std::vector<model::ModInfo>& mods,
                                      modfile::IncludeDisabled include_disabled);

// Copies each server mod's jar into the server's mods/ under its file name, replacing a jar of
// that name; a jar that vanished since the scan is skipped. The names are checked first
// (check_server_mod_names), since another would write outside mods/.
// The copies go into the server folder being built (see platform::StagedFolder), as do all below.
Result<void> copy_server_mods(const std::vector<const model::ModInfo*>& server_mods,
                              platform::StagedFolder& server);

// Copies the instance's configs, except client configs, to the same places below the server's
// config/. Links below config/ are not followed and entries that cannot be read are skipped.
Result<void> copy_server_config(const std::filesystem::path& instance_dir, platform::StagedFolder& server);

// A save name must name one folder directly inside saves/: not empty, not "." or "..", and
// without a path separator or NUL. Others fail with Other "Invalid save folder name: " + name.
Result<void> check_save_name(std::string_view save_name);

// Refuses, with Other, a server folder that overlaps what generation copies from: the instance's
// config/ or mods/ folder or the chosen save (the one inside the other, or both the same folder,
// links resolved). Such a folder would copy itself into itself, or delete the save it copies.
Result<void> check_server_dir_outside_sources(const std::filesystem::path& instance_dir,
                                              const std::filesystem::path& server_dir,
                                              const std::optional<std::string>& world_save);

// Copies saves/<save_name> of the instance to world/ of the server folder. An existing world is
// kept (with a warning) unless `replace` says otherwise; then it is replaced by the copy only once
// the copy is complete. Warnings are appended to `warnings`.
Result<void> copy_world_from_save(const std::filesystem::path& instance_dir, platform::StagedFolder& server,
                                  std::string_view save_name, ReplaceWorld replace,
                                  std::vector<std::string>& warnings);

// Copies a folder tree to `destination` (relative) in the server folder; links to files are
// copied as the files they point to. A link to a folder is not followed (it could lead anywhere,
// even into the copy itself): it is left out with a warning appended to `warnings`.
Result<void> copy_dir_recursive(const std::filesystem::path& source, platform::StagedFolder& server,
                                const std::filesystem::path& destination, std::vector<std::string>& warnings);

ModIdSet server_mod_id_set(const std::vector<const model::ModInfo*>& server_mods);

// Up to two warnings about the instance's enabled mods that the server lacks: first those left
// out as client-side, then the others.
std::vector<std::string> world_mod_warnings(const std::vector<model::ModInfo>& instance_mods,
                                            const ModIdSet& server_ids,
                                            const std::vector<model::ModInfo>& excluded,
                                            const rules::ClientModIds& client_only_ids);

} // namespace kiv::server
