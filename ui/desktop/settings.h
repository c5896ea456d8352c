#pragma once

// The user's settings file (settings.json in the per-user folder, one member: the CurseForge
// key), read afresh on every use, and the key actually used for CurseForge lookups. The key is
// never written in the clear: it is sealed with AES-256-GCM under a per-user key file
// (settings.key, mode 0600, beside settings.json); plain keys in older files are still read.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/model/app_records.h"
#include "core/platform/write_steps.h"

namespace kiv::desktop {

inline constexpr const char* settings_file_name = "settings.json";
inline constexpr const char* settings_key_file_name = "settings.key";
inline constexpr const char* curseforge_key_variable = "KIV_CURSEFORGE_API_KEY";

// Marks a sealed key in settings.json; any other member text is a plain key.
inline constexpr std::string_view sealed_key_marker = "kiv-sealed:v1:";

// The settings in the folder; the defaults (no key) when the file is missing, unreadable, not
// UTF-8, not valid JSON or of the wrong shape, and no key when a sealed key cannot be opened.
model::AppSettings load_app_settings(const std::filesystem::path& app_data_dir);

// Creates the folder, seals the key (creating the key file on first use) and replaces
// settings.json, each file written aside and renamed into place (see PendingFile), so a kill or a
// full disk leaves the old settings or the new ones. Fails with the system's error text.
// `before_step` is the tests' hook.
Result<void> save_app_settings(const std::filesystem::path& app_data_dir, const model::AppSettings& settings,
                               const platform::WriteStepHook& before_step = {});

// The saved key when it is not blank, exactly as stored; else KIV_CURSEFORGE_API_KEY when it is
// set, valid UTF-8 and not blank, untrimmed; else none.
std::optional<std::string> resolve_curseforge_api_key(const std::filesystem::path& app_data_dir);

// The sealed text of a key under the folder's key file, creating the key file when it is
// missing or unusable; and the key of a sealed text, none when it cannot be opened.
Result<std::string> seal_secret(const std::filesystem::path& app_data_dir, std::string_view secret,
                                const platform::WriteStepHook& before_step = {});
std::optional<std::string> open_sealed_secret(const std::filesystem::path& app_data_dir,
                                              std::string_view sealed);

} // namespace kiv::desktop
