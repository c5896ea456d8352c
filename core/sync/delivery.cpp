/*
 * Turns a change list into bundle-or-link decisions in three passes: gather lookup values for the
 * jars, ask Modrinth and CurseForge with the distinct ones, then settle each change that is not a
 * removal. The position in the change list ties a change to its values, so the list must keep its
 * order and length between the passes. Digests already known are reused and the remaining jars are
 * read in parallel. A value or link missing at any stage lets the change fall through to being
 * bundled.
 */
#include "core/sync/delivery.h"

#include <map>

#include "core/base/text.h"
#include "core/parallel/parallel_map.h"
#include "core/platform/files.h"
#include "core/sync/internal/jar_read.h"

namespace kiv::sync {

namespace {

using model::ChangeKind;
using model::Delivery;
using model::ModDeltaEntry;

// Modrinth's file is the same jar unless it names a SHA-256 that differs from the change's own.
bool modrinth_file_matches(const model::ModrinthVersionFile& file, const ModDeltaEntry& change) {
    const auto listed = file.hashes.find("sha256");
    // With no SHA-256 on one side there is nothing to compare, and the SHA-512 that found the file
    // stands alone.
    if (listed == file.hashes.end() || !change.sha256)
        return true;
    // Hex digits may come in either case, so both sides are lowered before comparing.
    return to_ascii_lower(listed->second) == to_ascii_lower(*change.sha256);
}

// Clears the link fields as well, so that a change which arrives with an older link does not stay
// half a download.
void mark_bundled(ModDeltaEntry& change, DeliveryCounts& counts) {
    change.delivery = Delivery::Bundled;
    change.download_url.reset();
    change.download_provider.reset();
    ++counts.bundled_files;
}

LookupValues lookup_values_held(const std::filesystem::path& jar, internal::HeldBytes* held) {
    LookupValues values;
    // A failed read is not reported: both values stay empty and the caller goes on with the other
    // jars.
    if (auto read =
            internal::read_jar(jar, internal::WantSha256::No, internal::WantLookupValues::Yes, held)) {
        values.sha512 = std::move(read->sha512);
        values.fingerprint = read->fingerprint;
    }
    return values;
}

} // namespace

std::vector<LookupValues> lookup_values_of_jars(const std::vector<std::filesystem::path>& jars) {
    // One budget shared by all the parallel reads; a separate one per jar would bound nothing.
    internal::HeldBytes held;
    return parallel::parallel_map(
        jars, [&](const std::filesystem::path& jar) { return lookup_values_held(jar, &held); });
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
                               const LookupServices& services, const KnownDigests* known) {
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
    // `values` runs parallel to `candidates`: values[i] belongs to changes[candidates[i]].
    std::vector<size_t> candidates;
    std::vector<LookupValues> values;
    // The jars whose values the plan's read did not give (or that changed since) are read here.
    std::vector<size_t> unknown;
    // jars[i] fills values[unknown[i]]. With three candidates of which only the second is known,
    // `unknown` is {0, 2} and the second jar read lands in values[2].
    std::vector<std::filesystem::path> jars;
    for (size_t position = 0; position < changes.size(); ++position) {
        const ModDeltaEntry& change = changes[position];
        if (change.kind == ChangeKind::Removed || !change.source_path)
            continue;
        candidates.push_back(position);
        std::optional<JarDigests> kept;
        if (known && known->values() == KnownDigests::Values::WithLookupValues)
            kept = known->find(std::filesystem::path(*change.source_path));
        // Only the SHA-512 is required here: a jar too large to hold has no fingerprint, and
        // reading it again would not give one.
        if (kept && kept->sha512) {
            values.push_back({std::move(kept->sha512), kept->fingerprint});
            continue;
        }
        // The empty slot keeps `values` in step with `candidates` until the read fills it.
        values.emplace_back();
        unknown.push_back(values.size() - 1);
        jars.emplace_back(*change.source_path);
    }
    std::vector<LookupValues> read = lookup_values_of_jars(jars);
    for (size_t index = 0; index < unknown.size(); ++index)
        values[unknown[index]] = std::move(read[index]);
    for (size_t index = 0; index < candidates.size(); ++index) {
        const size_t position = candidates[index];
        if (values[index].sha512) {
            // The set takes its copy before the next line moves the string away. Two identical
            // jars share one entry in the set but keep one per position in the map, so both get
            // the link.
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
            // Modrinth is tried first; an empty URL or a differing SHA-256 leaves the change to
            // the CurseForge lookup below.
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
        // Also reached by changes without a source path or with an unreadable jar, as neither has
        // an entry in the position maps.
        mark_bundled(change, counts);
    }
    return counts;
}

} // namespace kiv::sync
