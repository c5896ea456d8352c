#include "core/modfile/jar_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/modfile/internal/folder_listing.h"

namespace kiv::modfile {

namespace fs = std::filesystem;

namespace internal {

namespace {

// The listing of the file system, over opendir and readdir: std::filesystem's directory iterator
// ends a listing at its first error, where the walk skips that entry and goes on.
class SystemFolderListing final : public FolderListing {
public:
    std::vector<Result<ListedEntry>> list(const fs::path& folder) const override {
        std::vector<Result<ListedEntry>> entries;
        DIR* directory = ::opendir(folder.c_str());
        if (directory == nullptr) {
            entries.push_back(CoreError::from_errno(errno));
            return entries;
        }
        // readdir keeps its place when a read fails, so the read is tried again; a folder whose
        // reads keep failing is given up after a few tries instead of being read for ever.
        constexpr size_t max_failures_in_a_row = 8;
        size_t failures_in_a_row = 0;
        while (failures_in_a_row < max_failures_in_a_row) {
            errno = 0;
            const dirent* entry = ::readdir(directory);
            if (entry == nullptr) {
                if (errno == 0)
                    break;
                entries.push_back(CoreError::from_errno(errno));
                ++failures_in_a_row;
                continue;
            }
            failures_in_a_row = 0;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            ListedEntry listed{folder / std::string(name), entry->d_type == DT_DIR};
            // Some file systems leave the type out of the listing; the entry itself says it then,
            // and an entry that vanished meanwhile is no folder.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info {};
                listed.is_folder =
                    ::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(info.st_mode);
            }
            entries.push_back(std::move(listed));
        }
        ::closedir(directory);
        return entries;
    }
};

} // namespace

const FolderListing& system_folder_listing() {
    static const SystemFolderListing listing;
    return listing;
}

std::vector<fs::path> find_mod_jar_paths(const fs::path& mods_folder, IncludeDisabled include_disabled,
                                         const FolderListing& listing) {
    std::vector<fs::path> jars;
    auto keep = [&](const fs::path& path) {
        if (!has_jar_extension(path))
            return;
        if (include_disabled == IncludeDisabled::No && is_in_disabled_folder(path))
            return;
        jars.push_back(path);
    };
    // A folder that cannot be listed, or an entry that cannot be read, is skipped quietly.
    for (const auto& entry : listing.list(mods_folder)) {
        if (entry.is_error())
            continue;
        keep(entry->path);
        // Links below the mods folder are listed but never entered.
        if (include_disabled == IncludeDisabled::No || !entry->is_folder)
            continue;
        for (const auto& inner : listing.list(entry->path))
            if (inner.has_value())
                keep(inner->path);
    }
    std::sort(jars.begin(), jars.end(), path_less);
    return jars;
}

} // namespace internal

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
    return internal::find_mod_jar_paths(mods_folder, include_disabled, internal::system_folder_listing());
}

} // namespace kiv::modfile
