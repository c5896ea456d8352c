#include "core/sync/delivery.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/base/text.h"
#include "core/parallel/parallel_map.h"
#include "core/platform/files.h"
#include "core/sync/internal/digest.h"

namespace kiv::sync {

namespace {

using model::ChangeKind;
using model::Delivery;
using model::ModDeltaEntry;

// Modrinth's file is the same jar unless it names a SHA-256 that differs from the change's own.
bool modrinth_file_matches(const model::ModrinthVersionFile& file, const ModDeltaEntry& change) {
    const auto listed = file.hashes.find("sha256");
    if (listed == file.hashes.end() || !change.sha256)
        return true;
    return to_ascii_lower(listed->second) == to_ascii_lower(*change.sha256);
}

void mark_bundled(ModDeltaEntry& change, DeliveryCounts& counts) {
    change.delivery = Delivery::Bundled;
    change.download_url.reset();
    change.download_provider.reset();
    ++counts.bundled_files;
}

// The bytes of the jars held whole at once by the workers of one lookup.
constexpr uint64_t held_jar_bytes = uint64_t(512) << 20;

// Lets the workers hold jars up to a byte bound; a jar above the bound is held alone.
class HeldBytes {
public:
    explicit HeldBytes(uint64_t bound) : m_bound(bound) {}

    void take(uint64_t bytes) {
        std::unique_lock lock(m_mutex);
        m_freed.wait(lock, [&] { return m_held == 0 || m_held + bytes <= m_bound; });
        m_held += bytes;
    }
    void give_back(uint64_t bytes) {
        {
            std::lock_guard lock(m_mutex);
            m_held -= bytes;
        }
        m_freed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_freed;
    uint64_t m_bound;
    uint64_t m_held = 0;
};

// The jar whole, read straight into its buffer (no piece copied twice); Io when it cannot be read
// or is larger than a whole-file read takes.
Result<std::string> read_whole_jar(const std::filesystem::path& jar) {
    platform::ReadOnlyFile file = TRY(platform::ReadOnlyFile::open(jar));
    if (file.size() > platform::default_read_limit)
        return CoreError::io("the jar is larger than " + std::to_string(platform::default_read_limit) +
                             " bytes");
    std::string bytes(static_cast<size_t>(file.size()), '\0');
    size_t filled = 0;
    while (filled < bytes.size()) {
        const size_t count = TRY(file.read(bytes.data() + filled, bytes.size() - filled));
        if (count == 0)
            break;
        filled += count;
    }
    if (filled != bytes.size())
        return CoreError::io("the jar changed while it was read");
    return bytes;
}

// Both values from one read of the jar, held whole while they are computed (the fingerprint needs
// the filtered length before its first block) and charged to `held` meanwhile.
LookupValues lookup_values_held(const std::filesystem::path& jar, HeldBytes& held) {
    std::error_code code;
    const uintmax_t size = std::filesystem::file_size(jar, code);
    const uint64_t charged = !code && size <= platform::default_read_limit ? static_cast<uint64_t>(size) : 0;
    held.take(charged);
    LookupValues values;
    if (auto bytes = read_whole_jar(jar)) {
        values.sha512 = internal::digest_hex(*bytes, internal::DigestAlgorithm::Sha512);
        values.fingerprint = curseforge_fingerprint_of(bytes.release_value());
    }
    held.give_back(charged);
    // Too large to hold whole (or unreadable, when this fails as well): the SHA-512 streams.
    if (!values.sha512)
        if (auto digest = sha512_of_file(jar))
            values.sha512 = digest.release_value();
    return values;
}

} // namespace

std::vector<LookupValues> lookup_values_of_jars(const std::vector<std::filesystem::path>& jars) {
    HeldBytes held(held_jar_bytes);
    return parallel::parallel_map(
        jars, [&](const std::filesystem::path& jar) { return lookup_values_held(jar, held); });
}

void set_download_delivery(ModDeltaEntry& change, std::string link, std::string provider) {
    change.delivery = Delivery::Download;
    change.download_url = std::move(link);
    change.download_provider = std::move(provider);
}

std::vector<std::string> collect_hashes(const std::set<std::string>& hashes) {
    return {hashes.begin(), hashes.end()};
}

std::vector<uint32_t> collect_fingerprints(const std::set<uint32_t>& fingerprints) {
    return {fingerprints.begin(), fingerprints.end()};
}

DeliveryCounts decide_delivery(std::vector<ModDeltaEntry>& changes, PreferDownloadLinks prefer,
                               const std::optional<std::string>& curseforge_api_key,
                               const LookupServices& services) {
    DeliveryCounts counts;
    if (prefer == PreferDownloadLinks::No) {
        for (ModDeltaEntry& change : changes)
            if (change.kind != ChangeKind::Removed)
                mark_bundled(change, counts);
        return counts;
    }

    // Digests per position in the change list; a jar that cannot be read loses only that route.
    std::map<size_t, std::string> sha512_by_position;
    std::map<size_t, uint32_t> fingerprint_by_position;
    std::set<std::string> hashes;
    std::set<uint32_t> fingerprints;
    std::vector<size_t> candidates;
    std::vector<std::filesystem::path> jars;
    for (size_t position = 0; position < changes.size(); ++position) {
        const ModDeltaEntry& change = changes[position];
        if (change.kind == ChangeKind::Removed || !change.source_path)
            continue;
        candidates.push_back(position);
        jars.emplace_back(*change.source_path);
    }
    std::vector<LookupValues> values = lookup_values_of_jars(jars);
    for (size_t index = 0; index < candidates.size(); ++index) {
        const size_t position = candidates[index];
        if (values[index].sha512) {
            hashes.insert(*values[index].sha512);
            sha512_by_position.emplace(position, std::move(*values[index].sha512));
        }
        if (values[index].fingerprint) {
            fingerprints.insert(*values[index].fingerprint);
            fingerprint_by_position.emplace(position, *values[index].fingerprint);
        }
    }

    // Both services are asked with every value before anything is decided; a failed lookup is
    // one that found nothing.
    auto modrinth = modrinth_lookup_hashes(collect_hashes(hashes), services.modrinth_api);
    const auto modrinth_files =
        modrinth ? modrinth.release_value() : std::map<std::string, model::ModrinthVersionFile>{};
    auto curseforge = curseforge_lookup_fingerprints(collect_fingerprints(fingerprints), curseforge_api_key,
                                                     services.curseforge_api);
    const auto curseforge_links = curseforge ? curseforge.release_value() : std::map<uint32_t, std::string>{};

    for (size_t position = 0; position < changes.size(); ++position) {
        ModDeltaEntry& change = changes[position];
        if (change.kind == ChangeKind::Removed)
            continue;
        if (const auto digest = sha512_by_position.find(position); digest != sha512_by_position.end()) {
            if (const auto file = modrinth_files.find(digest->second);
                file != modrinth_files.end() && !file->second.url.empty() &&
                modrinth_file_matches(file->second, change)) {
                set_download_delivery(change, file->second.url, "modrinth");
                ++counts.modrinth_files;
                continue;
            }
        }
        if (const auto fingerprint = fingerprint_by_position.find(position);
            fingerprint != fingerprint_by_position.end()) {
            if (const auto link = curseforge_links.find(fingerprint->second);
                link != curseforge_links.end()) {
                set_download_delivery(change, link->second, "curseforge");
                ++counts.curseforge_files;
                continue;
            }
        }
        mark_bundled(change, counts);
    }
    return counts;
}

} // namespace kiv::sync
