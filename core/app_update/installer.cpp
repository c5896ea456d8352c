/*
 * Carries an update from the feed to a started helper: a file name is settled, the installer
 * downloaded and checked, the executable to relaunch chosen, the helper script written and the
 * helper started. A failure on the way returns at once, except for the log, so the helper starts
 * only when the installer has passed its digest check and the script is on disk. Nothing is kept
 * in memory between calls; a later attempt can build only on what an earlier one left in the
 * download folder.
 */
#include "core/app_update/installer.h"

#include <thread>

#include "core/app_update/updater_host.h"
#include "core/base/text.h"
#include "core/platform/file_names.h"
#include "core/platform/files.h"
#include "core/platform/folder_opener.h"
#include "core/platform/output_folder.h"
#include "core/sync/download.h"

namespace kiv::app_update {

namespace {

// Both failures of resolve_relaunch_path() use this text, and both need a host without a local
// application-data folder.
constexpr std::string_view relaunch_failure_text =
    "Couldn't find where to relaunch KIV after update (expected %LOCALAPPDATA%\\Programs\\KIV\\KIV.exe).";

fs::path installation_folder(const fs::path& local_app_data) { return local_app_data / "Programs" / "KIV"; }

// Whether `path` lies below `folder`, judged component by component on the paths as given.
bool lies_inside(const fs::path& path, const fs::path& folder) {
    // Walks both paths in step: Programs/KIV2/KIV.exe is not inside Programs/KIV because KIV2
    // differs from KIV as a whole component, though a plain text prefix would match.
    auto path_part = path.begin();
    for (const auto& folder_part : folder) {
        if (folder_part.empty())
            continue; // a trailing separator
        if (path_part == path.end() || *path_part != folder_part)
            return false;
        ++path_part;
    }
    // A component must be left over, so the folder does not count as lying inside itself.
    return path_part != path.end();
}

bool equal_ignoring_ascii_case(std::string_view left, std::string_view right) {
    return left.size() == right.size() && to_ascii_lower(left) == to_ascii_lower(right);
}

// The download with the feed's digest, compared exactly. When it fails, an installer already
// standing at the path (an earlier attempt) is used instead if its digest matches the feed's,
// letter case ignored; nothing that failed both checks is ever handed on.
Result<void> download_installer(const model::AppUpdateFeed& feed, const fs::path& installer_path,
                                std::chrono::milliseconds timeout) {
    const auto& nsis = feed.downloads.nsis;
    sync::DownloadOptions options;
    options.expected_sha256 = nsis.sha256;
    options.resume_note = sync::ResumeNote::RetryImport;
    options.total_timeout = timeout;
    auto downloaded = sync::download_file(nsis.url, installer_path, options);
    if (downloaded)
        return {};
    if (platform::is_file(installer_path)) {
        const std::string digest = TRY(sync::sha256_file_hex(installer_path));
        // The download compares digests exactly, so an upper-case digest in the feed can succeed
        // only through this branch, with the installer already in place.
        if (equal_ignoring_ascii_case(digest, nsis.sha256))
            return {};
    }
    return CoreError::other("Couldn't download update (timeout 600s): " + downloaded.error().display());
}

} // namespace

Result<std::string> installer_file_name(const model::AppUpdateFeed& feed) {
    const std::string& given = feed.downloads.nsis.filename;
    // The installer is saved and run under its name on Windows: one file of the folder there.
    if (platform::is_plain_file_name(given, platform::NameRule::Windows))
        return given;
    // The version is feed text too and needs the same check: 1/../../x gives
    // KIV-1/../../x-setup.exe, which the slashes rule out.
    std::string fallback = "KIV-" + feed.version + "-setup.exe";
    if (!platform::is_plain_file_name(fallback, platform::NameRule::Windows))
        return CoreError::other("Couldn't name the installer after the update feed's version: " +
                                feed.version);
    return fallback;
}

std::string path_compare_key(const fs::path& path) {
    std::error_code error;
    // The error_code overload reports a missing file without throwing; such a path is then
    // compared by its spelling, with links and dots left unresolved.
    fs::path canonical = fs::canonical(path, error);
    return to_ascii_lower(platform::path_to_text(error ? path : canonical));
}

Result<fs::path> resolve_relaunch_path(const UpdaterHost& host) {
    std::optional<fs::path> expected;
    if (host.local_app_data)
        expected = installation_folder(*host.local_app_data) / "KIV.exe";

    if (!host.running_executable) {
        if (expected)
            return *expected;
        return CoreError::other(std::string(relaunch_failure_text));
    }
    const fs::path& running = *host.running_executable;
    // With a local application-data folder known this function cannot fail: whatever is not the
    // installed application falls back to the expected path, which is not checked for existence.
    if (expected) {
        // The keys see through links, so the installed executable is recognised under another
        // name; the running path is still returned as it was given.
        if (path_compare_key(running) == path_compare_key(*expected) ||
            lies_inside(running, installation_folder(*host.local_app_data)))
            return running;
        return *expected;
    }
    if (to_ascii_lower(platform::file_name_text(running)) == "kiv.exe")
        return running;
    return CoreError::other(std::string(relaunch_failure_text));
}

fs::path helper_log_path(const UpdaterHost& host) {
    if (host.local_app_data)
        return *host.local_app_data / "KIV" / "logs" / "update-helper.log";
    return host.temp_dir / "kiv-update-helper.log";
}

fs::path helper_script_path(const UpdaterHost& host) {
    // The process id keeps the scripts of two running instances apart.
    return host.temp_dir / "kiv-update" / ("update-helper-" + std::to_string(host.process_id) + ".ps1");
}

std::string helper_script_file_bytes(std::string_view script) {
    std::string bytes = "\xEF\xBB\xBF";
    bytes += script;
    return bytes;
}

std::string helper_log_first_line(std::chrono::system_clock::time_point now) {
    return unix_timestamp(now) + " Preparing updater helper\r\n";
}

Result<model::AppUpdateInstallResult>
install_app_update(const model::AppUpdateFeed& feed, const fs::path& download_dir, const UpdaterHost& host) {
    TRY(platform::open_output_folder(download_dir, platform::CreateMissing::Yes));
    const fs::path installer_path = download_dir / TRY(installer_file_name(feed));
    TRY(download_installer(feed, installer_path, host.download_timeout));

    const fs::path relaunch_path = TRY(resolve_relaunch_path(host));
    const fs::path log_path = helper_log_path(host);
    const std::string script = update_helper_script(log_path, host.process_id, installer_path, relaunch_path);

    const fs::path script_path = helper_script_path(host);
    // A failure here goes out without the prefix that a failed write below gets.
    TRY(platform::open_output_folder(script_path.parent_path(), platform::CreateMissing::Yes));
    if (auto written = platform::write_file_replacing(script_path, helper_script_file_bytes(script));
        written.is_error())
        return CoreError::other("Couldn't write updater helper script: " + written.error().text());

    // The log is a help for diagnosis only; the installation goes on without it.
    if (platform::open_output_folder(log_path.parent_path(), platform::CreateMissing::Yes))
        (void)platform::write_file_replacing(log_path,
                                             helper_log_first_line(std::chrono::system_clock::now()));

    // Calling an empty std::function would throw, so that case is turned into an ordinary error.
    if (!host.start_updater)
        return CoreError::other("Couldn't start updater helper: this system has no way to start it");
    if (auto started = host.start_updater(windows_updater_command(script_path)); started.is_error())
        return CoreError::other("Couldn't start updater helper: " + started.error().text());

    // Blocks the calling thread, 750 ms by default, before the caller learns of the success and
    // can end the application.
    std::this_thread::sleep_for(host.hand_over_pause);
    return model::AppUpdateInstallResult{platform::path_to_text(installer_path),
                                         platform::path_to_text(relaunch_path)};
}

Result<model::AppUpdateInstallResult> install_app_update(const model::AppUpdateFeed& feed,
                                                         const fs::path& download_dir) {
    // Asked first, so an error here returns before the download folder is even created.
    const UpdaterHost host = TRY(host_updater(feed));
    return install_app_update(feed, download_dir, host);
}

} // namespace kiv::app_update
