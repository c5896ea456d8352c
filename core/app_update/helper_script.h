#pragma once

// The updater helper that outlives the application: the PowerShell script that waits for this
// process to end, runs the installer silently and starts the application again, and the
// cmd.exe command line that starts it minimised and hidden. Paths enter the script only as
// single-quoted PowerShell literals, so no character of a path is ever interpreted.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::app_update {

// The script text (UTF-8, CRLF line ends). Paths are converted to text lossily.
std::string update_helper_script(const std::filesystem::path& log_path, uint32_t process_id,
                                 const std::filesystem::path& installer_path,
                                 const std::filesystem::path& relaunch_path);

// A program and its arguments, each argument to be passed verbatim (no quoting added).
struct UpdaterCommand {
    std::string program;
    std::vector<std::string> arguments;

    bool operator==(const UpdaterCommand&) const = default;
};

// cmd.exe /C start "" /MIN powershell.exe ... -File "<script>": `start` returns at once, so the
// application does not wait for the helper. Double quotes are removed from the script path,
// which cannot hold them on Windows anyway, so the path stays one quoted word.
UpdaterCommand windows_updater_command(const std::filesystem::path& script_path);

} // namespace kiv::app_update
