#include "core/sync/inventory.h"

#include <fcntl.h>

#include <algorithm>
#include <unordered_set>

#include "core/instance/instance.h"
#include "core/modfile/jar_walk.h"
#include "core/modfile/mod.h"
#include "core/parallel/parallel_map.h"
#include "core/platform/files.h"
#include "core/sync/internal/digest.h"

namespace kiv::sync {

namespace fs = std::filesystem;

namespace {

// Jars run to hundreds of megabytes; pieces this large keep the reads few while the buffers of
// all workers together stay a few megabytes.
constexpr size_t digest_piece_size = 256 * 1024;

// One jar of a listing, readable (with its ModInfo) or not.
struct ListedJar {
    fs::path path;
    const model::ModInfo* mod = nullptr;
};

// The jars of a mods folder that the scan left out because they could not be read: the walk's
// jars whose path text the scan did not report.
std::vector<fs::path> jars_missing_from(const fs::path& mods_folder,
                                        modfile::IncludeDisabled include_disabled,
                                        const std::vector<model::ModInfo>& mods) {
    std::unordered_set<std::string> listed;
    for (const auto& mod : mods)
        listed.insert(mod.file_path);
    std::vector<fs::path> missing;
    for (auto& path : modfile::find_mod_jar_paths(mods_folder, include_disabled))
        if (!listed.contains(platform::path_to_text(path)))
            missing.push_back(std::move(path));
    return missing;
}

} // namespace

std::vector<fs::path> unreadable_enabled_jars(const fs::path& folder, const model::ScanOptions& options,
                                              const std::vector<model::ModInfo>& scanned_mods) {
    auto jars = jars_missing_from(folder / "mods", modfile::include_disabled_from(options), scanned_mods);
    std::erase_if(jars, [](const fs::path& jar) { return modfile::is_in_disabled_folder(jar); });
    return jars;
}

bool is_generated_server_dir(const fs::path& folder) {
    return platform::is_file(folder / "fabric-server-launch.jar") || platform::is_file(folder / "kiv.json");
}

bool core_is_generated_server_dir(const fs::path& folder) { return is_generated_server_dir(folder); }

model::PackSide pack_side_of(const fs::path& folder) {
    return is_generated_server_dir(folder) ? model::PackSide::Server : model::PackSide::Client;
}

Result<std::string> hash_jar_sha256(const fs::path& file) {
    // Other processes may go on reading, writing or deleting the file meanwhile. Only a regular
    // file is read, and opening it never waits (a FIFO named like a jar has no writer).
    auto jar = TRY(platform::ReadOnlyFile::open(file));
    ::posix_fadvise(jar.descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return internal::descriptor_digest_hex(jar.descriptor(), internal::DigestAlgorithm::Sha256,
                                           digest_piece_size);
}

Result<InventoryEntry> inventory_entry_from_mod(const model::ModInfo& mod) {
    auto entry = undigested_entry_from_mod(mod);
    entry.sha256 = TRY(hash_jar_sha256(entry.path));
    return entry;
}

InventoryEntry undigested_entry_from_mod(const model::ModInfo& mod) {
    return InventoryEntry{mod.file_name, fs::path(mod.file_path), mod.mod_id, {}};
}

Result<Inventory> list_inventory(const fs::path& folder, model::PackSide side,
                                 const model::ScanOptions& options) {
    const auto include_disabled = modfile::include_disabled_from(options);
    const fs::path mods_folder = folder / "mods";
    std::vector<model::ModInfo> mods;
    std::vector<fs::path> unreadable;
    if (side == model::PackSide::Server) {
        auto listing = modfile::list_mod_jars(mods_folder, include_disabled);
        mods = std::move(listing.mods);
        for (auto& jar : listing.unreadable)
            unreadable.push_back(std::move(jar.path));
    } else {
        auto scanned = TRY(instance::scan_instance_dir(folder, options));
        mods = std::move(scanned.mods);
        unreadable = unreadable_enabled_jars(folder, options, mods);
    }

    // Both lists come in path order; merging them keeps the inventory in the order of the folder.
    std::vector<ListedJar> readable_jars;
    for (const auto& mod : mods)
        if (!mod.disabled)
            readable_jars.push_back({fs::path(mod.file_path), &mod});
    std::vector<ListedJar> unreadable_jars;
    for (auto& path : unreadable)
        if (!modfile::is_in_disabled_folder(path))
            unreadable_jars.push_back({std::move(path), nullptr});
    std::vector<ListedJar> jars;
    std::merge(readable_jars.begin(), readable_jars.end(), unreadable_jars.begin(), unreadable_jars.end(),
               std::back_inserter(jars), [](const ListedJar& left, const ListedJar& right) {
                   return modfile::path_less(left.path, right.path);
               });

    Inventory inventory;
    inventory.reserve(jars.size());
    for (auto& jar : jars) {
        if (jar.mod)
            inventory.push_back(undigested_entry_from_mod(*jar.mod));
        else
            inventory.push_back({platform::file_name_text(jar.path),
                                 std::move(jar.path),
                                 std::string(model::unknown_text),
                                 {}});
    }
    return inventory;
}

Result<void> digest_inventories(std::initializer_list<Inventory*> inventories) {
    std::vector<InventoryEntry*> entries;
    for (Inventory* inventory : inventories)
        for (InventoryEntry& entry : *inventory)
            entries.push_back(&entry);
    // Every jar is its own work item, so the pool's workers each take the next jar as they finish
    // one; the digests land in their entries, and the first failure in order is the one reported,
    // as if the jars had been read one after another.
    auto digests =
        parallel::parallel_map(entries, [](InventoryEntry* entry) { return hash_jar_sha256(entry->path); });
    for (size_t index = 0; index < entries.size(); ++index) {
        if (digests[index].is_error())
            return digests[index].release_error();
        entries[index]->sha256 = digests[index].release_value();
    }
    return {};
}

Result<Inventory> build_inventory(const fs::path& folder, model::PackSide side,
                                  const model::ScanOptions& options) {
    auto inventory = TRY(list_inventory(folder, side, options));
    TRY(digest_inventories({&inventory}));
    return inventory;
}

ModIdIndex mod_id_index(const Inventory& entries) {
    ModIdIndex index;
    for (const auto& entry : entries)
        index[entry.mod_id].push_back(&entry);
    return index;
}

} // namespace kiv::sync
