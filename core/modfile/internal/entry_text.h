#pragma once

// Reading a metadata entry of a jar as text: looked up by exact name, present only when it can
// be opened, read whole under the metadata cap, CRC-checked by the archive reader and required
// to be UTF-8. The text comes with the memory it takes, and what parsing it may build, held from
// the archive's account.

#include <optional>
#include <string>
#include <string_view>

#include "core/archive/memory_budget.h"
#include "core/archive/zip_reader.h"
#include "core/base/result.h"

namespace kiv::modfile::internal {

// What the JSON and TOML readers may build from one byte of text at most: 64 bytes (an array of
// one-digit numbers gives a value of some 56 bytes, in a vector that may have doubled, for each
// two bytes).
inline constexpr uint64_t parse_bytes_per_text_byte = 64;

struct MetadataText {
    std::string text;
    archive::HeldMemory memory; // the text and room for its parse; keep it until the parse is done
};

// True when the archive has an entry of exactly this name that can be opened.
bool has_openable_entry(const archive::ZipArchive& archive, std::string_view name);

// The entry's text; none when the entry is missing or cannot be opened. Opening it for the read
// fails as Zip, reading it (I/O, CRC, cap, UTF-8, memory) as Io.
Result<std::optional<MetadataText>> read_metadata_entry(const archive::ZipArchive& archive,
                                                        std::string_view name);

// Reads an entry already chosen as present and openable: opening it again fails as Zip, reading
// it (I/O, CRC, cap, UTF-8, memory) as Io.
Result<MetadataText> read_chosen_entry(const archive::ZipArchive& archive, std::string_view name);

} // namespace kiv::modfile::internal
