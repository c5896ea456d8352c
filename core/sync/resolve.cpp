#include "core/sync/resolve.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <system_error>

#include "core/archive/zip_reader.h"
#include "core/base/text.h"
#include "core/base/unique_number.h"
#include "core/modfile/jar_walk.h"
#include "core/platform/environment.h"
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

uint64_t unix_milliseconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return milliseconds < 0 ? 0 : static_cast<uint64_t>(milliseconds);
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

// The first folder, the start included, for which `matches` holds: depth first, sub-folders in
// sorted order, down to the depth limit.
template <typename Predicate>
Result<std::optional<fs::path>> search_folders(const fs::path& folder, int depth, const Predicate& matches) {
    if (depth >= search_depth_limit)
        return std::optional<fs::path>{};
    if (matches(folder))
        return std::optional<fs::path>{folder};
    for (const auto& entry : TRY(list_dir_sorted(folder))) {
        if (!platform::is_dir(entry))
            continue;
        auto found = TRY(search_folders(entry, depth + 1, matches));
        if (found)
            return found;
    }
    return std::optional<fs::path>{};
}

} // namespace

ResolvedSource::ResolvedSource(fs::path root, std::optional<fs::path> temp_dir)
    : m_root(std::move(root)), m_temp_dir(std::move(temp_dir)) {}

ResolvedSource::ResolvedSource(ResolvedSource&& other) noexcept
    : m_root(std::move(other.m_root)), m_temp_dir(std::exchange(other.m_temp_dir, std::nullopt)) {}

ResolvedSource& ResolvedSource::operator=(ResolvedSource&& other) noexcept {
    if (this != &other) {
        remove_temp_dir();
        m_root = std::move(other.m_root);
        m_temp_dir = std::exchange(other.m_temp_dir, std::nullopt);
    }
    return *this;
}

ResolvedSource::~ResolvedSource() { remove_temp_dir(); }

void ResolvedSource::remove_temp_dir() {
    if (!m_temp_dir)
        return;
    std::error_code ignored;
    fs::remove_all(*m_temp_dir, ignored);
    m_temp_dir.reset();
}

Result<fs::path> make_temp_work_dir(std::string_view prefix) {
    const fs::path prefix_folder = platform::temp_dir() / fs::path(std::string(prefix));
    TRY(platform::create_directories(prefix_folder));
    const uint64_t milliseconds = unix_milliseconds();
    const uint64_t number = next_unique_number();
    const fs::path folder = prefix_folder / (std::to_string(milliseconds) + "-" + std::to_string(number));
    TRY(platform::create_directories(folder));
    return folder;
}

Result<void> extract_zip(const fs::path& zip, const fs::path& destination) {
    const auto archive = TRY(archive::ZipArchive::open_file(zip));
    for (const auto& entry : archive.entries()) {
        TRY(archive.check_entry_opens(entry));
        const auto relative = archive::safe_entry_path(entry.name);
        if (!relative)
            continue;
        const fs::path target = destination / *relative;
        if (entry.is_directory()) {
            TRY(platform::create_directories(target));
            continue;
        }
        TRY(platform::create_directories(target.parent_path()));
        TRY(archive.extract_entry_to(entry, target));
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
    return search_folders(folder, depth, [](const fs::path& candidate) {
        return platform::is_dir(candidate / "mods") && mods_folder_has_jar(candidate / "mods");
    });
}

Result<fs::path> locate_mods_folder(const fs::path& folder) {
    if (auto found = TRY(find_mods_dir(folder, 0)))
        return *found;
    const auto jars = TRY(top_level_jars(folder));
    if (!jars.empty()) {
        // A folder of loose jars is turned into a pack in place; a mods entry that is already
        // there (a mods/ without jars) makes this fail before anything is moved.
        const fs::path mods = folder / "mods";
        std::error_code code;
        if (!fs::create_directory(mods, code) || code)
            return code ? platform::io_error(code)
                        : platform::io_error(std::make_error_code(std::errc::file_exists));
        for (const auto& jar : TRY(top_level_jars(folder))) {
            fs::rename(jar, mods / jar.filename(), code);
            if (code)
                return platform::io_error(code);
        }
        return folder;
    }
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

Result<ResolvedSource> resolve_modpack_source(const fs::path& path) {
    if (platform::is_dir(path))
        return ResolvedSource{TRY(locate_mods_folder(path)), std::nullopt};
    if (!is_zip_input(path))
        return CoreError::invalid_instance("Expected a modpack folder or .zip file: " +
                                           platform::path_to_text(path));
    const fs::path work = TRY(make_temp_work_dir(modpack_zip_prefix));
    // A failed resolution leaves its extraction folder behind under the prefix folder.
    TRY(extract_zip(path, work));
    auto root = TRY(locate_mods_folder(work));
    return ResolvedSource{std::move(root), work};
}

Result<std::optional<fs::path>> find_update_manifest(const fs::path& folder, int depth) {
    return search_folders(folder, depth, [](const fs::path& candidate) {
        return platform::is_file(candidate / "kiv-update.json");
    });
}

Result<ResolvedSource> resolve_update_source(const fs::path& path) {
    fs::path start;
    std::optional<fs::path> work;
    if (platform::is_dir(path)) {
        start = path;
    } else if (is_zip_input(path)) {
        work = TRY(make_temp_work_dir(update_zip_prefix));
        TRY(extract_zip(path, *work));
        start = *work;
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
