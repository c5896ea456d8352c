#include "core/modfile/internal/entry_text.h"

#include "core/base/text.h"

namespace kiv::modfile::internal {

Result<std::optional<MetadataText>> read_metadata_entry(const archive::ZipArchive& archive,
                                                        std::string_view name, archive::EntryBuffer& buffer) {
    const archive::ZipEntry* entry = archive.find(name);
    if (entry == nullptr)
        return std::optional<MetadataText>{};
    // Opening the entry is the first step of reading it, and only that step fails as Zip, so a
    // Zip failure is an entry that cannot be opened: one read tells both.
    auto text = archive.read_entry_into(*entry, buffer, archive::read_limits::metadata);
    if (text.is_error()) {
        if (text.error().kind() == CoreErrorKind::Zip)
            return std::optional<MetadataText>{};
        return text.release_error();
    }
    if (!is_valid_utf8(*text))
        return CoreError::io("stream did not contain valid UTF-8");
    archive::HeldMemory parse_room =
        TRY(archive::HeldMemory::take(archive.memory_account(), text->size() * parse_bytes_per_text_byte));
    return std::optional<MetadataText>(MetadataText{*text, std::move(parse_room)});
}

} // namespace kiv::modfile::internal
