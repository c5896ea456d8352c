#include "core/sync/compare.h"

#include <unordered_map>
#include <unordered_set>

#include "core/instance/instance.h"
#include "core/platform/files.h"
#include "core/rules/data_dir.h"
#include "core/server/mod.h"

namespace kiv::sync {

namespace fs = std::filesystem;
using model::ChangeKind;
using model::ModDeltaEntry;

namespace {

ModDeltaEntry change_from_source(ChangeKind kind, const InventoryEntry& source) {
    ModDeltaEntry change;
    change.kind = kind;
    change.file_name = source.file_name;
    change.mod_id = source.mod_id;
    change.source_path = platform::path_to_text(source.path);
    change.sha256 = source.sha256;
    return change;
}

// Where a name occurs twice in one list the later entry is kept, as the lookups of both sides do.
std::unordered_map<std::string, const InventoryEntry*> by_file_name(const Inventory& entries) {
    std::unordered_map<std::string, const InventoryEntry*> index;
    for (const auto& entry : entries)
        index[entry.file_name] = &entry;
    return index;
}

// The source reduced to the mods a dedicated server may load (not yet digested), and the file
// names of the source's jars that could not be read at all.
struct ServerSafeSource {
    Inventory inventory;
    std::unordered_set<std::string> unreadable_names;
};

Result<ServerSafeSource> server_safe_source(const fs::path& source, const fs::path& data_dir,
                                            const model::ScanOptions& scan_options) {
    auto scanned = TRY(instance::scan_instance_dir(source, scan_options));
    auto client_only = TRY(rules::load_client_mod_ids(data_dir));
    auto selection = server::select_server_mods(scanned, client_only);
    ServerSafeSource reduced;
    for (const auto& jar : TRY(list_enabled_jars(source, scan_options, scanned.mods)))
        if (!jar.mod)
            reduced.unreadable_names.insert(platform::file_name_text(jar.path));
    reduced.inventory.reserve(selection.included.size());
    for (const model::ModInfo* mod : selection.included)
        reduced.inventory.push_back(undigested_entry_from_mod(*mod));
    return reduced;
}

} // namespace

std::vector<ModDeltaEntry> compare_inventories(const Inventory& source, const Inventory& baseline) {
    const auto source_by_name = by_file_name(source);
    const auto baseline_by_name = by_file_name(baseline);
    const auto baseline_by_id = mod_id_index(baseline);
    std::unordered_set<std::string> claimed;
    std::vector<ModDeltaEntry> changes;

    for (const auto& entry : source) {
        if (auto named = baseline_by_name.find(entry.file_name); named != baseline_by_name.end()) {
            const InventoryEntry& previous = *named->second;
            if (entry.sha256 != previous.sha256) {
                auto change = change_from_source(ChangeKind::Updated, entry);
                change.target_path = platform::path_to_text(previous.path);
                changes.push_back(std::move(change));
            }
            claimed.insert(entry.file_name);
            continue;
        }
        const InventoryEntry* replaced = nullptr;
        if (auto same_id = baseline_by_id.find(entry.mod_id); same_id != baseline_by_id.end()) {
            // A baseline jar that the source still ships under its own name is paired by that
            // name; taking it as the replaced jar of another source jar would tell receivers to
            // disable a jar the pack still holds.
            for (const InventoryEntry* candidate : same_id->second) {
                if (!claimed.contains(candidate->file_name) &&
                    !source_by_name.contains(candidate->file_name)) {
                    replaced = candidate;
                    break;
                }
            }
        }
        if (replaced) {
            auto change = change_from_source(ChangeKind::Replaced, entry);
            change.target_path = platform::path_to_text(replaced->path);
            change.previous_file_name = replaced->file_name;
            claimed.insert(replaced->file_name);
            changes.push_back(std::move(change));
        } else {
            changes.push_back(change_from_source(ChangeKind::Added, entry));
        }
    }

    for (const auto& entry : baseline) {
        if (claimed.contains(entry.file_name) || source_by_name.contains(entry.file_name))
            continue;
        ModDeltaEntry& change = changes.emplace_back();
        change.kind = ChangeKind::Removed;
        change.file_name = entry.file_name;
        change.mod_id = entry.mod_id;
        change.target_path = platform::path_to_text(entry.path);
    }
    return changes;
}

Result<model::PackDelta> delta_against_folder(const fs::path& source, model::PackSide source_side,
                                              const fs::path& baseline, model::PackSide baseline_side,
                                              const DeltaOptions& options, KnownDigests* source_known,
                                              std::optional<Inventory>* whole_source) {
    const auto data_dir = TRY(rules::find_data_dir(options.data_dir));
    const model::ScanOptions scan_options{data_dir, options.include_disabled};
    const bool reduce_to_server_mods = baseline_side == model::PackSide::Server &&
                                       source_side != model::PackSide::Server && options.server_safe;
    Inventory source_inventory;
    std::unordered_set<std::string> kept_on_baseline;
    if (reduce_to_server_mods) {
        auto reduced = TRY(server_safe_source(source, data_dir, scan_options));
        source_inventory = std::move(reduced.inventory);
        kept_on_baseline = std::move(reduced.unreadable_names);
    } else {
        source_inventory = TRY(list_inventory(source, source_side, scan_options));
    }
    // Both sides are digested together, so the pool is busy with the jars of both at once. When
    // the baseline cannot even be listed, the source's digests still come first, as they would if
    // each side were inventoried whole before the next.
    auto baseline_inventory = list_inventory(baseline, baseline_side, scan_options);
    if (baseline_inventory.is_error()) {
        TRY(digest_inventories({InventoryToDigest{&source_inventory, source_known}}));
        return baseline_inventory.release_error();
    }
    if (source_known && source_known->values() == KnownDigests::Values::WithLookupValues) {
        // With download links the baseline goes first, so that a source jar it holds unchanged
        // under its name is read for its digest alone; the failures still come in the order of
        // the source, then the baseline.
        const Result<void> baseline_digested = digest_inventories({&*baseline_inventory});
        const auto baseline_digests =
            baseline_digested.has_value() ? digests_by_name(*baseline_inventory) : DigestsByName{};
        TRY(digest_inventories({InventoryToDigest{&source_inventory, source_known, &baseline_digests}}));
        if (baseline_digested.is_error())
            return baseline_digested.error();
    } else {
        TRY(digest_inventories({InventoryToDigest{&source_inventory, source_known},
                                InventoryToDigest{&*baseline_inventory, nullptr}}));
    }
    // A jar of the source whose metadata cannot be read is not sent to the server, but the author
    // still has it: the server's jar of that name stays out of the comparison, so that it is
    // neither removed nor taken as the jar another one replaces.
    std::erase_if(*baseline_inventory,
                  [&](const InventoryEntry& entry) { return kept_on_baseline.contains(entry.file_name); });
    model::PackDelta delta{platform::path_to_text(source), source_side, platform::path_to_text(baseline),
                           baseline_side, compare_inventories(source_inventory, *baseline_inventory)};
    if (whole_source != nullptr && !reduce_to_server_mods)
        *whole_source = std::move(source_inventory);
    return delta;
}

} // namespace kiv::sync
