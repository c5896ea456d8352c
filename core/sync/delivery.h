#pragma once

// The delivery decision of an export: for every change of the change list, whether its jar
// travels inside the update pack (Bundled) or is replaced by a download link that Modrinth
// (by SHA-512) or CurseForge (by fingerprint) serves for the very same file. Each service is
// asked once per export; every failure only means fewer links, so the decision never fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/update_pack.h"
#include "core/sync/curseforge.h"
#include "core/sync/inventory.h"
#include "core/sync/modrinth.h"

namespace kiv::sync {

struct DeliveryCounts {
    uint64_t bundled_files = 0;
    uint64_t modrinth_files = 0;
    uint64_t curseforge_files = 0;

    bool operator==(const DeliveryCounts&) const = default;
};

enum class PreferDownloadLinks { No, Yes };

// Where the two lookups are sent. The defaults are the real services.
struct LookupServices {
    std::string modrinth_api{default_modrinth_api};
    std::string curseforge_api{default_curseforge_api};
};

// Marks the change as downloaded from `link`, supplied by `provider`, replacing earlier values.
void set_download_delivery(model::ModDeltaEntry& change, std::string link, std::string provider);

// The distinct values, in ascending order (the order carries no meaning; a fixed one keeps the
// request bodies reproducible).
std::vector<std::string> collect_hashes(const std::set<std::string>& hashes);
std::vector<uint32_t> collect_fingerprints(const std::set<uint32_t>& fingerprints);

// What a jar is looked up by: its SHA-512 (Modrinth) and its fingerprint (CurseForge), each absent
// when the jar could not be read for it.
struct LookupValues {
    std::optional<std::string> sha512;
    std::optional<uint32_t> fingerprint;
};
// The values of every jar, on the data-parallel pool, results in input order. Both come from one
// read of a jar, which is held filtered until its end (the fingerprint needs the filtered length
// before its first block); each piece is digested and filtered where it was read. The jars held at
// once are bounded in bytes (a larger one waits until it is the only one); a jar too large to hold
// (above the 1 GiB of a whole-file read) gets its SHA-512 streamed and no fingerprint.
std::vector<LookupValues> lookup_values_of_jars(const std::vector<std::filesystem::path>& jars);

// Decides every change in place and counts the outcome; removals are left as they are and counted
// nowhere. With PreferDownloadLinks::No nothing is read and nothing is asked. The CurseForge key
// falls back to KIV_CURSEFORGE_API_KEY when the caller's is absent or blank.
// A jar whose values `known` holds for the file as it is now is not read again.
DeliveryCounts decide_delivery(std::vector<model::ModDeltaEntry>& changes, PreferDownloadLinks prefer,
                               const std::optional<std::string>& curseforge_api_key,
                               const LookupServices& services = {}, const KnownDigests* known = nullptr);

} // namespace kiv::sync
