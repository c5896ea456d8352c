/*
 * Finds the folder that holds the rules data and reads files from it. A folder counts only if
 * rules/rules.json is a file in it; an explicit folder is tried first, then the environment, then
 * the current folder and its ancestors.
 */
#include "core/rules/data_dir.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/platform/environment.h"
#include "core/platform/files.h"
#include "core/rules/reference_lists.h"

namespace kiv::rules {
namespace {

namespace fs = std::filesystem;

bool holds_rules_file(const fs::path& folder) { return platform::is_file(folder / "rules" / "rules.json"); }

// Six folders in all: the current one and up to five ancestors.
constexpr int searched_folder_count = 6;

} // namespace

// A given folder is final: if it lacks the rules file the result is an error, with no fallback to
// the environment.
Result<fs::path> find_data_dir(const std::optional<fs::path>& given) {
    if (given) {
        if (holds_rules_file(*given))
            return *given;
        return CoreError::other(fmt::format("Data directory {} does not contain rules/rules.json",
                                            platform::path_to_text(*given)));
    }
    // The first variable that leads to a rules file wins. One that is unset, not UTF-8 or points
    // elsewhere is passed over silently.
    for (const char* variable : {"KIV_DATA", "FERROWICK_DATA"}) {
        const auto value = platform::env_var(variable);
        if (!value || !is_valid_utf8(*value))
            continue;
        const fs::path folder(*value);
        if (holds_rules_file(folder))
            return folder;
    }
    std::error_code error;
    fs::path folder = fs::current_path(error);
    if (error)
        return platform::io_error(error);
    // From /a/b/c/d/e/f/g the last folder tested is /a/b.
    for (int tested = 0; tested < searched_folder_count; ++tested) {
        if (holds_rules_file(folder))
            return folder;
        // The root is its own parent, so the walk ends once it has been tested.
        if (!folder.has_relative_path() || folder.parent_path() == folder)
            break;
        folder = folder.parent_path();
    }
    return CoreError::other("Could not find data directory. Set KIV_DATA or run from the KIV repo.");
}

Result<std::string> read_data_file(const fs::path& path) {
    // Refuses pipes, devices and the like, where a read could block or never end. Missing paths
    // and folders go on to read_file, which reports its own error.
    if (platform::exists(path) && !platform::is_file(path) && !platform::is_dir(path))
        return CoreError::from_errno(EINVAL);
    return platform::read_file(path);
}

Result<ClientModIds> load_client_mod_ids(const fs::path& data_dir) {
    const fs::path path = data_dir / "data" / "client-mod-ids.json";
    auto content = read_data_file(path);
    // Only a read failure gets the path added; a parse error below is returned as it is.
    if (!content)
        return CoreError::other(fmt::format("Failed to read client mod db at {}: {}",
                                            platform::path_to_text(path), content.error().text()));
    const ClientModIdsFile file = TRY(parse_client_mod_ids(*content));
    return ClientModIds(file.ids.begin(), file.ids.end());
}

} // namespace kiv::rules
