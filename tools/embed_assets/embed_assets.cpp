// kiv-embed-assets: turns the built web UI folder into a C++ source file holding every file as
// one brotli stream, a slot table for constant-time look-up by path, and the SHA-256 hashes of
// the scripts for the content-security policy. Run at build time:
//   kiv-embed-assets <dist-folder> <output.cpp> <function-name> [<depfile>]
// The output is rewritten only when its text changes, so a web UI rebuilt to the same files
// leaves its time stamp alone and nothing that includes it is compiled or linked again. The
// depfile, when asked for, names every file read and every folder listed, so the build tool runs
// the embedder again when a file changes or a file is added to or removed from the folder.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ui/desktop/asset_hash.h"

namespace fs = std::filesystem;

namespace {

struct Asset {
    std::string path; // "/assets/index.js"
    std::string served;
    std::string stored;
};

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

std::string base64(const unsigned char* data, std::size_t size) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t index = 0; index < size; index += 3) {
        const std::uint32_t chunk = (std::uint32_t(data[index]) << 16) |
                                    (index + 1 < size ? std::uint32_t(data[index + 1]) << 8 : 0) |
                                    (index + 2 < size ? std::uint32_t(data[index + 2]) : 0);
        out += alphabet[(chunk >> 18) & 63];
        out += alphabet[(chunk >> 12) & 63];
        out += index + 1 < size ? alphabet[(chunk >> 6) & 63] : '=';
        out += index + 2 < size ? alphabet[chunk & 63] : '=';
    }
    return out;
}

std::string sha256_csp_text(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return "'sha256-" + base64(digest, length) + "'";
}

bool is_script(const std::string& path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

// Finds a seed for which every path gets its own slot, trying larger tables when needed.
bool place(const std::vector<Asset>& assets, std::uint64_t& seed, std::vector<std::int32_t>& slots) {
    for (std::size_t size = std::max<std::size_t>(assets.size(), 1); size <= assets.size() * 4 + 8; ++size) {
        for (std::uint64_t candidate = 0; candidate < 100000; ++candidate) {
            std::vector<std::int32_t> table(size, -1);
            bool clash = false;
            for (std::size_t index = 0; index < assets.size() && !clash; ++index) {
                auto& slot = table[kiv::desktop::asset_path_hash(candidate, assets[index].path) % size];
                clash = slot >= 0;
                slot = static_cast<std::int32_t>(index);
            }
            if (!clash) {
                seed = candidate;
                slots = std::move(table);
                return true;
            }
        }
    }
    return false;
}

std::string c_string_literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        }
    }
    return out + "\"";
}

// Escapes a path for a Makefile-style depfile as Ninja reads it.
std::string depfile_path(const fs::path& path) {
    std::string out;
    for (char c : path.generic_string()) {
        if (c == ' ' || c == '#' || c == '\\')
            out += '\\';
        if (c == '$')
            out += '$';
        out += c;
    }
    return out;
}

bool same_content(const fs::path& path, const std::string& text) {
    std::error_code error;
    if (!fs::is_regular_file(path, error) || fs::file_size(path, error) != text.size() || error)
        return false;
    return read_whole(path) == text;
}

// Written through a temporary name so an interrupted build never leaves half a file.
bool write_file(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".tmp-embed";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file) {
            std::cerr << "KIV: could not write " << path.string() << "\n";
            return false;
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        std::cerr << "KIV: could not write " << path.string() << ": " << error.message() << "\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: kiv-embed-assets <dist-folder> <output.cpp> <function-name> [<depfile>]\n";
        return 2;
    }
    const fs::path dist = argv[1];
    const fs::path output = argv[2];
    const std::string function_name = argv[3];
    const fs::path depfile = argc == 5 ? fs::path(argv[4]) : fs::path();

    std::error_code error;
    if (!fs::is_regular_file(dist / "index.html", error)) {
        std::cerr << "KIV: " << (dist / "index.html").string()
                  << " does not exist: build the web UI first (run 'make ui' or 'bash tools/build-ui.sh').\n";
        return 1;
    }

    std::vector<Asset> assets;
    std::vector<fs::path> read = {dist};
    for (auto it = fs::recursive_directory_iterator(dist, error); !error && it != fs::end(it);
         it.increment(error)) {
        if (it->is_directory())
            read.push_back(it->path());
        if (!it->is_regular_file())
            continue;
        read.push_back(it->path());
        Asset asset;
        asset.path = "/";
        asset.path += fs::relative(it->path(), dist).generic_string();
        asset.served = read_whole(it->path());
        asset.stored = compress(asset.served);
        if (asset.stored.empty() && !asset.served.empty()) {
            std::cerr << "KIV: could not compress " << it->path().string() << "\n";
            return 1;
        }
        assets.push_back(std::move(asset));
    }
    if (error) {
        std::cerr << "KIV: could not list " << dist.string() << ": " << error.message() << "\n";
        return 1;
    }
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });

    std::uint64_t seed = 0;
    std::vector<std::int32_t> slots;
    if (!place(assets, seed, slots)) {
        std::cerr << "KIV: no collision-free asset table found\n";
        return 1;
    }

    std::ostringstream out;
    out << "// Generated by kiv-embed-assets from " << dist.generic_string() << "; do not edit.\n"
        << "#include \"ui/desktop/embedded_assets.h\"\n\nnamespace {\n";
    for (std::size_t index = 0; index < assets.size(); ++index) {
        out << "const unsigned char stored_" << index << "[] = {";
        for (std::size_t byte = 0; byte < assets[index].stored.size(); ++byte)
            out << (byte % 24 == 0 ? "\n" : "")
                << unsigned(static_cast<unsigned char>(assets[index].stored[byte])) << ",";
        out << "0};\n";
    }
    out << "const kiv::desktop::EmbeddedAsset assets[] = {\n";
    for (std::size_t index = 0; index < assets.size(); ++index)
        out << "    {" << c_string_literal(assets[index].path) << ", stored_" << index << ", "
            << assets[index].stored.size() << "},\n";
    if (assets.empty())
        out << "    {\"\", nullptr, 0},\n";
    out << "};\nconst std::int32_t slots[] = {";
    for (auto slot : slots)
        out << slot << ",";
    out << "};\nconst kiv::desktop::CspHash script_hashes[] = {\n";
    std::size_t hash_count = 0;
    for (const auto& asset : assets)
        if (is_script(asset.path)) {
            out << "    {kiv::desktop::CspHashKind::Script, "
                << c_string_literal(sha256_csp_text(asset.served)) << "},\n";
            ++hash_count;
        }
    if (hash_count == 0)
        out << "    {kiv::desktop::CspHashKind::Script, \"\"},\n";
    out << "};\n} // namespace\n\n"
        << "const kiv::desktop::EmbeddedAssetTable& " << function_name << "() {\n"
        << "    static const kiv::desktop::EmbeddedAssetTable table{assets, " << assets.size() << ", slots, "
        << slots.size() << ", " << seed << "ULL, script_hashes, " << hash_count << "};\n"
        << "    return table;\n}\n";

    if (!same_content(output, out.str()) && !write_file(output, out.str()))
        return 1;
    if (!depfile.empty()) {
        std::string deps = depfile_path(output) + ":";
        for (const auto& path : read)
            deps += " \\\n  " + depfile_path(fs::absolute(path));
        if (!write_file(depfile, deps + "\n"))
            return 1;
    }
    return 0;
}
