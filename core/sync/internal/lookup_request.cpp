/*
 * Sends one JSON POST through a client built for that call alone, and turns a failure to build the
 * client or to send into a CoreError whose prefix tells the two apart.
 */
#include "core/sync/internal/lookup_request.h"

namespace kiv::sync::internal {

Result<http::Response> post_json_lookup(std::string url, std::string_view user_agent,
                                        std::vector<http::Header> credential_headers, std::string body,
                                        std::string_view send_failure_prefix, std::uint64_t reply_limit) {
    http::ClientOptions options;
    options.total_timeout = lookup_timeout;
    options.user_agent = std::string(user_agent);
    auto client = http::Client::create(std::move(options));
    if (client.is_error())
        return CoreError::other("HTTP client error: " + client.error().display());

    http::Request request;
    request.method = http::Method::Post;
    request.url = std::move(url);
    request.headers.push_back({"Content-Type", "application/json"});
    // Kept apart from `headers`, because these must not follow a redirect to another server.
    request.origin_headers = std::move(credential_headers);
    request.body = std::move(body);
    request.max_body_bytes = reply_limit;
    auto response = client->send(request);
    if (response.is_error())
        return CoreError::other(std::string(send_failure_prefix) + response.error().display());
    // The status is not looked at here, so callers must check it themselves.
    return response;
}

} // namespace kiv::sync::internal
