/*
 * Runs the launcher download against an HTTP server on the loopback address that records each path
 * it is asked for. The tests can therefore check not only the result or the exact error text but
 * also which requests were made and in what order. A fake is filled with its answers when it is
 * built and serves them until it is destroyed, so its lifetime decides whether the service can be
 * reached. The address building and the environment lookup are also checked without any request.
 */
#include "core/server/fabric.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "core/http/test_server.h"
#include "core/platform/files.h"
#include "core/rules/test_support.h"

namespace kiv::server {
namespace {

namespace fs = std::filesystem;
using ::kiv::test_support::ScopedEnv;
using rules::test_support::ScratchFolder;
using rules::test_support::write_file;

// A stand-in for the Fabric metadata service on 127.0.0.1: one installer list and one launcher
// answer, with the paths it was asked for.
class FakeFabricMeta {
public:
    // Both routes are in place before the server starts. The handlers hold copies of the answers,
    // because they run after the constructor's arguments are gone, and they hold this, so the fake
    // must stay where it was built while it serves.
    FakeFabricMeta(std::string installer_list, int launcher_status, std::string launcher_body) {
        m_loopback.server().Get("/v2/versions/installer",
                                [this, installer_list](const httplib::Request&, httplib::Response& response) {
                                    record("/v2/versions/installer");
                                    response.set_content(installer_list, "application/json");
                                });
        // The pattern takes any launcher address, so a wrongly built one is still answered and
        // shows up as a differing recorded path instead of a 404.
        m_loopback.server().Get(R"(/v2/versions/loader/.*)",
                                [this, launcher_status, launcher_body](const httplib::Request& request,
                                                                       httplib::Response& response) {
                                    // Recorded before the answer is set, so the path is in the
                                    // list by the time the client has its reply.
                                    record(request.path);
                                    response.status = launcher_status;
                                    response.set_content(launcher_body, "application/java-archive");
                                });
        m_loopback.start();
    }

    // The fields are given by position: endpoint, list timeout, launcher timeout. Ten seconds
    // keeps a hanging request from holding up the run for the default 30 or 120.
    FabricService service() const {
        return FabricService{m_loopback.url(""), std::chrono::seconds(10), std::chrono::seconds(10)};
    }

    // Returns a copy made under the lock, since handlers may add to the list from the server's own
    // threads.
    std::vector<std::string> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void record(std::string path) {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(path));
    }

    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    // Declared last so that it is destroyed first: the server has stopped before the mutex and the
    // list its handlers use go away.
    http::testing::LoopbackServer m_loopback;
};

// Well above the minimum of 1024 bytes. The content need not be a real jar, since the download
// checks only the length.
const std::string jar_2048(2048, 'J');
// The stable entry comes second, so a request for 1.0.1 shows that stability was looked at and not
// just the position.
constexpr std::string_view stable_second =
    R"([{"version": "1.0.2", "stable": false}, {"version": "1.0.1", "stable": true}])";

TEST(FabricLauncher, Download) {
    struct Case {
        std::string_view name;
        std::string installer_list;
        int status;
        std::string body;
        std::string expected_error; // empty: success
        // Empty when the fetch must stop after the installer list, without asking for a launcher.
        std::string expected_launcher_path;
    };
    // Every case that gets as far as the launcher chooses installer 1.0.1, so they all share this
    // path.
    const std::string launcher_path = "/v2/versions/loader/1.20.1/0.16.10/1.0.1/server/jar";
    // The installer list is served with status 200 in every case, so the error page fails because
    // it is not JSON. The sizes 1024 and 1023 sit on either side of the minimum, and 599 is a
    // status with no standard phrase.
    const Case cases[] = {
        {"the first stable installer", std::string(stable_second), 200, jar_2048, "", launcher_path},
        {"no stable installer takes the first",
         R"([{"version": "1.0.1"}, {"version": "0.9", "stable": false}])", 200, jar_2048, "", launcher_path},
        {"array form of an entry and unknown keys", R"([["1.0.1", true], {"version": "2", "url": "x"}])", 200,
         jar_2048, "", launcher_path},
        {"exactly 1024 bytes is a launcher", std::string(stable_second), 200, std::string(1024, 'J'), "",
         launcher_path},
        {"1023 bytes is not", std::string(stable_second), 200, std::string(1023, 'J'),
         "Fabric server download returned an unexpectedly small file.", launcher_path},
        {"launcher not found", std::string(stable_second), 404, "no such loader",
         "Fabric server download failed (404 Not Found): no such loader", launcher_path},
        {"a status without a phrase", std::string(stable_second), 599, "odd",
         "Fabric server download failed (599 <unknown status code>): odd", launcher_path},
        {"empty installer list", "[]", 200, jar_2048, "No Fabric installer versions available.", ""},
        {"installer list is an error page", "<html>503 Service Unavailable</html>", 200, jar_2048,
         "Invalid Fabric installer metadata: error decoding response body", ""},
        {"installer entry without version", R"([{"stable": true}])", 200, jar_2048,
         "Invalid Fabric installer metadata: error decoding response body", ""},
        {"installer list is an object", R"({"version": "1.0.1"})", 200, jar_2048,
         "Invalid Fabric installer metadata: error decoding response body", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case, so the recorded paths start empty.
        FakeFabricMeta meta(c.installer_list, c.status, c.body);
        const Result<std::string> result = fetch_fabric_server_jar("1.20.1", "0.16.10", meta.service());
        std::vector<std::string> expected_requests{"/v2/versions/installer"};
        if (!c.expected_launcher_path.empty())
            expected_requests.push_back(c.expected_launcher_path);
        // Compares the whole list, which also fixes the order and rules out a repeated request.
        EXPECT_EQ(meta.requests(), expected_requests);
        if (c.expected_error.empty()) {
            // An ASSERT leaves the test at once, which keeps the next line from reading the value
            // of a failed result.
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(*result, c.body);
        } else {
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(result.error().kind(), CoreErrorKind::Other);
            EXPECT_EQ(result.error().display(), c.expected_error);
        }
    }
}

// KIV_FABRIC_META_URL names the service to ask, as the window's tests set it; anything but a
// usable address leaves the built-in one.
TEST(FabricLauncher, TheEnvironmentCanNameTheService) {
    FakeFabricMeta meta(std::string(stable_second), 200, jar_2048);
    struct Case {
        std::string_view name;
        // No value means the variable is unset, a different case from one set to an empty text.
        std::optional<std::string> value;
        std::string endpoint;
    };
    // The byte 0xFF never occurs in UTF-8, so the third value is passed over although the rest of
    // it looks like an address.
    const Case cases[] = {
        {"unset", std::nullopt, std::string(default_fabric_meta_endpoint)},
        {"empty", "", std::string(default_fabric_meta_endpoint)},
        {"not UTF-8", "http://127.0.0.1:1/\xff", std::string(default_fabric_meta_endpoint)},
        {"a stand-in", meta.service().endpoint, meta.service().endpoint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv variable("KIV_FABRIC_META_URL", c.value);
        EXPECT_EQ(fabric_service_from_environment().endpoint, c.endpoint);
    }
    // Follows the variable through to a finished download, where the loop above compared only the
    // endpoint.
    const ScopedEnv variable("KIV_FABRIC_META_URL", meta.service().endpoint);
    const Result<std::string> launcher =
        fetch_fabric_server_jar("1.20.1", "0.16.10", fabric_service_from_environment());
    ASSERT_TRUE(launcher) << launcher.error().display();
    EXPECT_EQ(*launcher, jar_2048);
}

TEST(FabricLauncher, UnknownVersionsMakeNoRequest) {
    // This service would answer both requests in full, so an error can come only from the version
    // check.
    FakeFabricMeta meta(std::string(stable_second), 200, jar_2048);
    // One version is unknown in each pair, which shows that either alone is enough to refuse.
    for (const auto& [minecraft, loader] :
         {std::pair{"unknown", "0.16.10"}, std::pair{"1.20.1", "unknown"}}) {
        const Result<std::string> result = fetch_fabric_server_jar(minecraft, loader, meta.service());
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().display(),
                  "Cannot install Fabric server without known Minecraft and loader versions.");
    }
    EXPECT_TRUE(meta.requests().empty());
}

TEST(FabricLauncher, TheLauncherReplacesAnOlderOne) {
    ScratchFolder scratch;
    const fs::path launcher = scratch.path() / "fabric-server-launch.jar";
    write_file(launcher, "older launcher");
    FakeFabricMeta working(std::string(stable_second), 200, jar_2048);
    // The fetch is complete before the folder is begun, the order a real generation's write also
    // relies on: the launcher's bytes must exist before they can be staged.
    const std::string fetched = fetch_fabric_server_jar("1.20.1", "0.16.10", working.service()).value();
    platform::StagedFolder server = platform::StagedFolder::begin(scratch.path(), "Server folder").value();
    // Writes into the staged folder only; the two reads of the real path, before and after the
    // commit, show when the replacement happens.
    ASSERT_TRUE(write_fabric_server_jar(server, fetched));
    EXPECT_EQ(*platform::read_file(launcher), "older launcher") << "until the folder is put in place";
    ASSERT_TRUE(server.commit());
    EXPECT_EQ(*platform::read_file(launcher), jar_2048);
}

TEST(FabricLauncher, ServiceUnreachable) {
    FabricService service;
    {
        FakeFabricMeta gone("[]", 200, "");
        // The service is a plain value with its own copy of the address, so it can still be used
        // once the fake is gone.
        service = gone.service();
    } // stopped: nothing listens on its port any more
    const Result<std::string> result = fetch_fabric_server_jar("1.20.1", "0.16.10", service);
    ASSERT_TRUE(result.is_error());
    // Only the start is compared, because the rest is the HTTP client's own text for a refused
    // connection.
    EXPECT_TRUE(result.error().display().starts_with("Failed to fetch Fabric installer versions: "))
        << result.error().display();
}

TEST(FabricLauncher, VersionsCannotChangeTheAddress) {
    struct Case {
        std::string_view text;
        std::string_view segment;
    };
    // "../../admin" keeps its dots because it also holds other characters; with its slashes
    // encoded it can no longer split into path steps. The percent sign is encoded as well, so
    // "b%c" arrives as those same characters and is not taken for an escape. An empty text gives
    // an empty segment.
    const Case cases[] = {
        {"1.20.1", "1.20.1"},
        {"0.14.21+build.1", "0.14.21+build.1"},
        {"1.21 Snapshot", "1.21%20Snapshot"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"../../admin", "..%2F..%2Fadmin"},
        {"1.0?x=1#y", "1.0%3Fx%3D1%23y"},
        {"a\\b%c", "a%5Cb%25c"},
        {"\u00e9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(url_path_segment(c.text), c.segment);
    }
    // Only text is built from this service and nothing is sent, so the port need not answer and
    // the zero timeouts do not matter.
    const FabricService service{"http://127.0.0.1:1", {}, {}};
    // The loader version "../x" remains one segment between the game version and the installer
    // version.
    EXPECT_EQ(fabric_launcher_url(service, "1.20.1", "../x", "1.0.1"),
              "http://127.0.0.1:1/v2/versions/loader/1.20.1/..%2Fx/1.0.1/server/jar");
    // Pins the built-in address, which the other tests replace or compare only with its own
    // constant.
    EXPECT_EQ(FabricService{}.endpoint, "https://meta.fabricmc.net");
}

} // namespace
} // namespace kiv::server
