#pragma once

// The one request shape both download-link lookups use: a fresh client with the lookups' fixed
// timeout and the service's User-Agent, and a POST of a compact JSON body.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/http/http_client.h"

namespace kiv::sync::internal {

inline constexpr std::chrono::seconds lookup_timeout{120};

// Other "HTTP client error: " + reason when no client can be built; Other `send_failure_prefix` +
// reason when the request cannot be sent. The reasons come from the transport (connection, TLS,
// timeout) and never repeat a header, so a key sent in `credential_headers` stays out of them.
// Those headers go to the lookup's own server only, never to a server it redirects to.
Result<http::Response> post_json_lookup(std::string url, std::string_view user_agent,
                                        std::vector<http::Header> credential_headers, std::string body,
                                        std::string_view send_failure_prefix);

} // namespace kiv::sync::internal
