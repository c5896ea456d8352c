/*
 * Turns the page's JSON arguments into an ExportRequest, runs the preview or the export through
 * the runtime's blocking call, and answers with the result as compact JSON. Arguments and state
 * paths are read before that call, so a bad argument is refused before the core is reached. Both
 * kinds of work then derive their inputs through export_inputs and differ only in the core
 * function they call and the options they fill. A failure at any step returns at once as the
 * command's error.
 */
#include "ui/desktop/export_commands.h"

#include "core/json/writer.h"
#include "core/sync/export.h"
#include "core/sync/inventory.h"
#include "ui/desktop/app_state.h"
#include "ui/desktop/arguments.h"
#include "ui/desktop/runtime.h"
#include "ui/desktop/settings.h"

namespace kiv::desktop {

namespace {

// A missing baseline here stands for the stored release baseline, because export_inputs fails
// rather than return without one in the other case.
struct ExportInputs {
    model::PackSide source_side;
    std::optional<std::string> curseforge_api_key;
    std::optional<std::filesystem::path> baseline;
};

// The steps the preview and the export share, in their order: the server-folder test of the
// source, the key, then the baseline rule.
Result<ExportInputs> export_inputs(const ExportRequest& request) {
    ExportInputs inputs;
    inputs.source_side = model::pack_side(sync::core_is_generated_server_dir(request.source));
    inputs.curseforge_api_key = resolve_curseforge_api_key(request.app_data_dir);
    // With the flag set, a given folder is ignored, not refused: baseline "/friends" with
    // use_last_release true leaves inputs.baseline empty.
    if (!request.use_last_release) {
        // Only an absent baseline is refused here. An empty text counts as given and goes on to
        // the core as an empty path.
        if (!request.baseline)
            return CoreError::other(baseline_required_text);
        inputs.baseline = std::filesystem::path(*request.baseline);
    }
    return inputs;
}

// The arguments both commands read, in their order; the export reads outputPath after
// sourcePath and its own two flags before preferDownloadLinks.
enum class ExportCommand { Preview, Export };

// TRY returns at the first failure, so the order of these reads decides which argument the error
// names: with serverSafe and preferDownloadLinks both missing, it names serverSafe. Moving a line
// changes the replies.
Result<ExportRequest> read_export_request(const AppHandle& handle, const Arguments& arguments,
                                          ExportCommand command) {
    ExportRequest request;
    request.source = TRY(arguments.text("sourcePath"));
    if (command == ExportCommand::Export)
        request.output = TRY(arguments.text("outputPath"));
    request.baseline = TRY(arguments.optional_text("baselinePath"));
    request.use_last_release = TRY(arguments.boolean("useLastRelease"));
    request.server_safe = TRY(arguments.boolean("serverSafe"));
    request.include_disabled = TRY(arguments.boolean("includeDisabled"));
    if (command == ExportCommand::Export) {
        request.advance_release_baseline = TRY(arguments.boolean("advanceReleaseBaseline"));
        request.create_zip = TRY(arguments.boolean("createZip"));
    }
    request.prefer_download_links = TRY(arguments.boolean("preferDownloadLinks"));
    // The paths come last, so an argument error is reported ahead of a state that cannot be read.
    request.data_root = TRY(state_data_root(*handle.state));
    request.app_data_dir = TRY(state_app_data_dir(*handle.state));
    return request;
}

} // namespace

Result<model::ExportPreview> preview_export_update_blocking(const ExportRequest& request,
                                                            const sync::LookupServices& services) {
    const auto inputs = TRY(export_inputs(request));
    sync::DeltaOptions options;
    options.data_dir = request.data_root;
    options.include_disabled = request.include_disabled;
    options.server_safe = request.server_safe;
    return sync::core_preview_export_update(request.source, inputs.source_side, inputs.baseline, options,
                                            request.prefer_download_links ? sync::PreferDownloadLinks::Yes
                                                                          : sync::PreferDownloadLinks::No,
                                            inputs.curseforge_api_key, services);
}

Result<model::ExportResult> export_update_pack_blocking(const ExportRequest& request,
                                                        const sync::LookupServices& services) {
    // Not const, unlike in the preview, so that the key can be moved into the options; the side
    // and the baseline are still read from it below.
    auto inputs = TRY(export_inputs(request));
    sync::ExportOptions options;
    options.data_dir = request.data_root;
    options.curseforge_api_key = std::move(inputs.curseforge_api_key);
    options.dry_run = false;
    options.include_disabled = request.include_disabled;
    options.server_safe = request.server_safe;
    options.advance_release_baseline = request.advance_release_baseline;
    options.create_zip = request.create_zip;
    options.prefer_download_links = request.prefer_download_links;
    return sync::core_export_update_pack(request.source, inputs.source_side, inputs.baseline, request.output,
                                         options, services);
}

Result<std::string> preview_export_update_cmd(const AppHandle& handle, const json::Value& args) {
    const Arguments arguments("preview_export_update_cmd", args);
    auto request = TRY(read_export_request(handle, arguments, ExportCommand::Preview));
    // The request is moved into the closure, so the work owns its texts and paths instead of
    // referring to this frame. The lookup services are left at their default.
    const auto preview = TRY(handle.runtime->run_blocking<model::ExportPreview>(
        [request = std::move(request)] { return preview_export_update_blocking(request); }));
    return json::to_compact_json(preview);
}

Result<std::string> export_update_pack_cmd(const AppHandle& handle, const json::Value& args) {
    const Arguments arguments("export_update_pack_cmd", args);
    auto request = TRY(read_export_request(handle, arguments, ExportCommand::Export));
    const auto result = TRY(handle.runtime->run_blocking<model::ExportResult>(
        [request = std::move(request)] { return export_update_pack_blocking(request); }));
    return json::to_compact_json(result);
}

} // namespace kiv::desktop
