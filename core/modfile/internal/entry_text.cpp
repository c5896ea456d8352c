#include "core/modfile/internal/entry_text.h"

#include "core/base/text.h"

namespace kiv::modfile::internal {

bool has_openable_entry(const archive::ZipArchive& archive, std::string_view name) {
    const archive::ZipEntry* entry = archive.find(name);
    return entry != nullptr && archive.open_entry(*entry).has_value();
}

Result<std::string> read_chosen_entry(const archive::ZipArchive& archive, std::string_view name) {
    const archive::ZipEntry* entry = archive.find(name);
    if (entry == nullptr)
        return CoreError::zip("file not found: " + std::string(name));
    std::string text = TRY(archive.read_entry(*entry, archive::read_limits::metadata));
    if (!is_valid_utf8(text))
        return CoreError::io("stream did not contain valid UTF-8");
    return text;
}

Result<std::optional<std::string>> read_metadata_entry(const archive::ZipArchive& archive, std::string_view name) {
    if (!has_openable_entry(archive, name))
        return std::optional<std::string>{};
    return std::optional<std::string>(TRY(read_chosen_entry(archive, name)));
}

} // namespace kiv::modfile::internal
