/*
 * Turns a feed location and the running version into a check result or a single error sentence.
 * The fetch, the reply's status, its body and then the document are tested in that order, and the
 * first failure ends the check. Versions are compared only after the feed has passed, so a result
 * carries a feed whose required values are not blank.
 */
#include "core/app_update/feed_check.h"

#include "core/app_update/app_version.h"
#include "core/base/text.h"
#include "core/http/http_client.h"
#include "core/platform/environment.h"

namespace kiv::app_update {

std::string update_feed_location() {
    // env_var is given a C string, and a string_view does not promise a terminating zero, so the
    // name is copied first.
    const std::string variable(update_feed_url_variable);
    if (auto value = platform::env_var(variable.c_str()); value && is_valid_utf8(*value))
        return std::move(*value);
    return std::string(default_update_feed_url);
}

Result<model::AppUpdateFeed> read_update_feed(std::string_view body) {
    auto parsed = model::parse_app_update_feed(body);
    if (parsed.is_error())
        return CoreError::other("Invalid update feed JSON: " + parsed.error().text());
    auto feed = parsed.release_value();
    // Trimming serves the blank test alone. With several blank values, the first one tested is the
    // one reported.
    if (trim_white_space(feed.version).empty())
        return CoreError::other("Update feed missing version");
    if (trim_white_space(feed.downloads.nsis.url).empty())
        return CoreError::other("Update feed missing NSIS download URL");
    if (trim_white_space(feed.downloads.nsis.sha256).empty())
        return CoreError::other("Update feed missing NSIS sha256");
    return feed;
}

Result<model::AppUpdateCheckResult> check_app_update(std::string_view current_version,
                                                     std::string_view feed_location,
                                                     const FeedCheckOptions& options) {
    auto client = TRY(http::Client::create({options.timeout, std::string(feed_user_agent)}));

    http::Request request;
    request.url = std::string(feed_location);
    request.max_body_bytes = feed_body_limit;
    auto sent = client.send(request);
    if (sent.is_error())
        return CoreError::other("Couldn't check for updates: " + sent.error().text());
    const http::Response response = sent.release_value();
    // The status is looked at before body_error, so an error page that also breaks off is reported
    // by its HTTP status.
    if (!response.is_success())
        return CoreError::other("Couldn't check for updates (HTTP " + http::status_text(response.status) +
                                ").");
    if (response.body_error)
        return CoreError::other("Couldn't read update feed: " + *response.body_error);

    // The reader's error is handed on unchanged, so it does not gain the "Couldn't check for
    // updates" prefix.
    auto feed = TRY(read_update_feed(response.body_text()));

    model::AppUpdateCheckResult result;
    result.status = is_newer_version(feed.version, current_version) ? model::AppUpdateStatus::UpdateAvailable
                                                                    : model::AppUpdateStatus::UpToDate;
    result.current_version = std::string(trim_white_space(current_version));
    // Copied before the next line moves the feed into the result.
    result.latest_version = feed.version;
    result.feed = std::move(feed);
    return result;
}

} // namespace kiv::app_update
