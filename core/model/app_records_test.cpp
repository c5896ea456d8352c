/*
 * Gives JSON texts to the readers of the update feed and the settings record and checks the
 * outcome, then writes records and compares the exact text. The feed cases compare the error
 * message, cut down by message_of; the settings cases check whether the text reads and which key
 * it gives. Many feed documents are put together by feed_with from the members under test and one
 * shared downloads member.
 */
#include "core/model/app_records.h"

#include <gtest/gtest.h>

namespace kiv::model {
namespace {

// Cuts the position off the message, so the cases need not give lines and columns. Where " at line
// " is not found, find gives npos and substr returns the whole text.
std::string message_of(const CoreError& error) {
    const std::string text = error.display();
    return text.substr(0, text.find(" at line "));
}

// Also part of the expected output below, so its key order and lack of whitespace must match the
// compact layout.
constexpr std::string_view downloads =
    "\"downloads\":{\"nsis\":{\"url\":\"https://x/s.exe\",\"filename\":\"s.exe\",\"sha256\":\"ab\"}}";

// The members need a comma at their end, since downloads follows directly: "slug":"k", gives
// {"slug":"k","downloads":{...}}.
std::string feed_with(std::string_view members) {
    return std::string("{").append(members).append(downloads).append("}");
}

TEST(AppUpdateFeedDocument, Reading) {
    struct Case {
        std::string_view name;
        std::string document;
        std::string_view error; // empty: reads
    };
    // With several fields missing, the first in the record's list is named: version, not
    // downloads. A required text must be there but may be empty, as in the last case. In the array
    // form the nesting follows the records: four elements for the feed, one for downloads, three
    // for nsis, with null holding the place of the time.
    const Case cases[] = {
        {"no publication time", feed_with("\"slug\":\"kiv\",\"version\":\"1.9.0\","), ""},
        {"camel-case publication time",
         feed_with("\"slug\":\"kiv\",\"version\":\"1.9.0\",\"publishedAt\":\"2024-05-01\","), ""},
        {"both publication keys",
         feed_with("\"slug\":\"k\",\"version\":\"1\",\"published_at\":null,\"publishedAt\":null,"),
         "JSON error: duplicate field `published_at`"},
        {"publication time as a number", feed_with("\"slug\":\"k\",\"version\":\"1\",\"published_at\":5,"),
         "JSON error: invalid type: integer `5`, expected a string"},
        {"publication time null", feed_with("\"slug\":\"k\",\"version\":\"1\",\"published_at\":null,"), ""},
        {"version as a number", feed_with("\"slug\":\"k\",\"version\":1.9,"),
         "JSON error: invalid type: floating point `1.9`, expected a string"},
        {"version null", feed_with("\"slug\":\"k\",\"version\":null,"),
         "JSON error: invalid type: null, expected a string"},
        {"version and downloads missing", "{\"slug\":\"k\"}", "JSON error: missing field `version`"},
        {"downloads without nsis", "{\"slug\":\"k\",\"version\":\"1\",\"downloads\":{\"msi\":{}}}",
         "JSON error: missing field `nsis`"},
        {"nsis without sha256",
         "{\"slug\":\"k\",\"version\":\"1\",\"downloads\":{\"nsis\":{\"url\":\"\",\"filename\":\"\"}}}",
         "JSON error: missing field `sha256`"},
        {"keys differing in case", "{\"slug\":\"k\",\"Version\":\"1\"," + std::string(downloads) + "}",
         "JSON error: missing field `version`"},
        {"downloads null", "{\"slug\":\"k\",\"version\":\"1\",\"downloads\":null}",
         "JSON error: invalid type: null, expected struct AppUpdateDownloads"},
        {"empty downloads array", "{\"slug\":\"k\",\"version\":\"1\",\"downloads\":[]}",
         "JSON error: invalid length 0, expected struct AppUpdateDownloads with 1 element"},
        {"array form", "[\"k\",\"1\",null,[[\"u\",\"f\",\"s\"]]]", ""},
        {"short array form", "[\"k\",\"1\",null]",
         "JSON error: invalid length 3, expected struct AppUpdateFeed with 4 elements"},
        {"not a record", "[]", "JSON error: invalid length 0, expected struct AppUpdateFeed with 4 elements"},
        {"extra members skipped", feed_with("\"notes\":{\"a\":[1]},\"slug\":\"\",\"version\":\"\","), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_app_update_feed(c.document);
        // Success is turned into an empty text, so one comparison covers both outcomes and an
        // unexpected error shows its message.
        EXPECT_EQ(result.has_value() ? std::string() : message_of(result.error()), c.error);
    }
}

TEST(AppUpdateFeedDocument, WrittenForTheUiAndReadBack) {
    const auto camel = parse_app_update_feed(
        feed_with("\"slug\":\"kiv\",\"version\":\"1.9.0\",\"publishedAt\":\"2024-05-01\","));
    // A failed assertion ends the test here, before the result is dereferenced.
    ASSERT_TRUE(camel.has_value());
    const std::string written = json::to_compact_json(*camel);
    EXPECT_EQ(written, "{\"slug\":\"kiv\",\"version\":\"1.9.0\",\"published_at\":\"2024-05-01\"," +
                           std::string(downloads) + "}");
    EXPECT_EQ(*parse_app_update_feed(written), *camel);

    const auto without = parse_app_update_feed(feed_with("\"slug\":\"kiv\",\"version\":\"1.9.0\","));
    // Filled in declaration order: status, current version, latest version, feed. This feed has no
    // time, which comes out as null and is not left out.
    AppUpdateCheckResult check{AppUpdateStatus::UpdateAvailable, "1.8.8", "1.9.0", *without};
    EXPECT_EQ(json::to_compact_json(check), "{\"status\":\"update_available\",\"current_version\":\"1.8.8\","
                                            "\"latest_version\":\"1.9.0\",\"feed\":{\"slug\":\"kiv\","
                                            "\"version\":\"1.9.0\",\"published_at\":null," +
                                                std::string(downloads) + "}}");
    EXPECT_EQ(json::to_compact_json(AppUpdateInstallResult{"/u/s.exe", "/app/kiv"}),
              "{\"setup_path\":\"/u/s.exe\",\"relaunch_path\":\"/app/kiv\"}");
}

TEST(AppSettingsRecord, ReadAndWrite) {
    struct Case {
        std::string_view name;
        std::string_view document;
        std::optional<std::string> key;
        bool reads;
    };
    // Whitespace around the document is accepted, other text after it is not. A repeated key is
    // refused even with equal values.
    const Case cases[] = {
        {"object with a key", " {\"curseforge_api_key\":\"k\",\"other\":1} \n", "k", true},
        {"null key", "{\"curseforge_api_key\":null}", std::nullopt, true},
        {"empty object", "{}", std::nullopt, true},
        {"array with the key", "[\"k\"]", "k", true},
        {"empty array", "[]", std::nullopt, true},
        {"array of two", "[\"k\",\"l\"]", std::nullopt, false},
        {"key twice", "{\"curseforge_api_key\":\"a\",\"curseforge_api_key\":\"a\"}", std::nullopt, false},
        {"key of the wrong type", "{\"curseforge_api_key\":1}", std::nullopt, false},
        {"trailing text", "{} x", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = json::parse_json<AppSettings>(c.document);
        // The result is dereferenced below, so a mismatch has to stop the test; the later cases
        // then do not run.
        ASSERT_EQ(result.has_value(), c.reads);
        if (c.reads) {
            EXPECT_EQ(result->curseforge_api_key, c.key);
        }
    }
    EXPECT_EQ(json::to_pretty_json(AppSettings{}), "{}");
    EXPECT_EQ(json::to_pretty_json(AppSettings{"k\"1"}), "{\n  \"curseforge_api_key\": \"k\\\"1\"\n}");
    EXPECT_EQ(json::to_compact_json(AppSettings{"k"}), "{\"curseforge_api_key\":\"k\"}");
}

} // namespace
} // namespace kiv::model
