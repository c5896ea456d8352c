#pragma once

// The installation of an update: the installer named by the update feed is downloaded into the
// given folder and checked against the feed's SHA-256, then the updater helper script and the
// first line of its log are written and the helper is started; the helper outlives the
// application, runs the installer silently and relaunches the application.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_update/helper_script.h"
#include "core/base/result.h"
#include "core/model/app_records.h"

namespace kiv::app_update {

namespace fs = std::filesystem;

// What the installation needs of the system it runs on. host_updater() (updater_host.h) gives
// the real one; tests build their own.
struct UpdaterHost {
    // The local application-data folder: the installed application is expected under
    // Programs/KIV/KIV.exe in it, and the helper's log under KIV/logs/update-helper.log.
    std::optional<fs::path> local_app_data;
    // The running executable, when it can be found.
    std::optional<fs::path> running_executable;
    fs::path temp_dir;
    uint32_t process_id = 0;
    // Starts the helper without waiting for it. Its error text follows "Couldn't start updater
    // helper: ".
    std::function<Result<void>(const UpdaterCommand&)> start_updater;
    // How long to wait after the start, so the helper is running before the application ends.
    std::chrono::milliseconds hand_over_pause{750};
    // The downloader's limit per attempt (its own 300 seconds unless a test shortens it).
    std::chrono::milliseconds download_timeout{std::chrono::seconds(300)};
};

// The feed's file name when, trimmed, it is a plain file name (not blank, no "\", "/" or ":",
// no control character, not "." or ".."), used as the feed has it; otherwise
// "KIV-<version>-setup.exe". Fails when that fallback is not a plain file name either, so a
// version such as "1/../../x" cannot lead the download out of its folder.
Result<std::string> installer_file_name(const model::AppUpdateFeed& feed);

// The path made canonical by the file system (unchanged when that fails), as lossy text with
// ASCII letters lowered: how two paths of the same file are recognised.
std::string path_compare_key(const fs::path& path);

// The executable to start after the installation: the running one when it is the installed
// application (or lies inside its installation folder), otherwise the expected installed
// executable; without a local application-data folder, the running one when it is named
// KIV.exe (ASCII case ignored).
Result<fs::path> resolve_relaunch_path(const UpdaterHost& host);

// The helper's log: KIV/logs/update-helper.log under the local application-data folder, else
// kiv-update-helper.log in the temporary folder.
fs::path helper_log_path(const UpdaterHost& host);
// kiv-update/update-helper-<process id>.ps1 in the temporary folder.
fs::path helper_script_path(const UpdaterHost& host);
// The bytes written to the helper script file: a UTF-8 byte-order mark, then the script. Windows
// PowerShell reads a script without one in the ANSI code page, which would garble non-ASCII
// paths and could turn some of their bytes into quote characters.
std::string helper_script_file_bytes(std::string_view script);
// The log's first line: "unix:<seconds> Preparing updater helper" and CRLF.
std::string helper_log_first_line(std::chrono::system_clock::time_point now);

// The whole installation on the given host, ending with the hand-over pause.
Result<model::AppUpdateInstallResult>
install_app_update(const model::AppUpdateFeed& feed, const fs::path& download_dir, const UpdaterHost& host);

// The installation on this system (host_updater()); fails before downloading anything where
// the system cannot run the installer.
Result<model::AppUpdateInstallResult> install_app_update(const model::AppUpdateFeed& feed,
                                                         const fs::path& download_dir);

} // namespace kiv::app_update
