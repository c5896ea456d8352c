#pragma once

// Packs given as a folder or a zip, resolved to a folder on disk. A zip is extracted (safely: no
// entry lands outside the extraction folder, nothing is written through a link, and the whole
// extraction is capped) into a fresh private work folder, and the folder holding mods/ (a
// modpack) or kiv-update.json (an update pack) is found within six levels. A folder the user
// gave is only ever read. The ResolvedSource owns its work folder and removes it when released.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/platform/work_folder.h"

namespace kiv::sync {

inline constexpr std::string_view update_zip_prefix = "kiv-update-zip";
inline constexpr std::string_view modpack_zip_prefix = "kiv-modpack-zip";
// A search does not examine folders this many levels below its start.
inline constexpr int search_depth_limit = 7;
// What one extraction may write: the bytes a pack fetched by link may hold (1 GiB), and a number
// of files and folders far above any real pack or instance. A zip that declares more is refused
// before anything is written.
inline constexpr uint64_t extraction_byte_cap = 1073741824;
inline constexpr uint64_t extraction_entry_cap = 100000;

// A resolved pack. Move-only: each resolution has one owner, and releasing it removes the work
// folder (a zip's extraction, or the mods/ folder made for a folder of loose jars) with everything
// in it. root() lies inside temp_dir() then, so it is used only while the record is held.
class ResolvedSource {
public:
    ResolvedSource(std::filesystem::path root, std::optional<platform::WorkFolder> work);

    const std::filesystem::path& root() const { return m_root; }
    std::optional<std::filesystem::path> temp_dir() const;

private:
    std::filesystem::path m_root;
    std::optional<platform::WorkFolder> m_work;
};

// A private work folder <temp>/kiv-<uid>/<prefix>/<unix ms>-<counter> (see WorkFolder).
Result<platform::WorkFolder> make_temp_work_dir(std::string_view prefix);

// Extracts every entry with a safe name into destination; entries whose names hold NUL, a root or
// drive prefix, or climb above the start are skipped. Files are created exclusively below the
// destination and never through a link (a later entry of the same name replaces the earlier
// file). More than extraction_entry_cap entries or extraction_byte_cap bytes is a Zip error
// before anything is written. Io for files, Zip for the archive.
Result<void> extract_zip(const std::filesystem::path& zip, const std::filesystem::path& destination);

// The folder's entries without junk (.idea, __MACOSX, .DS_Store, Thumbs.db, desktop.ini) and
// without names that are not valid UTF-8, sorted by path.
Result<std::vector<std::filesystem::path>> list_dir_sorted(const std::filesystem::path& folder);

// Whether the last component's extension is "jar" in any letter case (with text before the dot).
bool is_jar_file_name(const std::filesystem::path& path);

// The first folder, depth first in sorted order, whose mods/ holds a jar within two levels.
Result<std::optional<std::filesystem::path>> find_mods_dir(const std::filesystem::path& folder, int depth);
// find_mods_dir from depth 0; failing that, jars lying directly in the folder are moved into a new
// mods/ folder there. Only for a folder the core made itself (a zip's extraction).
// InvalidInstance when the folder holds neither.
Result<std::filesystem::path> locate_mods_folder(const std::filesystem::path& folder);
// A folder is only read: when its jars lie directly in it, the result is a work folder whose
// mods/ links to them. A zip is extracted and its extraction restructured as locate_mods_folder does.
Result<ResolvedSource> resolve_modpack_source(const std::filesystem::path& path);

// The first folder, depth first in sorted order, holding a kiv-update.json file. Links to folders
// are not entered, so the pack's files are never reached through a link below the start.
Result<std::optional<std::filesystem::path>> find_update_manifest(const std::filesystem::path& folder,
                                                                  int depth);
Result<ResolvedSource> resolve_update_source(const std::filesystem::path& path);

} // namespace kiv::sync
