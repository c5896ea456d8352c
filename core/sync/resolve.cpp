#include "core/sync/resolve.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>

#include "core/archive/zip_reader.h"
#include "core/base/text.h"
#include "core/modfile/jar_walk.h"
#include "core/platform/files.h"
#include "core/platform/files_at.h"
#include "core/platform/folder_changes.h"
#include "core/platform/folder_opener.h"
#include "core/platform/owned_fd.h"
#include "core/platform/work_folder.h"
#include "core/platform/write_steps.h"

namespace kiv::sync {

namespace fs = std::filesystem;

namespace {

// Folders and files that archivers and editors leave beside a pack; never a pack themselves.
constexpr std::array<std::string_view, 5> junk_names = {".idea", "__MACOSX", ".DS_Store", "Thumbs.db",
                                                        "desktop.ini"};

bool is_junk(std::string_view name) {
    return std::find(junk_names.begin(), junk_names.end(), name) != junk_names.end();
}

bool name_has_extension_ignoring_case(std::string_view name, std::string_view extension) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    const std::string_view found = name.substr(dot + 1);
    return is_valid_utf8(found) && found.size() == extension.size() && to_ascii_lower(found) == extension;
}

bool has_extension_ignoring_case(const fs::path& path, std::string_view extension) {
    return name_has_extension_ignoring_case(path.filename().native(), extension);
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

namespace {

// The plain names of an entry's safe path, as views of the entry's name.
using Components = std::vector<std::string_view>;

// The first `count` components joined, as the key of the folder they name ("" for the top).
std::string folder_key(const Components& components, size_t count) {
    std::string key;
    for (size_t index = 0; index < count; ++index) {
        if (index > 0)
            key += '/';
        key += components[index];
    }
    return key;
}

// Whether the sorted searches reach the folder named by the first `count` components: it lies
// above the depth limit and every folder on the way is one that list_dir_sorted lists.
bool reachable_by_search(const Components& components, size_t count) {
    if (count >= static_cast<size_t>(search_depth_limit))
        return false;
    for (size_t index = 0; index < count; ++index)
        if (!is_valid_utf8(components[index]) || is_junk(components[index]))
            return false;
    return true;
}

// The folders whose mods/ holds this file as a jar within the two levels find_mods_dir walks
// (mods/<jar> and mods/<folder>/<jar>), by their component count.
std::vector<size_t> mods_holders_of(const Components& components) {
    std::vector<size_t> holders;
    const size_t count = components.size();
    if (!name_has_extension_ignoring_case(components.back(), "jar"))
        return holders;
    for (const size_t below : {size_t{2}, size_t{3}})
        if (count >= below && components[count - below] == "mods" &&
            reachable_by_search(components, count - below))
            holders.push_back(count - below);
    return holders;
}

// Files beside a modpack's mods/ that reading it as an instance or a server folder looks at.
bool is_instance_file_name(std::string_view name) {
    return name == "minecraftinstance.json" || name == "kiv.json" || name == "fabric-server-launch.jar";
}

// The folders a resolution may settle on, by their keys; only folders the searches reach (fewer
// than search_depth_limit components) are ever among them.
using Holders = std::unordered_set<std::string>;

bool is_holder(const Holders& holders, const Components& components, size_t count) {
    return count < static_cast<size_t>(search_depth_limit) && holders.contains(folder_key(components, count));
}

// The longest name of one file or folder that Linux file systems hold, in bytes.
constexpr size_t file_name_limit = 255;

// An entry name for a message: a name may run to 65,535 bytes, of which the start tells enough.
std::string shown_entry_name(std::string_view name) {
    constexpr size_t shown = 120;
    if (name.size() <= shown)
        return lossy_utf8(name);
    return lossy_utf8(name.substr(0, shown)) + "\u2026";
}

uint64_t saturating_add(uint64_t left, uint64_t right) {
    return right > std::numeric_limits<uint64_t>::max() - left ? std::numeric_limits<uint64_t>::max()
                                                               : left + right;
}

} // namespace

Result<uint64_t> free_space_of(const fs::path& folder) {
    std::error_code code;
    const fs::space_info space = fs::space(folder, code);
    if (code)
        return platform::io_error(code);
    return static_cast<uint64_t>(space.available);
}

ExtractionPlan plan_extraction(const archive::ZipArchive& archive, PackKind kind) {
    // Each pass splits every name again, into views of the archive's own central directory, and
    // keeps nothing of it but the folder keys below: a name may hold tens of thousands of
    // components, and keeping them for every entry would cost gigabytes for a directory of
    // megabytes. The plan itself holds one pointer per file to extract and the keys of the
    // folders found, so it is bounded by the directory's size.
    Components components;

    // The folders a resolution may settle on: those holding mods/ with a jar (the top, where loose
    // jars are gathered, always counts), or holding kiv-update.json.
    Holders holders;
    if (kind == PackKind::Modpack)
        holders.insert("");
    for (const auto& entry : archive.entries()) {
        if (entry.is_directory() || !archive::safe_entry_parts(entry.name, components))
            continue;
        if (kind == PackKind::Modpack) {
            for (const size_t holder : mods_holders_of(components))
                holders.insert(folder_key(components, holder));
        } else if (components.back() == "kiv-update.json" &&
                   reachable_by_search(components, components.size() - 1)) {
            holders.insert(folder_key(components, components.size() - 1));
        }
    }

    ExtractionPlan plan;
    bool top_mods_folder = false;
    for (const auto& entry : archive.entries()) {
        if (!archive::safe_entry_parts(entry.name, components))
            continue;
        const size_t count = components.size();
        const std::string_view name = components.back();
        if (kind == PackKind::Modpack && components.front() == "mods" && (count > 1 || entry.is_directory()))
            top_mods_folder = true;
        if (entry.is_directory())
            continue;
        bool read = false;
        if (kind == PackKind::Modpack) {
            read = !mods_holders_of(components).empty() ||
                   (count == 1 && (name_has_extension_ignoring_case(name, "jar") || name == "manifest.json" ||
                                   name == "mods")) ||
                   (is_instance_file_name(name) && is_holder(holders, components, count - 1));
        } else {
            read =
                (name == "kiv-update.json" && is_holder(holders, components, count - 1)) ||
                (count >= 2 && components[count - 2] == "mods" && is_holder(holders, components, count - 2));
        }
        if (!read)
            continue;
        plan.files.push_back(&entry);
        plan.declared_bytes = saturating_add(plan.declared_bytes, entry.uncompressed_size);
    }
    // An empty mods folder at the top decides which refusal a pack without jars gets.
    if (top_mods_folder)
        plan.folders.emplace_back("mods");
    return plan;
}

Result<void> check_extraction(const ExtractionPlan& plan, const fs::path& zip, uint64_t free_bytes) {
    if (plan.files.size() > extraction_entry_cap)
        return CoreError::zip("archive holds more than " + std::to_string(extraction_entry_cap) +
                              " entries to extract");
    if (plan.declared_bytes > extraction_byte_ceiling)
        return CoreError::zip("refused to unpack " + platform::path_to_text(zip) +
                              ": its mod jars and pack files would take " +
                              std::to_string(plan.declared_bytes) + " bytes, more than the " +
                              std::to_string(extraction_byte_ceiling) + " bytes a pack may unpack to");
    // A file or folder name longer than the file system holds fails only once earlier files are
    // written; it is refused here, before anything is.
    Components components;
    for (const archive::ZipEntry* entry : plan.files) {
        (void)archive::safe_entry_parts(entry->name, components);
        for (const std::string_view part : components)
            if (part.size() > file_name_limit)
                return CoreError::zip("refused to unpack " + platform::path_to_text(zip) + ": entry " +
                                      shown_entry_name(entry->name) + " holds a name of " +
                                      std::to_string(part.size()) + " bytes, more than the " +
                                      std::to_string(file_name_limit) + " bytes a file name may have");
    }
    if (plan.declared_bytes > free_bytes)
        return CoreError::io("not enough free space to unpack " + platform::path_to_text(zip) +
                             ": its mod jars and pack files need " + std::to_string(plan.declared_bytes) +
                             " bytes, and only " + std::to_string(free_bytes) + " bytes are free");
    return {};
}

namespace {

// The plan of an extraction, refused (see check_extraction) before anything is written when it
// does not fit where it would be written.
Result<ExtractionPlan> checked_plan(const archive::ZipArchive& archive, const fs::path& zip, PackKind kind,
                                    const fs::path& destination, const ExtractionLimits& limits) {
    // Everything is judged on what the central directory declares, before anything is written;
    // the reader holds every entry to its declared size.
    ExtractionPlan plan = plan_extraction(archive, kind);
    const uint64_t free_bytes = TRY(limits.free_space(destination));
    TRY(check_extraction(plan, zip, free_bytes));
    return plan;
}

// Opens every planned entry once before anything is written, so that a damaged or unsupported
// entry, one whose bytes run into another's or one whose local header names another file fails
// the extraction while the destination is still untouched.
Result<void> check_planned_entries(const archive::ZipArchive& archive, const ExtractionPlan& plan) {
    for (const archive::ZipEntry* entry : plan.files) {
        TRY(archive.check_entry_opens(*entry));
        TRY(archive.check_local_name(*entry));
    }
    return {};
}

} // namespace

Result<void> extract_zip(const fs::path& zip, const fs::path& destination, PackKind kind,
                         const ExtractionLimits& limits) {
    const auto archive = TRY(archive::ZipArchive::open_file(zip));
    const ExtractionPlan plan = TRY(checked_plan(archive, zip, kind, destination, limits));
    TRY(check_planned_entries(archive, plan));

    const platform::OwnedFd root = TRY(platform::open_directory(destination));
    for (const auto& folder : plan.folders)
        TRY(platform::open_directory_at(root.get(), folder, platform::CreateMissing::Yes));
    for (const archive::ZipEntry* entry : plan.files) {
        const fs::path relative = *archive::safe_entry_path(entry->name);
        const platform::OwnedFd folder = TRY(
            platform::open_directory_at(root.get(), relative.parent_path(), platform::CreateMissing::Yes));
        platform::OwnedFd file =
            TRY(platform::create_file_at(folder.get(), relative.filename(), platform::ReplaceExisting::Yes));
        TRY(archive.read_entry_to(*entry, [&](std::string_view chunk) -> Result<void> {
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
    const platform::OwnedFd mods =
        TRY(platform::open_directory_at(work.descriptor(), "mods", platform::CreateMissing::Yes, 0700));
    for (const auto& jar : jars) {
        std::error_code code;
        const fs::path target = fs::absolute(jar, code);
        if (code)
            return platform::io_error(code);
        TRY(platform::create_link_at(mods.get(), jar.filename().native(), target));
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
    const platform::OwnedFd root = TRY(platform::open_directory(folder));
    const platform::OwnedFd mods =
        TRY(platform::open_directory_at(root.get(), "mods", platform::CreateMissing::Yes, 0700));
    for (const auto& jar : jars)
        TRY(platform::rename_entry_at(root.get(), jar.filename().native(), mods.get(),
                                      jar.filename().native()));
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
    TRY(extract_zip(path, work.path(), PackKind::Modpack));
    auto root = TRY(locate_mods_folder(work.path()));
    return ResolvedSource{std::move(root), std::move(work)};
}

namespace {

CoreError no_manifest_error(const fs::path& pack) {
    return CoreError::other("No kiv-update.json found in " + platform::path_to_text(pack) +
                            ". Ask for the update zip or folder your pack author shared.");
}

} // namespace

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
        TRY(extract_zip(path, work->path(), PackKind::UpdatePack));
        start = work->path();
    } else {
        return CoreError::invalid_instance("Expected an update folder or .zip file: " +
                                           platform::path_to_text(path));
    }
    auto found = TRY(find_update_manifest(start, 0));
    if (!found)
        return no_manifest_error(path);
    return ResolvedSource{std::move(*found), std::move(work)};
}

UpdateManifestSource::UpdateManifestSource(ResolvedSource folder) : m_folder(std::move(folder)) {}

UpdateManifestSource::UpdateManifestSource(archive::ZipArchive archive, const archive::ZipEntry& entry,
                                           std::unordered_map<std::string, Carried> carried)
    : m_archive(std::move(archive)), m_entry(&entry), m_carried(std::move(carried)) {}

UpdateManifestSource::Carried UpdateManifestSource::carried_entry(const std::string& file_name) const {
    const auto found = m_carried.find(file_name);
    return found == m_carried.end() ? Carried{} : found->second;
}

namespace {

// The tree an update-pack extraction would leave, worked out from its plan: the file each path
// would hold (a later entry of a name replaces the earlier one) and the folders made on the way.
// The folders the search enters are exactly these, so the folder it finds is the first one, in
// the order of the search (sorted names, a folder before what lies below it), that holds a
// kiv-update.json and that the search reaches.
struct PlannedTree {
    std::unordered_map<std::string, const archive::ZipEntry*> files;
    std::unordered_set<std::string> folders;
    // The folder found, as its components, with the entry of its kiv-update.json.
    std::optional<std::vector<std::string_view>> found;
    const archive::ZipEntry* manifest = nullptr;
};

PlannedTree planned_tree(const ExtractionPlan& plan) {
    PlannedTree tree;
    Components components;
    for (const archive::ZipEntry* entry : plan.files) {
        if (!archive::safe_entry_parts(entry->name, components))
            continue;
        for (size_t count = 1; count < components.size(); ++count)
            tree.folders.insert(folder_key(components, count));
        tree.files[folder_key(components, components.size())] = entry;
    }
    for (const archive::ZipEntry* entry : plan.files) {
        if (!archive::safe_entry_parts(entry->name, components) || components.back() != "kiv-update.json" ||
            !reachable_by_search(components, components.size() - 1))
            continue;
        const std::vector<std::string_view> holder(components.begin(), components.end() - 1);
        // std::string_view compares as unsigned bytes, and a vector before the longer ones it
        // starts: the search's own order.
        if (!tree.found || holder < *tree.found) {
            tree.found = holder;
            tree.manifest = tree.files.at(folder_key(components, components.size()));
        }
    }
    return tree;
}

// Whether writing the plan would meet a file where a later one needs a folder (or the reverse),
// which fails the extraction.
bool has_clash(const PlannedTree& tree) {
    return std::any_of(tree.files.begin(), tree.files.end(),
                       [&](const auto& file) { return tree.folders.contains(file.first); });
}

} // namespace

Result<UpdateManifestSource> locate_update_manifest(const fs::path& path, const ExtractionLimits& limits) {
    if (platform::is_dir(path) || !is_zip_input(path))
        return UpdateManifestSource{TRY(resolve_update_source(path))};
    // The checks of a resolution up to the first write, where the work folder would be made.
    const fs::path temp_base = TRY(platform::private_temp_base());
    auto archive = TRY(archive::ZipArchive::open_file(path));
    const ExtractionPlan plan = TRY(checked_plan(archive, path, PackKind::UpdatePack, temp_base, limits));
    TRY(check_planned_entries(archive, plan));
    const PlannedTree tree = planned_tree(plan);
    if (has_clash(tree))
        return UpdateManifestSource{TRY(resolve_update_source(path))};
    if (!tree.manifest)
        return no_manifest_error(path);
    // The files directly in the mods/ beside the manifest found: the jars the pack carries.
    const std::string mods_prefix =
        folder_key(*tree.found, tree.found->size()) + (tree.found->empty() ? "mods/" : "/mods/");
    const auto directly_in_mods = [&](const std::string& key) {
        return key.size() > mods_prefix.size() && key.starts_with(mods_prefix) &&
               key.find('/', mods_prefix.size()) == std::string::npos;
    };
    std::unordered_map<std::string, UpdateManifestSource::Carried> carried;
    for (const auto& [key, entry] : tree.files)
        if (directly_in_mods(key))
            carried.emplace(key.substr(mods_prefix.size()), UpdateManifestSource::Carried{entry, false});
    for (const std::string& key : tree.folders)
        if (directly_in_mods(key))
            carried.emplace(key.substr(mods_prefix.size()), UpdateManifestSource::Carried{nullptr, true});
    const archive::ZipEntry& manifest = *tree.manifest;
    return UpdateManifestSource{std::move(archive), manifest, std::move(carried)};
}

} // namespace kiv::sync
