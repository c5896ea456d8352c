/*
 * Checks the exact text of the five generated server files, then how they are written to disk. The
 * builder tests call the pure functions with tables of inputs and compare the results with whole
 * expected texts or chosen lines, so a change of one byte in a script shows up here. The splitting
 * helper is shared by those tests, as the line counts and line numbers they rely on come from it.
 * The last two tests run the writers through a staged folder and compare the files with the
 * builders' output, leaving the wording itself to the earlier tests.
 */
#include "core/server/templates.h"
#include "core/base/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "core/platform/files.h"
#include "core/rules/test_support.h"
#include "core/server/test_files.h"

namespace kiv::server {
namespace {

namespace fs = std::filesystem;
using rules::test_support::ScratchFolder;
using rules::test_support::write_file;

// The file's lines, each of which must end with a single line feed.
std::vector<std::string> lines_of(const std::string& text) {
    // The checks below are EXPECT and not ASSERT because a fatal assertion returns without a
    // value, which does not compile in a function that returns a vector. Empty text is accepted
    // and gives no lines.
    std::vector<std::string> lines;
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    // A carriage return would otherwise stay unseen at the end of a piece, so the generated files
    // are held to plain line feeds, start.bat included.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    size_t start = 0;
    // The line feed is left out of each piece, and one at the very end adds no empty line:
    // "a\nb\n" gives "a" and "b", as start is then 4, the size of the text. Blank lines in the
    // middle are kept as empty strings, so they count in the line numbers used below.
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Only the file name is filled in, because excluded_jar_names reads nothing else from a mod.
model::ModInfo left_out(std::string file_name) {
    model::ModInfo mod;
    mod.file_name = std::move(file_name);
    return mod;
}

// The expected script is a raw string so that its quotes and backslashes read as they do in the
// file. The literal ends at the first closing parenthesis followed directly by a double quote, so
// a script line holding that pair would need a custom delimiter. Its last line feed matters, since
// the builder ends every line with one.
constexpr std::string_view start_bat_java17 = R"(@echo off
title My Pack Server
cd /d "%~dp0"

REM Minecraft needs Java 17 — prefer a matching JDK / CurseForge runtime
set "JAVA_EXE="
set "JAVA_MAJOR=17"

REM JAVA_HOME only if it is the required major
if defined JAVA_HOME if exist "%JAVA_HOME%\bin\java.exe" (
  "%JAVA_HOME%\bin\java.exe" -version 2>&1 | findstr /C:"version \"%JAVA_MAJOR%" >nul
  if not errorlevel 1 set "JAVA_EXE=%JAVA_HOME%\bin\java.exe"
)

if not defined JAVA_EXE if exist "%USERPROFILE%\curseforge\minecraft\Install\java\java-runtime-gamma\bin\java.exe" set "JAVA_EXE=%USERPROFILE%\curseforge\minecraft\Install\java\java-runtime-gamma\bin\java.exe"

if not defined JAVA_EXE (
  for /d %%D in ("C:\Program Files\Java\jdk-17*") do if exist "%%D\bin\java.exe" set "JAVA_EXE=%%D\bin\java.exe"
)
if not defined JAVA_EXE (
  for /d %%D in ("C:\Program Files\Eclipse Adoptium\jdk-17*") do if exist "%%D\bin\java.exe" set "JAVA_EXE=%%D\bin\java.exe"
)
if not defined JAVA_EXE (
  for /d %%D in ("C:\Program Files\Microsoft\jdk-17*") do if exist "%%D\bin\java.exe" set "JAVA_EXE=%%D\bin\java.exe"
)
if not defined JAVA_EXE (
  java -version 2>&1 | findstr /C:"version \"%JAVA_MAJOR%" >nul
  if not errorlevel 1 set "JAVA_EXE=java"
)
if not defined JAVA_EXE (
  echo.
  echo Java 17 not found. Install Temurin 17 or set JAVA_HOME to a JDK 17 folder.
  echo CurseForge users: %USERPROFILE%\curseforge\minecraft\Install\java\java-runtime-gamma
  echo.
  pause
  exit /b 1
)

if /I not "%eula_checked%"=="yes" (
  findstr /I /C:"eula=true" eula.txt >nul
  if errorlevel 1 (
    echo.
    echo Open eula.txt and set eula=true before starting the server.
    echo https://aka.ms/MinecraftEULA
    echo.
    pause
    exit /b 1
  )
)

echo Starting My Pack Fabric server...
echo Using Java: %JAVA_EXE%
"%JAVA_EXE%" -Xms2048M -Xmx4096M -XX:+UseG1GC -jar fabric-server-launch.jar nogui

if errorlevel 1 pause
)";

// The one full comparison of start.bat, for Java 17. The table test after it looks at selected
// lines only and leaves the fixed ones to this test.
TEST(ServerTemplates, StartBatWholeText) {
    const std::string text = start_bat_text("My Pack", 2048, 4096, 17);
    EXPECT_EQ(text, start_bat_java17);
    // The count of 55 is what the line numbers in the next test depend on. When a line is added to
    // or removed from the script, this count, the one in the next test and the numbers after the
    // change all have to move together.
    EXPECT_EQ(lines_of(text).size(), 55u);
}

TEST(ServerTemplates, StartBatValues) {
    struct Case {
        std::string_view name;
        std::string instance_name;
        uint32_t ram_min, ram_max, java_major;
        std::vector<std::pair<size_t, std::string>> expected_lines; // 1-based line numbers
    };
    // Escaping works character by character. For "Tom & Jerry 100%" the ampersand gets a caret and
    // the percent sign is doubled, as a batch file reads %% as one plain percent sign. CR and LF
    // each become a space, so "Pack\r\ndel" turns into "Pack", two spaces and "del" on the same
    // line. The bytes of Ü are above 0x7F, so they count neither as control characters nor as
    // metacharacters.
    const Case cases[] = {
        {"java 21 names the delta runtime and the number",
         "Pack",
         1024,
         2048,
         21,
         {{5, "REM Minecraft needs Java 21 \u2014 prefer a matching JDK / CurseForge runtime"},
          {7, "set \"JAVA_MAJOR=21\""},
          {15, "if not defined JAVA_EXE if exist "
               "\"%USERPROFILE%\\curseforge\\minecraft\\Install\\java\\java-runtime-delta\\bin\\java.exe\" "
               "set "
               "\"JAVA_EXE=%USERPROFILE%\\curseforge\\minecraft\\Install\\java\\java-runtime-"
               "delta\\bin\\java.exe\""},
          {18, "  for /d %%D in (\"C:\\Program Files\\Java\\jdk-21*\") do if exist \"%%D\\bin\\java.exe\" "
               "set \"JAVA_EXE=%%D\\bin\\java.exe\""},
          {21, "  for /d %%D in (\"C:\\Program Files\\Eclipse Adoptium\\jdk-21*\") do if exist "
               "\"%%D\\bin\\java.exe\" set \"JAVA_EXE=%%D\\bin\\java.exe\""},
          {24, "  for /d %%D in (\"C:\\Program Files\\Microsoft\\jdk-21*\") do if exist "
               "\"%%D\\bin\\java.exe\" set \"JAVA_EXE=%%D\\bin\\java.exe\""},
          {32, "  echo Java 21 not found. Install Temurin 21 or set JAVA_HOME to a JDK 21 folder."},
          {33, "  echo CurseForge users: "
               "%USERPROFILE%\\curseforge\\minecraft\\Install\\java\\java-runtime-delta"}}},
        {"heap sizes",
         "Pack",
         4096,
         8192,
         17,
         {{53, "\"%JAVA_EXE%\" -Xms4096M -Xmx8192M -XX:+UseG1GC -jar fabric-server-launch.jar nogui"}}},
        {"minimum above maximum is written as given",
         "Pack",
         9000,
         10,
         17,
         {{53, "\"%JAVA_EXE%\" -Xms9000M -Xmx10M -XX:+UseG1GC -jar fabric-server-launch.jar nogui"}}},
        {"ampersand and percent",
         "Tom & Jerry 100%",
         1,
         2,
         17,
         {{2, "title Tom ^& Jerry 100%% Server"}, {51, "echo Starting Tom ^& Jerry 100%% Fabric server..."}}},
        {"every cmd metacharacter",
         "a^b&c|d<e>f\"g%h",
         1,
         2,
         17,
         {{2, "title a^^b^&c^|d^<e^>f^\"g%%h Server"},
          {51, "echo Starting a^^b^&c^|d^<e^>f^\"g%%h Fabric server..."}}},
        {"a variable reference is not expanded",
         "%USERPROFILE%",
         1,
         2,
         17,
         {{2, "title %%USERPROFILE%% Server"}}},
        {"a line break cannot start a second command",
         "Pack\r\ndel /q C:\\*\n",
         1,
         2,
         17,
         {{2, "title Pack  del /q C:\\*  Server"},
          {51, "echo Starting Pack  del /q C:\\*  Fabric server..."}}},
        {"exclamation marks, parentheses and non-ASCII stay",
         "Über (Pack)!",
         1,
         2,
         17,
         {{2, "title Über (Pack)! Server"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Splitting here also applies the line feed and carriage return checks to each case, which
        // matters most for the name that contains line breaks.
        const std::vector<std::string> lines =
            lines_of(start_bat_text(c.instance_name, c.ram_min, c.ram_max, c.java_major));
        // Fatal on purpose: with fewer lines the indexing below could run past the end of the
        // vector. It also shows that no instance name adds a line to the script.
        ASSERT_EQ(lines.size(), 55u);
        for (const auto& [number, expected] : c.expected_lines)
            EXPECT_EQ(lines[number - 1], expected) << "line " << number;
    }
}

TEST(ServerTemplates, EulaAndProperties) {
    EXPECT_EQ(eula_text(), "#By changing the value below from FALSE to TRUE you are indicating your "
                           "agreement to Minecraft's EULA "
                           "(https://aka.ms/MinecraftEULA).\neula=false\n");

    // These eleven lines do not depend on the arguments. With the header, the motd and the port
    // they make the 14 lines counted below.
    const std::string tail =
        "level-name=world\ngamemode=survival\ndifficulty=normal\nmax-players=20\nonline-mode=true\npvp=true\n"
        "allow-flight=true\nview-distance=10\nsimulation-distance=10\nspawn-protection=16\n"
        "enable-command-block=false\n";
    struct Case {
        std::string_view name;
        uint16_t port;
        std::string motd;
        std::string expected_head;
    };
    const Case cases[] = {
        {"plain", 25565, "My Pack", "motd=My Pack\nserver-port=25565\n"},
        {"empty motd", 25565, "", "motd=\nserver-port=25565\n"},
        {"port bounds", 0, "x", "motd=x\nserver-port=0\n"},
        {"highest port", 65535, "x", "motd=x\nserver-port=65535\n"},
        {"colour codes keep their escapes", 1, "\\u00A7aGreen", "motd=\\u00A7aGreen\nserver-port=1\n"},
        {"a line break cannot add a property", 1, "Pack\nonline-mode=false\r",
         "motd=Pack\\nonline-mode=false\\r\nserver-port=1\n"},
        {"a trailing backslash cannot swallow the port", 1, "Pack\\", "motd=Pack\\\\\nserver-port=1\n"},
        {"an even run of trailing backslashes is left", 1, "Pack\\\\", "motd=Pack\\\\\nserver-port=1\n"},
        // Java's Properties refuses a \u that is not followed by four hexadecimal digits, and the
        // server would stop at start-up; such a backslash is written as an escaped one.
        {"a backslash before a word that starts with u", 1, "C:\\users", "motd=C:\\\\users\nserver-port=1\n"},
        {"a cut unicode escape at the end", 1, "x\\u00a", "motd=x\\\\u00a\nserver-port=1\n"},
        {"a unicode escape with a letter beyond f", 1, "\\u00g7", "motd=\\\\u00g7\nserver-port=1\n"},
        {"an escaped backslash before u is left", 1, "a\\\\users", "motd=a\\\\users\nserver-port=1\n"},
        {"a backslash before a line break stays a backslash", 1, "a\\\nb", "motd=a\\\\\\nb\nserver-port=1\n"},
        {"other escapes are left as given", 1, "\\tTab \\:\\u00E9",
         "motd=\\tTab \\:\\u00E9\nserver-port=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = server_properties_text(c.port, c.motd);
        EXPECT_EQ(text, "# Generated by KIV (Orvane)\n" + c.expected_head + tail);
        // Holds for the motd values with line breaks too: they come out as the two characters \n
        // or \r, so no extra line, and with it no extra property, appears.
        EXPECT_EQ(lines_of(text).size(), 14u);
    }
}

// No jar is deleted on the server unless the client's mods folder is there.
constexpr std::string_view sync_script_guard =
    R"(if (-not (Test-Path -LiteralPath $clientMods -PathType Container)) { throw "Client folder not found: $clientMods" })"
    "\n";

// Every path test takes the path literally (a server folder named with [ or ] is found), and the
// config step is skipped, the server's configs kept, when the client has no config folder.
constexpr std::string_view sync_script_body = R"(
$serverMods = Join-Path $serverRoot 'mods'
Get-ChildItem -LiteralPath $serverMods -Filter '*.jar' | Remove-Item -Force

$copied = 0
Get-ChildItem -LiteralPath $clientMods -Filter '*.jar' | ForEach-Object {
  if (-not $excluded.ContainsKey($_.Name)) {
    Copy-Item -LiteralPath $_.FullName -Destination $serverMods -Force
    $copied++
  }
}

$configDest = Join-Path $serverRoot 'config'
if (Test-Path -LiteralPath $clientConfig -PathType Container) {
  if (Test-Path -LiteralPath $configDest) { Remove-Item -LiteralPath $configDest -Recurse -Force }
  New-Item -ItemType Directory -Path $configDest -Force | Out-Null

  Get-ChildItem -LiteralPath $clientConfig -Recurse -File | ForEach-Object {
    $rel = $_.FullName.Substring($clientConfig.Length).TrimStart('\')
    if ($rel -match '(?i)(client|iris|sodium|indium|flywheel|etf|emf|appleskin|ponder-client|jei)') { return }
    $dest = Join-Path $configDest $rel
    $destDir = Split-Path $dest -Parent
    if (-not (Test-Path -LiteralPath $destDir)) { New-Item -ItemType Directory -Path $destDir -Force | Out-Null }
    Copy-Item -LiteralPath $_.FullName -Destination $dest -Force
  }
}

Write-Host "Synced $copied server mods from client instance."
)";

// Each case rebuilds the whole script from its own three variable lines and the shared fixed
// parts, so both the quoting and the order of the steps are checked.
TEST(ServerTemplates, SyncScript) {
    struct Case {
        std::string_view name;
        fs::path instance;
        std::vector<model::ModInfo> excluded;
        std::string mods_line, config_line, excluded_line;
        bool byte_order_mark;
    };
    // Each value is a single-quoted PowerShell literal, in which a quote is written twice and
    // dollar signs and backticks have no meaning. The typographic quotes U+2018, U+2019, U+201A
    // and U+201B are doubled like the apostrophe. The row with @mods@ and @config@ shows that
    // inserted values are not searched for keys again. An empty list gives @(), so the loop that
    // fills the table runs zero times.
    const Case cases[] = {
        {"no left-out mods",
         "/packs/My Pack",
         {},
         "$clientMods = '/packs/My Pack/mods'",
         "$clientConfig = '/packs/My Pack/config'",
         "$excluded = @{}; foreach ($name in @()) { $excluded[$name] = $true }",
         false},
        {"names in list order, apostrophes doubled",
         "/p",
         {left_out("sodium.jar"), left_out("Farmer's Delight.jar"), left_out("a.jar")},
         "$clientMods = '/p/mods'",
         "$clientConfig = '/p/config'",
         "$excluded = @{}; foreach ($name in @('sodium.jar', 'Farmer''s Delight.jar', 'a.jar')) { "
         "$excluded[$name] = $true }",
         false},
        {"a quote in the instance path",
         "/home/o'neil/pack",
         {},
         "$clientMods = '/home/o''neil/pack/mods'",
         "$clientConfig = '/home/o''neil/pack/config'",
         "$excluded = @{}; foreach ($name in @()) { $excluded[$name] = $true }",
         false},
        {"typographic quotes end a literal in PowerShell and are doubled too",
         "/p/Farmer\u2019s \u2018x\u201B\u201A",
         {left_out("It\u2019s.jar")},
         "$clientMods = '/p/Farmer\u2019\u2019s \u2018\u2018x\u201B\u201B\u201A\u201A/mods'",
         "$clientConfig = '/p/Farmer\u2019\u2019s \u2018\u2018x\u201B\u201B\u201A\u201A/config'",
         "$excluded = @{}; foreach ($name in @('It\u2019\u2019s.jar')) { $excluded[$name] = $true }",
         true},
        {"dollar signs and backticks are plain inside single quotes",
         "/p/$env:x `n",
         {left_out("$(calc).jar")},
         "$clientMods = '/p/$env:x `n/mods'",
         "$clientConfig = '/p/$env:x `n/config'",
         "$excluded = @{}; foreach ($name in @('$(calc).jar')) { $excluded[$name] = $true }",
         false},
        {"a path or name that reads like a template key is written as it stands",
         "/p/@mods@",
         {left_out("@config@.jar")},
         "$clientMods = '/p/@mods@/mods'",
         "$clientConfig = '/p/@mods@/config'",
         "$excluded = @{}; foreach ($name in @('@config@.jar')) { $excluded[$name] = $true }",
         false},
        {"a non-ASCII path gets the byte-order mark",
         "/home/Jos\u00e9/pack",
         {},
         "$clientMods = '/home/Jos\u00e9/pack/mods'",
         "$clientConfig = '/home/Jos\u00e9/pack/config'",
         "$excluded = @{}; foreach ($name in @()) { $excluded[$name] = $true }",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = sync_script_text(c.instance, c.excluded);
        const std::string mark = "\xEF\xBB\xBF";
        // The mark is expected only in the rows whose path or jar name has non-ASCII text, which
        // also means that the template itself must stay plain ASCII. One typographic dash in it
        // would put the mark on every script.
        EXPECT_EQ(text.starts_with(mark), c.byte_order_mark);
        // The mark is cut off after its own check so that one expected text serves both kinds of
        // case.
        if (text.starts_with(mark))
            text.erase(0, mark.size());
        // The parts follow the order of the script: the paths and the left-out names come first,
        // then the guard that throws when the client's mods folder is missing, and after it the
        // body that deletes the server's jars. The guard has to stand before the body to have any
        // effect.
        const std::string expected =
            "# Sync mods/config from client instance to this server (generated by KIV)\n"
            "$ErrorActionPreference = 'Stop'\n\n" +
            c.mods_line + "\n" + c.config_line + "\n$serverRoot = $PSScriptRoot\n" + c.excluded_line + "\n" +
            std::string(sync_script_guard) + std::string(sync_script_body);
        EXPECT_EQ(text, expected);
        EXPECT_EQ(lines_of(text).size(), 36u);
        // Paths are never given to Test-Path as wildcard patterns.
        for (const std::string& line : lines_of(text)) {
            // The switch must come directly after the command name, so a -LiteralPath that belongs
            // to another command on the same line, such as Remove-Item, does not satisfy the
            // check.
            if (line.find("Test-Path") != std::string::npos) {
                EXPECT_NE(line.find("Test-Path -LiteralPath "), std::string::npos) << line;
            }
        }
    }
}

TEST(ServerTemplates, QuotingHelpers) {
    // The names keep the order of the list and are not sorted, so b.jar stays before a.jar.
    EXPECT_EQ(excluded_jar_names({left_out("b.jar"), left_out("a.jar")}),
              (std::vector<std::string>{"b.jar", "a.jar"}));
    // An empty name still gives a valid empty literal. A lone apostrophe becomes four: the outer
    // pair and the doubled one between them. Quotes that are already doubled are doubled again,
    // since the input is taken as plain text and not as PowerShell source.
    EXPECT_EQ(single_quote_names({"", "'", "a''b", "x\u2019"}),
              (std::vector<std::string>{"''", "''''", "'a''''b'", "'x\u2019\u2019'"}));
    // A cut UTF-8 sequence at the end is copied as it stands.
    EXPECT_EQ(powershell_literal("a\xE2\x80"), "'a\xE2\x80'");
}

// The expected text is made from the template in the source tree by plain find and replace,
// independently of fill_template, so rewording the README needs no change here as long as the
// checked phrases and the line count stay.
TEST(ServerTemplates, Readme) {
    // The README's one copy, which the program embeds, filled in: the name in the heading, the
    // Java version in the first-run steps.
    auto readme = platform::read_file(KIV_SOURCE_DIR "/core/server/templates/server_readme.md");
    ASSERT_TRUE(readme) << readme.error().display();
    std::string expected = *readme;
    // The heading is checked before the replacement so that a change to the template fails here,
    // and not later as a puzzling difference in the name.
    ASSERT_TRUE(expected.starts_with("# @name@ \u2014 Dedicated Server\n"));
    for (const auto& [key, value] :
         {std::pair<std::string_view, std::string_view>{"@name@", "Tom & Jerry 100%"}, {"@java@", "21"}}) {
        SCOPED_TRACE(key);
        const size_t at = expected.find(key);
        ASSERT_NE(at, std::string::npos);
        // The replacement below handles a single occurrence, so each key may stand in the template
        // just once. A second @java@ would stop the test here.
        ASSERT_EQ(expected.find(key, at + 1), std::string::npos);
        expected.replace(at, key.size(), value);
    }
    EXPECT_NE(expected.find("(requires **Java 21** on PATH"), std::string::npos);
    // The ampersand and the percent sign stay as they are, unlike in start.bat, because the README
    // gets its name through one_line and not through escape_for_cmd.
    const std::string text = server_readme_text("Tom & Jerry 100%", 21);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(lines_of(text).size(), 22u);

    // Line breaks and tabs in the name would break the heading into lines of their own.
    const std::string broken = server_readme_text("Two\r\nLines\tand\x7F\x01more", 21);
    EXPECT_EQ(lines_of(broken).size(), 22u);
    EXPECT_TRUE(broken.starts_with("# Two  Lines and  more \u2014 Dedicated Server\n")) << broken;
    // Both UTF-8 bytes of é are above 0x7F, so they pass through unchanged.
    EXPECT_EQ(one_line("a\nb\tc\rd \u00e9"), "a b c d \u00e9");
}

// Shows that each writer picks the right file name and hands its arguments on in the right order.
// The memory sizes 1 and 2 and the major 17 differ, so swapping two of them would change the text.
TEST(ServerTemplates, WritersPutFilesInTheServerFolder) {
    ScratchFolder scratch;
    const fs::path server = scratch.path();
    ASSERT_TRUE(test_files::into_server_folder(server, [](platform::StagedFolder& staged) -> Result<void> {
        TRY(write_start_bat(staged, "P", 1, 2, 17));
        TRY(write_eula_txt(staged));
        TRY(write_server_properties(staged, 25565, "m"));
        TRY(write_sync_script(staged, "/i", {}));
        return write_server_readme(staged, "P", 17);
    }));
    EXPECT_EQ(*platform::read_file(server / "start.bat"), start_bat_text("P", 1, 2, 17));
    EXPECT_EQ(*platform::read_file(server / "eula.txt"), eula_text());
    EXPECT_EQ(*platform::read_file(server / "server.properties"), server_properties_text(25565, "m"));
    EXPECT_EQ(*platform::read_file(server / "sync-from-client.ps1"), sync_script_text("/i", {}));
    EXPECT_EQ(*platform::read_file(server / "README.md"), server_readme_text("P", 17));

    // Writing again replaces each file whole, except an accepted EULA.
    write_file(server / "eula.txt", "eula=true\n");
    // The edited text shares no line with the generated one, so the equality below can hold only
    // if the old content is gone.
    write_file(server / "server.properties", "edited by hand, a much longer text than before\n");
    // This second run writes just two of the files. The other three must come through it
    // untouched, which the count of five at the end relies on.
    ASSERT_TRUE(test_files::into_server_folder(server, [](platform::StagedFolder& staged) -> Result<void> {
        TRY(write_eula_txt(staged));
        return write_server_properties(staged, 1, "n");
    }));
    // The call reports success without writing, because write_eula_txt returns early when the file
    // is there.
    EXPECT_EQ(*platform::read_file(server / "eula.txt"), "eula=true\n");
    EXPECT_EQ(*platform::read_file(server / "server.properties"), server_properties_text(1, "n"));
    EXPECT_EQ(platform::list_directory(server)->size(), 5u); // no temporary file left behind
}

TEST(ServerTemplates, WriteFailuresAreIo) {
    ScratchFolder scratch;
    // A directory takes the place of the file. It does not count as an existing regular file, so
    // the early return is not taken and the write is tried and fails.
    fs::create_directories(scratch.path() / "eula.txt");
    // write_eula_txt needs only the staged folder, so it can be passed as the callback without a
    // lambda.
    const Result<void> eula = test_files::into_server_folder(scratch.path(), write_eula_txt);
    // Fatal, because the next line reads the error, which exists only when the result is a
    // failure.
    ASSERT_TRUE(eula.is_error());
    // The message names the path in the server folder itself, the one a user can look up. Its
    // ending is the system's own text for error 21, EISDIR on Linux, so this expectation is tied
    // to that platform.
    EXPECT_EQ(eula.error().display(), "IO error: Could not write " +
                                          platform::path_to_text(scratch.path() / "eula.txt") +
                                          ": Is a directory (os error 21)");
}

} // namespace
} // namespace kiv::server
