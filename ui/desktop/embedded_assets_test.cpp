/*
 * Checks the asset lookup, the decoder, the MIME types and the policy text against a small table
 * of embedded test files. The expected bytes are read from the same files under testdata/assets at
 * run time, and script hashes are recomputed with OpenSSL, so the table must be rebuilt when those
 * files change. The damage cases start from the stored bytes of one embedded page.
 */
#include "ui/desktop/embedded_assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

// Declared at global scope on purpose of linkage: inside kiv::desktop the same line would name a
// different function.
const kiv::desktop::EmbeddedAssetTable& kiv_test_assets();

namespace kiv::desktop {
namespace {

// Binary mode keeps line ends as they are, since the result is compared byte for byte with
// decompressed data.
std::string fixture(const std::string& relative) {
    std::ifstream in(KIV_SOURCE_DIR "/ui/desktop/testdata/assets/" + relative, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string csp_sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    // A SHA-256 digest has 32 bytes, so base64 needs 4 * ((32 + 2) / 3) = 44 characters. The extra
    // one is for the NUL that EVP_EncodeBlock writes; its return value leaves the NUL out, and the
    // resize drops it.
    std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, length);
    encoded.resize(written);
    return "'sha256-" + encoded + "'";
}

TEST(EmbeddedAssetSet, LooksUpExactPathsOnly) {
    const EmbeddedAssetSet set(kiv_test_assets());
    struct Case {
        std::string_view name, path;
        std::optional<std::string> expected;
    };
    // The misses differ slightly from a real path, so they show that the lookup neither adds a
    // slash, folds case, trims nor resolves parent segments.
    const Case cases[] = {
        {"the page", "/index.html", fixture("index.html")},
        {"a script", "/assets/app.js", fixture("assets/app.js")},
        {"an unused root image", "/logo.svg", fixture("logo.svg")},
        {"no leading slash", "index.html", std::nullopt},
        {"shorter name", "/index.htm", std::nullopt},
        {"the root", "/", std::nullopt},
        {"empty", "", std::nullopt},
        {"other case", "/Index.html", std::nullopt},
        {"trailing blank", "/index.html ", std::nullopt},
        {"parent segments", "/assets/../index.html", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set.get(c.path), c.expected);
    }
}

TEST(EmbeddedAssetSet, StoresBrotliAndIteratesEveryAsset) {
    const EmbeddedAssetSet set(kiv_test_assets());
    std::vector<std::string_view> paths;
    for (const auto& asset : set.assets()) {
        paths.push_back(asset.path);
        const auto decoded = brotli_decompress(asset.stored, asset.stored_size);
        ASSERT_TRUE(decoded.has_value()) << asset.path;
        // Asset paths start with a slash and fixture names don't: /assets/app.js is read from
        // assets/app.js.
        EXPECT_EQ(*decoded, fixture(std::string(asset.path.substr(1))));
    }
    // The order counts too: the table lists its assets sorted by path.
    EXPECT_EQ(paths, (std::vector<std::string_view>{"/assets/app.js", "/assets/style.css", "/index.html",
                                                    "/logo.svg"}));
}

TEST(EmbeddedAssetSet, ScriptHashesAreTheSha256OfEachServedScript) {
    const EmbeddedAssetSet set(kiv_test_assets());
    // The second page is not an asset, yet it gets the same hashes, because they don't depend on
    // the page.
    for (std::string_view page : {"/index.html", "/other.html"}) {
        SCOPED_TRACE(page);
        const auto hashes = set.script_hashes(page);
        ASSERT_EQ(hashes.size(), 1u);
        EXPECT_EQ(hashes[0].kind, CspHashKind::Script);
        // The opening quote and sha256- take 8 characters, the base64 text 44 and the closing
        // quote 1, which makes 53.
        EXPECT_EQ(hashes[0].text.size(), 53u);
        EXPECT_EQ(hashes[0].text, csp_sha256(fixture("assets/app.js")));
        // One added blank must change the hash, which shows that the comparison above really
        // depends on the content.
        EXPECT_NE(hashes[0].text, csp_sha256(fixture("assets/app.js") + " "));
    }
}

TEST(BrotliDecompress, RefusesDamagedStreams) {
    const EmbeddedAssetSet set(kiv_test_assets());
    const auto* page = set.find("/index.html");
    ASSERT_NE(page, nullptr);
    const std::string stored(reinterpret_cast<const char*>(page->stored), page->stored_size);
    struct Case {
        std::string_view name;
        std::string bytes;
    };
    std::string flipped = stored;
    flipped[flipped.size() / 2] ^= 0x55;
    // The cut stream runs out of input before its end, the second ends with three bytes left over,
    // and the last is no stream made by the embedder.
    const Case cases[] = {
        {"cut short", stored.substr(0, stored.size() / 2)},
        {"trailing bytes", stored + "xyz"},
        {"garbage", "not brotli at all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(
            brotli_decompress(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()));
    }
    const auto flipped_result =
        brotli_decompress(reinterpret_cast<const unsigned char*>(flipped.data()), flipped.size());
    // Brotli has no checksum, so a changed byte may still decode to something. The test therefore
    // asks just that the result is not the original page.
    EXPECT_NE(flipped_result, std::optional<std::string>(fixture("index.html")));
}

TEST(MimeType, ByExtension) {
    struct Case {
        std::string_view path, expected;
    };
    // Covers an upper-case extension, a name without a dot and a dot that belongs to a folder; the
    // last two fall back to octet-stream.
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-Ct1YSN-B.js", "text/javascript"},
        {"/assets/index-DIB8VTFJ.css", "text/css"},
        {"/vite.svg", "image/svg+xml"},
        {"/icon.PNG", "image/png"},
        {"/font.woff2", "font/woff2"},
        {"/data.json", "application/json"},
        {"/no-extension", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mime_type_for_path(c.path), c.expected);
    }
}

TEST(ContentSecurityPolicy, ListsTheScriptHashes) {
    const std::vector<CspHash> hashes = {{CspHashKind::Script, "'sha256-a'"},
                                         {CspHashKind::Script, "'sha256-b'"}};
    const auto policy = content_security_policy(hashes);
    // The closing semicolon is part of the match, so both hashes must stand in script-src, in the
    // given order, with nothing after them.
    EXPECT_NE(policy.find("script-src 'self' 'sha256-a' 'sha256-b';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);
    EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
}

} // namespace
} // namespace kiv::desktop
