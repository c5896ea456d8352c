#pragma once

// The Fabric server launcher: asks the Fabric metadata service for its installer versions,
// picks the first stable one (else the first), downloads the launcher jar built for the
// Minecraft, loader and installer versions, and stores it as fabric-server-launch.jar.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/platform/staged_folder.h"

namespace kiv::server {

inline constexpr std::string_view default_fabric_meta_endpoint = "https://meta.fabricmc.net";

// Where and how the metadata service is asked. Tests point `endpoint` at a local server.
struct FabricService {
    std::string endpoint = std::string(default_fabric_meta_endpoint);
    std::chrono::milliseconds installer_list_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds launcher_timeout{std::chrono::seconds(120)};
};

// KIV_FABRIC_META_URL replaces the service's address, as KIV_UPDATE_FEED_URL replaces the update
// feed's: the window's tests point it at a stand-in on the loopback address.
inline constexpr std::string_view fabric_meta_url_variable = "KIV_FABRIC_META_URL";

// The service for this call: its address from KIV_FABRIC_META_URL when that is set, not empty
// and valid UTF-8, otherwise the built-in one; read afresh at every call.
FabricService fabric_service_from_environment();

// The launcher must be at least this long; anything shorter is an error page, not a jar.
inline constexpr size_t minimum_launcher_size = 1024;

// One version text as a path segment of the service's address: characters outside the
// unreserved set of RFC 3986 (and "+") are percent-encoded, and a segment of only dots is
// encoded whole, so a version read from an instance cannot change which address is asked.
std::string url_path_segment(std::string_view text);

// The launcher's address below the service's "/v2/versions" base.
std::string fabric_launcher_url(const FabricService& service, std::string_view minecraft_version,
                                std::string_view loader_version, std::string_view installer_version);

inline constexpr std::string_view fabric_launcher_file_name = "fabric-server-launch.jar";

// The launcher's bytes, asked for before anything of a server folder is written, so that a
// network that is down costs nothing. Fails with Other and the service's or client's message.
Result<std::string> fetch_fabric_server_jar(std::string_view minecraft_version,
                                            std::string_view loader_version,
                                            const FabricService& service = {});

// Puts the fetched launcher into the server folder being built as fabric-server-launch.jar.
Result<void> write_fabric_server_jar(platform::StagedFolder& server, std::string_view launcher);

} // namespace kiv::server
