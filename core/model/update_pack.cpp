/*
 * Maps the update-pack records to and from JSON. The two files the program reads back, the
 * manifest and the release baseline, enter through the parse functions, which hand the bytes to
 * the JSON library; it calls the read_json overloads here, and these nest from record to list
 * element to enumeration. Writing runs the same way through the write_json overloads, in pretty
 * form for those two files. The records below them have writers but no readers. Enumerations
 * travel as words from the tables that follow, used for both directions where a reader exists.
 */
#include "core/model/update_pack.h"

#include <array>

namespace kiv::model {

namespace {

// Each table is indexed by the enumerator's number, so its order has to follow the enum
// declaration in the header: ChangeKind::Updated is 2 and gives "updated". Reordering either one
// alone would change the meaning of files already written, with no compile error.
constexpr std::array<std::string_view, 4> change_kind_words = {"added", "removed", "updated", "replaced"};
constexpr std::array<std::string_view, 2> delivery_words = {"bundled", "download"};
constexpr std::array<std::string_view, 2> pack_side_words = {"client", "server"};

} // namespace

// The value must be a declared enumerator, since its number is used directly as the index. A new
// enumerator needs its word added to the table, and the array size raised with it.
std::string_view json_word(ChangeKind value) { return change_kind_words[static_cast<size_t>(value)]; }
std::string_view json_word(Delivery value) { return delivery_words[static_cast<size_t>(value)]; }
std::string_view json_word(PackSide value) { return pack_side_words[static_cast<size_t>(value)]; }

// The match is exact and case-sensitive; a word outside the table is an error that lists the
// accepted ones.
Result<void> read_json(json::Reader& reader, ChangeKind& value) {
    return json::read_enumeration(reader, value, change_kind_words);
}

Result<void> read_json(json::Reader& reader, Delivery& value) {
    return json::read_enumeration(reader, value, delivery_words);
}

// The order of this list is part of the format, because a record may also arrive as an array whose
// elements are taken by position: "kind" is element 0 and "delivery" element 7. Optional members
// accept null as absent. The defaulted one may be missing, which gives Bundled, but an explicit
// null there is an error.
Result<void> read_json(json::Reader& reader, ModDeltaEntry& record) {
    return reader.read_record("ModDeltaEntry",
                              {
                                  json::required("kind", record.kind),
                                  json::required("file_name", record.file_name),
                                  json::required("mod_id", record.mod_id),
                                  json::optional("source_path", record.source_path),
                                  json::optional("target_path", record.target_path),
                                  json::optional("previous_file_name", record.previous_file_name),
                                  json::optional("sha256", record.sha256),
                                  json::defaulted("delivery", record.delivery),
                                  json::optional("download_url", record.download_url),
                                  json::optional("download_provider", record.download_provider),
                              });
}

Result<void> read_json(json::Reader& reader, UpdatePackManifest& record) {
    // The changes are counted as they are read, so a list of millions is refused at its first
    // change too many instead of being built whole.
    const auto read_changes = [&](json::Reader& list) -> Result<void> {
        // The limit below compares against the size of this vector, so it has to start empty even
        // if the caller passes a record that already holds changes.
        record.changes.clear();
        return list.read_list([&](json::Reader& element) -> Result<void> {
            // The check comes before the element is parsed. With 9999 changes held the 10000th is
            // still read; with 10000 held the next one is refused unread, and the error carries
            // its position.
            if (record.changes.size() == manifest_change_limit)
                return element.error_here("more than " + std::to_string(manifest_change_limit) +
                                          " changes, more than an update pack holds");
            // A fresh entry for each element keeps optional members of the previous change from
            // showing up in one that leaves them out.
            ModDeltaEntry change;
            // An invalid change ends the whole reading with its error; none is skipped.
            TRY(read_json(element, change));
            record.changes.push_back(std::move(change));
            return {};
        });
    };
    // The array form follows this order too, as in [2,"g","s","b",[]]. Unknown members are
    // ignored, and missing ones are errors because all five are required.
    return reader.read_record("UpdatePackManifest",
                              {
                                  json::required("version", record.version),
                                  json::required("generated_at", record.generated_at),
                                  json::required("source_path", record.source_path),
                                  json::required("baseline_path", record.baseline_path),
                                  json::custom("changes", json::Presence::Required, read_changes),
                              });
}

Result<void> read_json(json::Reader& reader, ReleaseBaselineMod& record) {
    return reader.read_record("ReleaseBaselineMod", {
                                                        json::required("file_name", record.file_name),
                                                        json::required("mod_id", record.mod_id),
                                                        json::required("sha256", record.sha256),
                                                    });
}

// A missing label is accepted and leaves the optional empty, while an empty mods list still has to
// be present as [].
Result<void> read_json(json::Reader& reader, PackReleaseBaseline& record) {
    return reader.read_record("PackReleaseBaseline", {
                                                         json::required("version", record.version),
                                                         json::required("saved_at", record.saved_at),
                                                         json::optional("label", record.label),
                                                         json::required("source_path", record.source_path),
                                                         json::required("mods", record.mods),
                                                     });
}

// The version is only stored, not compared: a manifest with version 7 parses. A caller that
// depends on a certain version has to test the field itself.
Result<UpdatePackManifest> parse_update_pack_manifest(std::string_view bytes) {
    return json::parse_json<UpdatePackManifest>(bytes);
}

Result<PackReleaseBaseline> parse_release_baseline(std::string_view bytes) {
    return json::parse_json<PackReleaseBaseline>(bytes);
}

void write_json(json::Writer& writer, ChangeKind value) { writer.string(json_word(value)); }
void write_json(json::Writer& writer, Delivery value) { writer.string(json_word(value)); }
void write_json(json::Writer& writer, PackSide value) { writer.string(json_word(value)); }

// Members come out in the order in which the reader lists them. The delivery is written even when
// it is Bundled, so a written file does not lean on the reader's default.
void write_json(json::Writer& writer, const ModDeltaEntry& record) {
    writer.begin_object();
    writer.member("kind", record.kind);
    writer.member("file_name", record.file_name);
    writer.member("mod_id", record.mod_id);
    writer.member_if_present("source_path", record.source_path);
    writer.member_if_present("target_path", record.target_path);
    writer.member_if_present("previous_file_name", record.previous_file_name);
    writer.member_if_present("sha256", record.sha256);
    writer.member("delivery", record.delivery);
    writer.member_if_present("download_url", record.download_url);
    writer.member_if_present("download_provider", record.download_provider);
    writer.end_object();
}

// Writes a key and its value but no braces, so it must be called between begin_object and
// end_object.
void write_changes_json(json::Writer& writer, const std::vector<ModDeltaEntry>& changes) {
    writer.key("changes");
    write_json(writer, changes);
}

void write_json(json::Writer& writer, const UpdatePackManifest& record) {
    writer.begin_object();
    writer.member("version", record.version);
    writer.member("generated_at", record.generated_at);
    writer.member("source_path", record.source_path);
    writer.member("baseline_path", record.baseline_path);
    write_changes_json(writer, record.changes);
    writer.end_object();
}

void write_json(json::Writer& writer, const ReleaseBaselineMod& record) {
    writer.begin_object();
    writer.member("file_name", record.file_name);
    writer.member("mod_id", record.mod_id);
    writer.member("sha256", record.sha256);
    writer.end_object();
}

void write_baseline_mods_json(json::Writer& writer, const std::vector<ReleaseBaselineMod>& mods) {
    writer.key("mods");
    write_json(writer, mods);
}

void write_json(json::Writer& writer, const PackReleaseBaseline& record) {
    writer.begin_object();
    writer.member("version", record.version);
    writer.member("saved_at", record.saved_at);
    // Uses member where the other optional fields in these writers use member_if_present; that
    // difference is what turns an absent label into null instead of dropping the key.
    writer.member("label", record.label);
    writer.member("source_path", record.source_path);
    write_baseline_mods_json(writer, record.mods);
    writer.end_object();
}

// What this returns reads back through parse_update_pack_manifest as an equal record, and writing
// that record again gives the same bytes.
std::string write_update_pack_manifest_json(const UpdatePackManifest& manifest) {
    return json::to_pretty_json(manifest);
}
std::string write_release_baseline_json(const PackReleaseBaseline& baseline) {
    return json::to_pretty_json(baseline);
}

// The two sides are written as the words "client" and "server". The changes use the same entry
// writer as the manifest, so a change looks alike in both.
void write_json(json::Writer& writer, const PackDelta& record) {
    writer.begin_object();
    writer.member("source_path", record.source_path);
    writer.member("source_kind", record.source_kind);
    writer.member("target_path", record.target_path);
    writer.member("target_kind", record.target_kind);
    writer.member("changes", record.changes);
    writer.end_object();
}

void write_json(json::Writer& writer, const ExportPreview& record) {
    writer.begin_object();
    writer.member("delta", record.delta);
    writer.member("bundled_files", record.bundled_files);
    writer.member("modrinth_files", record.modrinth_files);
    writer.member("curseforge_files", record.curseforge_files);
    writer.end_object();
}

// The whole manifest is nested as an object, in the same member order as in its own file.
void write_json(json::Writer& writer, const ExportResult& record) {
    writer.begin_object();
    writer.member("output_path", record.output_path);
    writer.member("manifest", record.manifest);
    writer.member("files_written", record.files_written);
    writer.member("files_overwritten", record.files_overwritten);
    writer.member("dry_run", record.dry_run);
    writer.member_if_present("zip_path", record.zip_path);
    writer.member("bundled_files", record.bundled_files);
    writer.member("modrinth_files", record.modrinth_files);
    writer.member("curseforge_files", record.curseforge_files);
    writer.end_object();
}

void write_json(json::Writer& writer, const ImportProgress& record) {
    writer.begin_object();
    writer.member("phase", record.phase);
    writer.member("current", record.current);
    writer.member("total", record.total);
    writer.member_if_present("file_name", record.file_name);
    writer.end_object();
}

// All six lists are written even when empty, as [], so the receiver finds the same seven keys in
// each result.
void write_json(json::Writer& writer, const ImportResult& record) {
    writer.begin_object();
    writer.member("dry_run", record.dry_run);
    writer.member("copied", record.copied);
    writer.member("overwritten", record.overwritten);
    writer.member("removed", record.removed);
    writer.member("skipped", record.skipped);
    writer.member("errors", record.errors);
    writer.member("downloaded", record.downloaded);
    writer.end_object();
}

void write_json(json::Writer& writer, const DownloadResult& record) {
    writer.begin_object();
    writer.member("local_path", record.local_path);
    writer.member("from_cache", record.from_cache);
    writer.end_object();
}

} // namespace kiv::model
