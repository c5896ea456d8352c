#include "core/platform/file_names.h"

namespace kiv::platform {

bool is_plain_file_name(std::string_view name, NameRule rule) {
    if (name.empty() || name == "." || name == "..")
        return false;
    const std::string_view refused =
        rule == NameRule::Local ? std::string_view("/\0", 2) : std::string_view("/\\\0", 3);
    if (name.find_first_of(refused) != std::string_view::npos)
        return false;
    if (rule == NameRule::Local)
        return true;
    const bool drive_prefix = name.size() >= 2 && name[1] == ':' &&
                              ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    return !drive_prefix;
}

} // namespace kiv::platform
