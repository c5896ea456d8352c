#pragma once

// The author's side of an update: plan the change list of the current pack against a baseline
// folder or zip, or against the release baseline saved in the pack; decide each change's delivery;
// then either report what an export would hold (preview_export_update) or write the update pack:
// kiv-update.json and the carried jars in mods/, optionally a zip beside it and the advanced
// release baseline (export_update_pack).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/model/update_pack.h"
#include "core/platform/output_folder.h"
#include "core/platform/write_steps.h"
#include "core/sync/delivery.h"
#include "core/sync/inventory.h"

namespace kiv::sync {

inline constexpr std::string_view manifest_file_name = "kiv-update.json";

struct ExportOptions {
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::string> curseforge_api_key;
    bool dry_run = false; // plan and report only: nothing is written
    bool include_disabled = false;
    bool server_safe = false;
    bool advance_release_baseline = false; // after the manifest, record the pack as released
    bool create_zip = false;               // after the manifest (and the baseline), zip the pack
    bool prefer_download_links = false;
};

struct ExportPlan {
    model::PackDelta delta;
    std::string baseline_path; // the baseline as the caller named it, or the saved baseline's file
    // Every jar of the source as the plan listed and digested it; none on the server-safe road,
    // which reads only the jars a server gets.
    std::optional<Inventory> source_inventory;
};

// Against a baseline folder or zip (resolved, compared, released again: a zip's extraction is gone
// when this returns), or, without one, against the pack's saved release baseline. The source's
// jars are digested through `source_known` when one is given, so that the later steps of an
// export (the delivery decision, the baseline it advances) need not read them again.
Result<ExportPlan> plan_export(const std::filesystem::path& source, model::PackSide source_side,
                               const std::optional<std::filesystem::path>& baseline,
                               const DeltaOptions& options, KnownDigests* source_known = nullptr);

// The planned delta with its delivery decided, and the counts; writes nothing. Each jar of the
// source is read once, for its digest and (with download links) its lookup values together.
// `settle_margin` is the KnownDigests margin; tests pass none.
Result<model::ExportPreview>
preview_export_update(const std::filesystem::path& source, model::PackSide source_side,
                      const std::optional<std::filesystem::path>& baseline, const DeltaOptions& options,
                      PreferDownloadLinks prefer, const std::optional<std::string>& curseforge_api_key,
                      const LookupServices& services = {},
                      std::chrono::nanoseconds settle_margin = server::scan_settle_margin);

// Writes the pack into `output` (nothing of the user's is ever deleted there; only the marked
// temporaries a killed export left go): the carried jars, kiv-update.json, the zip, and last the advanced
// release baseline. Every file is written under a temporary name and renamed over the old one, so
// a kill or a full disk at any step leaves each file old or complete, and the baseline unmoved
// unless everything else was written; the temporaries a killed export left go first. The zip
// beside the folder replaces only an earlier update pack (a zip whose root holds kiv-update.json):
// anything else of its name stops the export before it writes anything, "Not replacing <zip>: it
// is not an update pack. ...". The first failure ends the export and nothing is undone. Each jar of
// the source is read once: the advanced baseline and the delivery decision take the plan's digests
// of every jar that is still the file the plan read (see KnownDigests, whose margin `settle_margin`
// is; tests pass none). Each file is synced once and each folder once after its last rename.
// `before_step` is the tests' hook.
Result<model::ExportResult>
export_update_pack(const std::filesystem::path& source, model::PackSide source_side,
                   const std::optional<std::filesystem::path>& baseline, const std::filesystem::path& output,
                   const ExportOptions& options, const LookupServices& services = {},
                   const platform::WriteStepHook& before_step = {},
                   std::chrono::nanoseconds settle_margin = server::scan_settle_margin);

// The entry points the shell calls; they forward to the two operations above.
Result<model::ExportPreview>
core_preview_export_update(const std::filesystem::path& source, model::PackSide source_side,
                           const std::optional<std::filesystem::path>& baseline, const DeltaOptions& options,
                           PreferDownloadLinks prefer, const std::optional<std::string>& curseforge_api_key,
                           const LookupServices& services = {});
Result<model::ExportResult> core_export_update_pack(const std::filesystem::path& source,
                                                    model::PackSide source_side,
                                                    const std::optional<std::filesystem::path>& baseline,
                                                    const std::filesystem::path& output,
                                                    const ExportOptions& options,
                                                    const LookupServices& services = {});

// Beside the folder: its last name + ".zip" ("kiv-update.zip" when that name is not valid UTF-8).
// A path ending in no name (a root, "..") gets "kiv-update.zip" inside the folder it denotes.
std::filesystem::path zip_path_for_folder(const std::filesystem::path& folder);

// The named files of the folder (relative names with '/' separators, in this order) as deflate
// entries under those names; nothing else in the folder goes into the zip. An existing zip file
// is replaced once the new one is complete. The errors are Other with the messages "Cannot zip
// missing folder: ", "Failed to create zip ", "Failed to add ", "Failed to read ", "Failed to
// write ", "Failed to finalize ", or the refusal of a link another account put on the way.
Result<void> zip_folder(const std::filesystem::path& folder, const std::filesystem::path& zip_path,
                        const std::vector<std::string>& entry_names,
                        const platform::WriteStepHook& before_step = {});

} // namespace kiv::sync
