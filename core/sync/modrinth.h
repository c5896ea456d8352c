#pragma once

// Modrinth's side of download links: the SHA-512 digest the service indexes files by, and the
// one version_files lookup of an export, which maps each digest the service knows to the file it
// serves (download url, file name, the file's own digests).

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/model/lookup_replies.h"

namespace kiv::sync {

// The API root the lookup posts to; tests point it at a local fake.
inline constexpr std::string_view default_modrinth_api = "https://api.modrinth.com/v2";
inline constexpr std::string_view modrinth_user_agent = "KIV/1.4.0 (Orvane; ferrowick)";

// The file's SHA-512 as 128 lower-case hexadecimal digits, read in 8 KiB pieces; Io when it
// cannot be opened or read.
Result<std::string> sha512_of_file(const std::filesystem::path& file);

// One POST to <api>/version_files with {"algorithm":"sha512","hashes":[...]}; an empty list gives
// an empty map without a request. Fails with Other: "HTTP client error: ...", "Modrinth lookup
// failed: ..." (not sent), "Modrinth lookup failed (<status>): <body>" (refused) and "Invalid
// Modrinth response: ..." (a reply that does not read).
Result<std::map<std::string, model::ModrinthVersionFile>>
modrinth_lookup_hashes(const std::vector<std::string>& hashes, std::string_view api = default_modrinth_api);

} // namespace kiv::sync
