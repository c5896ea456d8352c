/*
 * Checks the quoting of PowerShell literals, the text of the helper script and the command that
 * starts it. Nothing is run: the tests compare strings only. The expected script is built from the
 * template file in the source tree by separate steps, so it can be compared with the one made from
 * the embedded copy. Paths full of quotes, dollar signs and backticks must come out as one literal
 * each.
 */
#include "core/app_update/helper_script.h"
#include "core/base/text.h"
#include "core/platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <string_view>

namespace kiv::app_update {
namespace {

TEST(PowershellLiteral, DoublesEveryQuoteAndLeavesEverythingElse) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view literal;
    };
    // PowerShell also accepts the typographic single quotes U+2018 to U+201B as string delimiters,
    // so each is doubled with its own kind just like the plain one. Two plain quotes become four,
    // and the enclosing pair makes six. Dollar signs, backticks and double quotes have no meaning
    // inside single quotes and stay as they are.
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

// The script's text as the program embeds it: its one copy, kept in a file of its own.
std::string helper_template() {
    // KIV_SOURCE_DIR has to be a string literal, since it is joined to the rest of the path at
    // compile time.
    auto text = platform::read_file(KIV_SOURCE_DIR "/core/app_update/templates/update_helper.ps1");
    // ASSERT_TRUE cannot be used in a function that returns a value. A failed read is recorded
    // here and gives an empty text, which the caller's check for a final line end then stops.
    EXPECT_TRUE(text) << text.error().display();
    return text ? *text : std::string();
}

TEST(UpdateHelperScript, HasExactTextWithHostilePathsAsLiterals) {
    const std::string script = update_helper_script(
        "/home/O'Brien/.local/share/KIV/logs/update-helper.log", 4242,
        "/home/O'Brien/my $(evil) `x`/updates/KIV-1.9.0-setup.exe", "/opt/K\u2019IV \"x\"/KIV.exe");
    // The template's lines, each ended by CRLF, with each placeholder (there once) replaced by
    // its literal.
    const std::string lines = helper_template();
    // Together these two checks fix the template's form: it ends in LF and holds no CR. A CR
    // already there would come out doubled after the conversion below.
    ASSERT_TRUE(lines.ends_with('\n'));
    ASSERT_EQ(lines.find('\r'), std::string::npos);
    std::string expected;
    for (const char c : lines) {
        if (c == '\n')
            expected += '\r';
        expected += c;
    }
    // The process id goes in as bare digits and the three paths as quoted literals.
    const std::pair<std::string_view, std::string_view> literals[] = {
        {"@log@", "'/home/O''Brien/.local/share/KIV/logs/update-helper.log'"},
        {"@pid@", "4242"},
        {"@setup@", "'/home/O''Brien/my $(evil) `x`/updates/KIV-1.9.0-setup.exe'"},
        {"@relaunch@", "'/opt/K\u2019\u2019IV \"x\"/KIV.exe'"},
    };
    // The literals are put in one after another, so each search also covers those already
    // inserted. That works because none of them contains a placeholder.
    for (const auto& [key, literal] : literals) {
        SCOPED_TRACE(key);
        const size_t at = expected.find(key);
        // Fatal, because replace() with npos as its position would throw.
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(expected.find(key, at + 1), std::string::npos);
        expected.replace(at, key.size(), literal);
    }
    EXPECT_EQ(script, expected);
    // The values are set first, before anything runs.
    EXPECT_TRUE(script.starts_with("$ErrorActionPreference = 'Continue'\r\n"
                                   "$log = '/home/O''Brien/.local/share/KIV/logs/update-helper.log'\r\n"
                                   "$appPid = 4242\r\n"
                                   "$setup = '/home/O''Brien/my $(evil) `x`/updates/KIV-1.9.0-setup.exe'\r\n"
                                   "$relaunch = '/opt/K\u2019\u2019IV \"x\"/KIV.exe'\r\n"))
        << script;
    // None of the paths here holds a line break, so the count is that of the template's own lines.
    // Adding or removing a template line means changing this number.
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 48);
}

TEST(UpdateHelperScript, InsertsEachPathOnlyOnceAndOnlyAsALiteral) {
    struct Case {
        std::string_view name;
        std::string path;
        std::string literal;
    };
    // Only the installer path varies. In the row that tries to break out, both quotes are doubled,
    // so the text after them stays part of the literal and does not become a command.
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
        // The log and relaunch paths are chosen without "/setup.exe", so a match for that text in
        // the rest of the script could only come from the installer path.
        const std::string script = update_helper_script("/log", 7, c.path, "/relaunch");
        const std::string line = "$setup = " + c.literal + "\r\n";
        const size_t at = script.find(line);
        ASSERT_NE(at, std::string::npos);
        // The rest of the script refers to the path through $setup only.
        std::string without_line = script;
        // Taking out the one expected line leaves a script in which the path must not be found
        // again.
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
    // The whole start command is a single argument, quotes included, and the empty pair after
    // "start" is the window title. In the last row C:\T"e"mp\x.ps1 loses its two inner quotes and
    // becomes C:\Temp\x.ps1, so only the outer pair encloses the path.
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
        // Compares the program and both arguments at once. The parentheses around the expected
        // value keep the macro from splitting it at the commas inside the braces.
        EXPECT_EQ(windows_updater_command(c.script_path), (UpdaterCommand{"cmd.exe", {"/C", c.start_line}}));
    }
}

} // namespace
} // namespace kiv::app_update
