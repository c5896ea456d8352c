#include "core/sync/inventory.h"

#include <fcntl.h>

#include <unordered_map>

#include "core/base/text.h"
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

} // namespace

Result<std::vector<ListedJar>> list_enabled_jars(const fs::path& folder, const model::ScanOptions& options,
                                                 const std::vector<model::ModInfo>& scanned_mods) {
    std::unordered_map<std::string, const model::ModInfo*> scanned;
    for (const auto& mod : scanned_mods)
        if (!mod.disabled)
            scanned.emplace(mod.file_path, &mod);
    std::vector<ListedJar> jars;
    for (auto& path : modfile::find_mod_jar_paths(folder / "mods", modfile::include_disabled_from(options))) {
        // Only a regular file is a jar the pack holds: a folder, a link to nothing or a FIFO
        // named like one is nothing a friend could be sent, and the scan left it out too.
        if (modfile::is_in_disabled_folder(path) || !platform::is_file(path))
            continue;
        // The scan knows a jar by the text of its path, which for bytes that are not UTF-8 names
        // another file or none, and no manifest could name the jar to a friend either.
        if (!is_valid_utf8(path.native()))
            return CoreError::io(platform::path_to_text(path) + ": the path is not valid UTF-8");
        const auto found = scanned.find(path.native());
        jars.push_back({std::move(path), found == scanned.end() ? nullptr : found->second});
    }
    return jars;
}

bool is_generated_server_dir(const fs::path& folder) {
    return platform::is_file(folder / "fabric-server-launch.jar") || platform::is_file(folder / "kiv.json");
}

bool core_is_generated_server_dir(const fs::path& folder) { return is_generated_server_dir(folder); }

model::PackSide pack_side_of(const fs::path& folder) {
    return model::pack_side(is_generated_server_dir(folder));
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
    std::vector<model::ModInfo> mods;
    if (side == model::PackSide::Server)
        mods = modfile::list_mod_jars(folder / "mods", modfile::include_disabled_from(options)).mods;
    else
        mods = TRY(instance::scan_instance_dir(folder, options)).mods;

    Inventory inventory;
    for (auto& jar : TRY(list_enabled_jars(folder, options, mods))) {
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
            return CoreError::io(platform::path_to_text(entries[index]->path) + ": " +
                                 digests[index].error().text());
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
