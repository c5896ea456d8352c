#pragma once

// The copier the jobs that copy files into a user's folder are measured against: every file
// copied by the system (copy_file_range) into a temporary beside its destination, synced and
// renamed into place, on a thread per usable processor. It checks nothing and syncs no folder.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kiv::bench {

// Each pair is a source and its destination; the destinations' folders must exist. Returns an
// empty text, or what failed.
std::string
parallel_copier(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& copies);

} // namespace kiv::bench
