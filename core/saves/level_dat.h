#pragma once

// Reading a world's level.dat: gzip decoding with a size cap, a small bounds-checked NBT reader
// for the two values the world list shows (Data.LevelName and Data.LastPlayed), and the level
// name as the world list takes it. Nothing here fails loudly: damaged files give no value.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace kiv::saves {

// level.dat files are a few kilobytes; anything that inflates past this is not a level.dat, and
// the cap keeps a hostile file from exhausting memory.
inline constexpr size_t level_dat_max_decoded_size = 32 * 1024 * 1024;

// Decodes one gzip member. Fails (as Io) on damaged or truncated data and when the output would
// exceed max_output bytes.
Result<std::string> gunzip(std::string_view data, size_t max_output = level_dat_max_decoded_size);

// The file's bytes, decompressed when they begin with the gzip signature 0x1F 0x8B.
Result<std::string> decode_level_dat(std::string_view content);

// NBT strings as the game writes them: Java's modified UTF-8, in which U+0000 is C0 80 and a
// character beyond U+FFFF is its two UTF-16 surrogates, each encoded in three bytes. Gives the
// text as standard UTF-8. Standard UTF-8 is accepted as it is (other tools write names so); none
// for any other sequence: a lone surrogate, an overlong form other than C0 80, a stray or missing
// continuation byte.
std::optional<std::string> decode_modified_utf8(std::string_view bytes);

struct LevelDatValues {
    std::optional<std::string> level_name; // Data.LevelName, when a string tag of readable text
    std::optional<int64_t> last_played_ms; // Data.LastPlayed, when a long tag

    bool operator==(const LevelDatValues&) const = default;
};

// Walks the NBT document (a root compound holding the compound "Data"). None when the document
// is not well-formed NBT: lengths running past the end, unknown tag types, nesting deeper than
// Minecraft itself allows.
std::optional<LevelDatValues> read_level_dat_values(std::string_view nbt);

// The byte-level look-up used when the document cannot be walked: the first occurrence of
// "LevelName", which must be preceded by 08 00 09 (a string tag with a nine-byte name) and
// followed by a 16-bit big-endian length and that many bytes of text (see decode_modified_utf8).
std::optional<std::string> find_level_name_tag(std::string_view nbt);

// The world's name: Data.LevelName from the walked document, else the byte-level look-up;
// none when the file cannot be read or decoded or holds no readable name.
std::optional<std::string> read_level_name(const std::filesystem::path& level_dat);

} // namespace kiv::saves
