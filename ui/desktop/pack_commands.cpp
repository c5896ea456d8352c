/*
 * Connects the page's JSON arguments to the sync core for release baselines and received update
 * packs, and turns the core's results back into compact JSON. Arguments and state folders are read
 * before run_blocking, so a bad argument or an unavailable folder returns through TRY and no
 * blocking work starts. The first failing TRY decides the error text, which makes the order of the
 * reads part of what the page sees. The values read are then moved into the lambda, which owns
 * them while the core works.
 */
#include "ui/desktop/pack_commands.h"

#include "core/base/text.h"
#include "core/json/writer.h"
#include "core/sync/apply.h"
#include "core/sync/download.h"
#include "core/sync/import_plan.h"
#include "core/sync/inventory.h"
#include "core/sync/release.h"
#include "ui/desktop/app_state.h"
#include "ui/desktop/arguments.h"
#include "ui/desktop/commands.h"
#include "ui/desktop/events.h"
#include "ui/desktop/runtime.h"

namespace kiv::desktop {

Result<std::string> get_release_baseline_cmd(const AppHandle& handle, const json::Value& args) {
    const Arguments arguments("get_release_baseline_cmd", args);
    auto source = TRY(arguments.text("sourcePath"));
    const auto baseline = TRY(handle.runtime->run_blocking<std::optional<model::PackReleaseBaseline>>(
        [source = std::move(source)] { return sync::core_get_release_baseline(source); }));
    return json::to_compact_json(baseline);
}

// Saving always records the folder as a client pack and with no label.
Result<std::string> save_release_baseline_cmd(const AppHandle& handle, const json::Value& args) {
    const Arguments arguments("save_release_baseline_cmd", args);
    auto source = TRY(arguments.text("sourcePath"));
    model::ScanOptions options;
    options.include_disabled = TRY(arguments.boolean("includeDisabled"));
    // The data folder is taken from the shared state here, so the blocking lambda carries it
    // inside options and does not reach back into handle.state.
    options.data_dir = TRY(state_data_root(*handle.state));
    const auto baseline = TRY(handle.runtime->run_blocking<model::PackReleaseBaseline>(
        [source = std::move(source), options = std::move(options)] {
            return sync::core_save_release_baseline(source, model::PackSide::Client, options, std::nullopt);
        }));
    return json::to_compact_json(baseline);
}

// The link is trimmed of Unicode white space at both ends before the core sees it, so a link
// pasted with a line break fetches, names and caches the same pack as the bare link.
Result<std::string> download_update_pack_from_url_cmd(const AppHandle& handle, const json::Value& args) {
    const Arguments arguments("download_update_pack_from_url_cmd", args);
    auto link = TRY(arguments.text("url"));
    auto app_data_dir = TRY(state_app_data_dir(*handle.state));
    const auto result = TRY(handle.runtime->run_blocking<model::DownloadResult>(
        [link = std::move(link), app_data_dir = std::move(app_data_dir)] {
            return sync::core_download_update_pack_from_url(trim_white_space(link), app_data_dir);
        }));
    return json::to_compact_json(result);
}

Result<std::string> read_update_pack_manifest_cmd(const AppHandle& handle, const json::Value& args) {
    const Arguments arguments("read_update_pack_manifest_cmd", args);
    auto pack = TRY(arguments.text("packPath"));
    const auto manifest = TRY(handle.runtime->run_blocking<model::UpdatePackManifest>(
        [pack = std::move(pack)] { return sync::core_read_update_pack_manifest(pack); }));
    return json::to_compact_json(manifest);
}

Result<std::string> preview_import_update_cmd(const AppHandle& handle, const json::Value& args) {
    const Arguments arguments("preview_import_update_cmd", args);
    auto target = TRY(arguments.text("targetPath"));
    auto pack = TRY(arguments.text("packPath"));
    // The lambda borrows handle instead of copying it, which relies on run_blocking returning
    // after the work has ended.
    const auto changes = TRY(handle.runtime->run_blocking<std::vector<model::ModDeltaEntry>>(
        [&handle, target = std::move(target), pack = std::move(pack)] {
            // The pack side is derived from the target folder itself, inside the blocking work.
            // The import derives it in the same way, so keep the two alike or the preview would
            // list changes for another side than the import applies.
            return sync::core_preview_import_update(
                target, model::pack_side(sync::core_is_generated_server_dir(target)), pack, *handle.imported);
        }));
    return json::to_compact_json(changes);
}

// The import needs none of the shared state; its progress reports become import-progress
// events, sent from the import's own thread before the reply.
Result<std::string> import_update_pack_cmd(const AppHandle& handle, const json::Value& args) {
    const Arguments arguments("import_update_pack_cmd", args);
    auto target = TRY(arguments.text("targetPath"));
    auto pack = TRY(arguments.text("packPath"));
    // A missing dryRun is refused and has no default, so a page that forgets it cannot start a
    // real import by accident.
    const auto dry_run = TRY(arguments.boolean("dryRun")) ? sync::DryRun::Yes : sync::DryRun::No;
    const auto result = TRY(handle.runtime->run_blocking<model::ImportResult>(
        [handle, target = std::move(target), pack = std::move(pack), dry_run] {
            // The callback refers to the copy of handle held by the enclosing lambda, so it must
            // not be kept beyond this one core call.
            const sync::ImportProgressCallback progress = [&handle](model::ImportProgress report) {
                emit_import_progress(handle, report);
            };
            return sync::core_import_update_pack(target,
                                                 model::pack_side(sync::core_is_generated_server_dir(target)),
                                                 pack, dry_run, progress, *handle.imported);
        }));
    return import_reply_to_json(result);
}

// The other commands here send their value bare; this one puts it under a result member, so the
// page has to unwrap one level.
std::string import_reply_to_json(const model::ImportResult& result) {
    json::Writer writer(json::Layout::Compact);
    writer.begin_object();
    writer.member("result", result);
    writer.end_object();
    return writer.take();
}

} // namespace kiv::desktop
