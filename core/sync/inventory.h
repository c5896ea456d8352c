#pragma once

// The inventory of a pack folder: its enabled mod jars with their SHA-256 digests, listed from an
// instance scan or, for a generated dedicated-server folder, straight from its mods/ folder.
// Comparisons (compare.h), release baselines (release.h) and the import planning build on it.
// A jar whose metadata cannot be read stays in the inventory with mod id "unknown": it is still
// a file the pack holds, and leaving it out would make a comparison report it as removed. An
// entry named like a jar that is no regular file (a folder, a dangling link, a FIFO) is no jar of
// the pack and is left out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/model/scan_records.h"
#include "core/model/update_pack.h"
#include "core/server/scan_reuse.h"

namespace kiv::sync {

struct InventoryEntry {
    std::string file_name;
    std::filesystem::path path;
    std::string mod_id; // "unknown" for a jar without readable metadata
    std::string sha256; // 64 lower-case hexadecimal digits, or a baseline's stored text

    bool operator==(const InventoryEntry&) const = default;
};

using Inventory = std::vector<InventoryEntry>;

struct DeltaOptions {
    std::optional<std::filesystem::path> data_dir;
    bool include_disabled = false;
    // Reduce the source to its server-safe mods when only the baseline is a server folder.
    bool server_safe = false;
};

// A folder holding the file fabric-server-launch.jar or kiv.json, as server generation writes
// them. Failures to examine either name count as "no".
bool is_generated_server_dir(const std::filesystem::path& folder);
// The public form of the same test, which the shell asks before it hands a folder's side on.
bool core_is_generated_server_dir(const std::filesystem::path& folder);
// PackSide::Server for a generated server folder, else PackSide::Client: the side of a pack folder.
model::PackSide pack_side_of(const std::filesystem::path& folder);

// The file's SHA-256 in lower-case hexadecimal, read in large pieces; Io when it cannot be opened
// or read, or is not a regular file (a FIFO or device named like a jar is never waited on).
Result<std::string> hash_jar_sha256(const std::filesystem::path& file);

// Which file a jar is and how it stood, as the file system tells it: device and inode, size, and
// the times of its last change of content and of its inode.
struct JarState {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;

    bool operator==(const JarState&) const = default;
};

// The state of an open file, or of the file a path names (links followed); none when it cannot
// be examined.
std::optional<JarState> jar_state_of(int descriptor);
std::optional<JarState> jar_state_at(const std::filesystem::path& path);

// What one read of a jar gave: its SHA-256, and, where the download links were asked for, its
// SHA-512 and CurseForge fingerprint (each absent when the read could not give it).
struct JarDigests {
    std::string sha256;
    std::optional<std::string> sha512;
    std::optional<uint32_t> fingerprint;
};

// The digests one job has already made of jars, each with the state of the file it was made
// from, so that a later step of the job (the baseline an export advances, the delivery decision,
// the preview the window sends after an import) takes them instead of reading the jar again. A
// digest serves only while the file a path names is still in the state kept: the same file
// (device and inode), size and times, as the kept scans decide it. A jar read by this job is kept
// only when it had settled before it was opened (no change within the settle margin), since a
// change that fell in the same tick of a coarse file-system clock would not show in its times.
// Safe to share between threads.
class KnownDigests {
public:
    // Whether a jar read for this job also gives the download links' values.
    enum class Values { Sha256, WithLookupValues };

    explicit KnownDigests(Values values = Values::Sha256,
                          std::chrono::nanoseconds settle_margin = server::scan_settle_margin);
    KnownDigests(const KnownDigests&) = delete;
    KnownDigests& operator=(const KnownDigests&) = delete;

    Values values() const { return m_values; }

    // What a read of the file gave; `state` was taken on the open file before its first byte was
    // read, at `read_at_ns` on the system clock.
    void keep_read(const std::filesystem::path& path, const JarState& state, int64_t read_at_ns,
                   JarDigests digests);
    // A file this job wrote itself and whose bytes it checked against `sha256`, in its state after
    // its last write.
    void keep_written(const std::filesystem::path& path, const JarState& state, std::string sha256);
    // The digests kept for the path while the file it names is in the state kept.
    std::optional<JarDigests> find(const std::filesystem::path& path) const;

    size_t size() const;

private:
    struct Kept {
        JarState state;
        JarDigests digests;
    };
    void keep(const std::filesystem::path& path, const JarState& state, JarDigests digests);

    Values m_values;
    std::chrono::nanoseconds m_settle_margin;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Kept> m_kept;
};

// The enabled jars of a pack folder in listing order, each digested. With side Server the jars
// of folder/mods are listed directly (a missing mods/ gives an empty inventory); otherwise the
// folder is scanned as an instance and the scan's failure is returned. Only the options'
// include_disabled matters. The first digest failure ends the inventory, with an Io error that
// names the jar. With `known`, a jar whose digest it holds is not read, and the jars read are
// kept there.
Result<Inventory> build_inventory(const std::filesystem::path& folder, model::PackSide side,
                                  const model::ScanOptions& options, KnownDigests* known = nullptr);

// build_inventory in its two steps, so that several inventories can be digested together: the
// listing (entries with an empty sha256) and the digests. digest_inventories hashes every entry
// of all the inventories given on the data-parallel pool at once and returns the first failure
// in order (the inventories as given, each in its order), as a digest of one jar after another
// would; after a failure the digests are not filled in.
Result<Inventory> list_inventory(const std::filesystem::path& folder, model::PackSide side,
                                 const model::ScanOptions& options);
Result<void> digest_inventories(std::initializer_list<Inventory*> inventories);
// The same, each inventory with the digests it takes from and keeps in (none: read every jar and
// keep nothing). A jar read for a KnownDigests with lookup values gives those in the same read,
// unless the baseline it is compared with holds a jar of its name with the digest it turns out to
// have: such a jar is no change, and nothing is looked up for it (see read_jar's unless_sha256).
using DigestsByName = std::unordered_map<std::string, std::string>; // file name -> sha256
struct InventoryToDigest {
    Inventory* inventory = nullptr;
    KnownDigests* known = nullptr;
    const DigestsByName* baseline = nullptr;
};
Result<void> digest_inventories(std::initializer_list<InventoryToDigest> inventories);

// One jar of a pack folder's mods/ as an inventory holds it, with the scan's record when the scan
// could read the jar.
struct ListedJar {
    std::filesystem::path path;
    const model::ModInfo* mod = nullptr; // points into the scanned mods; null for an unreadable jar
};

// The enabled jars of folder/mods in path order, matched with the mods its scan listed. Only
// regular files count (links followed): a folder, a dangling link or a FIFO named like a jar is
// left out, as the scan leaves it out. A jar whose path is not valid UTF-8 fails the listing with
// an Io error naming it, since the scan's path text does not name it.
Result<std::vector<ListedJar>> list_enabled_jars(const std::filesystem::path& folder,
                                                 const model::ScanOptions& options,
                                                 const std::vector<model::ModInfo>& scanned_mods);

// The entry of one scanned mod: its file digested through the path text the scan recorded.
Result<InventoryEntry> inventory_entry_from_mod(const model::ModInfo& mod);
// The same entry with its digest left empty, for digest_inventories.
InventoryEntry undigested_entry_from_mod(const model::ModInfo& mod);

// Each entry's digest by its file name.
DigestsByName digests_by_name(const Inventory& entries);

// Each mod id with its entries, in inventory order. The pointers point into `entries`.
using ModIdIndex = std::unordered_map<std::string, std::vector<const InventoryEntry*>>;
ModIdIndex mod_id_index(const Inventory& entries);

} // namespace kiv::sync
