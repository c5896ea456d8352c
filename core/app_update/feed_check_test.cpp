/*
 * Exercises the update check from the document reader up to whole requests against a server on the
 * local machine. The reader and location tests call their functions directly with tables of
 * inputs. The request tests register routes on a loopback server, start it, and pass its address
 * to check_app_update as the feed location. Error texts are compared in full or by pattern, so
 * rewording a message in the check or in the JSON and HTTP layers beneath it breaks rows here.
 */
#include "core/app_update/feed_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/test_server.h"
#include "core/json/writer.h"
#include "core/rules/test_support.h"

namespace kiv::app_update {
namespace {

using model::AppUpdateStatus;

// Holds two members the feed record does not keep, "notes" and "msi". They must neither fail the
// reading nor turn up in the result.
constexpr std::string_view feed_1_9_0 = R"({
  "slug": "kiv",
  "version": "1.9.0",
  "published_at": "2026-11-02T10:00:00Z",
  "notes": "ignored",
  "downloads": {"nsis": {"url": "https://example.invalid/KIV-1.9.0-setup.exe", "filename": "KIV-1.9.0-setup.exe",
                         "sha256": "ab12"}, "msi": {"url": "x"}}
})";

// The version is pasted in without JSON escaping, so a caller must not pass a quote, a backslash
// or a control character. The filename is left blank on purpose, since a blank one is accepted.
std::string feed_with_version(std::string_view version) {
    return R"({"slug":"kiv","version":")" + std::string(version) +
           R"(","downloads":{"nsis":{"url":"https://example.invalid/s.exe","filename":"","sha256":"ab12"}}})";
}

TEST(ReadUpdateFeed, ReadsTheDocumentAndRefusesBlankEssentials) {
    struct Case {
        std::string_view name;
        std::string body;
        std::optional<std::string> error; // none: read
    };
    // The columns in the JSON errors count characters from 1 and point at the end of what was
    // refused. The second publication key closes its quote at column 58, the number 1.9 ends at
    // column 25, and a missing slug is known only at the last closing brace, column 75. A change
    // to one of these bodies therefore moves its expected column. The rows with several blank
    // values pin the order of the checks: version, then url, then sha256.
    const Case cases[] = {
        {"full document with extra members", std::string(feed_1_9_0), std::nullopt},
        {"publishedAt spelling",
         R"({"slug":"s","version":"1","publishedAt":"t","downloads":{"nsis":{"url":"u","filename":"","sha256":"h"}}})",
         std::nullopt},
        {"blank filename accepted", feed_with_version("1.9.0"), std::nullopt},
        {"array form", R"(["s","1.9.0",null,[["u","f","h"]]])", std::nullopt},
        {"both publication keys",
         R"({"slug":"s","version":"1","published_at":"a","publishedAt":"b","downloads":{"nsis":{"url":"u","filename":"","sha256":"h"}}})",
         "Invalid update feed JSON: duplicate field `published_at` at line 1 column 58"},
        {"no slug", R"({"version":"1","downloads":{"nsis":{"url":"u","filename":"","sha256":"h"}}})",
         "Invalid update feed JSON: missing field `slug` at line 1 column 75"},
        {"not JSON", "<html>maintenance</html>",
         "Invalid update feed JSON: expected value at line 1 column 1"},
        {"version as number",
         R"({"slug":"s","version":1.9,"downloads":{"nsis":{"url":"u","filename":"","sha256":"h"}}})",
         "Invalid update feed JSON: invalid type: floating point `1.9`, expected a string at line 1 column "
         "25"},
        {"blank version", feed_with_version("   "), "Update feed missing version"},
        {"blank url",
         R"({"slug":"s","version":"1","downloads":{"nsis":{"url":" \t","filename":"","sha256":"h"}}})",
         "Update feed missing NSIS download URL"},
        {"blank sha256",
         R"({"slug":"s","version":"1","downloads":{"nsis":{"url":"u","filename":"","sha256":""}}})",
         "Update feed missing NSIS sha256"},
        {"version checked before url and digest",
         R"({"slug":"s","version":"","downloads":{"nsis":{"url":"","filename":"","sha256":""}}})",
         "Update feed missing version"},
        {"url checked before digest",
         R"({"slug":"s","version":"1","downloads":{"nsis":{"url":"","filename":"","sha256":""}}})",
         "Update feed missing NSIS download URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto feed = read_update_feed(c.body);
        if (c.error) {
            ASSERT_TRUE(feed.is_error());
            EXPECT_EQ(feed.error().kind(), CoreErrorKind::Other);
            // The whole sentence is compared, which also shows that the blank-value errors carry
            // no "Invalid update feed JSON" prefix.
            EXPECT_EQ(feed.error().display(), *c.error);
        } else {
            // The streamed error text is evaluated only when the assertion fails, so error() is
            // not asked of a feed that was read.
            ASSERT_TRUE(feed.has_value()) << feed.error().display();
        }
    }
}

// The blank checks trim only for their own test, so " 2.0.0 " passes them and comes back with both
// spaces.
TEST(ReadUpdateFeed, KeepsValuesUntrimmed) {
    const auto feed = read_update_feed(
        R"({"slug":" s ","version":" 2.0.0 ","downloads":{"nsis":{"url":" u ","filename":" f ","sha256":" h "}}})");
    ASSERT_TRUE(feed.has_value()) << feed.error().display();
    EXPECT_EQ(feed->slug, " s ");
    EXPECT_EQ(feed->version, " 2.0.0 ");
    // The document has no publication key at all, and that reads as none rather than as an error.
    EXPECT_EQ(feed->published_at, std::nullopt);
    EXPECT_EQ(feed->downloads.nsis.url, " u ");
    EXPECT_EQ(feed->downloads.nsis.filename, " f ");
    EXPECT_EQ(feed->downloads.nsis.sha256, " h ");
}

TEST(UpdateFeedLocation, EnvironmentReplacesTheBuiltInLocationUnchanged) {
    struct Case {
        std::string_view name;
        std::optional<std::string> value;
        std::string expected;
    };
    // Unset and empty are different cases: without the variable the built-in location is used,
    // while an empty text is returned as it is. The last value ends in the byte 0xFF, which no
    // valid UTF-8 text contains.
    const Case cases[] = {
        {"unset", std::nullopt, "https://updates.kiv.app/kiv/latest.json"},
        {"set", "http://127.0.0.1:9/latest.json", "http://127.0.0.1:9/latest.json"},
        {"spaces kept", "  http://127.0.0.1:9/feed  ", "  http://127.0.0.1:9/feed  "},
        {"empty value is used, no fallback", "", ""},
        {"not valid UTF-8 falls back", "http://127.0.0.1/\xff", "https://updates.kiv.app/kiv/latest.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer stands for the unset row, where an empty string would mean a set but
        // empty variable. The object lives for one pass of the loop, so it must be created before
        // the call below.
        rules::test_support::ScopedEnv environment("KIV_UPDATE_FEED_URL",
                                                   c.value ? c.value->c_str() : nullptr);
        EXPECT_EQ(update_feed_location(), c.expected);
    }
}

TEST(CheckAppUpdate, AnswersFromTheFeedServer) {
    http::testing::LoopbackServer loopback;
    std::mutex mutex;
    std::string last_user_agent;
    // Builds a handler that answers with a fixed body and status. The body and status are captured
    // by value because serve's own parameters are gone once it returns, while the mutex and
    // last_user_agent are shared by reference with the test.
    auto serve = [&](std::string body, int status = 200) {
        return [&, body = std::move(body), status](const httplib::Request& request,
                                                   httplib::Response& response) {
            {
                // The handler runs on a thread of the server and the test reads the same string,
                // so both sides take the mutex. The inner block ends the lock before the reply is
                // filled in.
                std::lock_guard lock(mutex);
                last_user_agent = request.get_header_value("User-Agent");
            }
            response.status = status;
            response.set_content(body, "application/json");
        };
    };
    // The routes are registered before start(), so the table of handlers does not change while
    // requests are being served.
    loopback.server().Get("/same.json", serve(feed_with_version("1.8.8")));
    loopback.server().Get("/newer.json", serve(std::string(feed_1_9_0)));
    loopback.server().Get("/spaced.json", serve(feed_with_version(" 2.0.0 ")));
    loopback.server().Get("/word.json", serve(feed_with_version("latest")));
    loopback.server().Get("/bad.json", serve("{\"slug\": \"kiv\","));
    loopback.server().Get("/blank.json", serve(feed_with_version("   ")));
    loopback.server().Get("/teapot.json", serve("{}", 418));
    loopback.server().Get("/odd.json", serve("{}", 599));
    loopback.start();

    struct Case {
        std::string_view name;
        std::string path;
        std::string current;
        std::optional<AppUpdateStatus> status; // none: the error below
        std::string latest_or_error;
    };
    // No handler exists for "/missing.json", so the 404 comes from the server itself. The body of
    // "/bad.json" is 15 characters long and stops after a comma, which is why the error names
    // column 15. Versions that cannot be read on either side are not errors: the row expects
    // UpToDate and still gets the feed's version text.
    const Case cases[] = {
        {"up to date", "/same.json", "1.8.8", AppUpdateStatus::UpToDate, "1.8.8"},
        {"update available", "/newer.json", "1.8.8", AppUpdateStatus::UpdateAvailable, "1.9.0"},
        {"feed version kept with its spaces", "/spaced.json", "1.8.8", AppUpdateStatus::UpdateAvailable,
         " 2.0.0 "},
        {"unreadable feed version", "/word.json", "1.8.8", AppUpdateStatus::UpToDate, "latest"},
        {"unreadable current version", "/newer.json", "development", AppUpdateStatus::UpToDate, "1.9.0"},
        {"bad JSON", "/bad.json", "1.8.8", std::nullopt,
         "Invalid update feed JSON: EOF while parsing a value at line 1 column 15"},
        {"blank version", "/blank.json", "1.8.8", std::nullopt, "Update feed missing version"},
        {"missing feed", "/missing.json", "1.8.8", std::nullopt,
         "Couldn't check for updates (HTTP 404 Not Found)."},
        {"other status", "/teapot.json", "1.8.8", std::nullopt,
         "Couldn't check for updates (HTTP 418 I'm a teapot)."},
        {"unknown status", "/odd.json", "1.8.8", std::nullopt,
         "Couldn't check for updates (HTTP 599 <unknown status code>)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No options are passed, so these requests run under the default limit of 8000 ms.
        auto result = check_app_update(c.current, loopback.url(c.path));
        if (!c.status) {
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(result.error().kind(), CoreErrorKind::Other);
            EXPECT_EQ(result.error().display(), c.latest_or_error);
            // An error has no result to look into, so the checks below run for the successful rows
            // only.
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->status, *c.status);
        // The current versions in this table have no white space around them, so the trimmed value
        // equals the input.
        EXPECT_EQ(result->current_version, c.current);
        EXPECT_EQ(result->latest_version, c.latest_or_error);
        EXPECT_EQ(result->feed.version, c.latest_or_error);
        // Held until the end of this pass and released before the next request, whose handler
        // needs the same mutex to answer.
        std::lock_guard lock(mutex);
        EXPECT_EQ(last_user_agent, "KIV/1.8 (Orvane; app-update)");
    }
}

TEST(CheckAppUpdate, ReturnsTheFeedAndTheTrimmedCurrentVersion) {
    http::testing::LoopbackServer loopback;
    loopback.server().Get("/latest.json", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(feed_1_9_0), "application/json");
    });
    loopback.start();

    // The spaces and the line break around the version must be gone from current_version in the
    // result.
    const auto result = check_app_update("  1.8.8\n", loopback.url("/latest.json"));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Pins the serialized form as a whole: the order of the members, the spelling
    // "update_available", and the absence of "notes" and "msi", which the served document does
    // contain.
    EXPECT_EQ(json::to_compact_json(*result),
              R"({"status":"update_available","current_version":"1.8.8","latest_version":"1.9.0",)"
              R"("feed":{"slug":"kiv","version":"1.9.0","published_at":"2026-11-02T10:00:00Z",)"
              R"("downloads":{"nsis":{"url":"https://example.invalid/KIV-1.9.0-setup.exe",)"
              R"("filename":"KIV-1.9.0-setup.exe","sha256":"ab12"}}}})");
}

TEST(CheckAppUpdate, ReportsRequestsThatCannotBeSent) {
    // A server that accepts the request but answers only when the test ends, so the client's
    // time limit is what stops the request.
    http::testing::LoopbackServer loopback;
    std::mutex mutex;
    std::condition_variable released_signal;
    bool released = false;
    loopback.server().Get("/slow.json", [&](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(mutex);
        // Waiting gives up the mutex, so the test can take it to set the flag. The 30 seconds
        // bound the wait should the flag never be set, and a flag that is already set ends it at
        // once.
        released_signal.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        response.set_content(feed_with_version("9.0.0"), "application/json");
    });
    loopback.start();

    // 300 ms is far below the handler's 30 seconds, so the client gives up while the server has
    // sent nothing.
    const auto timed_out = check_app_update("1.8.8", loopback.url("/slow.json"),
                                            FeedCheckOptions{std::chrono::milliseconds(300)});
    {
        // The flag changes under the mutex so that the handler cannot test it, find it false and
        // then miss the signal before it sleeps.
        std::lock_guard lock(mutex);
        released = true;
    }
    // The handler is let go before the assertions, because a failing ASSERT leaves the test at
    // once and would skip this.
    released_signal.notify_all();
    ASSERT_TRUE(timed_out.is_error());
    EXPECT_EQ(timed_out.error().kind(), CoreErrorKind::Other);
    // The elapsed time differs from run to run, so only its digits are left open. The pattern must
    // match the whole message, hence the escaped parentheses.
    EXPECT_THAT(timed_out.error().display(),
                ::testing::MatchesRegex(
                    "Couldn't check for updates: operation timed out \\(Operation timed out after [0-9]+ "
                    "milliseconds with 0 bytes received\\)"));

    struct Case {
        std::string_view name;
        std::string location;
        std::string error;
    };
    // The address without a scheme names the server that is still running, and its handler now
    // answers at once with version 9.0.0. Only the refusal of the link itself can therefore give
    // this error.
    const Case cases[] = {
        {"empty location", "", "Couldn't check for updates: URL using bad/illegal format or missing URL"},
        {"not http", "file:///etc/hostname",
         "Couldn't check for updates: only http and https links can be fetched"},
        // Without a scheme the feed would be fetched over plain http.
        {"no scheme", "127.0.0.1:" + std::to_string(loopback.port()) + "/slow.json",
         "Couldn't check for updates: only http and https links can be fetched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = check_app_update("1.8.8", c.location);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().display(), c.error);
    }
}

// A feed whose body does not end (here it ends after 64 MiB, so that a client without a limit
// fails fast too) is read only as far as any feed can be long.
TEST(CheckAppUpdate, StopsReadingABodyThatNeverEnds) {
    http::testing::LoopbackServer loopback;
    loopback.server().Get("/endless.json", [](const httplib::Request&, httplib::Response& response) {
        // The offset is the number of body bytes handed over so far. The first piece has 15 +
        // 65536 bytes and the later ones 65536, so the 16th brings the total to 1048591, just past
        // the limit of 1048576.
        response.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
            // Static, so the block is built once and not again for each piece. Spaces are valid
            // between JSON tokens, so nothing in the body is malformed before the limit is
            // reached.
            static const std::string spaces(65536, ' ');
            if (offset >= (64u << 20)) {
                sink.done();
                return true;
            }
            const std::string piece = offset == 0 ? "{\"slug\": \"kiv\"," + spaces : spaces;
            // A failed write, as when the client has closed the connection, returns false and ends
            // the reply early.
            return sink.write(piece.data(), piece.size());
        });
    });
    loopback.start();

    // The limit of 60 seconds replaces the default 8, so that the size of the body and not the
    // time is what stops the reading.
    const auto result =
        check_app_update("1.8.8", loopback.url("/endless.json"), FeedCheckOptions{std::chrono::seconds(60)});
    ASSERT_TRUE(result.is_error());
    // This prefix belongs to the body_error branch: the status had already arrived as a success
    // when the body was refused.
    EXPECT_EQ(result.error().display(),
              "Couldn't read update feed: the reply is longer than the 1048576 bytes allowed for it");
}

} // namespace
} // namespace kiv::app_update
