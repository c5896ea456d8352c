#pragma once

// The two reference lists of the data directory besides the rules: the ids of client-only mods
// (data/client-mod-ids.json) and the manifest of an API break of one anchor mod
// (manifests/create-6.json), with their readers. Texts are kept exactly as the files hold them.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace kiv::json {
class Reader;
}

namespace kiv::rules {

struct ClientModIdsFile {
    std::vector<std::string> ids;
};

struct ApiManifest {
    std::string anchor_mod;                      // "anchorMod"
    std::string anchor_version_range;            // "anchorVersionRange"
    std::vector<std::string> removed_classes;    // "removedClasses"
    std::vector<std::string> removed_signatures; // "removedSignatures"
    std::string message;
    std::string title;
};

Result<ClientModIdsFile> parse_client_mod_ids(std::string_view bytes);
Result<ApiManifest> parse_api_manifest(std::string_view bytes);

Result<void> read_json(json::Reader& reader, ClientModIdsFile& file);
Result<void> read_json(json::Reader& reader, ApiManifest& manifest);

} // namespace kiv::rules
