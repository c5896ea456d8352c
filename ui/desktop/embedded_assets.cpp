/*
 * Looks up files in a generated table, unpacks them, and supplies the MIME type and policy text
 * for serving them. A request goes from get to find, which hashes the path to a single slot, and
 * then to brotli_decompress; nothing is cached between calls. The set holds just a pointer to its
 * table, so the table must outlive the set and the pointers find returns.
 */
#include "ui/desktop/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "ui/desktop/asset_hash.h"

namespace kiv::desktop {

const EmbeddedAsset* EmbeddedAssetSet::find(std::string_view path) const {
    // An empty table would otherwise make the modulo below divide by zero.
    if (m_table->slot_count == 0)
        return nullptr;
    // There is no probing: a path is looked for in this one slot, so the table must have been
    // built with the same hash, seed and slot count.
    const auto slot = asset_path_hash(m_table->seed, path) % m_table->slot_count;
    const auto index = m_table->slots[slot];
    if (index < 0)
        return nullptr;
    const auto& asset = m_table->assets[index];
    // An unknown path can land on an occupied slot, so the hash merely picks a candidate and this
    // comparison decides.
    if (asset.path.size() != path.size() || asset.path != path)
        return nullptr;
    return &asset;
}

std::optional<std::string> EmbeddedAssetSet::get(std::string_view path) const {
    const auto* asset = find(path);
    if (asset == nullptr)
        return std::nullopt;
    return brotli_decompress(asset->stored, asset->stored_size);
}

// The page path is ignored. The returned entries are copies, but their texts still point to the
// table's data.
std::vector<CspHash> EmbeddedAssetSet::script_hashes(std::string_view) const {
    return {m_table->script_hashes, m_table->script_hashes + m_table->script_hash_count};
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
    struct Deleter {
        void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
    };
    std::unique_ptr<BrotliDecoderState, Deleter> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state)
        return std::nullopt;
    std::string output;
    output.reserve(size);
    std::size_t available_in = size;
    const std::uint8_t* next_in = data;
    char buffer[16384];
    // Output passes through the fixed buffer in rounds: 40000 bytes take three, of 16384, 16384
    // and 7232 bytes. The input position carries over between rounds, while the output space is
    // reset.
    for (;;) {
        std::size_t available_out = sizeof buffer;
        auto* next_out = reinterpret_cast<std::uint8_t*>(buffer);
        const auto status = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
        output.append(buffer, sizeof buffer - available_out);
        // The stream must use up the whole input; bytes left after its end count as damage.
        if (status == BROTLI_DECODER_RESULT_SUCCESS)
            return available_in == 0 ? std::optional<std::string>(std::move(output)) : std::nullopt;
        if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            continue;
        // An error, or input that ends before the stream does.
        return std::nullopt;
    }
}

std::string_view mime_type_for_path(std::string_view path) {
    struct Type {
        std::string_view extension;
        std::string_view mime;
    };
    static constexpr Type types[] = {
        {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
        {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
        {".svg", "image/svg+xml"},    {".png", "image/png"},         {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},      {".gif", "image/gif"},         {".webp", "image/webp"},
        {".ico", "image/x-icon"},     {".woff", "font/woff"},        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},         {".wasm", "application/wasm"}, {".txt", "text/plain"},
        {".map", "application/json"},
    };
    // The folders are cut off first, so the dot in /dir.js/file is not taken for an extension.
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string extension(name.substr(dot));
        // Lets .PNG match .png. The unsigned char parameter matters because tolower is undefined
        // for negative values other than EOF.
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const auto& type : types)
            if (type.extension == extension)
                return type.mime;
    }
    return "application/octet-stream";
}

// Hash texts bring their own single quotes and are appended as they are. Browsers ignore
// 'unsafe-inline' in a directive that also lists a hash, so adding a Style hash would stop other
// inline styles from applying.
std::string content_security_policy(const std::vector<CspHash>& hashes) {
    std::string scripts = "script-src 'self'";
    std::string styles = "style-src 'self' 'unsafe-inline'";
    for (const auto& hash : hashes)
        (hash.kind == CspHashKind::Script ? scripts : styles).append(" ").append(hash.text);
    return "default-src 'self'; " + scripts + "; " + styles +
           "; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
           "base-uri 'self'";
}

} // namespace kiv::desktop
