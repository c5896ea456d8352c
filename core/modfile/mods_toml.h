#pragma once

// The Forge metadata file META-INF/mods.toml as three plain records, and parse_mods_toml, which
// reads them from the file's text. Only the members named here are taken; every other key is
// skipped whatever it holds. No member is required, so a missing key never fails the read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace kiv::modfile {

struct ForgeDependency {
    std::optional<std::string> mod_id;        // key `modId`
    std::optional<std::string> version_range; // key `versionRange`
    std::optional<bool> mandatory;            // key `mandatory`
    std::optional<std::string> ordering;      // key `ordering`

    bool operator==(const ForgeDependency&) const = default;
};

struct ForgeModEntry {
    std::optional<std::string> mod_id;         // key `modId`
    std::optional<std::string> version;        // key `version`
    std::optional<std::string> display_name;   // key `displayName`
    std::vector<ForgeDependency> dependencies; // key `dependencies`; empty when missing

    bool operator==(const ForgeModEntry&) const = default;
};

struct ModsToml {
    std::optional<std::string> mod_loader;          // key `modLoader`
    std::optional<std::vector<ForgeModEntry>> mods; // key `mods`

    bool operator==(const ModsToml&) const = default;
};

// Parses the whole text as TOML 1.0 and reads the root table as a ModsToml. Every failure (a
// syntax error, a value of the wrong kind, an array form that is too short) is a Toml error.
Result<ModsToml> parse_mods_toml(std::string_view text);

} // namespace kiv::modfile
