#include "core/sync/modrinth.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/http/http_client.h"
#include "core/json/writer.h"
#include "core/sync/internal/lookup_request.h"

namespace kiv::sync {

namespace {

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(int descriptor) : m_descriptor(descriptor) {}
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile() {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    int descriptor() const { return m_descriptor; }

private:
    int m_descriptor;
};

std::string hex_lower(const unsigned char* bytes, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t index = 0; index < size; ++index) {
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0x0f];
    }
    return text;
}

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
    ReadOnlyFile input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (input.descriptor() < 0)
        return CoreError::from_errno(errno);
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1)
        return CoreError::other("SHA-512 is not available");
    char buffer[8192];
    for (;;) {
        const ssize_t count = ::read(input.descriptor(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return CoreError::from_errno(errno);
        }
        if (count == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer, size_t(count));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hex_lower(digest, length);
}

Result<std::map<std::string, model::ModrinthVersionFile>>
modrinth_lookup_hashes(const std::vector<std::string>& hashes, std::string_view api) {
    if (hashes.empty())
        return std::map<std::string, model::ModrinthVersionFile>{};

    auto response =
        internal::post_json_lookup(std::string(api) + "/version_files", modrinth_user_agent, {},
                                   version_files_request_body(hashes), "Modrinth lookup failed: ");
    if (response.is_error())
        return response.release_error();
    if (!response->is_success()) {
        const std::string body = response->body_error ? std::string() : response->body_text();
        return CoreError::other("Modrinth lookup failed (" + http::status_text(response->status) +
                                "): " + body);
    }
    if (response->body_error)
        return CoreError::other("Invalid Modrinth response: " + std::string(http::decoding_error_text));
    auto files = http::decode_json_body<std::map<std::string, model::ModrinthVersionFile>>(
        response->body, [](std::string_view body) { return model::parse_modrinth_version_files(body); });
    if (files.is_error())
        return CoreError::other("Invalid Modrinth response: " + files.error().display());
    return files;
}

} // namespace kiv::sync
