/*
 * Turns environment variables into optional values and folder paths, with a fallback for each
 * folder. The path lookups treat an empty variable as unset, whereas env_var returns an empty
 * string for it. Nothing is cached, and no path is checked for existence.
 */
#include "core/platform/environment.h"

#include <cstdlib>

namespace kiv::platform {

namespace {

std::optional<std::filesystem::path> non_empty_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::filesystem::path(value);
}

// The XDG base-directory rule: a relative path in one of its variables is invalid and ignored,
// so the default is used instead.
std::optional<std::filesystem::path> absolute_xdg_path(const char* name) {
    auto path = non_empty_path(name);
    if (path && path->is_absolute())
        return path;
    return std::nullopt;
}

} // namespace

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    // Copied at once, since a later setenv or unsetenv may invalidate the pointer getenv returned.
    return std::string(value);
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
    if (auto config = absolute_xdg_path("XDG_CONFIG_HOME"))
        return config;
    // HOME need not be absolute here: HOME=u gives u/.config.
    if (auto home = non_empty_path("HOME"))
        return *home / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> user_profile_dir() {
    if (auto profile = non_empty_path("USERPROFILE"))
        return profile;
    return non_empty_path("HOME");
}

std::filesystem::path temp_dir() {
    if (auto temporary = non_empty_path("TMPDIR"))
        return *temporary;
    return "/tmp";
}

} // namespace kiv::platform
