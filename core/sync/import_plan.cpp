#include "core/sync/import_plan.h"

#include "core/platform/files.h"
#include "core/sync/resolve.h"

namespace kiv::sync {

namespace fs = std::filesystem;
using model::ChangeKind;
using model::ModDeltaEntry;

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

fs::path mods_file(const fs::path& target, std::string_view file_name) {
    return target / "mods" / fs::path(std::string(file_name));
}

} // namespace

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return false;
    const bool drive_prefix = name.size() >= 2 && name[1] == ':' &&
                              ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    return !drive_prefix;
}

bool change_has_plain_names(const ModDeltaEntry& change) {
    if (!is_plain_file_name(change.file_name))
        return false;
    if (change.kind == ChangeKind::Replaced && change.previous_file_name)
        return is_plain_file_name(*change.previous_file_name);
    return true;
}

bool sha256_equal(std::string_view left, std::string_view right) {
    if (left.size() != right.size())
        return false;
    for (size_t index = 0; index < left.size(); ++index)
        if (ascii_lower(left[index]) != ascii_lower(right[index]))
            return false;
    return true;
}

Result<model::UpdatePackManifest> read_update_pack_manifest(const fs::path& pack) {
    const auto source = TRY(resolve_update_source(pack));
    const auto text = TRY(platform::read_text_file(source.root() / "kiv-update.json"));
    auto manifest = model::parse_update_pack_manifest(text);
    if (!manifest)
        return CoreError::other("Invalid kiv-update.json in " + platform::path_to_text(pack) + ": " +
                                manifest.error().text());
    return manifest.release_value();
}

Result<model::UpdatePackManifest> core_read_update_pack_manifest(const fs::path& pack) {
    return read_update_pack_manifest(pack);
}

Result<std::vector<ModDeltaEntry>> preview_import_update(const fs::path& target, model::PackSide target_side,
                                                         const fs::path& pack) {
    auto manifest = TRY(read_update_pack_manifest(pack));
    return plan_import(std::move(manifest.changes), target, target_side);
}

Result<std::vector<ModDeltaEntry>>
core_preview_import_update(const fs::path& target, model::PackSide target_side, const fs::path& pack) {
    return preview_import_update(target, target_side, pack);
}

Result<std::vector<ModDeltaEntry>> plan_import(std::vector<ModDeltaEntry> changes, const fs::path& target,
                                               model::PackSide target_side) {
    const auto inventory = TRY(build_inventory(target, target_side, model::ScanOptions{}));
    InventoryByName index;
    for (const auto& entry : inventory)
        index[entry.file_name] = &entry;
    std::vector<ModDeltaEntry> pending;
    for (auto& change : changes)
        if (!is_change_applied(change, index, target))
            pending.push_back(std::move(change));
    return pending;
}

bool is_change_applied(const ModDeltaEntry& change, const InventoryByName& index, const fs::path& target) {
    if (!change_has_plain_names(change))
        return false;
    if (change.kind == ChangeKind::Removed)
        return !mod_file_exists(target, change.file_name);
    if (change.kind == ChangeKind::Replaced && change.previous_file_name &&
        mod_file_exists(target, *change.previous_file_name))
        return false;
    return inventory_matches_change(index, change) || mod_file_matches_change(target, change);
}

bool inventory_matches_change(const InventoryByName& index, const ModDeltaEntry& change) {
    const auto found = index.find(change.file_name);
    if (found == index.end())
        return false;
    return !change.sha256 || sha256_equal(found->second->sha256, *change.sha256);
}

bool mod_file_exists(const fs::path& target, std::string_view file_name) {
    return platform::is_file(mods_file(target, file_name));
}

bool mod_file_matches_change(const fs::path& target, const ModDeltaEntry& change) {
    const fs::path file = mods_file(target, change.file_name);
    if (!platform::is_file(file))
        return false;
    if (!change.sha256)
        return true;
    const auto digest = hash_jar_sha256(file);
    return digest && sha256_equal(*digest, *change.sha256);
}

} // namespace kiv::sync
