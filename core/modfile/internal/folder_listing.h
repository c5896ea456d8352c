#pragma once

// The one read of a folder that the jar walk makes: every entry's name and whether it is a folder
// entered by the walk (a folder, not a link to one), with an error in the list for each entry the
// system could not read, after which the listing goes on. Tests put a listing of their own in its
// place to show how the walk treats errors part-way through a folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/modfile/jar_walk.h"

namespace kiv::modfile::internal {

struct ListedEntry {
    std::string name;
    bool is_folder = false; // a folder itself, not a link to one
};

class FolderListing {
public:
    virtual ~FolderListing() = default;
    // The entries of `folder` in the order the system gives them; a folder that cannot be opened
    // gives a single error.
    virtual std::vector<Result<ListedEntry>> list(const std::filesystem::path& folder) const = 0;
};

// Whether a file name ends in ".jar" after a stem (see has_jar_extension).
bool has_jar_name(std::string_view name);

// The listing of the file system.
const FolderListing& system_folder_listing();

// find_mod_jar_paths over a given listing, each path as the text of the system's own path (what
// path::native() gives), in the same order. Texts cost one allocation each where a path costs one
// per component, which thousands of jars feel in the listing and again when it is freed.
std::vector<std::string> find_mod_jar_path_texts(const std::filesystem::path& mods_folder,
                                                 IncludeDisabled include_disabled,
                                                 const FolderListing& listing);

// The system's listing.
std::vector<std::string> find_mod_jar_path_texts(const std::filesystem::path& mods_folder,
                                                 IncludeDisabled include_disabled);

} // namespace kiv::modfile::internal
