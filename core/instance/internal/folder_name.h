#pragma once

// The name an instance gets from its folder when nothing better is known.

#include <filesystem>
#include <string>

namespace kiv::instance::internal {

// The last normal component of the path (trailing separators and "." components ignored) when
// it is valid UTF-8; "Unknown" for a root, a path ending in "..", or a name that is not UTF-8.
std::string instance_folder_name(const std::filesystem::path& path);

} // namespace kiv::instance::internal
