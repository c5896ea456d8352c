#pragma once

// Reading a metadata entry of a jar as text: looked up by exact name, present only when it can
// be opened, read whole under the metadata cap, CRC-checked by the archive reader and required
// to be UTF-8.

#include <optional>
#include <string>
#include <string_view>

#include "core/archive/zip_reader.h"
#include "core/base/result.h"

namespace kiv::modfile::internal {

// True when the archive has an entry of exactly this name that can be opened.
bool has_openable_entry(const archive::ZipArchive& archive, std::string_view name);

// The entry's text; none when the entry is missing or cannot be opened. Opening it for the read
// fails as Zip, reading it (I/O, CRC, cap, UTF-8) as Io.
Result<std::optional<std::string>> read_metadata_entry(const archive::ZipArchive& archive, std::string_view name);

// Reads an entry already chosen as present and openable: opening it again fails as Zip, reading
// it (I/O, CRC, cap, UTF-8) as Io.
Result<std::string> read_chosen_entry(const archive::ZipArchive& archive, std::string_view name);

} // namespace kiv::modfile::internal
