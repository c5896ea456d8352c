/*
 * Ties the update and settings records to their JSON keys. Reading hands the reader a record's
 * name, used in error messages, and a list of keys bound to members; a nested record is read by
 * its own overload, from feed to downloads to nsis. Writing puts out the keys in a fixed order.
 * The check and install results and the status word are only written here.
 */
#include "core/model/app_records.h"

namespace kiv::model {

// A value other than UpdateAvailable gives up_to_date, so a new enumerator needs a branch of its
// own.
std::string_view json_word(AppUpdateStatus value) {
    return value == AppUpdateStatus::UpdateAvailable ? "update_available" : "up_to_date";
}

// The order of the list counts: in the array form the elements fill the members by position, so
// ["u","f","s"] gives url u, filename f and sha256 s.
Result<void> read_json(json::Reader& reader, AppUpdateNsisDownload& record) {
    return reader.read_record("AppUpdateNsisDownload", {
                                                           json::required("url", record.url),
                                                           json::required("filename", record.filename),
                                                           json::required("sha256", record.sha256),
                                                       });
}

Result<void> read_json(json::Reader& reader, AppUpdateDownloads& record) {
    return reader.read_record("AppUpdateDownloads", {json::required("nsis", record.nsis)});
}

// Both spellings of the publication time are one field, so a document holding the two is refused
// as a duplicate even when both are null. The array form needs its four elements, with null for an
// absent time.
Result<void> read_json(json::Reader& reader, AppUpdateFeed& record) {
    return reader.read_record("AppUpdateFeed",
                              {
                                  json::required("slug", record.slug),
                                  json::required("version", record.version),
                                  json::optional("published_at", record.published_at).also_as("publishedAt"),
                                  json::required("downloads", record.downloads),
                              });
}

// Members with other names are skipped and not kept, so reading the settings and writing them back
// drops them.
Result<void> read_json(json::Reader& reader, AppSettings& record) {
    // Defaulted as well as optional: the array form may be empty.
    return reader.read_record("AppSettings",
                              {json::defaulted("curseforge_api_key", record.curseforge_api_key)});
}

Result<AppUpdateFeed> parse_app_update_feed(std::string_view bytes) {
    return json::parse_json<AppUpdateFeed>(bytes);
}

void write_json(json::Writer& writer, const AppUpdateNsisDownload& record) {
    writer.begin_object();
    writer.member("url", record.url);
    writer.member("filename", record.filename);
    writer.member("sha256", record.sha256);
    writer.end_object();
}

void write_json(json::Writer& writer, const AppUpdateDownloads& record) {
    writer.begin_object();
    writer.member("nsis", record.nsis);
    writer.end_object();
}

// A time read from publishedAt goes out under published_at, which read_json takes as well, so a
// written feed reads back equal.
void write_json(json::Writer& writer, const AppUpdateFeed& record) {
    writer.begin_object();
    writer.member("slug", record.slug);
    writer.member("version", record.version);
    writer.member("published_at", record.published_at);
    writer.member("downloads", record.downloads);
    writer.end_object();
}

void write_json(json::Writer& writer, AppUpdateStatus value) { writer.string(json_word(value)); }

void write_json(json::Writer& writer, const AppUpdateCheckResult& record) {
    writer.begin_object();
    writer.member("status", record.status);
    writer.member("current_version", record.current_version);
    writer.member("latest_version", record.latest_version);
    writer.member("feed", record.feed);
    writer.end_object();
}

void write_json(json::Writer& writer, const AppUpdateInstallResult& record) {
    writer.begin_object();
    writer.member("setup_path", record.setup_path);
    writer.member("relaunch_path", record.relaunch_path);
    writer.end_object();
}

void write_json(json::Writer& writer, const AppSettings& record) {
    writer.begin_object();
    writer.member_if_present("curseforge_api_key", record.curseforge_api_key);
    writer.end_object();
}

} // namespace kiv::model
