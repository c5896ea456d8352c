/*
 * Decides whether a string can serve as a single file name under one of three rules. Windows has a
 * check of its own, while Local and Portable share one path on which Portable refuses more.
 */
#include "core/platform/file_names.h"

#include "core/base/text.h"

namespace kiv::platform {

namespace {

bool is_windows_file_name(std::string_view name) {
    const std::string_view trimmed = trim_white_space(name);
    if (trimmed.empty() || trimmed == "." || trimmed == "..")
        return false;
    for (const char character : name) {
        // Where char is signed, the bytes of a UTF-8 letter are negative and would count as below
        // 0x20 without the cast.
        const auto byte = static_cast<unsigned char>(character);
        if (character == '\\' || character == '/' || character == ':' || byte < 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

} // namespace

bool is_plain_file_name(std::string_view name, NameRule rule) {
    if (rule == NameRule::Windows)
        return is_windows_file_name(name);
    if (name.empty() || name == "." || name == "..")
        return false;
    // The explicit lengths keep the NUL in the set; a view made from the literal alone would end
    // before it.
    const std::string_view refused =
        rule == NameRule::Local ? std::string_view("/\0", 2) : std::string_view("/\\\0", 3);
    if (name.find_first_of(refused) != std::string_view::npos)
        return false;
    if (rule == NameRule::Local)
        return true;
    // "C:mod.jar" is refused but "ab:c" passes, as only a single ASCII letter before the colon
    // counts.
    const bool drive_prefix = name.size() >= 2 && name[1] == ':' &&
                              ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    return !drive_prefix;
}

} // namespace kiv::platform
