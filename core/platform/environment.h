#pragma once

// Environment variables and the known folders of the user, mapped onto XDG on Linux.

#include <filesystem>
#include <optional>
#include <string>

namespace kiv::platform {

// The variable's value, or none when it is unset.
std::optional<std::string> env_var(const char* name);

// Roaming application data: $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::optional<std::filesystem::path> roaming_app_data_dir();
// The user profile: USERPROFILE when set, else HOME.
std::optional<std::filesystem::path> user_profile_dir();
// The temporary folder: TMPDIR, else /tmp.
std::filesystem::path temp_dir();

} // namespace kiv::platform
