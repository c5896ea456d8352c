#pragma once

// Packs given as a folder or a zip, resolved to a folder on disk. A zip is extracted (safely: no
// entry lands outside the extraction folder, nothing is written through a link, only what is read
// is written, and a zip bomb is refused before anything is) into a fresh private work folder, and
// the folder holding mods/ (a modpack) or kiv-update.json (an update pack) is found within six
// levels. A folder the user gave is only ever read. The ResolvedSource owns its work folder and
// removes it when released.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/archive/zip_reader.h"
#include "core/base/result.h"
#include "core/platform/work_folder.h"

namespace kiv::sync {

inline constexpr std::string_view update_zip_prefix = "kiv-update-zip";
inline constexpr std::string_view modpack_zip_prefix = "kiv-modpack-zip";
// A search does not examine folders this many levels below its start.
inline constexpr int search_depth_limit = 7;
// Which kind of pack a zip is given as, and so which of its entries an extraction writes.
enum class PackKind { Modpack, UpdatePack };

// Bounds of one extraction, judged on the central directory before anything is written. Only the
// files the resolution and the job after it read are extracted (see plan_extraction); they may
// number this many, far above the jars of any real pack, and may declare at most this many bytes
// in all, far above any real pack too (an export carrying a few sparse 4 GiB jars passes). Within
// that ceiling what is bounded is what an extraction would write: it must fit in the
// destination's free space. How far the zip shrank its files plays no part: a jar of zeros
// deflates a thousandfold, and KIV's own export of one must unpack again.
inline constexpr uint64_t extraction_entry_cap = 100000;
inline constexpr uint64_t extraction_byte_ceiling = uint64_t(64) << 30;

// The bytes this account may still write on the file system that holds a folder. Io when it
// cannot be told.
Result<uint64_t> free_space_of(const std::filesystem::path& folder);

struct ExtractionLimits {
    // Where an extraction learns its free space; tests give another answer.
    std::function<Result<uint64_t>(const std::filesystem::path& folder)> free_space = free_space_of;
};

// What an extraction of a pack zip writes: the files (in central-directory order) that resolving
// the pack and then its job read, as the searches below look for them, and the folders whose
// presence alone changes what a resolution says. For a modpack: the jars directly in, or one
// folder below, each mods/ folder a search can reach, the instance file (minecraftinstance.json)
// and a server's kiv.json and fabric-server-launch.jar beside such a mods/ or at the top, the jars
// and manifest.json at the top, and a mods folder at the top. For an update pack: each
// kiv-update.json a search can reach and the files directly in the mods/ folder beside it. The
// rest of an installed instance (worlds, map caches, configs) is never read and never written.
struct ExtractionPlan {
    std::vector<const archive::ZipEntry*> files;
    std::vector<std::filesystem::path> folders;
    // The uncompressed size the files declare; the reader holds every entry to it.
    uint64_t declared_bytes = 0;
};
ExtractionPlan plan_extraction(const archive::ZipArchive& archive, PackKind kind);
// Whether a plan may be written: Zip when it holds more than extraction_entry_cap files or declares
// more than extraction_byte_ceiling bytes, Io when it needs more than free_bytes. The texts name
// the zip.
Result<void> check_extraction(const ExtractionPlan& plan, const std::filesystem::path& zip,
                              uint64_t free_bytes);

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

// Extracts the planned entries of a pack zip into destination, once check_extraction has passed
// them against the destination's free space; entries whose names hold NUL, a root or drive prefix,
// or climb above the start are never extracted. Files are created exclusively below the
// destination and never through a link (a later entry of the same name replaces the earlier
// file). Io for files, Zip for the archive.
Result<void> extract_zip(const std::filesystem::path& zip, const std::filesystem::path& destination,
                         PackKind kind, const ExtractionLimits& limits = {});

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

// Where an update pack's kiv-update.json lies, found as resolve_update_source finds it but, for a
// zip, without extracting anything: the zip passes every check its extraction makes before it
// writes (the plan's bounds against the free space of the private temporary folder, each planned
// entry opened), and the entry is the one that extraction would leave in the folder the search
// finds. Only the entries' data goes unread. A zip whose planned files would clash on disk (a
// file where another needs a folder) is extracted after all, so it fails as extraction fails.
// For the callers that need the manifest (reading it, previewing, checking a cached pack) and the
// import, which reads each carried jar it needs from the zip straight into its copy.
class UpdateManifestSource {
public:
    // What an extraction would leave at a name (see carried_entry).
    struct Carried {
        const archive::ZipEntry* file = nullptr;
        bool folder = false;
    };

    explicit UpdateManifestSource(ResolvedSource folder);
    UpdateManifestSource(archive::ZipArchive archive, const archive::ZipEntry& entry,
                         std::unordered_map<std::string, Carried> carried = {});

    // The folder holding kiv-update.json, for a folder given (or a zip that was extracted); null
    // for a zip read in place.
    const ResolvedSource* folder() const { return m_folder ? &*m_folder : nullptr; }
    // The zip and its kiv-update.json entry, for a zip read in place.
    const archive::ZipArchive* archive() const { return m_archive ? &*m_archive : nullptr; }
    const archive::ZipEntry* entry() const { return m_entry; }
    // For a zip read in place: what an extraction would have left as mods/<file_name> beside the
    // kiv-update.json found: the entry of a file (a later entry of a name replacing an earlier
    // one), a folder, or nothing.
    Carried carried_entry(const std::string& file_name) const;

private:
    std::optional<ResolvedSource> m_folder;
    std::optional<archive::ZipArchive> m_archive;
    const archive::ZipEntry* m_entry = nullptr;
    std::unordered_map<std::string, Carried> m_carried;
};
Result<UpdateManifestSource> locate_update_manifest(const std::filesystem::path& path,
                                                    const ExtractionLimits& limits = {});

} // namespace kiv::sync
