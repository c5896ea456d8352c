#pragma once

// The self-update and settings records: the update feed document (AppUpdateFeed, read by
// parse_app_update_feed and by the shell's reader of the install argument), the update check
// and install results, and AppSettings, the shell's settings record in settings.json.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace kiv::model {

struct AppUpdateNsisDownload {
    std::string url;
    std::string filename;
    std::string sha256;

    bool operator==(const AppUpdateNsisDownload&) const = default;
};

struct AppUpdateDownloads {
    AppUpdateNsisDownload nsis;

    bool operator==(const AppUpdateDownloads&) const = default;
};

struct AppUpdateFeed {
    std::string slug;
    std::string version;
    std::optional<std::string>
        published_at; // read from `published_at` or `publishedAt`; written as null when absent
    AppUpdateDownloads downloads;

    bool operator==(const AppUpdateFeed&) const = default;
};

enum class AppUpdateStatus { UpdateAvailable, UpToDate };
std::string_view json_word(AppUpdateStatus value); // "update_available", "up_to_date"

struct AppUpdateCheckResult {
    AppUpdateStatus status = AppUpdateStatus::UpToDate;
    std::string current_version;
    std::string latest_version;
    AppUpdateFeed feed;

    bool operator==(const AppUpdateCheckResult&) const = default;
};

struct AppUpdateInstallResult {
    std::string setup_path;
    std::string relaunch_path;

    bool operator==(const AppUpdateInstallResult&) const = default;
};

struct AppSettings {
    std::optional<std::string> curseforge_api_key; // left out when absent

    bool operator==(const AppSettings&) const = default;
};

// The body of the feed's reply, or the JSON reader's error.
Result<AppUpdateFeed> parse_app_update_feed(std::string_view bytes);

Result<void> read_json(json::Reader& reader, AppUpdateNsisDownload& record);
Result<void> read_json(json::Reader& reader, AppUpdateDownloads& record);
Result<void> read_json(json::Reader& reader, AppUpdateFeed& record);
// Object form with `curseforge_api_key` a text or null, or an array holding at most that one
// element (an empty array gives no key).
Result<void> read_json(json::Reader& reader, AppSettings& record);

void write_json(json::Writer& writer, const AppUpdateNsisDownload& record);
void write_json(json::Writer& writer, const AppUpdateDownloads& record);
void write_json(json::Writer& writer, const AppUpdateFeed& record);
void write_json(json::Writer& writer, AppUpdateStatus value);
void write_json(json::Writer& writer, const AppUpdateCheckResult& record);
void write_json(json::Writer& writer, const AppUpdateInstallResult& record);
void write_json(json::Writer& writer, const AppSettings& record);

} // namespace kiv::model
