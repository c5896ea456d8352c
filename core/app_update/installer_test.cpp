/*
 * Exercises the installation against a loopback HTTP server and scratch folders, without running a
 * real installer or helper. The small path and naming functions are tested first on their own,
 * through tables of cases. The installation tests then build a RecordingHost, serve a fake
 * installer with a known digest, and look at the returned result, the files left on disk and the
 * commands the host was asked to start. The last test takes the overload without a host and
 * expects Linux, where it is refused.
 */
#include "core/app_update/installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_update/updater_host.h"
#include "core/http/test_server.h"
#include "core/base/text.h"
#include "core/platform/files.h"
#include "core/rules/test_support.h"

namespace kiv::app_update {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using TestFolder = rules::test_support::ScratchFolder;
using rules::test_support::write_file;

// An unreadable or missing file gives a marker text instead of an error, so a test can compare
// against "<unreadable>" to say that no file is there.
std::string read_bytes(const fs::path& path) {
    auto content = platform::read_file(path);
    return content ? content.release_value() : "<unreadable>";
}

model::AppUpdateFeed make_feed(std::string version, std::string url, std::string filename,
                               std::string sha256) {
    model::AppUpdateFeed feed;
    feed.slug = "kiv";
    feed.version = std::move(version);
    // Aggregate initialisation: the order must stay that of the nsis record's fields, link, file
    // name, digest. All three are strings, so the compiler would not notice a swap.
    feed.downloads.nsis = {std::move(url), std::move(filename), std::move(sha256)};
    return feed;
}

TEST(InstallerFileName, UsesOnlyPlainFileNamesFromTheFeed) {
    struct Case {
        std::string_view name;
        std::string version;
        std::string filename;
        std::optional<std::string> expected; // none: refused
    };
    // Names that are refused fall back to the version, and the last two versions spoil the
    // fallback as well, which leaves only the error. The NUL case passes its length, 9 + 1 + 4 =
    // 14, because a plain literal would end at the NUL and become the acceptable name setup.exe.
    // The name " .. " shows that the check looks at the trimmed text, while " KIV Setup.exe "
    // shows that an accepted name keeps its spaces.
    const Case cases[] = {
        {"feed name", "1.9.0", "KIV-Setup.exe", "KIV-Setup.exe"},
        {"feed name kept untrimmed", "1.9.0", " KIV Setup.exe ", " KIV Setup.exe "},
        {"hostile but plain name", "1.9.0", "it's $(x) `y`.exe", "it's $(x) `y`.exe"},
        {"blank name", "1.9.0", "", "KIV-1.9.0-setup.exe"},
        {"white space name", "1.9.0", " \t ", "KIV-1.9.0-setup.exe"},
        {"slash", "1.9.0", "sub/setup.exe", "KIV-1.9.0-setup.exe"},
        {"backslash", "1.9.0", "..\\setup.exe", "KIV-1.9.0-setup.exe"},
        {"drive letter", "1.9.0", "C:setup.exe", "KIV-1.9.0-setup.exe"},
        {"colon inside, a stream of another file", "1.9.0", "KIV.exe:setup.exe", "KIV-1.9.0-setup.exe"},
        {"dot", "1.9.0", ".", "KIV-1.9.0-setup.exe"},
        {"dot dot with spaces", "1.9.0", " .. ", "KIV-1.9.0-setup.exe"},
        {"NUL byte", "1.9.0", std::string("setup.exe\0.txt", 14), "KIV-1.9.0-setup.exe"},
        {"line feed", "1.9.0", "setup\n.exe", "KIV-1.9.0-setup.exe"},
        {"three dots are a name", "1.9.0", "...", "..."},
        {"version as the feed has it", "v2.0 beta", "", "KIV-v2.0 beta-setup.exe"},
        {"version leading out of the folder", "1/../../../../home/x/.bashrc", "", std::nullopt},
        {"version with a backslash", "..\\..\\x", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the version and the file name matter here; the link and the digest are not read by
        // installer_file_name().
        const auto name = installer_file_name(make_feed(c.version, "u", c.filename, "h"));
        if (c.expected) {
            ASSERT_TRUE(name.has_value()) << name.error().display();
            EXPECT_EQ(*name, *c.expected);
        } else {
            ASSERT_TRUE(name.is_error());
            // The message carries the version exactly as the feed gave it, so the whole text can
            // be compared.
            EXPECT_EQ(name.error().display(),
                      "Couldn't name the installer after the update feed's version: " + c.version);
        }
    }
}

TEST(ResolveRelaunchPath, PrefersTheInstalledApplication) {
    TestFolder folder;
    const fs::path local = folder.path() / "Local";
    const fs::path installed = local / "Programs" / "KIV" / "KIV.exe";
    // The file has to exist: path_compare_key() resolves links only for existing paths, and the
    // case with the linked name depends on that.
    write_file(installed, "MZ");
    // Another name of the installed executable, through a linked folder.
    fs::create_directory_symlink(local / "Programs", folder.path() / "Linked");
    // Spelled differently from the installed path but canonical to the same file. It does not lie
    // inside the installation folder by its components, so only the comparison of keys can accept
    // it.
    const fs::path linked = folder.path() / "Linked" / "KIV" / "KIV.exe";

    struct Case {
        std::string_view name;
        std::optional<fs::path> local_app_data;
        std::optional<fs::path> running;
        std::optional<fs::path> expected; // none: the failure text
    };
    // With a local folder the outcome is either the running path or the expected one, never an
    // error. Without it the file name decides alone: kiv.EXE passes because ASCII case is ignored,
    // while kiv without the extension does not. KIV2 guards against a comparison by text prefix,
    // and Nobody shows that the expected executable is returned without being looked for.
    const Case cases[] = {
        {"running the installed one", local, installed, installed},
        {"installed one by another name", local, linked, linked},
        {"inside the installation folder", local, local / "Programs" / "KIV" / "bin" / "kiv-next.exe",
         local / "Programs" / "KIV" / "bin" / "kiv-next.exe"},
        {"elsewhere gives the expected one", local, folder.path() / "Downloads" / "KIV.exe", installed},
        {"expected one need not exist", folder.path() / "Nobody", folder.path() / "KIV.exe",
         folder.path() / "Nobody" / "Programs" / "KIV" / "KIV.exe"},
        {"similar folder name is not inside", local, local / "Programs" / "KIV2" / "KIV.exe", installed},
        {"running unknown", local, std::nullopt, installed},
        {"no local folder, named KIV.exe", std::nullopt, folder.path() / "portable" / "kiv.EXE",
         folder.path() / "portable" / "kiv.EXE"},
        {"no local folder, other name", std::nullopt, folder.path() / "kiv", std::nullopt},
        {"nothing known", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh host for each case; the fields left at their defaults play no part in the
        // choice.
        UpdaterHost host;
        host.local_app_data = c.local_app_data;
        host.running_executable = c.running;
        const auto path = resolve_relaunch_path(host);
        if (c.expected) {
            ASSERT_TRUE(path.has_value()) << path.error().display();
            // For the linked case this also checks that the path comes back as it was given and
            // not in its canonical form.
            EXPECT_EQ(*path, *c.expected);
        } else {
            ASSERT_TRUE(path.is_error());
            EXPECT_EQ(path.error().display(), "Couldn't find where to relaunch KIV after update (expected "
                                              "%LOCALAPPDATA%\\Programs\\KIV\\KIV.exe).");
        }
    }
}

TEST(PathCompareKey, CanonicalWhenPossibleAndAsciiLowered) {
    TestFolder folder;
    write_file(folder.path() / "Real" / "KIV.exe", "MZ");
    fs::create_directory_symlink(folder.path() / "Real", folder.path() / "Link");
    // The expected text is made canonical too, because the scratch folder may itself be reached
    // through a link.
    const std::string real =
        to_ascii_lower(platform::path_to_text(fs::canonical(folder.path() / "Real" / "KIV.exe")));

    EXPECT_EQ(path_compare_key(folder.path() / "Link" / "KIV.exe"), real);
    // The "." component disappears when the path is made canonical.
    EXPECT_EQ(path_compare_key(folder.path() / "Real" / "." / "KIV.exe"), real);
    // Nothing exists at this path, so it stays as it is apart from the lowering, which changes
    // ASCII letters only: Ä keeps its case while the B after it is lowered.
    EXPECT_EQ(path_compare_key("/No/Such/ÄB/KIV.EXE"), "/no/such/Äb/kiv.exe");
}

TEST(HelperFiles, LogAndScriptPlaces) {
    UpdaterHost host;
    host.temp_dir = "/tmp/t";
    host.process_id = 31337;
    // No local application-data folder is set yet, so the log falls back to the temporary folder.
    // Setting the folder below moves the log but would not move the script, which depends on the
    // temporary folder and the process id alone.
    EXPECT_EQ(helper_log_path(host), fs::path("/tmp/t/kiv-update-helper.log"));
    EXPECT_EQ(helper_script_path(host), fs::path("/tmp/t/kiv-update/update-helper-31337.ps1"));
    host.local_app_data = "/home/ann/.local/share";
    EXPECT_EQ(helper_log_path(host), fs::path("/home/ann/.local/share/KIV/logs/update-helper.log"));

    using std::chrono::seconds;
    using std::chrono::system_clock;
    EXPECT_EQ(helper_log_first_line(system_clock::time_point(seconds(1765000000))),
              "unix:1765000000 Preparing updater helper\r\n");
    // A clock set before 1970 gives 0 and not a negative number.
    EXPECT_EQ(helper_log_first_line(system_clock::time_point(seconds(-5))),
              "unix:0 Preparing updater helper\r\n");
    EXPECT_EQ(helper_script_file_bytes("x\r\n"), "\xEF\xBB\xBFx\r\n");
}

// The installer the fake feed server hands out, and its digest.
std::string installer_bytes() {
    std::string bytes;
    // Each copy is 20 bytes, 17 of text and then 0, 1 and 2, so the whole is 20,000 bytes. The
    // explicit length keeps the NUL, and binary content shows that nothing on the way treats the
    // installer as text.
    for (int copy = 0; copy < 1000; ++copy)
        bytes += std::string("MZ fake installer\0\x01\x02", 20);
    return bytes;
}
// The SHA-256 of what installer_bytes() returns, in lower case. It is written out and not
// computed, so any change to those bytes needs a new value here.
constexpr std::string_view installer_sha256 =
    "a97bd14b3749bcf764d32a1762f0028bff2d7334f91ccb5dd36544e1ab95f082";

std::string upper(std::string_view text) {
    std::string result(text);
    // ASCII letters only, which is enough for hexadecimal digits: a97b becomes A97B.
    for (char& character : result)
        if (character >= 'a' && character <= 'z')
            character = static_cast<char>(character - 'a' + 'A');
    return result;
}

// A host whose helper start only records the command.
struct RecordingHost {
    explicit RecordingHost(const fs::path& root) {
        host.local_app_data = root / "Local";
        host.running_executable = root / "Local" / "Programs" / "KIV" / "KIV.exe";
        host.temp_dir = root / "Temp";
        host.process_id = 4242;
        // No helper really starts, so there is nothing to wait for and the tests need not spend
        // the default 750 ms on each installation.
        host.hand_over_pause = std::chrono::milliseconds(0);
        host.download_timeout = std::chrono::seconds(20);
        host.start_updater = [this](const UpdaterCommand& command) -> Result<void> {
            // Recorded before the error is looked at, so a start that fails still counts as one
            // attempt.
            started.push_back(command);
            if (start_error)
                return CoreError::other(*start_error);
            return {};
        };
    }
    UpdaterHost host;
    std::vector<UpdaterCommand> started;
    // Set by a test to make the start fail with this text; read at the time of the call, so it can
    // be set after construction.
    std::optional<std::string> start_error;
};

// Serves the fake installer at /setup.exe and counts the requests for it. Requests for other paths
// are not counted.
class InstallAppUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        // The route is registered before the server starts, so no request can arrive ahead of it.
        m_loopback.server().Get("/setup.exe", [this](const httplib::Request&, httplib::Response& response) {
            ++m_requests;
            response.set_content(installer_bytes(), "application/octet-stream");
        });
        m_loopback.start();
    }

    std::string url(const std::string& path) const { return m_loopback.url(path); }

    TestFolder m_folder;
    // Atomic because the server's thread raises it while the test's thread reads it. It stands
    // before the server, so it is destroyed after it and the handler cannot outlive the counter.
    std::atomic<int> m_requests{0};
    http::testing::LoopbackServer m_loopback;
};

TEST_F(InstallAppUpdate, VerifiedInstallerIsHandedToTheHelper) {
    struct Case {
        std::string_view name;
        std::string_view user_folder; // below the test folder
        bool has_local_app_data;
        std::string_view running;        // below the user folder
        std::string filename;            // the feed's
        std::string_view installer_name; // in the updates folder
        std::string_view relaunch;       // below the user folder
        std::string_view log;            // below the user folder
    };
    // Between them the cases cover a relaunch of the running executable and of the expected one, a
    // file name from the feed and the fallback, and both places of the log. The last one puts
    // quotes, $(), backquotes and a non-ASCII character into the paths that go into the script.
    const Case cases[] = {
        {"installed application", "Ann", true, "Local/Programs/KIV/KIV.exe", "", "KIV-1.9.0-setup.exe",
         "Local/Programs/KIV/KIV.exe", "Local/KIV/logs/update-helper.log"},
        {"started elsewhere", "Ann", true, "Downloads/KIV.exe", "KIV Setup.exe", "KIV Setup.exe",
         "Local/Programs/KIV/KIV.exe", "Local/KIV/logs/update-helper.log"},
        {"portable copy without a local folder", "Ann", false, "portable/kiv.EXE", "", "KIV-1.9.0-setup.exe",
         "portable/kiv.EXE", "Temp/kiv-update-helper.log"},
        {"hostile folder and file names", "O'Brien $(x) `y` \u2019z", true, "Local/Programs/KIV/KIV.exe",
         "it's $(evil).exe", "it's $(evil).exe", "Local/Programs/KIV/KIV.exe",
         "Local/KIV/logs/update-helper.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name becomes a folder, which keeps the files of the cases apart in the one
        // scratch folder of the test.
        const fs::path user = m_folder.path() / c.name / c.user_folder;
        RecordingHost recording(user);
        if (!c.has_local_app_data)
            recording.host.local_app_data.reset();
        recording.host.running_executable = user / c.running;
        const fs::path updates = user / "Roaming" / "com.kiv.app" / "updates";
        const fs::path script_path = user / "Temp" / "kiv-update" / "update-helper-4242.ps1";
        const fs::path log_path = user / c.log;
        // What an earlier installation left behind is replaced.
        write_file(script_path, "old script");
        write_file(log_path, "unix:1 Preparing updater helper\r\nold line\r\n");

        // The time written to the log cannot be known in advance, so it is bracketed by two
        // readings of the clock.
        const auto before = std::chrono::system_clock::now();
        const auto result = install_app_update(
            make_feed("1.9.0", url("/setup.exe"), c.filename, std::string(installer_sha256)), updates,
            recording.host);
        const auto after = std::chrono::system_clock::now();
        ASSERT_TRUE(result.has_value()) << result.error().display();

        const fs::path installer = updates / c.installer_name;
        const fs::path relaunch = user / c.relaunch;
        EXPECT_EQ(result->setup_path, platform::path_to_text(installer));
        EXPECT_EQ(result->relaunch_path, platform::path_to_text(relaunch));
        EXPECT_EQ(read_bytes(installer), installer_bytes());
        // The expected script is built with the same generator, so this checks which paths and
        // process id are passed and the byte-order mark in front, not the script's wording.
        EXPECT_EQ(read_bytes(script_path),
                  "\xEF\xBB\xBF" + update_helper_script(log_path, 4242, installer, relaunch));
        ASSERT_EQ(recording.started.size(), 1u);
        EXPECT_EQ(recording.started[0], windows_updater_command(script_path));

        const std::string log = read_bytes(log_path);
        bool log_matches = false;
        // Tries each whole second the call may have fallen in. With readings of 10.9 and 12.1
        // these are 10, 11 and 12; rounding the first one down keeps second 10 from being missed.
        // Comparing the whole file also shows that the old line is gone.
        for (auto second = std::chrono::floor<std::chrono::seconds>(before); second <= after;
             second += std::chrono::seconds(1))
            log_matches = log_matches || log == helper_log_first_line(second);
        EXPECT_TRUE(log_matches) << log;
    }
}

TEST_F(InstallAppUpdate, InterruptedDownloadResumesOnTheNextAttempt) {
    // The first answer breaks off after half the installer; later ones honour the byte range.
    http::testing::LoopbackServer loopback;
    const std::string bytes = installer_bytes();
    // Guards the list of ranges, which the server's thread fills and the test reads at the end.
    std::mutex mutex;
    std::vector<std::string> ranges;
    loopback.server().Get("/flaky.exe", [&](const httplib::Request& request, httplib::Response& response) {
        bool first = false;
        {
            std::lock_guard lock(mutex);
            ranges.push_back(request.get_header_value("Range"));
            // Decided under the lock together with the insertion, so exactly one request counts as
            // the first.
            first = ranges.size() == 1;
        }
        // The installer's version, which the resume names in If-Range.
        response.set_header("ETag", "\"setup-1.9.0\"");
        if (!first) {
            // The whole installer is set as the body; the server library cuts out the part that a
            // Range header asks for.
            response.set_content(bytes, "application/octet-stream");
            return;
        }
        // Announces all 20,000 bytes but delivers 10,000. The provider is first called at offset 0
        // and writes one half, then at offset 10,000, where returning false breaks the connection,
        // so the client can tell that the body is incomplete.
        response.set_content_provider(bytes.size(), "application/octet-stream",
                                      [&bytes](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset >= bytes.size() / 2)
                                              return false; // drop the connection mid-body
                                          sink.write(bytes.data(), bytes.size() / 2);
                                          return true;
                                      });
    });
    loopback.start();

    RecordingHost recording(m_folder.path());
    const fs::path updates = m_folder.path() / "updates";
    const auto feed = make_feed("1.9.0", loopback.url("/flaky.exe"), "", std::string(installer_sha256));
    // The partial download stands beside the installer with .part in place of .exe. Finding it
    // again depends on the same folder and file name being used in both attempts.
    const fs::path part = updates / "KIV-1.9.0-setup.part";

    const auto interrupted = install_app_update(feed, updates, recording.host);
    ASSERT_TRUE(interrupted.is_error());
    EXPECT_THAT(interrupted.error().display(), StartsWith("Couldn't download update (timeout 600s): "));
    // This ending comes from the RetryImport note that download_installer() sets in its options.
    EXPECT_THAT(interrupted.error().display(),
                HasSubstr(" (partial download saved to " + platform::path_to_text(part) +
                          " \u2014 retry import to resume)"));
    EXPECT_TRUE(recording.started.empty());

    // Same feed, folder and host as before; only the part file left on disk makes this attempt
    // different.
    const auto resumed = install_app_update(feed, updates, recording.host);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
    EXPECT_EQ(read_bytes(updates / "KIV-1.9.0-setup.exe"), bytes);
    EXPECT_EQ(recording.started.size(), 1u);
    std::lock_guard lock(mutex);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "");
    // The first request asked for no range. The second starts at the first byte not yet held: with
    // 10,000 of 20,000 bytes saved it is "bytes=10000-".
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(bytes.size() / 2) + "-");
}

TEST_F(InstallAppUpdate, NothingStartsUnlessTheDigestMatches) {
    struct Case {
        std::string_view name;
        std::string sha256;
        std::optional<std::string> in_place; // an installer already at the path
        bool installs;
    };
    // As long as a SHA-256 in hexadecimal, so the mismatch lies in the digits and not in the
    // length.
    const std::string wrong(64, '0');
    // The upper-case digest separates the two checks: the download refuses it, being compared
    // exactly, while an installer in place is accepted with letter case ignored. That is the only
    // case that installs. With a wrong digest even the genuine installer in place is refused.
    const Case cases[] = {
        {"wrong digest", wrong, std::nullopt, false},
        {"empty digest", "", std::nullopt, false},
        {"upper-case digest never matches a download", upper(installer_sha256), std::nullopt, false},
        {"upper-case digest matches an installer in place", upper(installer_sha256), installer_bytes(), true},
        {"installer in place with another digest", upper(installer_sha256), "MZ tampered", false},
        {"wrong digest and an installer in place", wrong, installer_bytes(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, since a part file or an installer left by one case would
        // change the outcome of the next.
        TestFolder folder;
        RecordingHost recording(folder.path());
        const fs::path updates = folder.path() / "updates";
        if (c.in_place)
            write_file(updates / "KIV-Setup.exe", *c.in_place);
        const auto result = install_app_update(
            make_feed("1.9.0", url("/setup.exe"), "KIV-Setup.exe", c.sha256), updates, recording.host);
        if (c.installs) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(recording.started.size(), 1u);
            EXPECT_EQ(read_bytes(updates / "KIV-Setup.exe"), installer_bytes());
            continue;
        }
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().kind(), CoreErrorKind::Other);
        // The digest expected is quoted as the feed wrote it, the one computed in lower case. This
        // is the download's error even where an installer in place was tried afterwards.
        EXPECT_EQ(result.error().display(),
                  "Couldn't download update (timeout 600s): Download hash mismatch for "
                  "KIV-Setup.exe: expected " +
                      c.sha256 + ", got " + std::string(installer_sha256));
        EXPECT_TRUE(recording.started.empty());
        // Neither the script folder nor the log folder exists, which shows that the installation
        // stopped before it prepared the helper.
        EXPECT_FALSE(platform::exists(folder.path() / "Temp" / "kiv-update"));
        EXPECT_FALSE(platform::exists(folder.path() / "Local" / "KIV" / "logs"));
        // The unverified bytes stay in the part file, never at the installer's name.
        EXPECT_EQ(read_bytes(updates / "KIV-Setup.exe"), c.in_place.value_or("<unreadable>"));
    }
}

TEST_F(InstallAppUpdate, FailuresBeforeTheStartLeaveNothingRunning) {
    struct Case {
        std::string_view name;
        model::AppUpdateFeed feed;
        bool no_relaunch_target;
        std::optional<std::string> start_error;
        std::string error;
    };
    const std::string sha(installer_sha256);
    // The cases fail at successive points: the download, the naming, the relaunch path and the
    // start itself. The relaunch case gets as far as a finished download, because the target is
    // resolved only after it.
    const Case cases[] = {
        {"missing installer", make_feed("1.9.0", url("/missing.exe"), "", sha), false, std::nullopt,
         "Couldn't download update (timeout 600s): "},
        {"installer link without a scheme",
         make_feed("1.9.0", "127.0.0.1:" + std::to_string(m_loopback.port()) + "/setup.exe", "", sha), false,
         std::nullopt,
         "Couldn't download update (timeout 600s): Failed to download 127.0.0.1:" +
             std::to_string(m_loopback.port()) + "/setup.exe: only http and https links can be fetched"},
        {"version leading out of the folder", make_feed("../../x", url("/setup.exe"), "", sha), false,
         std::nullopt, "Couldn't name the installer after the update feed's version: ../../x"},
        {"no relaunch target", make_feed("1.9.0", url("/setup.exe"), "", sha), true, std::nullopt,
         "Couldn't find where to relaunch KIV after update"},
        {"helper does not start", make_feed("1.9.0", url("/setup.exe"), "", sha), false, "permission denied",
         "Couldn't start updater helper: permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        RecordingHost recording(folder.path());
        recording.start_error = c.start_error;
        if (c.no_relaunch_target) {
            recording.host.local_app_data.reset();
            // Without a local folder only the name KIV.exe would be accepted, so kiv-dev leaves no
            // target.
            recording.host.running_executable = folder.path() / "kiv-dev";
        }
        // The counter belongs to the fixture and runs on over the cases, so the difference is what
        // tells.
        const int requests_before = m_requests;
        const auto result = install_app_update(c.feed, folder.path() / "updates", recording.host);
        ASSERT_TRUE(result.is_error());
        // Only the beginning is compared, as the rest of the message for the missing installer
        // comes from the downloader.
        EXPECT_THAT(result.error().display(), StartsWith(c.error));
        // One start is recorded when the start itself fails, none when an earlier step does.
        EXPECT_EQ(recording.started.size(), c.start_error ? 1u : 0u);
        if (!c.feed.downloads.nsis.url.starts_with("http")) {
            EXPECT_EQ(m_requests, requests_before) << "a link without a scheme is never fetched";
        }
    }
}

TEST_F(InstallAppUpdate, ScriptThatCannotBeWrittenIsReported) {
    struct Case {
        std::string_view name;
        std::string_view blocker; // what stands in the way, relative to the temporary folder
        bool blocker_is_folder;
        std::string error;
    };
    // A file in place of the folder stops open_output_folder(), whose error passes through
    // unchanged. A folder in place of the script lets that step succeed and stops the write, whose
    // error gets the prefix.
    const Case cases[] = {
        {"script folder taken by a file", "kiv-update", false, "IO error: "},
        {"script name taken by a folder", "kiv-update/update-helper-4242.ps1", true,
         "Couldn't write updater helper script: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        RecordingHost recording(folder.path());
        const fs::path blocker = folder.path() / "Temp" / c.blocker;
        // Creating the inner folder also creates the folders above it, so the script's own folder
        // exists and only its name is taken.
        if (c.blocker_is_folder)
            fs::create_directories(blocker / "inside");
        else
            write_file(blocker, "not a folder");
        const auto result =
            install_app_update(make_feed("1.9.0", url("/setup.exe"), "", std::string(installer_sha256)),
                               folder.path() / "updates", recording.host);
        ASSERT_TRUE(result.is_error());
        EXPECT_THAT(result.error().display(), StartsWith(c.error));
        EXPECT_TRUE(recording.started.empty());
        // The log is written after the script, so a script that fails leaves no log behind.
        EXPECT_FALSE(platform::exists(folder.path() / "Local" / "KIV" / "logs" / "update-helper.log"));
    }
}

TEST_F(InstallAppUpdate, ThisSystemRefusesBeforeDownloading) {
    const fs::path updates = m_folder.path() / "updates";
    // No host is passed, so host_updater() decides. The spaces around the version are there to
    // show that the message below gives it trimmed.
    const auto result = install_app_update(
        make_feed(" 1.9.0 ", url("/setup.exe"), "", std::string(installer_sha256)), updates);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().display(),
              "Updates can't be installed automatically on Linux: the update feed offers only the Windows "
              "installer. Install KIV 1.9.0 by hand.");
    EXPECT_EQ(m_requests.load(), 0);
    // Neither a request nor a folder: the refusal comes before the first step that touches the
    // disk or the network.
    EXPECT_FALSE(platform::exists(updates));
}

} // namespace
} // namespace kiv::app_update
