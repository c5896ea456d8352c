#include "core/sync/inventory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unordered_map>

#include "core/base/text.h"
#include "core/instance/instance.h"
#include "core/modfile/jar_walk.h"
#include "core/modfile/mod.h"
#include "core/parallel/parallel_map.h"
#include "core/platform/files.h"
#include "core/sync/internal/digest.h"
#include "core/sync/internal/jar_read.h"

namespace kiv::sync {

namespace fs = std::filesystem;

namespace {

// Jars run to hundreds of megabytes; pieces this large keep the reads few while the buffers of
// all workers together stay a few megabytes.
constexpr size_t digest_piece_size = 256 * 1024;

int64_t nanoseconds_of(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

JarState state_from(const struct stat& info) {
    return JarState{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                    static_cast<uint64_t>(info.st_size), nanoseconds_of(info.st_mtim),
                    nanoseconds_of(info.st_ctim)};
}

// A kept digest stays small beside the jars it stands for; past this many the oldest job's are
// of no use any more, and the record starts again rather than grow without end.
constexpr size_t kept_digest_limit = 100'000;

} // namespace

std::optional<JarState> jar_state_of(int descriptor) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0)
        return std::nullopt;
    return state_from(info);
}

std::optional<JarState> jar_state_at(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return state_from(info);
}

KnownDigests::KnownDigests(Values values, std::chrono::nanoseconds settle_margin)
    : m_values(values), m_settle_margin(settle_margin) {}

void KnownDigests::keep_read(const fs::path& path, const JarState& state, int64_t read_at_ns,
                             JarDigests digests) {
    const int64_t since = read_at_ns - m_settle_margin.count();
    if (state.modified_ns >= since || state.changed_ns >= since)
        return;
    keep(path, state, std::move(digests));
}

void KnownDigests::keep_written(const fs::path& path, const JarState& state, std::string sha256) {
    keep(path, state, JarDigests{std::move(sha256), std::nullopt, std::nullopt});
}

void KnownDigests::keep(const fs::path& path, const JarState& state, JarDigests digests) {
    std::lock_guard lock(m_mutex);
    if (m_kept.size() >= kept_digest_limit && !m_kept.contains(path.native()))
        m_kept.clear();
    m_kept.insert_or_assign(path.native(), Kept{state, std::move(digests)});
}

std::optional<JarDigests> KnownDigests::find(const fs::path& path) const {
    {
        std::lock_guard lock(m_mutex);
        if (m_kept.empty())
            return std::nullopt;
    }
    const std::optional<JarState> now = jar_state_at(path);
    if (!now)
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    const auto kept = m_kept.find(path.native());
    if (kept == m_kept.end() || kept->second.state != *now)
        return std::nullopt;
    return kept->second.digests;
}

size_t KnownDigests::size() const {
    std::lock_guard lock(m_mutex);
    return m_kept.size();
}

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

namespace {

Result<void> digest_targets(const std::vector<InventoryToDigest>& inventories) {
    struct Item {
        InventoryEntry* entry;
        KnownDigests* known;
        const std::string* unless_sha256; // the baseline's digest of a jar of its name
    };
    std::vector<Item> items;
    for (const InventoryToDigest& target : inventories)
        for (InventoryEntry& entry : *target.inventory) {
            const std::string* unless_sha256 = nullptr;
            if (target.baseline)
                if (const auto named = target.baseline->find(entry.file_name);
                    named != target.baseline->end())
                    unless_sha256 = &named->second;
            items.push_back({&entry, target.known, unless_sha256});
        }
    // Every jar is its own work item, so the pool's workers each take the next jar as they finish
    // one, the largest first; the digests land in their entries, and the first failure in order
    // is the one reported, as if the jars had been read one after another. A jar whose digest is
    // known is not read.
    internal::HeldBytes held;
    const auto digest = [&held](const Item& item) -> Result<std::string> {
        if (item.known)
            if (auto known = item.known->find(item.entry->path))
                return std::move(known->sha256);
        if (!item.known)
            return hash_jar_sha256(item.entry->path);
        const auto lookup = item.known->values() == KnownDigests::Values::WithLookupValues
                                ? internal::WantLookupValues::Yes
                                : internal::WantLookupValues::No;
        internal::JarRead read = TRY(internal::read_jar(item.entry->path, internal::WantSha256::Yes, lookup,
                                                        &held, item.unless_sha256));
        item.known->keep_read(item.entry->path, read.state, read.opened_ns,
                              JarDigests{*read.sha256, std::move(read.sha512), read.fingerprint});
        return std::move(*read.sha256);
    };
    std::vector<uint64_t> sizes;
    sizes.reserve(items.size());
    for (const Item& item : items) {
        const auto state = jar_state_at(item.entry->path);
        sizes.push_back(state ? state->size : 0);
    }
    std::vector<std::optional<Result<std::string>>> digests(items.size());
    parallel::run_heaviest_first(sizes, [&](size_t index) { digests[index].emplace(digest(items[index])); });
    for (size_t index = 0; index < items.size(); ++index) {
        if (digests[index]->is_error())
            return CoreError::io(platform::path_to_text(items[index].entry->path) + ": " +
                                 digests[index]->error().text());
        items[index].entry->sha256 = digests[index]->release_value();
    }
    return {};
}

} // namespace

Result<void> digest_inventories(std::initializer_list<Inventory*> inventories) {
    std::vector<InventoryToDigest> targets;
    for (Inventory* inventory : inventories)
        targets.push_back({inventory, nullptr});
    return digest_targets(targets);
}

Result<void> digest_inventories(std::initializer_list<InventoryToDigest> inventories) {
    return digest_targets(std::vector<InventoryToDigest>(inventories));
}

Result<Inventory> build_inventory(const fs::path& folder, model::PackSide side,
                                  const model::ScanOptions& options, KnownDigests* known) {
    auto inventory = TRY(list_inventory(folder, side, options));
    TRY(digest_inventories({InventoryToDigest{&inventory, known}}));
    return inventory;
}

DigestsByName digests_by_name(const Inventory& entries) {
    DigestsByName digests;
    for (const auto& entry : entries)
        digests.insert_or_assign(entry.file_name, entry.sha256);
    return digests;
}

ModIdIndex mod_id_index(const Inventory& entries) {
    ModIdIndex index;
    for (const auto& entry : entries)
        index[entry.mod_id].push_back(&entry);
    return index;
}

} // namespace kiv::sync
