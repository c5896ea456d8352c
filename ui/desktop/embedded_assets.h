#pragma once

// The web UI's files compiled into the program. Each file is stored as one brotli stream and
// decompressed on every get; a path is found in constant time through a table whose seed the
// asset embedder chose at build time. Also: the MIME type the scheme handler serves a path
// with and the content-security policy built from the script hashes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::desktop {

struct EmbeddedAsset {
    std::string_view path;
    const unsigned char* stored;
    std::size_t stored_size;
};

enum class CspHashKind { Script, Style };

struct CspHash {
    CspHashKind kind;
    std::string_view text; // 'sha256-<base64>' with the single quotes
};

// What the generated table file defines; plain data so it can live in read-only memory.
struct EmbeddedAssetTable {
    const EmbeddedAsset* assets;
    std::size_t asset_count;
    const std::int32_t* slots; // asset index per slot, or -1
    std::size_t slot_count;
    std::uint64_t seed;
    const CspHash* script_hashes;
    std::size_t script_hash_count;
};

class EmbeddedAssetSet {
public:
    explicit EmbeddedAssetSet(const EmbeddedAssetTable& table) : m_table(&table) {}

    // The asset whose path equals the text byte for byte, or none.
    const EmbeddedAsset* find(std::string_view path) const;
    // The served (decompressed) bytes, or none when the path is unknown or its stream is damaged.
    std::optional<std::string> get(std::string_view path) const;
    // Every asset with its stored bytes, in table order.
    std::span<const EmbeddedAsset> assets() const { return {m_table->assets, m_table->asset_count}; }
    // The page-independent script hashes; no page adds hashes of its own in this program.
    std::vector<CspHash> script_hashes(std::string_view page_path) const;

private:
    const EmbeddedAssetTable* m_table;
};

// Decompresses one brotli stream; none on a decoding error.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

// The MIME type by file extension (module scripts are refused when served as octet-stream).
std::string_view mime_type_for_path(std::string_view path);

// The policy header value that admits our own files and the listed script hashes.
std::string content_security_policy(const std::vector<CspHash>& hashes);

} // namespace kiv::desktop
