#pragma once

// Server generation: turns one client instance into a dedicated Fabric server folder (server
// mods, configs, an optional world, the downloaded launcher, the generated scripts and files and
// the record kiv.json), or, in a dry run, reports the same plan and writes nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/model/server_records.h"
#include "core/platform/output_folder.h"
#include "core/platform/write_steps.h"
#include "core/server/fabric.h"
#include "core/server/scan_reuse.h"

namespace kiv::server {

// The version of the application, written into kiv.json as the generator's version.
inline constexpr std::string_view generator_version = "1.8.8";

// What the shell passes beside the instance folder. Ports and heap sizes are taken as given, but
// a minimum heap above the maximum is refused.
struct ServerOptions {
    std::optional<std::filesystem::path> output; // none: the default folder
    uint16_t port = 25565;
    uint32_t ram_min_mb = 0;
    uint32_t ram_max_mb = 0;
    std::optional<std::string> motd;       // none: the instance name; an empty text stays empty
    std::optional<std::string> world_save; // a folder name inside the instance's saves/
    bool replace_world = false;
    bool dry_run = false;
    bool include_disabled = false;
    std::optional<std::filesystem::path> data_dir;
};

// The entries the shell calls; forward to generate_server (the second with the shell's kept scans).
Result<model::ServerGenResult> core_generate_server(const std::filesystem::path& instance_dir,
                                                    ServerOptions options);
Result<model::ServerGenResult> core_generate_server(const std::filesystem::path& instance_dir,
                                                    ServerOptions options, ScanReuse& scans,
                                                    const FabricService& fabric = {});

// Runs on the calling thread; the only network access is the launcher download of a real run,
// made before anything is written. A real run builds the server folder aside and puts it in place
// only when everything is written (see platform::StagedFolder): a new folder appears whole, and
// in an existing one each file (the world as a whole) is replaced by its new version at the end.
// The first failure is returned, and the folder is then left exactly as it was; a kill leaves each
// of its files old or new, whole. A server folder another account could change is refused.
// `before_step` is the tests' hook into every file-system step.
Result<model::ServerGenResult> generate_server(const std::filesystem::path& instance_dir,
                                               const ServerOptions& options);
Result<model::ServerGenResult> generate_server(const std::filesystem::path& instance_dir,
                                               const ServerOptions& options, const FabricService& fabric,
                                               const platform::WriteStepHook& before_step = {});

// The same, with the scan taken from `scans` while the instance is unchanged since a kept scan
// (see ScanReuse), for a dry run and the real run alike; the reply is the one a fresh scan gives.
// A real run planned from a kept scan asks the network straight after: offline, it fails before
// reading any jar.
Result<model::ServerGenResult> generate_server(const std::filesystem::path& instance_dir,
                                               const ServerOptions& options, ScanReuse& scans,
                                               const FabricService& fabric = {},
                                               const platform::WriteStepHook& before_step = {});

// The instance name as lower-case ASCII letters and digits with single "-" between the runs;
// may be empty.
std::string server_folder_slug(std::string_view instance_name);

// The user profile (USERPROFILE, else HOME; "." without either), then Projects, then the slug
// followed by "-server".
std::filesystem::path default_server_dir(std::string_view instance_name);

// 21 from Minecraft 1.20.5 on (and for any major above 1), otherwise 17.
uint32_t java_major_for_minecraft(std::string_view minecraft_version);

// The ASCII digits at the start of a text.
std::string_view leading_digits(std::string_view text);

} // namespace kiv::server
