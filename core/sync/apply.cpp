#include "core/sync/apply.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/base/text.h"
#include "core/base/unique_number.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/platform/environment.h"
#include "core/platform/files.h"
#include "core/sync/download.h"
#include "core/sync/import_plan.h"
#include "core/sync/resolve.h"

namespace kiv::sync {

namespace fs = std::filesystem;
using model::ChangeKind;
using model::Delivery;
using model::ModDeltaEntry;

namespace {

std::string system_text(const std::error_code& code) { return platform::io_error(code).text(); }

std::string unix_nanoseconds_text() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return std::to_string(nanoseconds < 0 ? 0 : nanoseconds);
}

// The name that fails the plain-file-name test: the file name first, then a replaced change's
// previous name.
std::string_view unsafe_name_of(const ModDeltaEntry& change) {
    if (!is_plain_file_name(change.file_name))
        return change.file_name;
    return *change.previous_file_name;
}

struct Staging {
    std::vector<StagedChange> changes;
    std::vector<std::string> downloaded;
    std::vector<std::string> skipped;
    std::vector<std::string> errors;
};

// Finds or fetches the jar of every pending change, in manifest order. Only a failure to create
// the staging folder ends the import; every other problem is a text.
Result<Staging> stage_changes(std::vector<ModDeltaEntry> pending, const fs::path& pack_mods,
                              const fs::path& staging_folder, DryRun dry_run,
                              const ImportProgressCallback& progress) {
    const auto download_count =
        static_cast<uint64_t>(std::count_if(pending.begin(), pending.end(), [](const auto& change) {
            return change.delivery == Delivery::Download && change.kind != ChangeKind::Removed;
        }));
    uint64_t download_index = 0;
    Staging staging;
    for (auto& change : pending) {
        if (!change_has_plain_names(change)) {
            staging.errors.push_back(
                "Refused a change of the update manifest whose file name is not a plain file "
                "name: " +
                std::string(unsafe_name_of(change)));
            continue;
        }
        StagedChange staged{std::move(change), std::nullopt};
        ModDeltaEntry& entry = staged.change;
        if (entry.kind == ChangeKind::Removed) {
            // Nothing to stage.
        } else if (entry.delivery == Delivery::Bundled) {
            const fs::path carried = pack_mods / entry.file_name;
            if (platform::is_file(carried)) {
                entry.source_path = platform::path_to_text(carried);
                staged.staged_source = carried;
            } else {
                staging.errors.push_back("Bundled mod missing from update pack: " + entry.file_name);
            }
        } else if (!entry.download_url) {
            staging.errors.push_back("Missing download URL for " + entry.file_name + " in update manifest");
        } else if (!entry.sha256) {
            staging.errors.push_back("Missing sha256 for download entry " + entry.file_name);
        } else if (dry_run == DryRun::Yes) {
            staging.skipped.push_back("Would download " + entry.file_name + " from " +
                                      entry.download_provider.value_or("remote"));
        } else {
            ++download_index;
            if (progress)
                progress(model::ImportProgress{"download", download_index,
                                               std::max<uint64_t>(download_count, 1), entry.file_name});
            if (!platform::is_dir(staging_folder))
                TRY(platform::create_directories(staging_folder));
            const fs::path destination = staging_folder / entry.file_name;
            auto downloaded = download_and_verify(*entry.download_url, *entry.sha256, destination);
            if (downloaded) {
                staging.downloaded.push_back(entry.file_name);
                entry.source_path = platform::path_to_text(destination);
                staged.staged_source = destination;
            } else {
                staging.errors.push_back(entry.file_name + ": " + downloaded.error().display());
            }
        }
        staging.changes.push_back(std::move(staged));
    }
    return staging;
}

void append(std::vector<std::string>& to, std::vector<std::string>&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

} // namespace

std::string last_sync_record_json(uint64_t change_count, std::string_view synced_at,
                                  std::string_view synced_from) {
    json::Value::Object record;
    record["change_count"] = json::Value(change_count);
    record["synced_at"] = json::Value(synced_at);
    record["synced_from"] = json::Value(synced_from);
    record["version"] = json::Value(uint64_t{1});
    return json::to_pretty_json(json::Value(std::move(record)));
}

void remove_or_disable_mod(const fs::path& mods, const fs::path& disabled, std::string_view name,
                           RemovalMode mode, DryRun dry_run, std::vector<std::string>& removed,
                           std::vector<std::string>& errors) {
    const fs::path file_name{std::string(name)};
    fs::path jar = mods / file_name;
    bool in_disabled = false;
    if (!platform::is_file(jar)) {
        jar = disabled / file_name;
        in_disabled = true;
        if (!platform::is_file(jar))
            return;
    }
    if (dry_run == DryRun::Yes) {
        removed.emplace_back(name);
        return;
    }
    std::error_code code;
    if (mode == RemovalMode::Disable && !in_disabled) {
        fs::create_directories(disabled, code);
        if (code) {
            errors.push_back("Failed to create disabled folder: " + system_text(code));
            return;
        }
        fs::rename(jar, disabled / file_name, code);
        if (code)
            errors.push_back("Failed to disable " + platform::path_to_text(jar) + ": " + system_text(code));
        else
            removed.emplace_back(name);
        return;
    }
    if (!fs::remove(jar, code) && code)
        errors.push_back("Failed to remove " + platform::path_to_text(jar) + ": " + system_text(code));
    else
        removed.emplace_back(name);
}

Result<model::ImportResult> apply_changes(const fs::path& target, const std::vector<StagedChange>& changes,
                                          model::PackSide target_side, std::string_view synced_from,
                                          DryRun dry_run) {
    const fs::path mods = target / "mods";
    const fs::path disabled = mods / "disabled";
    const RemovalMode mode =
        target_side == model::PackSide::Server ? RemovalMode::Delete : RemovalMode::Disable;
    if (dry_run == DryRun::No) {
        TRY(platform::create_directories(mods));
        if (mode == RemovalMode::Disable)
            TRY(platform::create_directories(disabled));
    }

    model::ImportResult result;
    result.dry_run = dry_run == DryRun::Yes;
    for (const auto& [change, staged_source] : changes) {
        if (change.kind == ChangeKind::Removed) {
            remove_or_disable_mod(mods, disabled, change.file_name, mode, dry_run, result.removed,
                                  result.errors);
            continue;
        }
        if (!change.source_path) {
            result.skipped.push_back("No source path for " + change.file_name);
            continue;
        }
        if (!staged_source || !platform::is_file(*staged_source)) {
            result.skipped.push_back("Source not found: " + *change.source_path);
            continue;
        }
        const bool replaces = change.kind == ChangeKind::Replaced && change.previous_file_name;
        const fs::path destination = mods / change.file_name;
        if (dry_run == DryRun::Yes) {
            if (replaces)
                remove_or_disable_mod(mods, disabled, *change.previous_file_name, mode, dry_run, result.removed,
                                      result.errors);
            if (platform::is_file(destination))
                result.overwritten.push_back(change.file_name);
            result.copied.push_back(change.file_name);
            continue;
        }
        // The new jar is copied beside its destination under a name the game does not load, and
        // only a complete copy is renamed into place: a failed copy (a full disk) leaves the jar
        // it would overwrite, and the jar it replaces, as they were.
        const fs::path partial =
            mods / (change.file_name + ".kiv-partial-" + std::to_string(next_unique_number()));
        const auto copy_failed = [&](const std::error_code& code) {
            std::error_code ignored;
            fs::remove(partial, ignored);
            result.errors.push_back("Failed to copy " + platform::path_to_text(*staged_source) + " \u2192 " +
                                    platform::path_to_text(destination) + ": " + system_text(code));
        };
        std::error_code code;
        fs::copy_file(*staged_source, partial, fs::copy_options::overwrite_existing, code);
        if (code) {
            copy_failed(code);
            continue;
        }
        if (replaces)
            remove_or_disable_mod(mods, disabled, *change.previous_file_name, mode, dry_run, result.removed,
                                  result.errors);
        const bool existed = platform::is_file(destination);
        fs::rename(partial, destination, code);
        if (code) {
            copy_failed(code);
            continue;
        }
        if (existed)
            result.overwritten.push_back(change.file_name);
        result.copied.push_back(change.file_name);
    }

    if (dry_run == DryRun::No) {
        const fs::path record_folder = target / ".kiv";
        TRY(platform::create_directories(record_folder));
        TRY(platform::write_file_replacing(
            record_folder / "last-sync.json",
            last_sync_record_json(changes.size(), unix_timestamp_now(), synced_from)));
    }
    return result;
}

Result<model::ImportResult> import_update_pack(const fs::path& target, model::PackSide target_side,
                                               const fs::path& pack, DryRun dry_run,
                                               const ImportProgressCallback& progress) {
    const auto source = TRY(resolve_update_source(pack));
    const auto text = TRY(platform::read_text_file(source.root() / "kiv-update.json"));
    auto manifest = TRY(model::parse_update_pack_manifest(text));
    auto pending = TRY(plan_import(std::move(manifest.changes), target, target_side));

    model::ImportResult result;
    result.dry_run = dry_run == DryRun::Yes;
    if (pending.empty()) {
        result.skipped.emplace_back(already_applied_text);
        return result;
    }

    const fs::path staging_folder = platform::temp_dir() / ("kiv-import-" + unix_nanoseconds_text());
    auto staging =
        TRY(stage_changes(std::move(pending), source.root() / "mods", staging_folder, dry_run, progress));
    if (progress)
        progress(model::ImportProgress{"apply", 1, 1, std::nullopt});
    result = TRY(apply_changes(target, staging.changes, target_side, manifest.source_path, dry_run));

    if (dry_run == DryRun::Yes) {
        for (const auto& [change, staged_source] : staging.changes) {
            if (change.delivery != Delivery::Download || change.kind == ChangeKind::Removed)
                continue;
            if (std::find(result.copied.begin(), result.copied.end(), change.file_name) ==
                result.copied.end())
                result.copied.push_back(change.file_name);
        }
    }
    result.downloaded = std::move(staging.downloaded);
    append(result.skipped, std::move(staging.skipped));
    append(result.errors, std::move(staging.errors));

    if (dry_run == DryRun::No && platform::is_dir(staging_folder)) {
        std::error_code ignored;
        fs::remove_all(staging_folder, ignored);
    }
    return result;
}

Result<model::ImportResult> core_import_update_pack(const fs::path& target, model::PackSide target_side,
                                                    const fs::path& pack, DryRun dry_run,
                                                    const ImportProgressCallback& progress) {
    return import_update_pack(target, target_side, pack, dry_run, progress);
}

} // namespace kiv::sync
