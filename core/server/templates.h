#pragma once

// The five text files of a generated server folder: start.bat, eula.txt, server.properties,
// sync-from-client.ps1 and README.md. Each has a pure function that builds its exact text and a
// writer that puts it into the server folder; the texts are built apart so that scripts which
// cannot run on this machine can still be checked byte for byte.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/model/scan_records.h"
#include "core/platform/staged_folder.h"

namespace kiv::server {

// The address of the Minecraft EULA named in eula.txt and start.bat.
inline constexpr std::string_view minecraft_eula_link = "https://aka.ms/MinecraftEULA";

// The folder of the CurseForge app's Java runtime for a Java major.
std::string_view java_runtime_folder(uint32_t java_major);

// The text with every control character (CR, LF, TAB and the others) replaced by a space, so
// that a name stays on the one line of a file it is written into.
std::string one_line(std::string_view text);

// Text to be read by cmd.exe as plain characters outside quotes: ^ & | < > and " get a caret,
// % is doubled, and every control character (line breaks above all, which would start a new
// command) becomes a space.
std::string escape_for_cmd(std::string_view text);

std::vector<std::string> excluded_jar_names(const std::vector<model::ModInfo>& excluded);
std::vector<std::string> single_quote_names(const std::vector<std::string>& names);

std::string start_bat_text(std::string_view instance_name, uint32_t ram_min_mb, uint32_t ram_max_mb,
                           uint32_t java_major);
std::string eula_text();
std::string server_properties_text(uint16_t port, std::string_view motd);
// The instance folder's mods/ and config/ are the folders the script copies from. The script
// refuses to run when the client's mods/ is missing, and leaves the server's configs alone when
// the client has no config/.
std::string sync_script_text(const std::filesystem::path& instance_dir,
                             const std::vector<model::ModInfo>& excluded);
// The instance name is written as it is, on one line (see one_line).
std::string server_readme_text(std::string_view instance_name, uint32_t java_major);

// Each writer puts its file into the server folder being built (see generate.h), failing with Io.
Result<void> write_start_bat(platform::StagedFolder& server, std::string_view instance_name,
                             uint32_t ram_min_mb, uint32_t ram_max_mb, uint32_t java_major);
// Leaves an existing regular file alone, so that an accepted EULA survives a new generation.
Result<void> write_eula_txt(platform::StagedFolder& server);
Result<void> write_server_properties(platform::StagedFolder& server, uint16_t port, std::string_view motd);
Result<void> write_sync_script(platform::StagedFolder& server, const std::filesystem::path& instance_dir,
                               const std::vector<model::ModInfo>& excluded);
Result<void> write_server_readme(platform::StagedFolder& server, std::string_view instance_name,
                                 uint32_t java_major);

} // namespace kiv::server
