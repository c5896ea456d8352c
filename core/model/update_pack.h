#pragma once

// The records of the update-pack workflow: the manifest kiv-update.json with its changes, the
// release baseline .kiv/release-baseline.json, and the records the sync subsystem hands to the
// shell (PackDelta, ExportPreview, ExportResult, ImportProgress, ImportResult, DownloadResult).
// The two files are read with parse_* and written in the pretty form with write_*_json.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace kiv::model {

enum class ChangeKind { Added, Removed, Updated, Replaced };
enum class Delivery { Bundled, Download };
enum class PackSide { Client, Server };
// The side of a pack folder, told by whether it is a generated server folder.
constexpr PackSide pack_side(bool generated_server_dir) {
    return generated_server_dir ? PackSide::Server : PackSide::Client;
}

std::string_view json_word(ChangeKind value); // "added", "removed", "updated", "replaced"
std::string_view json_word(Delivery value);   // "bundled", "download"
std::string_view json_word(PackSide value);   // "client", "server"

struct ModDeltaEntry {
    ChangeKind kind = ChangeKind::Added;
    std::string file_name;
    std::string mod_id;
    std::optional<std::string> source_path; // the optional members are left out when absent
    std::optional<std::string> target_path;
    std::optional<std::string> previous_file_name;
    std::optional<std::string> sha256;
    Delivery delivery = Delivery::Bundled; // Bundled when absent on reading
    std::optional<std::string> download_url;
    std::optional<std::string> download_provider; // "modrinth" or "curseforge"

    bool operator==(const ModDeltaEntry&) const = default;
};

struct UpdatePackManifest {
    uint32_t version = 2;
    std::string generated_at;
    std::string source_path;
    std::string baseline_path;
    std::vector<ModDeltaEntry> changes;

    bool operator==(const UpdatePackManifest&) const = default;
};

struct ReleaseBaselineMod {
    std::string file_name;
    std::string mod_id;
    std::string sha256;

    bool operator==(const ReleaseBaselineMod&) const = default;
};

struct PackReleaseBaseline {
    uint32_t version = 1;
    std::string saved_at;
    std::optional<std::string> label; // written as null when absent
    std::string source_path;
    std::vector<ReleaseBaselineMod> mods;

    bool operator==(const PackReleaseBaseline&) const = default;
};

struct PackDelta {
    std::string source_path;
    PackSide source_kind = PackSide::Client;
    std::string target_path;
    PackSide target_kind = PackSide::Client;
    std::vector<ModDeltaEntry> changes;

    bool operator==(const PackDelta&) const = default;
};

struct ExportPreview {
    PackDelta delta;
    uint64_t bundled_files = 0;
    uint64_t modrinth_files = 0;
    uint64_t curseforge_files = 0;

    bool operator==(const ExportPreview&) const = default;
};

struct ExportResult {
    std::string output_path;
    UpdatePackManifest manifest;
    uint64_t files_written = 0;
    std::vector<std::string> files_overwritten;
    bool dry_run = false;
    std::optional<std::string> zip_path; // left out when absent
    uint64_t bundled_files = 0;
    uint64_t modrinth_files = 0;
    uint64_t curseforge_files = 0;

    bool operator==(const ExportResult&) const = default;
};

struct ImportProgress {
    std::string phase; // "download" or "apply"
    uint64_t current = 0;
    uint64_t total = 0;
    std::optional<std::string> file_name; // left out when absent

    bool operator==(const ImportProgress&) const = default;
};

struct ImportResult {
    bool dry_run = false;
    std::vector<std::string> copied;
    std::vector<std::string> overwritten;
    std::vector<std::string> removed;
    std::vector<std::string> skipped;
    std::vector<std::string> errors;
    std::vector<std::string> downloaded;

    bool operator==(const ImportResult&) const = default;
};

struct DownloadResult {
    std::string local_path;
    bool from_cache = false;

    bool operator==(const DownloadResult&) const = default;
};

// What a kiv-update.json may hold. A change is a few hundred bytes and the largest packs have about
// a thousand mods, so a real manifest stays far below both; they bound what a hostile one costs the
// preview and the import (the readers refuse a larger file before reading it).
inline constexpr uint64_t manifest_byte_limit = 16ull << 20;
inline constexpr size_t manifest_change_limit = 10000;

// The bytes of kiv-update.json / .kiv/release-baseline.json read as the records, or the JSON
// reader's error (CoreError of kind Json). A manifest with more than manifest_change_limit changes
// is refused when the reader meets the first change too many.
Result<UpdatePackManifest> parse_update_pack_manifest(std::string_view bytes);
Result<PackReleaseBaseline> parse_release_baseline(std::string_view bytes);
// The pretty form, written to the files unchanged (no final line feed). Cannot fail.
std::string write_update_pack_manifest_json(const UpdatePackManifest& manifest);
std::string write_release_baseline_json(const PackReleaseBaseline& baseline);
// The `changes` and `mods` members, as the two record writers write them.
void write_changes_json(json::Writer& writer, const std::vector<ModDeltaEntry>& changes);
void write_baseline_mods_json(json::Writer& writer, const std::vector<ReleaseBaselineMod>& mods);

Result<void> read_json(json::Reader& reader, ChangeKind& value);
Result<void> read_json(json::Reader& reader, Delivery& value);
Result<void> read_json(json::Reader& reader, ModDeltaEntry& record);
Result<void> read_json(json::Reader& reader, UpdatePackManifest& record);
Result<void> read_json(json::Reader& reader, ReleaseBaselineMod& record);
Result<void> read_json(json::Reader& reader, PackReleaseBaseline& record);

void write_json(json::Writer& writer, ChangeKind value);
void write_json(json::Writer& writer, Delivery value);
void write_json(json::Writer& writer, PackSide value);
void write_json(json::Writer& writer, const ModDeltaEntry& record);
void write_json(json::Writer& writer, const UpdatePackManifest& record);
void write_json(json::Writer& writer, const ReleaseBaselineMod& record);
void write_json(json::Writer& writer, const PackReleaseBaseline& record);
void write_json(json::Writer& writer, const PackDelta& record);
void write_json(json::Writer& writer, const ExportPreview& record);
void write_json(json::Writer& writer, const ExportResult& record);
void write_json(json::Writer& writer, const ImportProgress& record);
void write_json(json::Writer& writer, const ImportResult& record);
void write_json(json::Writer& writer, const DownloadResult& record);

} // namespace kiv::model
