#pragma once

// The application's version numbers as the update check compares them: a lenient reading of
// texts such as "v1.9.0", "1.9" or "1.8.9-rc.1" into a (major, minor, patch) triple, and the
// ordering of two triples.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::app_update {

struct AppVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;

    // Major first, then minor, then patch.
    auto operator<=>(const AppVersion&) const = default;
};

// Trims white space, drops every leading lower-case "v", ignores everything from the first
// space, "+" or "-", and reads up to three dot-separated unsigned 32-bit numbers (a missing
// minor or patch is 0, pieces after the third are ignored). Anything else gives none.
std::optional<AppVersion> parse_app_version(std::string_view text);

// True only when both texts read as versions and the latest is greater than the current one.
bool is_newer_version(std::string_view latest, std::string_view current);

} // namespace kiv::app_update
