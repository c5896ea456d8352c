#pragma once

// Builds small jar files for tests, byte by byte, so that tests control every field: methods,
// flags, CRCs and declared sizes (for damaged and hostile archives). Used by tests only.

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/test_support/test_support.h"

namespace kiv::modfile::test_jar {

struct Entry {
    Entry(std::string entry_name, std::string entry_data, uint16_t entry_method = 8,
          uint16_t entry_flags = 0x0800, std::optional<uint32_t> crc = std::nullopt,
          std::optional<uint32_t> declared_size = std::nullopt)
        : name(std::move(entry_name)), data(std::move(entry_data)), method(entry_method), flags(entry_flags),
          crc_override(crc), declared_size_override(declared_size) {}

    std::string name;
    std::string data;
    uint16_t method = 8; // 0 stored, 8 deflate
    uint16_t flags = 0x0800;
    std::optional<uint32_t> crc_override;
    std::optional<uint32_t> declared_size_override;
    // `data` is deflate data already (made once for many entries); the CRC and size must be given.
    bool data_is_compressed = false;
};

// An entry whose deflate data is `compressed`, the compression of `plain`.
inline Entry precompressed(std::string name, std::string compressed, std::string_view plain) {
    Entry entry(std::move(name), std::move(compressed), 8, 0x0800,
                static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(plain.data()), plain.size())),
                static_cast<uint32_t>(plain.size()));
    entry.data_is_compressed = true;
    return entry;
}

// Deflate-compressed bytes: raw (zip entries) with -MAX_WBITS, gzip with 16 + MAX_WBITS.
inline std::string compress(std::string_view plain, int window_bits = -MAX_WBITS) {
    return test_support::deflate_bytes(plain, window_bits, Z_BEST_COMPRESSION, 9);
}

inline void put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}
inline void put32(std::string& out, uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

inline std::string zip_bytes(const std::vector<Entry>& entries) {
    std::string out;
    std::string central;
    for (const Entry& entry : entries) {
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const std::string body =
            entry.method == 8 && !entry.data_is_compressed ? compress(entry.data) : entry.data;
        const uint32_t crc = entry.crc_override.value_or(static_cast<uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size()))));
        const uint32_t size = entry.declared_size_override.value_or(static_cast<uint32_t>(entry.data.size()));
        auto common = [&](std::string& header) {
            put16(header, 20);
            put16(header, entry.flags);
            put16(header, entry.method);
            put16(header, 0);    // time
            put16(header, 0x21); // date 1980-01-01
            put32(header, crc);
            put32(header, static_cast<uint32_t>(body.size()));
            put32(header, size);
            put16(header, static_cast<uint32_t>(entry.name.size()));
            put16(header, 0); // extra length
        };
        put32(out, 0x04034b50);
        common(out);
        out += entry.name;
        out += body;

        put32(central, 0x02014b50);
        put16(central, 20); // made by
        common(central);
        put16(central, 0); // comment length
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        put32(central, 0); // external attributes
        put32(central, offset);
        central += entry.name;
    }
    const uint32_t central_offset = static_cast<uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(entries.size()));
    put16(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

using test_support::write_file;

inline void write_jar(const std::filesystem::path& path, const std::vector<Entry>& entries) {
    write_file(path, zip_bytes(entries));
}

// A sparse file of `size` bytes (costing a few kilobytes of disk) that ends in zip64 end records
// claiming that everything before them is the central directory of one entry.
inline void write_sparse_jar_claiming_directory(const std::filesystem::path& path, uint64_t size) {
    std::string tail;
    auto put64 = [&](uint64_t value) {
        put32(tail, static_cast<uint32_t>(value));
        put32(tail, static_cast<uint32_t>(value >> 32));
    };
    const uint64_t records_start = size - 56 - 20 - 22;
    put32(tail, 0x06064b50); // zip64 end record
    put64(44);
    put16(tail, 45);
    put16(tail, 45);
    put32(tail, 0);
    put32(tail, 0);
    put64(1);
    put64(1);
    put64(records_start);    // directory size
    put64(0);                // directory offset
    put32(tail, 0x07064b50); // zip64 locator
    put32(tail, 0);
    put64(records_start);
    put32(tail, 1);
    put32(tail, 0x06054b50); // end record
    put32(tail, 0);
    put32(tail, 0xffffffff);
    put32(tail, 0xffffffff);
    put32(tail, 0xffffffff);
    put16(tail, 0);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.seekp(static_cast<std::streamoff>(records_start));
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

inline std::string fabric_json(std::string_view id, std::string_view version = "1.0") {
    return "{\"id\": \"" + std::string(id) + "\", \"version\": \"" + std::string(version) + "\"}";
}

} // namespace kiv::modfile::test_jar
