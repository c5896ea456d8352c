#include "core/app_update/helper_script.h"
#include "core/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kiv::app_update {
namespace {

TEST(PowershellLiteral, DoublesEveryQuoteAndLeavesEverythingElse) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view literal;
    };
    const Case cases[] = {
        {"empty", "", "''"},
        {"plain path", R"(C:\Users\Ann\AppData)", R"('C:\Users\Ann\AppData')"},
        {"apostrophe", "C:\\Users\\O'Brien", "'C:\\Users\\O''Brien'"},
        {"only quotes", "''", "''''''"},
        {"dollar and parentheses stay", "C:\\$(Remove-Item C:\\)\\$env:TEMP",
         "'C:\\$(Remove-Item C:\\)\\$env:TEMP'"},
        {"backtick and double quote stay", "a`b\"c`$d", "'a`b\"c`$d'"},
        {"spaces and semicolons", "C:\\My Files; exit 1", "'C:\\My Files; exit 1'"},
        {"typographic quotes doubled", "O\u2019Brien \u2018x\u2019 \u201ay\u201b",
         "'O\u2019\u2019Brien \u2018\u2018x\u2019\u2019 \u201a\u201ay\u201b\u201b'"},
        {"other non-ASCII untouched", "C:\\Users\\Zo\u00eb\\\u0451", "'C:\\Users\\Zo\u00eb\\\u0451'"},
        {"line break stays inside the literal", "a\r\nb", "'a\r\nb'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(powershell_literal(c.text), c.literal);
    }
}

std::string crlf_lines(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (const auto line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

TEST(UpdateHelperScript, HasExactTextWithHostilePathsAsLiterals) {
    const std::string script = update_helper_script(
        "/home/O'Brien/.local/share/KIV/logs/update-helper.log", 4242,
        "/home/O'Brien/my $(evil) `x`/updates/KIV-1.9.0-setup.exe", "/opt/K\u2019IV \"x\"/KIV.exe");
    const std::string expected = crlf_lines({
        "$ErrorActionPreference = 'Continue'",
        "$log = '/home/O''Brien/.local/share/KIV/logs/update-helper.log'",
        "$appPid = 4242",
        "$setup = '/home/O''Brien/my $(evil) `x`/updates/KIV-1.9.0-setup.exe'",
        "$relaunch = '/opt/K\u2019\u2019IV \"x\"/KIV.exe'",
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
    });
    EXPECT_EQ(script, expected);
}

TEST(UpdateHelperScript, InsertsEachPathOnlyOnceAndOnlyAsALiteral) {
    struct Case {
        std::string_view name;
        std::string path;
        std::string literal;
    };
    const Case cases[] = {
        {"spaces", "/tmp/My Updates/setup.exe", "'/tmp/My Updates/setup.exe'"},
        {"dollar variable", "/tmp/$env:USERPROFILE/setup.exe", "'/tmp/$env:USERPROFILE/setup.exe'"},
        {"subexpression", "/tmp/$(Stop-Computer)/setup.exe", "'/tmp/$(Stop-Computer)/setup.exe'"},
        {"backticks", "/tmp/`n`$x/setup.exe", "'/tmp/`n`$x/setup.exe'"},
        {"breaking out with a quote", "/tmp/x'; Remove-Item -Recurse C:\\; '/setup.exe",
         "'/tmp/x''; Remove-Item -Recurse C:\\; ''/setup.exe'"},
        {"breaking out with a typographic quote", "/tmp/x\u2019; exit; \u2019/setup.exe",
         "'/tmp/x\u2019\u2019; exit; \u2019\u2019/setup.exe'"},
        {"invalid UTF-8 becomes a replacement character", "/tmp/\xff/setup.exe", "'/tmp/\ufffd/setup.exe'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = update_helper_script("/log", 7, c.path, "/relaunch");
        const std::string line = "$setup = " + c.literal + "\r\n";
        const size_t at = script.find(line);
        ASSERT_NE(at, std::string::npos);
        // The rest of the script refers to the path through $setup only.
        std::string without_line = script;
        without_line.erase(at, line.size());
        EXPECT_EQ(without_line.find("/setup.exe"), std::string::npos);
    }
}

TEST(WindowsUpdaterCommand, StartsPowershellHiddenThroughCmd) {
    struct Case {
        std::string_view name;
        std::string script_path;
        std::string start_line;
    };
    const Case cases[] = {
        {"plain", "C:\\Users\\Ann\\AppData\\Local\\Temp\\kiv-update\\update-helper-42.ps1",
         "start \"\" /MIN powershell.exe -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File "
         "\"C:\\Users\\Ann\\AppData\\Local\\Temp\\kiv-update\\update-helper-42.ps1\""},
        {"spaces and apostrophe", "C:\\Users\\O'Brien Smith\\Temp\\kiv-update\\update-helper-7.ps1",
         "start \"\" /MIN powershell.exe -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File "
         "\"C:\\Users\\O'Brien Smith\\Temp\\kiv-update\\update-helper-7.ps1\""},
        {"double quotes removed", "C:\\T\"e\"mp\\x.ps1",
         "start \"\" /MIN powershell.exe -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File "
         "\"C:\\Temp\\x.ps1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windows_updater_command(c.script_path), (UpdaterCommand{"cmd.exe", {"/C", c.start_line}}));
    }
}

} // namespace
} // namespace kiv::app_update
