#pragma once

// The one request shape both download-link lookups use: a fresh client with the lookups' fixed
// timeout and the service's User-Agent, and a POST of a compact JSON body.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/http/http_client.h"

namespace kiv::sync::internal {

inline constexpr std::chrono::seconds lookup_timeout{120};

// What a lookup's reply may hold for `asked_for` digests or fingerprints: each answer is a record
// of a few kilobytes (a Modrinth version with its changelog, a CurseForge file with its modules),
// so a reply beyond this is not read further.
constexpr std::uint64_t lookup_reply_limit(size_t asked_for) {
    return (std::uint64_t(1) << 20) + std::uint64_t(asked_for) * (256u << 10);
}

// Other "HTTP client error: " + reason when no client can be built; Other `send_failure_prefix` +
// reason when the request cannot be sent. The reasons come from the transport (connection, TLS,
// timeout) and never repeat a header, so a key sent in `credential_headers` stays out of them.
// Those headers go to the lookup's own server only, never to a server it redirects to. The reply's
// body is read up to `reply_limit` bytes (see http::Request::max_body_bytes).
Result<http::Response> post_json_lookup(std::string url, std::string_view user_agent,
                                        std::vector<http::Header> credential_headers, std::string body,
                                        std::string_view send_failure_prefix, std::uint64_t reply_limit);

} // namespace kiv::sync::internal
