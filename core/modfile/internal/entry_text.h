#pragma once

// Reading a metadata entry of a jar as text: looked up by exact name, present only when it can
// be opened, read whole under the metadata cap into the jar's entry buffer, CRC-checked by the
// archive reader and required to be UTF-8. The text comes with room for its parse held from the
// archive's account.

#include <optional>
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
    std::string_view text;          // in the entry buffer, until its next read
    archive::HeldMemory parse_room; // keep it until the parse is done
};

// The entry's text; none when the archive has no entry of that name or the entry cannot be
// opened (the read's Zip failures: encrypted, unsupported method, damaged local header). Reading
// it (I/O, CRC, cap, UTF-8, memory) fails as Io.
Result<std::optional<MetadataText>> read_metadata_entry(const archive::ZipArchive& archive,
                                                        std::string_view name, archive::EntryBuffer& buffer);

} // namespace kiv::modfile::internal
