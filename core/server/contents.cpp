#include "core/server/contents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/text.h"
#include "core/platform/entry_listing.h"
#include "core/platform/file_names.h"
#include "core/platform/files.h"
#include "core/platform/folder_opener.h"
#include "core/platform/output_folder.h"
#include "core/platform/source_files.h"
#include "core/platform/write_steps.h"

namespace kiv::server {

namespace fs = std::filesystem;

namespace {

// The configs of these mods only matter to a game client (rendering, shaders, HUD, input).
constexpr std::array<std::string_view, 18> client_config_keywords = {
    "client",
    "iris",
    "sodium",
    "indium",
    "flywheel",
    "etf",
    "emf",
    "appleskin",
    "ponder-client",
    "jei",
    "entity_texture",
    "entity_model",
    "notenoughanimations",
    "mousetweaks",
    "realcamera",
    "weatherrefind",
    "soundphysics",
    "creategoggles",
};

constexpr size_t client_world_warning_limit = 8;
const std::string world_folder_name = "world";

// The path text lower-cased as the Unicode lower-case mapping does it, as far as it can matter
// to the ASCII keywords: ASCII letters, the Kelvin sign (U+212A, lower-case "k") and the dotted
// capital I (U+0130, lower-case "i" + U+0307). Every other character either has no lower-case
// form or one outside ASCII, so it can neither make nor break a keyword match and stays as it is.
std::string config_match_text(const fs::path& relative) {
    const std::string text = platform::path_to_text(relative);
    std::string lowered;
    lowered.reserve(text.size());
    for (size_t index = 0; index < text.size(); ++index) {
        const char character = text[index];
        if (character == '\\')
            lowered += '/';
        else if (character >= 'A' && character <= 'Z')
            lowered += static_cast<char>(character - 'A' + 'a');
        else if (text.compare(index, 3, "\u212A") == 0) {
            lowered += 'k';
            index += 2;
        } else if (text.compare(index, 2, "\u0130") == 0) {
            lowered += "i\u0307";
            index += 1;
        } else
            lowered += character;
    }
    return lowered;
}

// A server folder is started from Windows scripts too, so its names keep the portable rule.
bool is_plain_name(std::string_view name) {
    return platform::is_plain_file_name(name, platform::NameRule::Portable);
}

// Calls `visit` with each regular file below `root` (the root itself followed if it is a link,
// nothing below it), giving the path relative to the root. Folders that cannot be listed and
// entries that cannot be examined are skipped, as are links and special files. The listing's own
// entry types tell files, folders and links apart, so a dry run's count of hundreds of configs
// asks the system for no file's attributes; only where a file system leaves the type out is the
// entry itself asked.
template <typename Visit, typename Listed>
Result<void> walk_regular_files(const fs::path& root, Visit&& visit, Listed&& listed) {
    // Each folder still to list, with its path relative to the root.
    std::vector<std::pair<fs::path, fs::path>> pending{{root, fs::path()}};
    while (!pending.empty()) {
        const auto [folder, relative_folder] = std::move(pending.back());
        pending.pop_back();
        DIR* listing = ::opendir(folder.c_str());
        if (listing == nullptr)
            continue;
        const auto close_listing = [](DIR* open) { ::closedir(open); };
        const std::unique_ptr<DIR, decltype(close_listing)> owner(listing, close_listing);
        listed(folder);
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat status {};
                if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR)
                pending.emplace_back(folder / name, relative_folder / name);
            else if (type == DT_REG)
                TRY(visit(relative_folder / name, folder / name));
        }
    }
    return {};
}

template <typename Visit> Result<void> walk_regular_files(const fs::path& root, Visit&& visit) {
    return walk_regular_files(root, std::forward<Visit>(visit), [](const fs::path&) {});
}

// The name with its ASCII letters in the other case.
std::string with_other_letter_case(std::string_view name) {
    std::string swapped(name);
    for (char& character : swapped) {
        if (character >= 'a' && character <= 'z')
            character = static_cast<char>(character - 'a' + 'A');
        else if (character >= 'A' && character <= 'Z')
            character = static_cast<char>(character - 'A' + 'a');
    }
    return swapped;
}

// The name under which `folder` lists the entry that `name` found: `name` itself when it is
// listed so, else the one entry that differs from it only in letter case, else `name`.
std::string listed_name(const fs::path& folder, const std::string& name) {
    const Result<platform::OwnedFd> opened = platform::open_directory(folder);
    if (opened.is_error())
        return name;
    const std::string lowered = to_ascii_lower(name);
    std::optional<std::string> other_case;
    size_t other_cases = 0;
    for (std::string& listed : platform::entry_names_at(opened->get())) {
        if (listed == name)
            return name;
        if (to_ascii_lower(listed) == lowered && other_cases++ == 0)
            other_case = std::move(listed);
    }
    return other_cases == 1 ? *other_case : name;
}

// The path with each existing part named as its folder lists it. A file system that ignores
// letter case (exFAT, FAT) finds Inst/config as inst/CONFIG too, and neither the resolved path nor
// the file's identity tells the two apart: the exFAT driver through FUSE gives each name it is
// asked for an inode number of its own. A folder is listed only where a part's name with its
// letters in the other case finds an entry as well, which on a file system that tells case apart
// happens only when both names are there.
fs::path with_listed_names(const fs::path& path) {
    fs::path listed = path.root_path();
    const fs::path relative = path.relative_path();
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        struct stat status {};
        if (part->empty() || ::lstat((listed / *part).c_str(), &status) != 0) {
            for (; part != relative.end(); ++part)
                listed /= *part;
            break;
        }
        const std::string name = part->native();
        const std::string swapped = with_other_letter_case(name);
        listed /= swapped != name && ::lstat((listed / swapped).c_str(), &status) == 0
                      ? listed_name(listed, name)
                      : name;
    }
    return listed;
}

// The path as the system resolves it: absolute, with the links of its existing part followed,
// "." and ".." gone and its existing part named as listed, so two names of one folder compare
// equal.
fs::path resolved(const fs::path& path) {
    std::error_code code;
    fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path, code);
    if (code)
        return path.lexically_normal();
    fs::path canonical = fs::weakly_canonical(absolute, code);
    return code ? absolute.lexically_normal() : with_listed_names(canonical);
}

// Whether `inner` is `outer` or lies below it, compared component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto inner_part = inner.begin();
    for (auto outer_part = outer.begin(); outer_part != outer.end(); ++outer_part, ++inner_part) {
        if (outer_part->empty())
            continue; // the empty last part of a path ending in a separator
        if (inner_part == inner.end() || *inner_part != *outer_part)
            return false;
    }
    return true;
}

// A folder tree to copy, in the order of a copy made entry after entry: its files, and its
// warnings, each with the number of files listed before it.
struct TreeCopy {
    std::vector<platform::StagedFolder::FileCopy> copies;
    std::vector<std::pair<size_t, std::string>> warnings;
};

// Makes the folders of the copy of `source` at `destination` and lists its files into `tree`,
// stopping at the first folder that cannot be made or listed, or entry that cannot be examined.
Result<void> plan_tree_copy(const fs::path& source, platform::StagedFolder& server,
                            const fs::path& destination, TreeCopy& tree) {
    TRY(server.make_folder(destination));
    Result<std::vector<fs::path>> entries = platform::list_directory(source);
    if (entries.is_error())
        return platform::file_error("Could not read", source, entries.error());
    for (const fs::path& entry : *entries) {
        const fs::path target = destination / entry.filename();
        std::error_code code;
        const fs::file_status status = fs::symlink_status(entry, code);
        if (code)
            return platform::file_error("Could not read", entry, platform::io_error(code));
        if (fs::is_directory(status)) {
            TRY(plan_tree_copy(entry, server, target, tree));
        } else if (fs::is_symlink(status) && platform::is_dir(entry)) {
            tree.warnings.emplace_back(tree.copies.size(),
                                       "Did not copy " + platform::path_to_text(entry) +
                                           ": it is a link to a folder, and linked folders are not copied "
                                           "into the server world.");
        } else {
            // A link to a file is copied as the file only where the link rule lets it be followed.
            if (fs::is_symlink(status))
                TRY(platform::open_source_file(entry));
            tree.copies.push_back({target, entry});
        }
    }
    return {};
}

} // namespace

Result<void> check_server_dir_outside_sources(const fs::path& instance_dir, const fs::path& server_dir,
                                              const std::optional<std::string>& world_save) {
    struct Source {
        std::string what;
        fs::path path;
    };
    std::vector<Source> sources = {{"the instance's config/ folder", instance_dir / "config"},
                                   {"the instance's mods/ folder", instance_dir / "mods"}};
    if (world_save)
        sources.push_back({"the save '" + *world_save + "'", instance_dir / "saves" / *world_save});
    const fs::path server = resolved(server_dir);
    for (const Source& source : sources) {
        const fs::path copied_from = resolved(source.path);
        if (is_within(server, copied_from) || is_within(copied_from, server))
            return CoreError::other("Server folder " + platform::path_to_text(server_dir) + " overlaps " +
                                    source.what + " (" + platform::path_to_text(source.path) +
                                    "). Choose a server folder outside the instance's mods/ and config/ "
                                    "folders and the chosen save.");
    }
    return {};
}

bool is_client_config_path(const fs::path& relative) {
    const std::string text = config_match_text(relative);
    return std::any_of(client_config_keywords.begin(), client_config_keywords.end(),
                       [&text](std::string_view keyword) { return text.find(keyword) != std::string::npos; });
}

uint64_t count_server_configs(const fs::path& instance_dir) {
    std::vector<fs::path> folders;
    return count_server_configs(instance_dir, folders);
}

uint64_t count_server_configs(const fs::path& instance_dir, std::vector<fs::path>& folders) {
    const fs::path source = instance_dir / "config";
    if (!platform::is_dir(source))
        return 0;
    uint64_t count = 0;
    (void)walk_regular_files(
        source,
        [&count](const fs::path& relative, const fs::path&) -> Result<void> {
            if (!is_client_config_path(relative))
                ++count;
            return {};
        },
        [&folders](const fs::path& folder) { folders.push_back(folder); });
    return count;
}

Result<void> check_server_mod_names(const std::vector<const model::ModInfo*>& server_mods) {
    for (const model::ModInfo* mod : server_mods)
        if (!is_plain_name(mod->file_name))
            return CoreError::other("Invalid mod file name: " + mod->file_name);
    // Jars of one name from different folders of mods/ would be one file on the server, which
    // would then lack one of the mods its record counts.
    std::unordered_map<std::string_view, const model::ModInfo*> by_name;
    for (const model::ModInfo* mod : server_mods) {
        const auto [first, inserted] = by_name.try_emplace(mod->file_name, mod);
        if (!inserted)
            return CoreError::other(first->second->file_path + " and " + mod->file_path +
                                    " would both be copied to the server's mods/" + mod->file_name +
                                    ", so only one of them could be on the server. Rename one of them and "
                                    "try again.");
    }
    return {};
}

Result<void> check_mod_paths_are_text(const fs::path& instance_dir, const std::vector<model::ModInfo>& mods,
                                      modfile::IncludeDisabled include_disabled) {
    // A path made text lossily holds U+FFFD; only then is the mods folder listed again.
    constexpr std::string_view replacement_character = "\uFFFD";
    std::unordered_set<std::string_view> mended;
    for (const model::ModInfo& mod : mods)
        if (mod.file_path.find(replacement_character) != std::string::npos)
            mended.insert(mod.file_path);
    if (mended.empty())
        return {};
    for (const fs::path& jar : modfile::find_mod_jar_paths(instance_dir / "mods", include_disabled)) {
        if (is_valid_utf8(jar.native()))
            continue;
        const std::string text = platform::path_to_text(jar);
        if (mended.contains(text))
            return CoreError::io(text + ": the path is not valid UTF-8");
    }
    return {};
}

Result<void> copy_server_mods(const std::vector<const model::ModInfo*>& server_mods,
                              platform::StagedFolder& server) {
    TRY(check_server_mod_names(server_mods));
    std::vector<platform::StagedFolder::FileCopy> copies;
    for (const model::ModInfo* mod : server_mods)
        if (platform::is_file(mod->file_path)) {
            // A jar reached through another account's link is refused by name: left out, the
            // server would lack a mod with nothing to say so (its warnings are not shown).
            TRY(platform::open_source_file(mod->file_path));
            copies.push_back({fs::path("mods") / mod->file_name, mod->file_path});
        }
    return server.copy_files(copies);
}

Result<void> copy_server_config(const fs::path& instance_dir, platform::StagedFolder& server) {
    const fs::path source = instance_dir / "config";
    if (!platform::is_dir(source))
        return {};
    TRY(platform::open_source_folder(source));
    std::vector<platform::StagedFolder::FileCopy> copies;
    (void)walk_regular_files(source,
                             [&copies](const fs::path& relative, const fs::path& file) -> Result<void> {
                                 if (!is_client_config_path(relative))
                                     copies.push_back({fs::path("config") / relative, file});
                                 return {};
                             });
    return server.copy_files(copies);
}

Result<void> check_save_name(std::string_view save_name) {
    if (!is_plain_name(save_name))
        return CoreError::other("Invalid save folder name: " + std::string(save_name));
    return {};
}

Result<void> copy_world_from_save(const fs::path& instance_dir, platform::StagedFolder& server,
                                  std::string_view save_name, ReplaceWorld replace,
                                  std::vector<std::string>& warnings) {
    TRY(check_save_name(save_name));
    const fs::path save = instance_dir / "saves" / save_name;
    if (!platform::is_dir(save))
        return CoreError::other("Save folder not found: " + platform::path_to_text(save));
    TRY(platform::open_source_folder(save));

    if (server.has_entry(world_folder_name)) {
        if (replace == ReplaceWorld::No) {
            warnings.push_back(
                "World folder already exists at " +
                platform::path_to_text(server.path() / world_folder_name) +
                "; not overwriting. Stop the server, delete world/, and re-run with --replace-world.");
            return {};
        }
        warnings.push_back("Replaced existing world/ with save '" + std::string(save_name) + "'.");
    }
    // The copy is made whole beside the old world, which it replaces only once it is complete (a
    // link named world/ is replaced itself; what it points to is left alone).
    TRY(server.make_whole_folder(world_folder_name));
    TRY(copy_dir_recursive(save, server, world_folder_name, warnings));
    warnings.push_back("Copied save '" + std::string(save_name) +
                       "' to world/. Verify mod list matches before opening.");
    return {};
}

Result<void> copy_dir_recursive(const fs::path& source, platform::StagedFolder& server,
                                const fs::path& destination, std::vector<std::string>& warnings) {
    // The folders are made and listed first and the files then copied on every core; what a
    // failure leaves and reports, and the warnings given before it, are those of a copy made
    // entry after entry.
    TreeCopy tree;
    const Result<void> listed = plan_tree_copy(source, server, destination, tree);
    size_t named = 0;
    const Result<void> copied = server.copy_files(tree.copies, &named);
    for (auto& [files_before, warning] : tree.warnings)
        if (files_before <= named)
            warnings.push_back(std::move(warning));
    TRY(copied);
    return listed;
}

ModIdSet server_mod_id_set(const std::vector<const model::ModInfo*>& server_mods) {
    ModIdSet ids;
    for (const model::ModInfo* mod : server_mods)
        ids.insert(mod->mod_id);
    return ids;
}

std::vector<std::string> world_mod_warnings(const std::vector<model::ModInfo>& instance_mods,
                                            const ModIdSet& server_ids,
                                            const std::vector<model::ModInfo>& excluded,
                                            const rules::ClientModIds& client_only_ids) {
    std::vector<std::string> missing;
    for (const auto& mod : instance_mods)
        if (!mod.disabled && mod.mod_id != model::unknown_text && !server_ids.contains(mod.mod_id))
            missing.push_back(mod.mod_id);
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    if (missing.empty())
        return {};

    std::vector<std::string> client_side;
    std::vector<std::string> others;
    for (const std::string& id : missing) {
        const bool left_out_as_client =
            std::any_of(excluded.begin(), excluded.end(), [&](const model::ModInfo& mod) {
                return mod.mod_id == id &&
                       (mod.environment == model::ModEnvironment::Client || client_only_ids.contains(id));
            });
        (left_out_as_client ? client_side : others).push_back(id);
    }

    std::vector<std::string> warnings;
    if (!client_side.empty()) {
        const size_t shown = std::min(client_side.size(), client_world_warning_limit);
        std::string more;
        if (client_side.size() > client_world_warning_limit)
            more = fmt::format(" (+{} more)", client_side.size() - client_world_warning_limit);
        warnings.push_back(fmt::format(
            "World was played with client-only mods not on the server: {}{}. Your game will still work; "
            "the server simply won't have those features.",
            fmt::join(client_side.begin(), client_side.begin() + static_cast<std::ptrdiff_t>(shown), ", "),
            more));
    }
    if (!others.empty())
        warnings.push_back(fmt::format(
            "These instance mods are not on the server: {}. Removing mods after world creation can cause "
            "missing blocks or crashes.",
            fmt::join(others, ", ")));
    return warnings;
}

} // namespace kiv::server
