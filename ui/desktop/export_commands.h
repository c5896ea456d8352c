#pragma once

// The author's export commands: the preview of an update pack and its export. The blocking
// work is public so tests can send the Modrinth and CurseForge lookups to a loopback server.

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/json/value.h"
#include "core/model/update_pack.h"
#include "core/sync/delivery.h"
#include "ui/desktop/app_handle.h"

namespace kiv::desktop {

inline constexpr const char* baseline_required_text =
    "A baseline folder is required when not using last shared version.";

// What the preview and the export hand to their blocking work; the export also fills the
// last three members.
struct ExportRequest {
    std::string source;
    std::optional<std::string> baseline;
    bool use_last_release = false;
    bool server_safe = false;
    bool include_disabled = false;
    bool prefer_download_links = false;
    std::filesystem::path data_root;
    std::filesystem::path app_data_dir;
    std::string output;
    bool advance_release_baseline = false;
    bool create_zip = false;
};

// Both ask whether the source is a generated server folder, resolve the CurseForge key for the
// per-user folder (also when download links are not wanted), then apply the baseline rule: the
// stored release baseline when use_last_release is set, else the given folder, else the
// baseline-required text without calling the core.
Result<model::ExportPreview> preview_export_update_blocking(const ExportRequest& request,
                                                            const sync::LookupServices& services = {});
Result<model::ExportResult> export_update_pack_blocking(const ExportRequest& request,
                                                        const sync::LookupServices& services = {});

Result<std::string> preview_export_update_cmd(const AppHandle& handle, const json::Value& args);
Result<std::string> export_update_pack_cmd(const AppHandle& handle, const json::Value& args);

} // namespace kiv::desktop
