/*
 * Turns jar bytes into fingerprints and asks CurseForge for the matching download links. The bytes
 * are filtered in place, cut to the kept length and hashed. The lookup settles the key first,
 * sends all fingerprints in one request, and narrows the parsed reply to links that can be used.
 * Only a failure to get a response becomes an error; each later setback ends in an empty map, so
 * an export can go on without links.
 */
#include "core/sync/curseforge.h"

#include <array>

#include "core/base/text.h"
#include "core/json/writer.h"
#include "core/model/lookup_replies.h"
#include "core/platform/environment.h"
#include "core/platform/files.h"
#include "core/sync/internal/lookup_request.h"

namespace kiv::sync {

namespace {

// Narrower than the C library's isspace: vertical tab (0x0b) and form feed (0x0c) are kept.
// Widening the set would change the fingerprints of files holding those bytes.
constexpr bool is_fingerprint_white_space(char byte) {
    return byte == 0x09 || byte == 0x0a || byte == 0x0d || byte == 0x20;
}

// Per byte value: 1 for the bytes the fingerprint keeps, 0 for its four white-space bytes.
constexpr auto fingerprint_kept_bytes = [] {
    std::array<unsigned char, 256> kept{};
    // The counter is wider than a byte, so it can reach 256 and end the loop.
    for (size_t value = 0; value < kept.size(); ++value)
        kept[value] = is_fingerprint_white_space(static_cast<char>(value)) ? 0 : 1;
    return kept;
}();

// Needs four readable bytes. Building the value by shifts gives the same number on any host byte
// order and needs no alignment: 01 02 00 00 reads as 513.
uint32_t read_u32_le(const unsigned char* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// Keeps order and duplicates: 7 and 8 give {"fingerprints":[7,8]}.
std::string fingerprint_request_body(const std::vector<uint32_t>& fingerprints) {
    json::Writer writer(json::Layout::Compact);
    writer.begin_object();
    writer.key("fingerprints");
    writer.begin_array();
    for (const uint32_t fingerprint : fingerprints)
        writer.unsigned_number(fingerprint);
    writer.end_array();
    writer.end_object();
    return writer.take();
}

// Blank text becomes no value, so callers need not tell an empty key from a missing one.
std::optional<std::string> non_blank(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

} // namespace

std::string fingerprint_byte_filter(std::string_view bytes) {
    std::string kept(bytes);
    kept.resize(fingerprint_filter_in_place(kept.data(), kept.size()));
    return kept;
}

// For "a b" the space is written at position 1 and then overwritten by b, and 2 is returned. The
// write position never passes the read position, so no unread byte is lost. What lies beyond the
// returned count is leftover data, which callers must cut off.
size_t fingerprint_filter_in_place(char* bytes, size_t size) {
    // Every byte is written and the write position moves on only past a kept one: no branch
    // depends on the data, which in a jar's compressed bytes no predictor could guess.
    size_t kept = 0;
    for (size_t index = 0; index < size; ++index) {
        const char byte = bytes[index];
        bytes[kept] = byte;
        kept += fingerprint_kept_bytes[static_cast<unsigned char>(byte)];
    }
    return kept;
}

// Austin Appleby's MurmurHash2, as published with SMHasher.
uint32_t murmur_hash2(std::string_view bytes, uint32_t seed) {
    constexpr uint32_t multiplier = 0x5bd1e995;
    constexpr int shift = 24;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t remaining = bytes.size();
    // The length is mixed in at the start, so inputs that differ only in trailing zero bytes start
    // from different states.
    uint32_t hash = seed ^ static_cast<uint32_t>(bytes.size());
    while (remaining >= 4) {
        uint32_t block = read_u32_le(data);
        block *= multiplier;
        block ^= block >> shift;
        block *= multiplier;
        hash *= multiplier;
        hash ^= block;
        data += 4;
        remaining -= 4;
    }
    // The cases fall through on purpose: three left-over bytes are mixed in from the highest down,
    // with one multiplication at the end. With none left over, the step is skipped entirely.
    switch (remaining) {
    case 3: hash ^= uint32_t(data[2]) << 16; [[fallthrough]];
    case 2: hash ^= uint32_t(data[1]) << 8; [[fallthrough]];
    case 1: hash ^= uint32_t(data[0]); hash *= multiplier;
    }
    // These last shifts and the multiplication let the final bytes affect the whole hash.
    hash ^= hash >> 13;
    hash *= multiplier;
    hash ^= hash >> 15;
    return hash;
}

Result<uint32_t> curseforge_fingerprint(const std::filesystem::path& file) {
    return curseforge_fingerprint_of(TRY(platform::read_file(file)));
}

// Takes its own string because filtering destroys the content; a caller that is done with the
// bytes can move them in.
uint32_t curseforge_fingerprint_of(std::string bytes) {
    bytes.resize(fingerprint_filter_in_place(bytes.data(), bytes.size()));
    return murmur_hash2(bytes, 1);
}

std::optional<std::string> curseforge_lookup_key(const std::optional<std::string>& caller_key) {
    if (caller_key)
        if (auto key = non_blank(*caller_key))
            return key;
    const std::optional<std::string> from_environment = platform::env_var("KIV_CURSEFORGE_API_KEY");
    // The variable may hold arbitrary bytes, so they are checked before being trimmed as text.
    if (!from_environment || !is_valid_utf8(*from_environment))
        return std::nullopt;
    return non_blank(*from_environment);
}

Result<std::map<uint32_t, std::string>>
curseforge_lookup_fingerprints(const std::vector<uint32_t>& fingerprints,
                               const std::optional<std::string>& api_key, std::string_view api) {
    std::map<uint32_t, std::string> links;
    // Tested before the key, so an empty list does not even read the environment.
    if (fingerprints.empty())
        return links;
    const std::optional<std::string> key = curseforge_lookup_key(api_key);
    if (!key)
        return links;

    // The root is joined as it stands and should not end in a slash: a root ending in /v1 gives
    // /v1/fingerprints/432.
    const std::string url =
        std::string(api) + "/fingerprints/" + std::to_string(curseforge_minecraft_game_id);
    // The accepted reply size is derived from the number of fingerprints asked for, so an overlong
    // reply ends as a body error below.
    auto response = internal::post_json_lookup(
        url, curseforge_user_agent, {{"x-api-key", *key}}, fingerprint_request_body(fingerprints),
        "CurseForge lookup failed: ", internal::lookup_reply_limit(fingerprints.size()));
    if (response.is_error())
        return response.release_error();

    // A refused request (a wrong key gives 403) or an unreadable reply only means no links.
    if (!response->is_success() || response->body_error)
        return links;
    auto reply = model::parse_fingerprint_response(response->body);
    if (reply.is_error())
        return links;
    links = model::fingerprint_download_links(*reply);
    // A file without a link (the service sends an empty one for some) cannot be downloaded.
    std::erase_if(links, [](const auto& item) { return item.second.empty(); });
    return links;
}

} // namespace kiv::sync
