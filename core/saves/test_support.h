#pragma once

// Fixture builders for the world-save tests: gzip compression, a small NBT writer and scratch
// folders. Used by tests only.

#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kiv::saves::test_support {

inline std::string gzip(std::string_view plain) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, plain.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Writes NBT the way Minecraft does: big-endian numbers, names as 16-bit length + bytes.
class Nbt {
public:
    Nbt& compound_begin(std::string_view name) { return head(10, name); }
    Nbt& end() {
        m_bytes += '\0';
        return *this;
    }
    Nbt& string_tag(std::string_view name, std::string_view value) {
        head(8, name);
        text(value);
        return *this;
    }
    Nbt& int_tag(std::string_view name, int32_t value) {
        head(3, name);
        number(static_cast<uint32_t>(value), 4);
        return *this;
    }
    Nbt& long_tag(std::string_view name, int64_t value) {
        head(4, name);
        number(static_cast<uint64_t>(value), 8);
        return *this;
    }
    // A list of empty compounds, to exercise the skipping of lists.
    Nbt& list_of_compounds(std::string_view name, int32_t count) {
        head(9, name);
        m_bytes += '\x0a';
        number(static_cast<uint32_t>(count), 4);
        for (int32_t index = 0; index < count; ++index)
            m_bytes += '\0';
        return *this;
    }
    Nbt& raw(std::string_view bytes) {
        m_bytes += bytes;
        return *this;
    }
    const std::string& bytes() const { return m_bytes; }

private:
    Nbt& head(uint8_t type, std::string_view name) {
        m_bytes += static_cast<char>(type);
        text(name);
        return *this;
    }
    void text(std::string_view value) {
        number(value.size(), 2);
        m_bytes += value;
    }
    void number(uint64_t value, int width) {
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
            m_bytes += static_cast<char>((value >> shift) & 0xff);
    }
    std::string m_bytes;
};

inline std::filesystem::path fresh_folder(std::string_view name) {
    const auto base = std::filesystem::temp_directory_path() / ("kiv-saves-test-" + std::to_string(::getpid()));
    const auto folder = base / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

inline void write(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

} // namespace kiv::saves::test_support
