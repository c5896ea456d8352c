#include "core/modfile/jar_walk.h"

#include <algorithm>
#include <system_error>


namespace kiv::modfile {

namespace fs = std::filesystem;

namespace {

// The entries of one folder; a folder that cannot be listed, or an entry that vanishes while
// listing, ends that folder's part of the walk quietly.
template <typename Visit>
void for_each_entry(const fs::path& folder, Visit&& visit) {
    std::error_code error;
    fs::directory_iterator iterator(folder, error);
    if (error)
        return;
    for (const fs::directory_iterator end; iterator != end; iterator.increment(error)) {
        if (error)
            return;
        visit(*iterator);
    }
}

} // namespace

bool has_jar_extension(const fs::path& path) {
    const std::string name = path.filename().native();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    // "jar" is ASCII, so a byte comparison is also the Unicode test.
    return std::string_view(name).substr(dot + 1) == "jar";
}

bool is_in_disabled_folder(const fs::path& path) {
    const fs::path parent = path.parent_path();
    return !parent.empty() && parent.filename().native() == "disabled";
}

bool path_less(const fs::path& left, const fs::path& right) {
    auto left_part = left.begin();
    auto right_part = right.begin();
    for (; left_part != left.end() && right_part != right.end(); ++left_part, ++right_part) {
        // std::string comparison uses char_traits<char>, which compares bytes as unsigned.
        const int order = left_part->native().compare(right_part->native());
        if (order != 0)
            return order < 0;
    }
    return left_part == left.end() && right_part != right.end();
}

std::vector<fs::path> find_mod_jar_paths(const fs::path& mods_folder, IncludeDisabled include_disabled) {
    std::vector<fs::path> jars;
    auto keep = [&](const fs::path& path) {
        if (!has_jar_extension(path))
            return;
        if (include_disabled == IncludeDisabled::No && is_in_disabled_folder(path))
            return;
        jars.push_back(path);
    };
    for_each_entry(mods_folder, [&](const fs::directory_entry& entry) {
        keep(entry.path());
        if (include_disabled == IncludeDisabled::No)
            return;
        // Links below the mods folder are listed but never entered.
        std::error_code error;
        if (entry.is_symlink(error) || error)
            return;
        if (!entry.is_directory(error) || error)
            return;
        for_each_entry(entry.path(), [&](const fs::directory_entry& inner) { keep(inner.path()); });
    });
    std::sort(jars.begin(), jars.end(), path_less);
    return jars;
}

} // namespace kiv::modfile
