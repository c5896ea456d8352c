#pragma once

// For the server tests only: what a folder holds, as sorted relative paths.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace kiv::server::test_files {

// Every entry below a folder that is not itself a folder, relative with "/" separators and
// sorted; empty when the folder does not exist. Links to folders are listed, not entered.
inline std::vector<std::string> files_below(const std::filesystem::path& root) {
    std::vector<std::string> files;
    if (!std::filesystem::is_directory(root))
        return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_symlink() || !entry.is_directory())
            files.push_back(entry.path().lexically_relative(root).generic_string());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace kiv::server::test_files
