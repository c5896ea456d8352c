#pragma once

// The SHA-256 and SHA-512 digests the sync code compares and sends, over OpenSSL's EVP
// interface, always written as lower-case hexadecimal. One place for the digest context, the
// piecewise file read and the hex form, shared by the downloader, the inventory and the Modrinth
// lookup.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace kiv::sync::internal {

enum class DigestAlgorithm { Sha256, Sha512 };

// The digest of a buffer as lower-case hexadecimal (64 digits for SHA-256, 128 for SHA-512).
std::string digest_hex(std::string_view bytes, DigestAlgorithm algorithm);

// The same over a file's content, read in 8 KiB pieces so that memory stays constant whatever the
// file's size. Io when the file cannot be opened or read; the file is closed on every path.
Result<std::string> file_digest_hex(const std::filesystem::path& file, DigestAlgorithm algorithm);

// A digest fed piece by piece, for bytes that pass by anyway (a download while it is written) or
// are read in pieces (a copied jar read back from its open descriptor), so no file is held whole.
class DigestStream {
public:
    explicit DigestStream(DigestAlgorithm algorithm);
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;
    ~DigestStream();

    void update(std::string_view bytes);
    // The digest of everything given so far, as lower-case hexadecimal; the stream is done then.
    std::string finish_hex();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// The digest of everything still to be read from an open descriptor, read in pieces of
// `piece_size` bytes into one buffer; read failures are Io. The descriptor stays open.
Result<std::string> descriptor_digest_hex(int descriptor, DigestAlgorithm algorithm, size_t piece_size);

} // namespace kiv::sync::internal
