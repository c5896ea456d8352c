#include "core/app_update/helper_script.h"

#include <array>

#include "core/base/text.h"
#include "core/platform/files.h"

namespace kiv::app_update {

namespace {

std::string path_literal(const std::filesystem::path& path) {
    return powershell_literal(platform::path_to_text(path));
}

} // namespace

std::string update_helper_script(const std::filesystem::path& log_path, uint32_t process_id,
                                 const std::filesystem::path& installer_path,
                                 const std::filesystem::path& relaunch_path) {
    const std::string pid = std::to_string(process_id);
    // $PID is PowerShell's own read-only variable (the script's process), hence $appPid.
    const std::string lines[] = {
        "$ErrorActionPreference = 'Continue'",
        "$log = " + path_literal(log_path),
        "$appPid = " + pid,
        "$setup = " + path_literal(installer_path),
        "$relaunch = " + path_literal(relaunch_path),
        "",
        "function Write-UpdateLog([string]$message) {",
        "    try {",
        "        Add-Content -LiteralPath $log -Value ((Get-Date -Format o) + ' ' + $message) -Encoding UTF8 "
        "-ErrorAction Stop",
        "    } catch {",
        "    }",
        "}",
        "",
        "Write-UpdateLog ('Updater helper started (waiting for PID ' + $appPid + ')')",
        "$waitedMs = 0",
        "while (Get-Process -Id $appPid -ErrorAction SilentlyContinue) {",
        "    Start-Sleep -Milliseconds 250",
        "    $waitedMs += 250",
        "    if ($waitedMs -gt 120000) {",
        "        Write-UpdateLog ('Timed out waiting for PID ' + $appPid + ' to exit')",
        "        break",
        "    }",
        "}",
        "",
        "# Give Windows a moment to release its file locks on KIV.exe.",
        "Start-Sleep -Seconds 2",
        "",
        "Write-UpdateLog ('Starting silent setup: ' + $setup)",
        "try {",
        "    $process = Start-Process -FilePath $setup -ArgumentList '/S' -Wait -PassThru -ErrorAction Stop",
        "    $exitCode = if ($null -eq $process) { 'null' } else { $process.ExitCode }",
        "    Write-UpdateLog ('Setup finished with exit code ' + $exitCode)",
        "    if (($null -eq $process) -or (($null -ne $process.ExitCode) -and ($process.ExitCode -ne 0))) {",
        "        Write-UpdateLog 'Setup reported failure; relaunching previous app anyway'",
        "    }",
        "} catch {",
        "    Write-UpdateLog ('Setup threw: ' + $_.Exception.Message)",
        "}",
        "",
        "Write-UpdateLog ('Relaunching: ' + $relaunch)",
        "try {",
        "    Start-Process -FilePath $relaunch -ErrorAction Stop",
        "    Write-UpdateLog 'Relaunch started'",
        "} catch {",
        "    Write-UpdateLog ('Relaunch failed: ' + $_.Exception.Message)",
        "    exit 1",
        "}",
        "exit 0",
    };
    std::string script;
    for (const std::string& line : lines) {
        script += line;
        script += "\r\n";
    }
    return script;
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
