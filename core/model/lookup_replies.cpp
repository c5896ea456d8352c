#include "core/model/lookup_replies.h"

#include "core/json/writer.h"

namespace kiv::model {

namespace {

// The bytes of the value at the reader's position, after checking its syntax.
Result<std::string_view> skip_and_capture(json::Reader& reader) {
    reader.peek();
    const size_t start = reader.offset();
    TRY(reader.skip_value());
    return reader.input().substr(start, reader.offset() - start);
}

} // namespace

Result<void> read_json(json::Reader& reader, CurseForgeFile& record) {
    const json::Member members[] = {
        json::required("downloadUrl", record.download_url),
        json::optional("fileFingerprint", record.file_fingerprint),
    };
    // The array form keeps the one member the record is known by.
    const size_t count = reader.peek() == json::Token::Array ? 1 : 2;
    return reader.read_record("CurseForgeFile", std::span<const json::Member>(members, count));
}

Result<void> read_json(json::Reader& reader, FingerprintMatch& record) {
    return reader.read_record("FingerprintMatch",
                              {json::required("id", record.id), json::required("file", record.file)});
}

Result<void> read_json(json::Reader& reader, FingerprintData& record) {
    // CurseForge answers with a null downloadUrl for files whose authors do not allow other
    // programs to download them. Such a match, or any other match that does not read, gives no
    // link; the rest of the reply stays usable, so the exporter still links the other jars.
    const auto read_matches = [&](json::Reader& inner) -> Result<void> {
        record.exact_matches.clear();
        return inner.read_list([&](json::Reader& element_reader) -> Result<void> {
            const std::string_view element = TRY(skip_and_capture(element_reader));
            auto match = json::parse_json<FingerprintMatch>(element);
            if (match.has_value())
                record.exact_matches.push_back(match.release_value());
            return {};
        });
    };
    return reader.read_record("FingerprintData",
                              {json::custom("exactMatches", json::Presence::Required, read_matches)});
}

Result<void> read_json(json::Reader& reader, FingerprintResponse& record) {
    return reader.read_record("FingerprintResponse", {json::required("data", record.data)});
}

Result<void> read_json(json::Reader& reader, ModrinthVersionFile& record) {
    return reader.read_record("ModrinthVersionFile", {
                                                         json::required("url", record.url),
                                                         json::required("filename", record.filename),
                                                         json::required("hashes", record.hashes),
                                                     });
}

Result<void> read_json(json::Reader& reader, InstallerEntry& record) {
    return reader.read_record("InstallerEntry", {json::required("version", record.version),
                                                 json::defaulted("stable", record.stable)});
}

Result<FingerprintResponse> parse_fingerprint_response(std::string_view bytes) {
    return json::parse_json<FingerprintResponse>(bytes);
}

std::map<uint32_t, std::string> fingerprint_download_links(const FingerprintResponse& response) {
    std::map<uint32_t, std::string> links;
    for (const FingerprintMatch& match : response.data.exact_matches)
        links.insert_or_assign(match.file.file_fingerprint.value_or(match.id), match.file.download_url);
    return links;
}

namespace {

// Whether a file of a version object lists `requested_hash` as its SHA-512. The file is looked
// at the way unknown members are skipped: a file of another shape, or members of any content
// beside `hashes`, only mean that this file is not the one.
bool file_has_sha512(json::Reader file_reader, std::string_view requested_hash) {
    bool matches = false;
    const auto read_hashes = [&](json::Reader& hashes_reader) -> Result<void> {
        return hashes_reader.read_map(
            [&](json::Reader& digest_reader, std::string algorithm) -> Result<void> {
                if (algorithm != "sha512" || digest_reader.peek() != json::Token::String)
                    return digest_reader.skip_value();
                // A repeated key keeps its last value, as in every map the reader fills.
                matches = TRY(digest_reader.read_string()) == requested_hash;
                return {};
            });
    };
    if (file_reader.peek() != json::Token::Object)
        return false;
    const Result<void> read = file_reader.read_record(
        "ModrinthVersionFile", {json::custom("hashes", json::Presence::Defaulted, read_hashes)},
        json::RecordForms::ObjectOnly);
    return read.has_value() && matches;
}

// One value of the reply: a file record itself, or the service's own shape, a version object
// whose `files` list holds the version's files. From a version only the file whose SHA-512 is
// the requested hash is taken; a version without such a file (one whose files are the sources
// jar and the like) gives none, since linking another file would send a different jar. Members
// other than `files` and the chosen file's own are skipped as unknown members are.
Result<std::optional<ModrinthVersionFile>> read_version_value(json::Reader& reader,
                                                              std::string_view requested_hash) {
    reader.peek();
    const size_t value_start = reader.offset();
    bool has_file_list = false;
    std::optional<size_t> chosen_file;
    const auto read_files = [&](json::Reader& files_reader) -> Result<void> {
        if (files_reader.peek() != json::Token::Array)
            return files_reader.skip_value();
        has_file_list = true;
        return files_reader.read_list([&](json::Reader& file_reader) -> Result<void> {
            file_reader.peek();
            const size_t file_start = file_reader.offset();
            if (!chosen_file && file_has_sha512(file_reader.fork_at(file_start), requested_hash))
                chosen_file = file_start;
            return file_reader.skip_value();
        });
    };
    if (reader.peek() == json::Token::Object)
        TRY(reader.read_record("ModrinthVersion",
                               {json::custom("files", json::Presence::Defaulted, read_files)},
                               json::RecordForms::ObjectOnly));
    else
        TRY(reader.skip_value());

    ModrinthVersionFile file;
    if (!has_file_list) {
        json::Reader file_reader = reader.fork_at(value_start);
        TRY(read_json(file_reader, file));
        return std::optional<ModrinthVersionFile>(std::move(file));
    }
    if (!chosen_file)
        return std::optional<ModrinthVersionFile>{};
    json::Reader file_reader = reader.fork_at(*chosen_file);
    TRY(read_json(file_reader, file));
    return std::optional<ModrinthVersionFile>(std::move(file));
}

} // namespace

Result<std::map<std::string, ModrinthVersionFile>> parse_modrinth_version_files(std::string_view bytes) {
    std::map<std::string, ModrinthVersionFile> files;
    json::Reader reader(bytes);
    TRY(reader.read_map([&](json::Reader& inner, std::string hash) -> Result<void> {
        std::optional<ModrinthVersionFile> file = TRY(read_version_value(inner, hash));
        // A hash met twice keeps what its last value gives, also when that is no file.
        if (file)
            files.insert_or_assign(std::move(hash), std::move(*file));
        else
            files.erase(hash);
        return {};
    }));
    TRY(reader.finish());
    return files;
}

Result<std::vector<InstallerEntry>> parse_installer_entries(std::string_view bytes) {
    return json::parse_json<std::vector<InstallerEntry>>(bytes);
}

std::optional<InstallerEntry> choose_installer(const std::vector<InstallerEntry>& entries) {
    for (const InstallerEntry& entry : entries)
        if (entry.stable)
            return entry;
    if (entries.empty())
        return std::nullopt;
    return entries.front();
}

} // namespace kiv::model
