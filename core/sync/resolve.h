#pragma once

// Packs given as a folder or a zip, resolved to a folder on disk. A zip is extracted (safely: no
// entry lands outside the extraction folder) into a fresh work folder under the system temporary
// folder, and the folder holding mods/ (a modpack) or kiv-update.json (an update pack) is found
// within six levels. The ResolvedSource owns the extraction folder and removes it when released.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace kiv::sync {

inline constexpr std::string_view update_zip_prefix = "kiv-update-zip";
inline constexpr std::string_view modpack_zip_prefix = "kiv-modpack-zip";
// A search does not examine folders this many levels below its start.
inline constexpr int search_depth_limit = 7;

// A resolved pack. Move-only: each resolution has one owner, and releasing it removes the
// extraction folder with everything in it (failures to remove are ignored). root() lies inside
// temp_dir() for a zip input, so it is used only while the record is held.
class ResolvedSource {
public:
    ResolvedSource(std::filesystem::path root, std::optional<std::filesystem::path> temp_dir);
    ResolvedSource(ResolvedSource&& other) noexcept;
    ResolvedSource& operator=(ResolvedSource&& other) noexcept;
    ResolvedSource(const ResolvedSource&) = delete;
    ResolvedSource& operator=(const ResolvedSource&) = delete;
    ~ResolvedSource();

    const std::filesystem::path& root() const { return m_root; }
    const std::optional<std::filesystem::path>& temp_dir() const { return m_temp_dir; }

private:
    void remove_temp_dir();

    std::filesystem::path m_root;
    std::optional<std::filesystem::path> m_temp_dir;
};

// <temp>/<prefix>/<unix ms>-<counter>, created with its parents (an existing one is reused).
Result<std::filesystem::path> make_temp_work_dir(std::string_view prefix);

// Extracts every entry with a safe name into destination; entries whose names hold NUL, a root or
// drive prefix, or climb above the start are skipped. Io for files, Zip for the archive.
Result<void> extract_zip(const std::filesystem::path& zip, const std::filesystem::path& destination);

// The folder's entries without junk (.idea, __MACOSX, .DS_Store, Thumbs.db, desktop.ini) and
// without names that are not valid UTF-8, sorted by path.
Result<std::vector<std::filesystem::path>> list_dir_sorted(const std::filesystem::path& folder);

// Whether the last component's extension is "jar" in any letter case (with text before the dot).
bool is_jar_file_name(const std::filesystem::path& path);

// The first folder, depth first in sorted order, whose mods/ holds a jar within two levels.
Result<std::optional<std::filesystem::path>> find_mods_dir(const std::filesystem::path& folder, int depth);
// find_mods_dir from depth 0; failing that, jars lying directly in the folder are moved into a new
// mods/ folder there. InvalidInstance when the folder holds neither.
Result<std::filesystem::path> locate_mods_folder(const std::filesystem::path& folder);
Result<ResolvedSource> resolve_modpack_source(const std::filesystem::path& path);

// The first folder, depth first in sorted order, holding a kiv-update.json file.
Result<std::optional<std::filesystem::path>> find_update_manifest(const std::filesystem::path& folder,
                                                                  int depth);
Result<ResolvedSource> resolve_update_source(const std::filesystem::path& path);

} // namespace kiv::sync
