#include "core/sync/resolve.h"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "core/archive/zip_reader.h"
#include "core/base/text.h"
#include "core/modfile/jar_walk.h"
#include "core/platform/files.h"

namespace kiv::sync {

namespace fs = std::filesystem;

namespace {

// Folders and files that archivers and editors leave beside a pack; never a pack themselves.
constexpr std::array<std::string_view, 5> junk_names = {".idea", "__MACOSX", ".DS_Store", "Thumbs.db",
                                                        "desktop.ini"};

bool is_junk(std::string_view name) {
    return std::find(junk_names.begin(), junk_names.end(), name) != junk_names.end();
}

bool has_extension_ignoring_case(const fs::path& path, std::string_view extension) {
    const std::string name = path.filename().native();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    const std::string_view found = std::string_view(name).substr(dot + 1);
    return is_valid_utf8(found) && found.size() == extension.size() && to_ascii_lower(found) == extension;
}

bool is_zip_input(const fs::path& path) {
    return platform::is_file(path) && has_extension_ignoring_case(path, "zip");
}

// Whether the walk of a mods folder meets a jar file at most two levels down. Links are not
// followed and entries that cannot be read are passed over.
bool mods_folder_has_jar(const fs::path& mods) {
    std::error_code code;
    fs::recursive_directory_iterator walk(mods, fs::directory_options::skip_permission_denied, code);
    if (code)
        return false;
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(code)) {
        if (code)
            return false;
        std::error_code status_code;
        const auto status = walk->symlink_status(status_code);
        if (!status_code && fs::is_regular_file(status) && is_jar_file_name(walk->path()))
            return true;
        if (walk.depth() >= 1)
            walk.disable_recursion_pending();
    }
    return false;
}

Result<std::vector<fs::path>> top_level_jars(const fs::path& folder) {
    auto entries = TRY(platform::list_directory(folder));
    std::vector<fs::path> jars;
    for (auto& entry : entries)
        if (platform::is_file(entry) && is_jar_file_name(entry))
            jars.push_back(std::move(entry));
    return jars;
}

enum class FolderLinks { Enter, Skip };

bool is_folder_link(const fs::path& path) {
    std::error_code code;
    return fs::is_symlink(fs::symlink_status(path, code));
}

// The first folder, the start included, for which `matches` holds: depth first, sub-folders in
// sorted order, down to the depth limit.
template <typename Predicate>
Result<std::optional<fs::path>> search_folders(const fs::path& folder, int depth, FolderLinks links,
                                               const Predicate& matches) {
    if (depth >= search_depth_limit)
        return std::optional<fs::path>{};
    if (matches(folder))
        return std::optional<fs::path>{folder};
    for (const auto& entry : TRY(list_dir_sorted(folder))) {
        if (!platform::is_dir(entry) || (links == FolderLinks::Skip && is_folder_link(entry)))
            continue;
        auto found = TRY(search_folders(entry, depth + 1, links, matches));
        if (found)
            return found;
    }
    return std::optional<fs::path>{};
}

} // namespace

ResolvedSource::ResolvedSource(fs::path root, std::optional<platform::WorkFolder> work)
    : m_root(std::move(root)), m_work(std::move(work)) {}

std::optional<fs::path> ResolvedSource::temp_dir() const {
    if (!m_work)
        return std::nullopt;
    return m_work->path();
}

Result<platform::WorkFolder> make_temp_work_dir(std::string_view prefix) {
    return platform::WorkFolder::create(prefix);
}

Result<void> extract_zip(const fs::path& zip, const fs::path& destination) {
    const auto archive = TRY(archive::ZipArchive::open_file(zip));
    // The caps are judged on what the central directory declares, before anything is written;
    // the reader holds every entry to its declared size, and the running count below holds the
    // total even so.
    uint64_t entry_count = 0;
    uint64_t declared_bytes = 0;
    for (const auto& entry : archive.entries()) {
        if (!archive::safe_entry_path(entry.name))
            continue;
        ++entry_count;
        if (!entry.is_directory())
            declared_bytes += std::min<uint64_t>(entry.uncompressed_size, extraction_byte_cap + 1);
        if (entry_count > extraction_entry_cap)
            return CoreError::zip("archive holds more than " + std::to_string(extraction_entry_cap) +
                                  " entries to extract");
        if (declared_bytes > extraction_byte_cap)
            return CoreError::zip("archive would extract more than " + std::to_string(extraction_byte_cap) +
                                  " bytes");
    }

    const platform::OwnedFd root = TRY(platform::open_directory(destination));
    uint64_t written = 0;
    for (const auto& entry : archive.entries()) {
        TRY(archive.check_entry_opens(entry));
        const auto relative = archive::safe_entry_path(entry.name);
        if (!relative)
            continue;
        if (entry.is_directory()) {
            TRY(platform::open_directory_at(root.get(), *relative, platform::CreateMissing::Yes));
            continue;
        }
        const platform::OwnedFd folder = TRY(
            platform::open_directory_at(root.get(), relative->parent_path(), platform::CreateMissing::Yes));
        platform::OwnedFd file =
            TRY(platform::create_file_at(folder.get(), relative->filename(), platform::ReplaceExisting::Yes));
        TRY(archive.read_entry_to(entry, [&](std::string_view chunk) -> Result<void> {
            written += chunk.size();
            if (written > extraction_byte_cap)
                return CoreError::zip("archive would extract more than " +
                                      std::to_string(extraction_byte_cap) + " bytes");
            return platform::write_all(file.get(), chunk);
        }));
        TRY(file.close());
    }
    return {};
}

Result<std::vector<fs::path>> list_dir_sorted(const fs::path& folder) {
    auto entries = TRY(platform::list_directory(folder));
    std::vector<fs::path> kept;
    kept.reserve(entries.size());
    for (auto& entry : entries) {
        const std::string name = entry.filename().native();
        if (is_valid_utf8(name) && !is_junk(name))
            kept.push_back(std::move(entry));
    }
    std::sort(kept.begin(), kept.end(), modfile::path_less);
    return kept;
}

bool is_jar_file_name(const fs::path& path) { return has_extension_ignoring_case(path, "jar"); }

Result<std::optional<fs::path>> find_mods_dir(const fs::path& folder, int depth) {
    return search_folders(folder, depth, FolderLinks::Enter, [](const fs::path& candidate) {
        return platform::is_dir(candidate / "mods") && mods_folder_has_jar(candidate / "mods");
    });
}

namespace {

CoreError no_mods_error(const fs::path& folder) {
    if (platform::is_file(folder / "manifest.json") && !platform::is_dir(folder / "mods"))
        return CoreError::invalid_instance("This zip looks like a CurseForge modpack export (manifest.json) "
                                           "without mod jars. Zip your friend's "
                                           "installed instance folder (the one that contains mods/), or use "
                                           "the folder directly instead of the "
                                           "CurseForge download zip.");
    return CoreError::invalid_instance(
        "No mods/ folder or mod jars found in " + platform::path_to_text(folder) +
        ". Use a folder or zip that contains a mods/ directory (for example your "
        "friend's Minecraft instance folder).");
}

// A mods entry that is already there (a mods/ without jars) refuses loose jars beside it.
Result<void> check_no_mods_entry(const fs::path& folder) {
    std::error_code code;
    if (fs::exists(fs::symlink_status(folder / "mods", code)))
        return platform::io_error(std::make_error_code(std::errc::file_exists));
    return {};
}

// The loose jars of a folder the user gave, as a pack: a work folder whose mods/ holds a link to
// each jar, so the folder itself is never changed.
Result<ResolvedSource> link_loose_jars(const fs::path& folder, const std::vector<fs::path>& jars) {
    TRY(check_no_mods_entry(folder));
    platform::WorkFolder work = TRY(make_temp_work_dir(modpack_zip_prefix));
    const fs::path mods = work.path() / "mods";
    TRY(platform::create_private_directories(mods));
    for (const auto& jar : jars) {
        std::error_code code;
        const fs::path target = fs::absolute(jar, code);
        if (!code)
            fs::create_symlink(target, mods / jar.filename(), code);
        if (code)
            return platform::io_error(code);
    }
    fs::path root = work.path();
    return ResolvedSource{std::move(root), std::move(work)};
}

} // namespace

Result<fs::path> locate_mods_folder(const fs::path& folder) {
    if (auto found = TRY(find_mods_dir(folder, 0)))
        return *found;
    const auto jars = TRY(top_level_jars(folder));
    if (jars.empty())
        return no_mods_error(folder);
    // The core's own extraction is turned into a pack in place; a mods entry that is already
    // there makes this fail before anything is moved.
    TRY(check_no_mods_entry(folder));
    const fs::path mods = folder / "mods";
    TRY(platform::create_private_directories(mods));
    for (const auto& jar : jars) {
        std::error_code code;
        fs::rename(jar, mods / jar.filename(), code);
        if (code)
            return platform::io_error(code);
    }
    return folder;
}

Result<ResolvedSource> resolve_modpack_source(const fs::path& path) {
    if (platform::is_dir(path)) {
        if (auto found = TRY(find_mods_dir(path, 0)))
            return ResolvedSource{std::move(*found), std::nullopt};
        const auto jars = TRY(top_level_jars(path));
        if (jars.empty())
            return no_mods_error(path);
        return link_loose_jars(path, jars);
    }
    if (!is_zip_input(path))
        return CoreError::invalid_instance("Expected a modpack folder or .zip file: " +
                                           platform::path_to_text(path));
    // The work folder goes with this function on every failure.
    platform::WorkFolder work = TRY(make_temp_work_dir(modpack_zip_prefix));
    TRY(extract_zip(path, work.path()));
    auto root = TRY(locate_mods_folder(work.path()));
    return ResolvedSource{std::move(root), std::move(work)};
}

Result<std::optional<fs::path>> find_update_manifest(const fs::path& folder, int depth) {
    return search_folders(folder, depth, FolderLinks::Skip, [](const fs::path& candidate) {
        return platform::is_file(candidate / "kiv-update.json");
    });
}

Result<ResolvedSource> resolve_update_source(const fs::path& path) {
    fs::path start;
    std::optional<platform::WorkFolder> work;
    if (platform::is_dir(path)) {
        start = path;
    } else if (is_zip_input(path)) {
        // The work folder goes with this function on every failure.
        work = TRY(make_temp_work_dir(update_zip_prefix));
        TRY(extract_zip(path, work->path()));
        start = work->path();
    } else {
        return CoreError::invalid_instance("Expected an update folder or .zip file: " +
                                           platform::path_to_text(path));
    }
    auto found = TRY(find_update_manifest(start, 0));
    if (!found)
        return CoreError::other("No kiv-update.json found in " + platform::path_to_text(path) +
                                ". Ask for the update zip or folder your pack author shared.");
    return ResolvedSource{std::move(*found), std::move(work)};
}

} // namespace kiv::sync
