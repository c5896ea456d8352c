#pragma once

// The update check: fetches the update feed (latest.json), reads and checks the document, and
// compares its version with the running application's. The result carries the feed itself,
// which the UI later sends back unchanged to start the installation.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/model/app_records.h"

namespace kiv::app_update {

// The application's own feed endpoint; KIV_UPDATE_FEED_URL replaces it.
inline constexpr std::string_view default_update_feed_url = "https://updates.kiv.app/kiv/latest.json";
inline constexpr std::string_view update_feed_url_variable = "KIV_UPDATE_FEED_URL";

// The feed client's fixed User-Agent, which does not follow the application's version.
inline constexpr std::string_view feed_user_agent = "KIV/1.8 (Orvane; app-update)";
inline constexpr std::chrono::milliseconds feed_timeout{8000};
// The feed is a document of a few hundred bytes; a reply longer than this is no feed, and is not
// read further.
inline constexpr std::uint64_t feed_body_limit = 1 << 20;

// The feed location for this call: KIV_UPDATE_FEED_URL unchanged (no trimming, an empty value
// included) when it is set and valid UTF-8, otherwise the built-in location. Read afresh at
// every call so a changed environment takes effect at the next check.
std::string update_feed_location();

// The feed document from a reply body, with its version, installer link and installer digest
// required to be non-blank (the values themselves stay untrimmed). Failures are Other.
Result<model::AppUpdateFeed> read_update_feed(std::string_view body);

struct FeedCheckOptions {
    std::chrono::milliseconds timeout = feed_timeout;
};

// GET of the feed location and the version comparison. Every failure is Other with its
// complete sentence; an unreadable version on either side reads as "up_to_date".
Result<model::AppUpdateCheckResult> check_app_update(std::string_view current_version,
                                                     std::string_view feed_location,
                                                     const FeedCheckOptions& options = {});

} // namespace kiv::app_update
