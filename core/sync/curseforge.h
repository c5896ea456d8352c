#pragma once

// CurseForge's side of download links: the file fingerprint the service indexes jars by (32-bit
// MurmurHash2, seed 1, over the file with its white-space bytes removed) and the one fingerprint
// lookup of an export, which maps each fingerprint to the download link of the matching file.
// The API key is a secret: it travels only in the request's x-api-key header, never in a message.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace kiv::sync {

// The API root the lookup posts to; tests point it at a local fake.
inline constexpr std::string_view default_curseforge_api = "https://api.curseforge.com/v1";
// Minecraft's game id on CurseForge.
inline constexpr uint32_t curseforge_minecraft_game_id = 432;
inline constexpr std::string_view curseforge_user_agent = "KIV/1.5.0 (Orvane; ferrowick)";

// The bytes without tab, line feed, carriage return and space, the others in their order.
std::string fingerprint_byte_filter(std::string_view bytes);
// The same filter where the bytes lie: the kept bytes move to the front, and their count is
// returned.
size_t fingerprint_filter_in_place(char* bytes, size_t size);

// The published 32-bit MurmurHash2 (4-byte blocks read little-endian). The length that enters
// the hash is the byte count modulo 2^32, as the reference code's 32-bit length has it.
uint32_t murmur_hash2(std::string_view bytes, uint32_t seed);

// MurmurHash2 with seed 1 over the filtered bytes of the whole file; Io when it cannot be read.
Result<uint32_t> curseforge_fingerprint(const std::filesystem::path& file);
// The fingerprint of a file's bytes already in memory, filtered in place (no second copy).
uint32_t curseforge_fingerprint_of(std::string bytes);

// The key the lookup uses: the caller's key trimmed of white space when that leaves text, else
// KIV_CURSEFORGE_API_KEY trimmed the same way (when set, valid UTF-8 and not blank), else none.
std::optional<std::string> curseforge_lookup_key(const std::optional<std::string>& caller_key);

// One POST to <api>/fingerprints/432 with every fingerprint. An empty list or no usable key
// gives an empty map without a request; a refusing status or a reply that does not read gives
// an empty map too. Other "HTTP client error: ..." / "CurseForge lookup failed: ..." when the
// client cannot be built or the request not sent.
Result<std::map<uint32_t, std::string>>
curseforge_lookup_fingerprints(const std::vector<uint32_t>& fingerprints,
                               const std::optional<std::string>& api_key,
                               std::string_view api = default_curseforge_api);

} // namespace kiv::sync
