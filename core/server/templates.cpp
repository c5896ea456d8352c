#include "core/server/templates.h"

#include "core/base/text.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/platform/files.h"

namespace kiv::server {

namespace fs = std::filesystem;

namespace internal {

// templates/server_readme.md and templates/sync_from_client.ps1, embedded at build time.
std::string_view server_readme_template();
std::string_view sync_script_template();

} // namespace internal

namespace {

// Windows PowerShell 5.1 reads a script without a byte-order mark in the ANSI code page, so a
// UTF-8 path such as C:\Users\José would name a folder that does not exist (and some UTF-8 bytes
// even read as typographic quotes). The mark is added only when the script holds non-ASCII text,
// so the common all-ASCII script keeps its plain bytes.
constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";

bool has_non_ascii(std::string_view text) {
    for (const char byte : text)
        if (static_cast<unsigned char>(byte) >= 0x80)
            return true;
    return false;
}

bool is_control_character(char character) {
    const auto byte = static_cast<unsigned char>(character);
    return byte < 0x20 || byte == 0x7F;
}

bool is_hex_digit(char character) {
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f') ||
           (character >= 'A' && character <= 'F');
}

// Properties text for a value, read the way Java's Properties reads it: a line break would start
// a new property (a name could switch online-mode off), a backslash at the end would join the
// next line to the value, and a \u without four hexadecimal digits after it makes the server
// refuse the whole file at start-up. Those get their Properties escapes; every other backslash
// escape, such as the \u00A7 colour codes, is written as given.
std::string properties_value(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (size_t index = 0; index < value.size(); ++index) {
        const char character = value[index];
        if (character == '\n') {
            text += "\\n";
            continue;
        }
        if (character == '\r') {
            text += "\\r";
            continue;
        }
        if (character != '\\') {
            text += character;
            continue;
        }
        // A backslash and the character after it are one escape.
        const bool last = index + 1 == value.size();
        const char next = last ? '\0' : value[index + 1];
        const bool unicode_escape =
            next == 'u' && index + 6 <= value.size() &&
            std::all_of(value.begin() + static_cast<std::ptrdiff_t>(index + 2),
                        value.begin() + static_cast<std::ptrdiff_t>(index + 6), is_hex_digit);
        if (last || next == '\n' || next == '\r' || (next == 'u' && !unicode_escape)) {
            text += "\\\\"; // a plain backslash
            continue;
        }
        text += character;
        text += next;
        ++index;
    }
    return text;
}

} // namespace

std::string_view java_runtime_folder(uint32_t java_major) {
    return java_major == 21 ? "java-runtime-delta" : "java-runtime-gamma";
}

std::string one_line(std::string_view text) {
    std::string line(text);
    std::replace_if(line.begin(), line.end(), is_control_character, ' ');
    return line;
}

std::string escape_for_cmd(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char character : text) {
        if (is_control_character(character)) {
            escaped += ' ';
            continue;
        }
        switch (character) {
        case '^':
        case '&':
        case '|':
        case '<':
        case '>':
        case '"':
            escaped += '^';
            escaped += character;
            break;
        case '%': escaped += "%%"; break;
        default: escaped += character;
        }
    }
    return escaped;
}

std::vector<std::string> excluded_jar_names(const std::vector<model::ModInfo>& excluded) {
    std::vector<std::string> names;
    names.reserve(excluded.size());
    for (const auto& mod : excluded)
        names.push_back(mod.file_name);
    return names;
}

std::vector<std::string> single_quote_names(const std::vector<std::string>& names) {
    std::vector<std::string> literals;
    literals.reserve(names.size());
    for (const auto& name : names)
        literals.push_back(powershell_literal(name));
    return literals;
}

std::string start_bat_text(std::string_view instance_name, uint32_t ram_min_mb, uint32_t ram_max_mb,
                           uint32_t java_major) {
    const std::string name = escape_for_cmd(instance_name);
    const std::string_view runtime = java_runtime_folder(java_major);
    std::string text;
    auto line = [&text](std::string_view content) {
        text += content;
        text += '\n';
    };
    line("@echo off");
    line(fmt::format("title {} Server", name));
    line("cd /d \"%~dp0\"");
    line("");
    line(fmt::format("REM Minecraft needs Java {} \u2014 prefer a matching JDK / CurseForge runtime",
                     java_major));
    line("set \"JAVA_EXE=\"");
    line(fmt::format("set \"JAVA_MAJOR={}\"", java_major));
    line("");
    line("REM JAVA_HOME only if it is the required major");
    line("if defined JAVA_HOME if exist \"%JAVA_HOME%\\bin\\java.exe\" (");
    line("  \"%JAVA_HOME%\\bin\\java.exe\" -version 2>&1 | findstr /C:\"version \\\"%JAVA_MAJOR%\" >nul");
    line("  if not errorlevel 1 set \"JAVA_EXE=%JAVA_HOME%\\bin\\java.exe\"");
    line(")");
    line("");
    line(fmt::format(
        "if not defined JAVA_EXE if exist "
        "\"%USERPROFILE%\\curseforge\\minecraft\\Install\\java\\{0}\\bin\\java.exe\" "
        "set \"JAVA_EXE=%USERPROFILE%\\curseforge\\minecraft\\Install\\java\\{0}\\bin\\java.exe\"",
        runtime));
    line("");
    for (const std::string_view vendor : {"Java", "Eclipse Adoptium", "Microsoft"}) {
        line("if not defined JAVA_EXE (");
        line(fmt::format(
            "  for /d %%D in (\"C:\\Program Files\\{}\\jdk-{}*\") do if exist \"%%D\\bin\\java.exe\" "
            "set \"JAVA_EXE=%%D\\bin\\java.exe\"",
            vendor, java_major));
        line(")");
    }
    line("if not defined JAVA_EXE (");
    line("  java -version 2>&1 | findstr /C:\"version \\\"%JAVA_MAJOR%\" >nul");
    line("  if not errorlevel 1 set \"JAVA_EXE=java\"");
    line(")");
    line("if not defined JAVA_EXE (");
    line("  echo.");
    line(fmt::format("  echo Java {0} not found. Install Temurin {0} or set JAVA_HOME to a JDK {0} folder.",
                     java_major));
    line(fmt::format("  echo CurseForge users: %USERPROFILE%\\curseforge\\minecraft\\Install\\java\\{}",
                     runtime));
    line("  echo.");
    line("  pause");
    line("  exit /b 1");
    line(")");
    line("");
    line("if /I not \"%eula_checked%\"==\"yes\" (");
    line("  findstr /I /C:\"eula=true\" eula.txt >nul");
    line("  if errorlevel 1 (");
    line("    echo.");
    line("    echo Open eula.txt and set eula=true before starting the server.");
    line(fmt::format("    echo {}", minecraft_eula_link));
    line("    echo.");
    line("    pause");
    line("    exit /b 1");
    line("  )");
    line(")");
    line("");
    line(fmt::format("echo Starting {} Fabric server...", name));
    line("echo Using Java: %JAVA_EXE%");
    line(fmt::format("\"%JAVA_EXE%\" -Xms{}M -Xmx{}M -XX:+UseG1GC -jar fabric-server-launch.jar nogui",
                     ram_min_mb, ram_max_mb));
    line("");
    line("if errorlevel 1 pause");
    return text;
}

std::string eula_text() {
    return fmt::format("#By changing the value below from FALSE to TRUE you are indicating your agreement to "
                       "Minecraft's EULA ({}).\n"
                       "eula=false\n",
                       minecraft_eula_link);
}

std::string server_properties_text(uint16_t port, std::string_view motd) {
    return fmt::format("# Generated by KIV (Orvane)\n"
                       "motd={}\n"
                       "server-port={}\n"
                       "level-name=world\n"
                       "gamemode=survival\n"
                       "difficulty=normal\n"
                       "max-players=20\n"
                       "online-mode=true\n"
                       "pvp=true\n"
                       "allow-flight=true\n"
                       "view-distance=10\n"
                       "simulation-distance=10\n"
                       "spawn-protection=16\n"
                       "enable-command-block=false\n",
                       properties_value(motd), port);
}

std::string sync_script_text(const fs::path& instance_dir, const std::vector<model::ModInfo>& excluded) {
    const std::vector<std::string> literals = single_quote_names(excluded_jar_names(excluded));
    const std::string names = fmt::format("{}", fmt::join(literals, ", "));
    // The template fills the table of left-out names by index instead of writing a hashtable
    // literal, which keeps two names that differ only in case (a jar and its disabled twin) from
    // failing as duplicate keys. It deletes the server's jars before copying the client's, so it
    // first stops when the client's mods folder is gone (a moved or deleted instance would leave
    // the server with none); every test of a path takes it literally, as Test-Path -Path reads [
    // and ] as wildcards. An instance without a config folder has no configs to give: the server
    // keeps its own, and the mods are still synced.
    std::string text =
        fill_template(internal::sync_script_template(),
                      {{"mods", powershell_literal(platform::path_to_text(instance_dir / "mods"))},
                       {"config", powershell_literal(platform::path_to_text(instance_dir / "config"))},
                       {"excluded", names}});
    if (has_non_ascii(text))
        text.insert(0, utf8_byte_order_mark);
    return text;
}

std::string server_readme_text(std::string_view instance_name, uint32_t java_major) {
    return fill_template(internal::server_readme_template(),
                         {{"name", one_line(instance_name)}, {"java", std::to_string(java_major)}});
}

Result<void> write_start_bat(platform::StagedFolder& server, std::string_view instance_name,
                             uint32_t ram_min_mb, uint32_t ram_max_mb, uint32_t java_major) {
    return server.write_file("start.bat", start_bat_text(instance_name, ram_min_mb, ram_max_mb, java_major));
}

Result<void> write_eula_txt(platform::StagedFolder& server) {
    if (server.has_file("eula.txt"))
        return {};
    return server.write_file("eula.txt", eula_text());
}

Result<void> write_server_properties(platform::StagedFolder& server, uint16_t port, std::string_view motd) {
    return server.write_file("server.properties", server_properties_text(port, motd));
}

Result<void> write_sync_script(platform::StagedFolder& server, const fs::path& instance_dir,
                               const std::vector<model::ModInfo>& excluded) {
    return server.write_file("sync-from-client.ps1", sync_script_text(instance_dir, excluded));
}

Result<void> write_server_readme(platform::StagedFolder& server, std::string_view instance_name,
                                 uint32_t java_major) {
    return server.write_file("README.md", server_readme_text(instance_name, java_major));
}

} // namespace kiv::server
