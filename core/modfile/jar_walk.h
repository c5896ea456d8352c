#pragma once

// Finding the mod jars of a mods folder: the files directly in it whose extension is exactly
// "jar", and with disabled jars included also those one folder deeper, in path order
// (component by component, bytes compared). Walk errors are skipped, never reported.

#include <filesystem>
#include <string_view>
#include <vector>

namespace kiv::modfile {

enum class IncludeDisabled { No, Yes };

std::vector<std::filesystem::path> find_mod_jar_paths(const std::filesystem::path& mods_folder,
                                                      IncludeDisabled include_disabled);

// True when the last component's extension (the text after its last '.', a leading '.' not
// counting) is exactly "jar".
bool has_jar_extension(const std::filesystem::path& path);

// True when the path's parent folder is named exactly "disabled".
bool is_in_disabled_folder(const std::filesystem::path& path);

// Orders paths component by component, each component compared by its bytes.
bool path_less(const std::filesystem::path& left, const std::filesystem::path& right);

} // namespace kiv::modfile
