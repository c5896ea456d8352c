#pragma once

// The application's 17 commands: the registry, the dispatch by exact name (three run inline on
// the calling thread, the others as tasks on the runtime), and the folder opener.

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/json/value.h"
#include "core/model/app_records.h"
#include "core/model/scan_records.h"
#include "core/server/generate.h"
#include "core/sync/inventory.h"
#include "ui/desktop/app_handle.h"
#include "ui/desktop/arguments.h"

namespace kiv::desktop {

enum class CommandRun { Inline, Task };

// A command's work: reads its arguments and state, does its work and returns the compact JSON
// reply, or the error text as a CoreError whose display() is that text.
using CommandBody = Result<std::string> (*)(const AppHandle& handle, const json::Value& args);

struct CommandSpec {
    std::string_view name;
    CommandRun run;
    CommandBody body;
};

std::span<const CommandSpec> command_table();

// Matches the name exactly; when it is one of the 17, owns the call and settles the reply
// (inline commands before returning, tasks later) and returns true. Otherwise returns false
// and leaves the reply alone.
bool invoke_handler(const AppHandle& handle, std::string_view name, const json::Value& args,
                    ReplyChannel reply);

// The scan's blocking work: the core's full scan with the shell's data directory (always given,
// so the core never searches for one itself), kept in `scans`.
Result<std::shared_ptr<const model::ScanReport>>
scan_instance_blocking(const std::string& path, bool include_disabled, const std::filesystem::path& data_root,
                       server::ScanReuse& scans);
// The generation's blocking work: every value goes to the core unchanged; ranges, defaults and
// the file-system decisions are the core's. A dry run plans from a scan kept in `scans` while the
// instance is unchanged since.
Result<model::ServerGenResult> generate_server_blocking(const std::string& path,
                                                        const server::ServerOptions& options,
                                                        server::ScanReuse& scans);

// The `feed` argument of install_app_update_cmd: an AppUpdateFeed as an object (published_at
// also under the name publishedAt, unknown members ignored at every level) or as arrays of
// the members in order.
Result<model::AppUpdateFeed> read_app_update_feed_arg(const Arguments& arguments);

inline constexpr std::chrono::milliseconds install_exit_pause{500};

// The end of install_app_update_cmd: a failure is the command's error and nothing else
// happens; a success pauses 500 ms on the calling thread, asks the application to exit with
// code 0 and only then gives the reply.
Result<std::string> conclude_app_update_install(const AppHandle& handle,
                                                Result<model::AppUpdateInstallResult> installed);

// Shows a folder with the system's default handler. Only an existing folder is opened: a file
// is never handed to the system (it could be a program), and a missing path is refused with
// the system's error text.
Result<void> open_folder(const AppHandle& handle, const std::string& path);

// Hands a URI to the system's default handler for it (GIO), naming no program.
Result<void> launch_default_handler(const std::string& uri);

} // namespace kiv::desktop
