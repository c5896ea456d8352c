#include "ui/desktop/commands.h"

#include <gio/gio.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <sys/stat.h>

#include "core/app_update/feed_check.h"
#include "core/app_update/installer.h"
#include "core/instance/curseforge.h"
#include "core/json/writer.h"
#include "core/model/scan_records.h"
#include "core/saves/saves.h"
#include "core/scan/scan.h"
#include "core/server/generate.h"
#include "ui/desktop/app_context.h"
#include "ui/desktop/app_state.h"
#include "ui/desktop/arguments.h"
#include "ui/desktop/export_commands.h"
#include "ui/desktop/glib_ref.h"
#include "ui/desktop/pack_commands.h"
#include "ui/desktop/runtime.h"
#include "ui/desktop/settings.h"

namespace kiv::desktop {

namespace {

Result<std::string> open_folder_cmd(const AppHandle& handle, const json::Value& args) {
    const Arguments arguments("open_folder_cmd", args);
    const auto path = TRY(arguments.text("path"));
    TRY(open_folder(handle, path));
    return std::string("null");
}

Result<std::string> list_saves_cmd(const AppHandle& handle, const json::Value& args) {
    const Arguments arguments("list_saves_cmd", args);
    auto path = TRY(arguments.text("path"));
    auto saves = TRY(handle.runtime->run_blocking<std::vector<model::SaveInfo>>(
        [path = std::move(path)]() { return saves::list_saves(path); }));
    return json::to_compact_json(saves);
}

Result<std::string> list_instances_cmd(const AppHandle&, const json::Value&) {
    const auto instances = TRY(instance::list_instances());
    return json::to_compact_json(instances);
}

} // namespace

Result<std::shared_ptr<const model::ScanReport>>
scan_instance_blocking(const std::string& path, bool include_disabled, const std::filesystem::path& data_root,
                       server::ScanReuse& scans) {
    model::ScanOptions options;
    options.data_dir = data_root;
    options.include_disabled = include_disabled;
    return scans.scan(path, options);
}

Result<model::ServerGenResult> generate_server_blocking(const std::string& path,
                                                        const server::ServerOptions& options,
                                                        server::ScanReuse& scans) {
    return server::core_generate_server(path, options, scans, server::fabric_service_from_environment());
}

namespace {

Result<std::string> scan_instance_cmd(const AppHandle& handle, const json::Value& args) {
    const Arguments arguments("scan_instance_cmd", args);
    auto path = TRY(arguments.text("path"));
    const bool include_disabled = TRY(arguments.boolean("includeDisabled"));
    auto data_root = TRY(state_data_root(*handle.state));
    const auto report = TRY(handle.runtime->run_blocking<std::shared_ptr<const model::ScanReport>>(
        [&handle, path = std::move(path), include_disabled, data_root = std::move(data_root)] {
            return scan_instance_blocking(path, include_disabled, data_root, *handle.scans);
        }));
    return json::to_compact_json(*report);
}

// The generation command reads its arguments in the order of the form and hands them on as they
// are (see generate_server_blocking).
Result<std::string> generate_server_cmd(const AppHandle& handle, const json::Value& args) {
    const Arguments arguments("generate_server_cmd", args);
    auto path = TRY(arguments.text("path"));
    server::ServerOptions options;
    if (auto output = TRY(arguments.optional_text("output")))
        options.output = std::filesystem::path(std::move(*output));
    options.port = TRY(arguments.u16("port"));
    options.ram_min_mb = TRY(arguments.u32("ramMinMb"));
    options.ram_max_mb = TRY(arguments.u32("ramMaxMb"));
    options.motd = TRY(arguments.optional_text("motd"));
    options.world_save = TRY(arguments.optional_text("worldSave"));
    options.replace_world = TRY(arguments.boolean("replaceWorld"));
    options.dry_run = TRY(arguments.boolean("dryRun"));
    options.include_disabled = TRY(arguments.boolean("includeDisabled"));
    options.data_dir = TRY(state_data_root(*handle.state));
    const auto result = TRY(handle.runtime->run_blocking<model::ServerGenResult>(
        [&handle, path = std::move(path), options = std::move(options)] {
            return generate_server_blocking(path, options, *handle.scans);
        }));
    return json::to_compact_json(result);
}

Result<std::string> check_app_update_cmd(const AppHandle& handle, const json::Value&) {
    auto current_version = format_semantic_version(handle.context->package_info.version);
    auto feed_location = app_update::update_feed_location();
    const auto result = TRY(handle.runtime->run_blocking<model::AppUpdateCheckResult>(
        [current_version = std::move(current_version), feed_location = std::move(feed_location)] {
            return app_update::check_app_update(current_version, feed_location);
        }));
    return json::to_compact_json(result);
}

Result<std::string> install_app_update_cmd(const AppHandle& handle, const json::Value& args) {
    const Arguments arguments("install_app_update_cmd", args);
    auto feed = TRY(read_app_update_feed_arg(arguments));
    const auto download_dir = TRY(state_app_data_dir(*handle.state)) / "updates";
    auto installed =
        handle.runtime->run_blocking<model::AppUpdateInstallResult>([feed = std::move(feed), download_dir] {
            return app_update::install_app_update(feed, download_dir);
        });
    return conclude_app_update_install(handle, std::move(installed));
}

// The settings commands run inline on the main thread; the file is tiny.
Result<std::string> get_app_settings_cmd(const AppHandle& handle, const json::Value&) {
    const auto app_data_dir = TRY(state_app_data_dir(*handle.state));
    return json::to_compact_json(load_app_settings(app_data_dir));
}

Result<std::string> save_app_settings_cmd(const AppHandle& handle, const json::Value& args) {
    const Arguments arguments("save_app_settings_cmd", args);
    // The reader would quote a string in its refusal, and a string sent here in place of the
    // record is most likely the key itself: the refusal, shown to the user and printed by the
    // command-line runner, names only its kind.
    if (const auto* value = arguments.find("settings"); value != nullptr && value->if_string() != nullptr)
        return arguments.refused("settings", "invalid type: string, expected struct AppSettings");
    const auto settings = TRY(arguments.record<model::AppSettings>("settings", 1));
    const auto app_data_dir = TRY(state_app_data_dir(*handle.state));
    TRY(save_app_settings(app_data_dir, settings));
    return std::string("null");
}

const CommandSpec commands[] = {
    {"scan_instance_cmd", CommandRun::Task, scan_instance_cmd},
    {"list_instances_cmd", CommandRun::Inline, list_instances_cmd},
    {"list_saves_cmd", CommandRun::Task, list_saves_cmd},
    {"open_folder_cmd", CommandRun::Task, open_folder_cmd},
    {"get_release_baseline_cmd", CommandRun::Task, get_release_baseline_cmd},
    {"save_release_baseline_cmd", CommandRun::Task, save_release_baseline_cmd},
    {"preview_export_update_cmd", CommandRun::Task, preview_export_update_cmd},
    {"export_update_pack_cmd", CommandRun::Task, export_update_pack_cmd},
    {"read_update_pack_manifest_cmd", CommandRun::Task, read_update_pack_manifest_cmd},
    {"preview_import_update_cmd", CommandRun::Task, preview_import_update_cmd},
    {"import_update_pack_cmd", CommandRun::Task, import_update_pack_cmd},
    {"download_update_pack_from_url_cmd", CommandRun::Task, download_update_pack_from_url_cmd},
    {"generate_server_cmd", CommandRun::Task, generate_server_cmd},
    {"check_app_update_cmd", CommandRun::Task, check_app_update_cmd},
    {"install_app_update_cmd", CommandRun::Task, install_app_update_cmd},
    {"get_app_settings_cmd", CommandRun::Inline, get_app_settings_cmd},
    {"save_app_settings_cmd", CommandRun::Inline, save_app_settings_cmd},
};

void settle(const ReplyChannel& reply, Result<std::string> outcome) {
    if (outcome.has_value())
        reply(Reply::success(outcome.release_value()));
    else
        reply(Reply::failure(outcome.error().display()));
}

// A command body that throws is a programming error; the call still gets an answer.
Result<std::string> run_guarded(const CommandSpec& command, const AppHandle& handle,
                                const json::Value& args) {
    try {
        return command.body(handle, args);
    } catch (const std::exception& error) {
        return CoreError::other("command " + std::string(command.name) + " failed: " + error.what());
    } catch (...) {
        return CoreError::other("command " + std::string(command.name) + " failed");
    }
}

} // namespace

std::span<const CommandSpec> command_table() { return commands; }

namespace {

// The array of a nested record that holds more elements than the record has members, looked
// for in the order the reader meets them (the record inside `downloads` comes before the rest
// of `downloads`).
const json::Value::Array* overlong_feed_array(const json::Value& feed) {
    auto member = [](const json::Value& record, std::string_view key,
                     std::size_t index) -> const json::Value* {
        if (const auto* array = record.if_array())
            return index < array->size() ? &(*array)[index] : nullptr;
        return record.find(key);
    };
    const auto* downloads = member(feed, "downloads", 3);
    if (downloads == nullptr)
        return nullptr;
    if (const auto* nsis = member(*downloads, "nsis", 0)) {
        if (const auto* array = nsis->if_array(); array != nullptr && array->size() > 3)
            return array;
    }
    if (const auto* array = downloads->if_array(); array != nullptr && array->size() > 1)
        return array;
    return nullptr;
}

} // namespace

Result<model::AppUpdateFeed> read_app_update_feed_arg(const Arguments& arguments) {
    const auto* value = arguments.find("feed");
    auto feed = arguments.record<model::AppUpdateFeed>("feed", 4);
    if (feed.has_value() || value == nullptr)
        return feed;
    using Fault = JsonFailure::Fault;
    const JsonFailure* failure = feed.error().json_failure();
    const Fault fault = failure != nullptr ? failure->fault : Fault::Other;
    // The third element of the array form may be missing like an absent published_at, so a
    // feed of two sound elements lacks its fourth.
    if (const auto* array = value->if_array(); array != nullptr && array->size() == 2 &&
                                               fault == Fault::ShortRecord &&
                                               failure->record == "AppUpdateFeed" && failure->length == 2)
        return arguments.refused("feed", "invalid length 3, expected struct AppUpdateFeed with 4 elements");
    // The reader takes a nested array with too many elements for text after its end; as an
    // argument it is a length error like the outer one.
    if (const auto* overlong = overlong_feed_array(*value);
        overlong != nullptr && fault == Fault::TrailingCharacters)
        return arguments.refused("feed", "invalid length " + std::to_string(overlong->size()) +
                                             ", expected fewer elements in array");
    return feed;
}

Result<std::string> conclude_app_update_install(const AppHandle& handle,
                                                Result<model::AppUpdateInstallResult> installed) {
    // A failed installation leaves the application running, with no pause.
    const auto result = TRY(std::move(installed));
    // The updater script is running and waits for this process to end; the pause lets the
    // page settle before the window goes, and the reply comes only after the exit is asked for.
    std::this_thread::sleep_for(install_exit_pause);
    if (handle.request_exit)
        handle.request_exit(0);
    return json::to_compact_json(result);
}

bool invoke_handler(const AppHandle& handle, std::string_view name, const json::Value& args,
                    ReplyChannel reply) {
    for (const auto& command : commands) {
        if (command.name != name)
            continue;
        if (command.run == CommandRun::Inline) {
            settle(reply, run_guarded(command, handle, args));
        } else {
            handle.runtime->spawn([&command, handle, args, reply = std::move(reply)] {
                settle(reply, run_guarded(command, handle, args));
            });
        }
        return true;
    }
    return false;
}

Result<void> open_folder(const AppHandle& handle, const std::string& path) {
    // The system reads a path only up to its first NUL: the text must name the folder whole,
    // or another folder would be shown than the one asked for.
    if (path.find('\0') != std::string::npos)
        return CoreError::other(os_error_text(EINVAL));
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return CoreError::other(os_error_text(errno));
    if (!S_ISDIR(status.st_mode))
        return CoreError::other(os_error_text(ENOTDIR));
    if (!handle.launch_uri)
        return CoreError::other("Opening folders is not available here");
    ErrorRef error;
    std::error_code ignored;
    const auto absolute = std::filesystem::absolute(path, ignored);
    const TextRef uri(g_filename_to_uri(absolute.c_str(), nullptr, error.out()));
    if (!uri)
        return CoreError::other("Could not open " + path + ": " +
                                (error ? error.get()->message : "not an absolute path"));
    return handle.launch_uri(uri.get());
}

} // namespace kiv::desktop

namespace kiv::desktop {

Result<void> launch_default_handler(const std::string& uri) {
    ErrorRef error;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out()))
        return {};
    return CoreError::other(error ? std::string(error.get()->message)
                                  : "no application is registered for " + uri);
}

} // namespace kiv::desktop
