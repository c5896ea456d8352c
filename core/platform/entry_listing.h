#pragma once

// The listing of an open folder, by names alone: what the clean-up of killed runs' leftovers and
// the case check of a job's written files look at, and whether a name is there in exactly its letters.

#include <string>
#include <string_view>
#include <vector>

namespace kiv::platform {

// The names in an open folder ("." and ".." left out), in the order the system lists them; empty
// when it cannot be listed.
std::vector<std::string> entry_names_at(int folder);

// Whether the open folder lists `name` in exactly these letters. Where the file system does not
// tell upper from lower case (exFAT, vfat), a look-up of "mod.jar" finds "Mod.jar", which the
// folder lists as it was named: only the listing tells the two apart. False when the folder cannot
// be listed.
bool lists_name_at(int folder, std::string_view name);

} // namespace kiv::platform
