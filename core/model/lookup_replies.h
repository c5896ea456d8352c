#pragma once

// Readers of the three online lookup replies: the CurseForge fingerprint reply, the Modrinth
// version-files reply and the Fabric installer list. Each reads one complete body; a body that
// does not read fails as a whole with the JSON reader's error, except that one CurseForge match
// that cannot be used (a null download link, say) is left out instead of failing the reply.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/json/reader.h"

namespace kiv::model {

struct CurseForgeFile {
    std::string download_url; // key `downloadUrl`, required
    // key `fileFingerprint`, read from the object form only. The service reports the project id
    // in the match's `id` and the file's fingerprint here; the link table prefers it.
    std::optional<uint32_t> file_fingerprint;

    bool operator==(const CurseForgeFile&) const = default;
};

struct FingerprintMatch {
    uint32_t id = 0;
    CurseForgeFile file;

    bool operator==(const FingerprintMatch&) const = default;
};

struct FingerprintData {
    std::vector<FingerprintMatch> exact_matches; // key `exactMatches`; only the usable matches

    bool operator==(const FingerprintData&) const = default;
};

struct FingerprintResponse {
    FingerprintData data;

    bool operator==(const FingerprintResponse&) const = default;
};

struct ModrinthVersionFile {
    std::string url;
    std::string filename;
    std::map<std::string, std::string> hashes; // algorithm name to hexadecimal digest

    bool operator==(const ModrinthVersionFile&) const = default;
};

struct InstallerEntry {
    std::string version;
    bool stable = false;

    bool operator==(const InstallerEntry&) const = default;
};

Result<FingerprintResponse> parse_fingerprint_response(std::string_view bytes);
// The download link filed under each fingerprint, in match order (a later match for the same
// fingerprint wins). A match is filed under its file's fingerprint when the reply gives one,
// else under its `id`.
std::map<uint32_t, std::string> fingerprint_download_links(const FingerprintResponse& response);

// Hash text to file. Each value is either a file ({url, filename, hashes}) or a version object
// as the service sends it ({..., files: [{url, filename, hashes, primary}, ...]}); from a version
// only the file whose `sha512` hash is the requested hash is taken, and a version without one
// gives no entry. Members the reader does not use are skipped as unknown members are (their
// syntax checked, not their numbers or depth).
Result<std::map<std::string, ModrinthVersionFile>> parse_modrinth_version_files(std::string_view bytes);

Result<std::vector<InstallerEntry>> parse_installer_entries(std::string_view bytes);
// The first stable entry, else the first entry; none for an empty list.
std::optional<InstallerEntry> choose_installer(const std::vector<InstallerEntry>& entries);

Result<void> read_json(json::Reader& reader, CurseForgeFile& record);
Result<void> read_json(json::Reader& reader, FingerprintMatch& record);
Result<void> read_json(json::Reader& reader, FingerprintData& record);
Result<void> read_json(json::Reader& reader, FingerprintResponse& record);
Result<void> read_json(json::Reader& reader, ModrinthVersionFile& record);
Result<void> read_json(json::Reader& reader, InstallerEntry& record);

} // namespace kiv::model
