/*
 * Converts between raw bytes and numbers one byte at a time, so neither the buffer's alignment nor
 * the machine's byte order matters; the constants give the records' signatures and fixed sizes.
 */
#pragma once

// Little-endian field access for the zip records, which store every number that way.

#include <cstdint>
#include <cstring>
#include <string>

namespace kiv::archive::internal {

inline uint16_t load_u16(const unsigned char* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Each byte is widened before its shift, because a plain byte becomes a signed int and a top byte
// of 0x80 or more would run into the sign bit. Bytes 50 4b 03 04 give 0x04034b50.
inline uint32_t load_u32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

inline uint64_t load_u64(const unsigned char* bytes) {
    return static_cast<uint64_t>(load_u32(bytes)) | (static_cast<uint64_t>(load_u32(bytes + 4)) << 32);
}

inline void append_u16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}

inline void append_u32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

inline void append_u64(std::string& out, uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Record signatures (APPNOTE.TXT, section 4.3).
inline constexpr uint32_t local_header_signature = 0x04034b50;
inline constexpr uint32_t central_header_signature = 0x02014b50;
inline constexpr uint32_t end_record_signature = 0x06054b50;
inline constexpr uint32_t zip64_end_record_signature = 0x06064b50;
inline constexpr uint32_t zip64_locator_signature = 0x07064b50;
inline constexpr uint16_t zip64_extra_id = 0x0001;

// These sizes cover the fixed part of a record, signature included; names, extra fields and
// comments, where a record has them, follow it.
inline constexpr size_t local_header_size = 30;
inline constexpr size_t central_header_size = 46;
inline constexpr size_t end_record_size = 22;
inline constexpr size_t zip64_end_record_size = 56;
inline constexpr size_t zip64_locator_size = 20;

} // namespace kiv::archive::internal
