/*
 * Reads a folder's names through a second descriptor, so the caller's own stays open and its read
 * position is untouched. A folder that cannot be listed gives the same empty result as one without
 * entries.
 */
#include "core/platform/entry_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace kiv::platform {

std::vector<std::string> entry_names_at(int folder) {
    std::vector<std::string> names;
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0)
        return names;
    DIR* listing = ::fdopendir(listed);
    // Only a successful fdopendir hands the descriptor to the stream, for closedir to close; here
    // it still has to be closed directly.
    if (listing == nullptr) {
        ::close(listed);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

bool lists_name_at(int folder, std::string_view name) {
    const std::vector<std::string> names = entry_names_at(folder);
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace kiv::platform
