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
    return reader.read_record("FingerprintMatch", {json::required("id", record.id), json::required("file", record.file)});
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
    return reader.read_record("FingerprintData", {json::custom("exactMatches", json::Presence::Required, read_matches)});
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
    return reader.read_record("InstallerEntry", {json::required("version", record.version), json::defaulted("stable", record.stable)});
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

// Picks the file of a version object: the one whose hashes hold the requested hash, else the
// primary one, else the first.
const json::Value* choose_version_file(const json::Value::Array& files, std::string_view requested_hash) {
    const json::Value* primary = nullptr;
    for (const json::Value& file : files) {
        if (const json::Value* hashes = file.find("hashes"); hashes != nullptr && hashes->is_object())
            for (const auto& [algorithm, digest] : *hashes->if_object())
                if (const std::string* text = digest.if_string(); text != nullptr && *text == requested_hash)
                    return &file;
        if (const json::Value* flag = file.find("primary"); primary == nullptr && flag != nullptr && flag->if_boolean() &&
                                                            *flag->if_boolean())
            primary = &file;
    }
    if (primary != nullptr)
        return primary;
    return files.empty() ? nullptr : &files.front();
}

} // namespace

Result<std::map<std::string, ModrinthVersionFile>> parse_modrinth_version_files(std::string_view bytes) {
    std::map<std::string, ModrinthVersionFile> files;
    json::Reader reader(bytes);
    TRY(reader.read_map([&](json::Reader& inner, std::string hash) -> Result<void> {
        inner.peek();
        json::Reader file_reader = inner.fork_at(inner.offset());
        const json::Value value = TRY(inner.read_value());
        const json::Value* version_files = value.find("files");
        if (version_files == nullptr || !version_files->is_array()) {
            // A file record itself: read it again with the record rules.
            ModrinthVersionFile file;
            TRY(read_json(file_reader, file));
            files.insert_or_assign(std::move(hash), std::move(file));
            return {};
        }
        // The service's own shape: a version object with its files in a list.
        const json::Value* chosen = choose_version_file(*version_files->if_array(), hash);
        if (chosen == nullptr) {
            files.erase(hash);
            return {};
        }
        auto file = json::parse_json<ModrinthVersionFile>(json::to_compact_json(*chosen));
        if (file.is_error()) {
            const std::string& text = file.error().text();
            return inner.error_here(text.substr(0, text.find(" at line ")));
        }
        files.insert_or_assign(std::move(hash), file.release_value());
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
