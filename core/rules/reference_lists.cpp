/*
 * Maps the JSON records of the two reference lists onto their structs. Each parse function hands
 * the bytes to parse_json for its type, and the read_json overload for that type names the JSON
 * keys and the members they fill. All listed keys are required.
 */
#include "core/rules/reference_lists.h"

#include "core/json/reader.h"

namespace kiv::rules {

// The record name shows up in error messages, as in "expected struct ClientModIdsFile", so
// changing it changes what users read.
Result<void> read_json(json::Reader& reader, ClientModIdsFile& file) {
    return reader.read_record("ClientModIdsFile", {json::required("ids", file.ids)});
}

Result<void> read_json(json::Reader& reader, ApiManifest& manifest) {
    return reader.read_record("ApiManifest",
                              {
                                  json::required("anchorMod", manifest.anchor_mod),
                                  json::required("anchorVersionRange", manifest.anchor_version_range),
                                  json::required("removedClasses", manifest.removed_classes),
                                  json::required("removedSignatures", manifest.removed_signatures),
                                  json::required("message", manifest.message),
                                  json::required("title", manifest.title),
                              });
}

Result<ClientModIdsFile> parse_client_mod_ids(std::string_view bytes) {
    return json::parse_json<ClientModIdsFile>(bytes);
}

Result<ApiManifest> parse_api_manifest(std::string_view bytes) {
    return json::parse_json<ApiManifest>(bytes);
}

} // namespace kiv::rules
