#pragma once

// For the server tests only: what a folder holds, as sorted relative paths, and a server folder
// filled through a platform::StagedFolder and put in place.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/staged_folder.h"

namespace kiv::server::test_files {

// Runs `fill` on the server folder built aside and puts it in place when `fill` succeeded.
template <typename Fill> Result<void> into_server_folder(const std::filesystem::path& server, Fill&& fill) {
    platform::StagedFolder staged = TRY(platform::StagedFolder::begin(server, "Server folder"));
    TRY(fill(staged));
    return staged.commit();
}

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
