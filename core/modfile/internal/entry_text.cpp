#include "core/modfile/internal/entry_text.h"

#include <algorithm>

#include "core/base/text.h"

namespace kiv::modfile::internal {

bool has_openable_entry(const archive::ZipArchive& archive, std::string_view name) {
    const archive::ZipEntry* entry = archive.find(name);
    return entry != nullptr && archive.open_entry(*entry).has_value();
}

Result<MetadataText> read_chosen_entry(const archive::ZipArchive& archive, std::string_view name) {
    const archive::ZipEntry* entry = archive.find(name);
    if (entry == nullptr)
        return CoreError::zip("file not found: " + std::string(name));
    // An entry above the cap is refused by the read itself, in its own words.
    const uint64_t size = std::min(entry->uncompressed_size, archive::read_limits::metadata.max_bytes);
    MetadataText metadata;
    metadata.memory =
        TRY(archive::HeldMemory::take(archive.memory_account(), size * (1 + parse_bytes_per_text_byte)));
    metadata.text = TRY(archive.read_entry(*entry, archive::read_limits::metadata));
    if (!is_valid_utf8(metadata.text))
        return CoreError::io("stream did not contain valid UTF-8");
    return metadata;
}

Result<std::optional<MetadataText>> read_metadata_entry(const archive::ZipArchive& archive,
                                                        std::string_view name) {
    if (!has_openable_entry(archive, name))
        return std::optional<MetadataText>{};
    return std::optional<MetadataText>(TRY(read_chosen_entry(archive, name)));
}

} // namespace kiv::modfile::internal
