/*
 * Asks Modrinth which files it serves for a list of SHA-512 digests, and computes that digest for
 * a local file. The lookup builds a compact JSON body, posts it once, and checks the reply in
 * stages: sent, accepted, fully read, then parsed.
 */
#include "core/sync/modrinth.h"

#include "core/http/http_client.h"
#include "core/json/writer.h"
#include "core/sync/internal/digest.h"
#include "core/sync/internal/lookup_request.h"

namespace kiv::sync {

namespace {

// Keys in byte order, as every request body the core assembles has them.
std::string version_files_request_body(const std::vector<std::string>& hashes) {
    json::Writer writer(json::Layout::Compact);
    writer.begin_object();
    writer.member("algorithm", std::string_view("sha512"));
    writer.key("hashes");
    writer.begin_array();
    for (const std::string& hash : hashes)
        writer.string(hash);
    writer.end_array();
    writer.end_object();
    return writer.take();
}

} // namespace

Result<std::string> sha512_of_file(const std::filesystem::path& file) {
    return internal::file_digest_hex(file, internal::DigestAlgorithm::Sha512);
}

Result<std::map<std::string, model::ModrinthVersionFile>>
modrinth_lookup_hashes(const std::vector<std::string>& hashes, std::string_view api) {
    if (hashes.empty())
        return std::map<std::string, model::ModrinthVersionFile>{};

    // The size allowed for the reply grows with the number of hashes asked about, so an oversized
    // one is not read to its end.
    auto response = internal::post_json_lookup(
        std::string(api) + "/version_files", modrinth_user_agent, {}, version_files_request_body(hashes),
        "Modrinth lookup failed: ", internal::lookup_reply_limit(hashes.size()));
    if (response.is_error())
        return response.release_error();
    // The status is judged before the body: a refusal whose body broke off is still reported by
    // its status, with empty text after the colon.
    if (!response->is_success()) {
        const std::string body = response->body_error ? std::string() : response->body_text();
        return CoreError::other("Modrinth lookup failed (" + http::status_text(response->status) +
                                "): " + body);
    }
    // On success a broken body is fatal, since a partial map would look like unknown hashes.
    if (response->body_error)
        return CoreError::other("Invalid Modrinth response: " + std::string(http::decoding_error_text));
    auto files = http::decode_json_body<std::map<std::string, model::ModrinthVersionFile>>(
        response->body, [](std::string_view body) { return model::parse_modrinth_version_files(body); });
    if (files.is_error())
        return CoreError::other("Invalid Modrinth response: " + files.error().display());
    return files;
}

} // namespace kiv::sync
