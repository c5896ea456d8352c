#pragma once

// The data directory: the folder holding rules/rules.json, data/client-mod-ids.json and
// (optionally) manifests/create-6.json. find_data_dir settles which folder to use, either the
// one given or the first found through KIV_DATA, FERROWICK_DATA and the current folder with its
// ancestors; load_client_mod_ids reads the set of client-only mod ids from it.

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/base/result.h"

namespace kiv::rules {

using ClientModIds = std::unordered_set<std::string>;

// The given folder unchanged when its rules/rules.json is a file, else an Other error naming
// it; without a folder, the search described above.
Result<std::filesystem::path> find_data_dir(const std::optional<std::filesystem::path>& given);

Result<ClientModIds> load_client_mod_ids(const std::filesystem::path& data_dir);

// Reads one of the data directory's files whole. Only regular files are read: a device or a
// pipe put in a file's place would otherwise block the scan or never end.
Result<std::string> read_data_file(const std::filesystem::path& path);

} // namespace kiv::rules
