#include "core/sync/internal/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/platform/files.h"

namespace kiv::sync::internal {

namespace {

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// OpenSSL's built-in algorithms need no state of ours: each initialisation looks the
// implementation up in the provider's cache, about a microsecond, next to the milliseconds that
// hashing a jar takes.
const EVP_MD* evp_algorithm(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::Sha256 ? EVP_sha256() : EVP_sha512();
}

std::string_view algorithm_name(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::Sha256 ? "SHA-256" : "SHA-512";
}

std::string hex_lower(const unsigned char* bytes, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size_t(length) * 2);
    for (unsigned index = 0; index < length; ++index) {
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0x0f];
    }
    return text;
}

} // namespace

std::string digest_hex(std::string_view bytes, DigestAlgorithm algorithm) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, evp_algorithm(algorithm), nullptr);
    return hex_lower(digest, length);
}

Result<std::string> file_digest_hex(const std::filesystem::path& file, DigestAlgorithm algorithm) {
    // Other processes may go on reading, writing or deleting the file meanwhile.
    const platform::ReadOnlyFile input = TRY(platform::ReadOnlyFile::open(file));
    return descriptor_digest_hex(input.descriptor(), algorithm, 8192);
}

Result<std::string> descriptor_digest_hex(int descriptor, DigestAlgorithm algorithm, size_t piece_size) {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), evp_algorithm(algorithm), nullptr) != 1)
        return CoreError::other(std::string(algorithm_name(algorithm)) + " digest could not be prepared");
    // Every byte is read into it before it is looked at, so it is not cleared first.
    const size_t size = piece_size == 0 ? 1 : piece_size;
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(size);
    for (;;) {
        const size_t count = TRY(platform::read_some(descriptor, buffer.get(), size));
        if (count == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.get(), count);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hex_lower(digest, length);
}

struct DigestStream::Context {
    DigestContext evp;
};

DigestStream::DigestStream(DigestAlgorithm algorithm) : m_context(std::make_unique<Context>()) {
    m_context->evp.reset(EVP_MD_CTX_new());
    // Allocation failures in OpenSSL are programmer-visible only; the stream then yields an
    // empty digest, which matches nothing.
    if (m_context->evp && EVP_DigestInit_ex(m_context->evp.get(), evp_algorithm(algorithm), nullptr) != 1)
        m_context->evp.reset();
}

DigestStream::~DigestStream() = default;

void DigestStream::update(std::string_view bytes) {
    if (m_context->evp)
        EVP_DigestUpdate(m_context->evp.get(), bytes.data(), bytes.size());
}

std::string DigestStream::finish_hex() {
    if (!m_context->evp)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(m_context->evp.get(), digest, &length);
    m_context->evp.reset();
    return hex_lower(digest, length);
}

} // namespace kiv::sync::internal
