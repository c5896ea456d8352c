#include "core/modfile/jar_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string_view>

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
            ListedEntry listed{std::string(name), entry->d_type == DT_DIR};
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

bool has_jar_name(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    // "jar" is ASCII, so a byte comparison is also the Unicode test.
    return name.substr(dot + 1) == "jar";
}

const FolderListing& system_folder_listing() {
    static const SystemFolderListing listing;
    return listing;
}

// `folder`'s text with `name` below it, as `folder / name` gives it for a name without a separator.
std::string joined(const std::string& folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path = folder;
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += name;
    return path;
}

std::vector<std::string> find_mod_jar_path_texts(const fs::path& mods_folder,
                                                 IncludeDisabled include_disabled,
                                                 const FolderListing& listing) {
    // Every path found shares the parts of mods_folder, so path_less orders them by their parts
    // below it: the name, or for a jar in a folder below, the folder's name and then its own.
    // These are kept beside each path, as the place of each in its text, and compared instead,
    // as thousands of paths compared part by part from the root would cost more than the listing.
    struct Found {
        std::string path;
        size_t first_at;  // the name below mods_folder
        size_t second_at; // the jar's name in that folder, or npos
        std::string_view first() const {
            return std::string_view(path).substr(
                first_at, second_at == std::string::npos ? std::string::npos : second_at - 1 - first_at);
        }
        std::optional<std::string_view> second() const {
            if (second_at == std::string::npos)
                return std::nullopt;
            return std::string_view(path).substr(second_at);
        }
    };
    std::vector<Found> found;
    // Every entry listed lies in mods_folder: each is in a disabled/ folder exactly when any name
    // put in that folder is.
    const bool folder_disabled = is_in_disabled_folder(mods_folder / "entry");
    const std::string& folder = mods_folder.native();
    std::vector<Result<ListedEntry>> entries = listing.list(mods_folder);
    found.reserve(entries.size());
    // A folder that cannot be listed, or an entry that cannot be read, is skipped quietly.
    for (auto& entry : entries) {
        if (entry.is_error())
            continue;
        const std::string& name = entry->name;
        // Links below the mods folder are listed but never entered.
        if (include_disabled == IncludeDisabled::Yes && entry->is_folder) {
            const std::string below = joined(folder, name);
            for (auto& inner : listing.list(below))
                if (inner.has_value() && has_jar_name(inner->name))
                    found.push_back(
                        {joined(below, inner->name), below.size() - name.size(), below.size() + 1});
        }
        if (has_jar_name(name) && (include_disabled == IncludeDisabled::Yes || !folder_disabled)) {
            std::string path = joined(folder, name);
            const size_t first_at = path.size() - name.size();
            found.push_back({std::move(path), first_at, std::string::npos});
        }
    }
    // Sorted by position, so that no path is moved until it goes to its place.
    std::vector<uint32_t> order(found.size());
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::sort(order.begin(), order.end(), [&](uint32_t left_at, uint32_t right_at) {
        const Found& left = found[left_at];
        const Found& right = found[right_at];
        if (const int order = left.first().compare(right.first()); order != 0)
            return order < 0;
        // The folder itself comes before what is in it.
        return left.second() < right.second();
    });
    std::vector<std::string> jars;
    jars.reserve(found.size());
    for (const uint32_t position : order)
        jars.push_back(std::move(found[position].path));
    return jars;
}

std::vector<std::string> find_mod_jar_path_texts(const fs::path& mods_folder,
                                                 IncludeDisabled include_disabled) {
    return find_mod_jar_path_texts(mods_folder, include_disabled, system_folder_listing());
}

} // namespace internal

bool has_jar_extension(const fs::path& path) { return internal::has_jar_name(path.filename().native()); }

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
    std::vector<std::string> texts = internal::find_mod_jar_path_texts(mods_folder, include_disabled);
    std::vector<fs::path> paths;
    paths.reserve(texts.size());
    for (std::string& text : texts)
        paths.emplace_back(std::move(text));
    return paths;
}

} // namespace kiv::modfile
