#include "core/app_update/helper_script.h"

#include <string_view>

#include "core/base/text.h"
#include "core/platform/files.h"

namespace kiv::app_update {

namespace internal {

// templates/update_helper.ps1, embedded at build time. $PID is PowerShell's own read-only
// variable (the script's process), hence $appPid in it.
std::string_view update_helper_template();

} // namespace internal

namespace {

std::string path_literal(const std::filesystem::path& path) {
    return powershell_literal(platform::path_to_text(path));
}

} // namespace

std::string update_helper_script(const std::filesystem::path& log_path, uint32_t process_id,
                                 const std::filesystem::path& installer_path,
                                 const std::filesystem::path& relaunch_path) {
    // The template's lines end in LF as it is kept; the script's end in CRLF. Only the template's
    // own line ends change: a path that holds a line break keeps it inside its literal.
    std::string lines;
    for (const char c : internal::update_helper_template()) {
        if (c == '\n')
            lines += '\r';
        lines += c;
    }
    const std::string pid = std::to_string(process_id);
    return fill_template(lines, {{"log", path_literal(log_path)},
                                 {"pid", pid},
                                 {"setup", path_literal(installer_path)},
                                 {"relaunch", path_literal(relaunch_path)}});
}

UpdaterCommand windows_updater_command(const std::filesystem::path& script_path) {
    std::string script = platform::path_to_text(script_path);
    std::erase(script, '"');
    return UpdaterCommand{
        "cmd.exe",
        {"/C",
         "start \"\" /MIN powershell.exe -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File \"" +
             script + "\""},
    };
}

} // namespace kiv::app_update
