#include "core/sync/delivery.h"

#include <map>

#include "core/base/text.h"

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

} // namespace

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
    for (size_t position = 0; position < changes.size(); ++position) {
        const ModDeltaEntry& change = changes[position];
        if (change.kind == ChangeKind::Removed || !change.source_path)
            continue;
        const std::filesystem::path jar(*change.source_path);
        if (auto digest = sha512_of_file(jar)) {
            hashes.insert(*digest);
            sha512_by_position.emplace(position, digest.release_value());
        }
        if (auto fingerprint = curseforge_fingerprint(jar)) {
            fingerprints.insert(*fingerprint);
            fingerprint_by_position.emplace(position, *fingerprint);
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
