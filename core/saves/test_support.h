#pragma once

// Fixture builders for the world-save tests: gzip compression and a small NBT writer, with the
// shared scratch folder. Used by tests only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/modfile/test_jar.h"

namespace kiv::saves::test_support {

inline std::string gzip(std::string_view plain) { return modfile::test_jar::compress(plain, 16 + MAX_WBITS); }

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

using ::kiv::test_support::ScratchFolder;
using ::kiv::test_support::write_file;

} // namespace kiv::saves::test_support
