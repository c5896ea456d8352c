#pragma once

// The world saves of an instance: every folder directly in its saves/ folder (links left out)
// that holds a level.dat file, with the world's name from level.dat and the time it was last
// played, most recently played first.

#include <filesystem>
#include <vector>

#include "core/base/result.h"
#include "core/model/scan_records.h"

namespace kiv::saves {

// The public entry point; forwards to list_world_saves.
Result<std::vector<model::SaveInfo>> list_saves(const std::filesystem::path& instance);

// A missing saves folder gives an empty list; a saves folder that cannot be listed, or an entry
// that cannot be read while listing, fails the whole listing (Io). A damaged level.dat never
// fails it: the world keeps its folder name and, when the time is unreadable, no time.
Result<std::vector<model::SaveInfo>> list_world_saves(const std::filesystem::path& instance);

} // namespace kiv::saves
