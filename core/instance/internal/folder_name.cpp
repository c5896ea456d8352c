#include "core/instance/internal/folder_name.h"

#include "core/base/text.h"

namespace kiv::instance::internal {

std::string instance_folder_name(const std::filesystem::path& path) {
    std::string last;
    bool last_is_normal = false;
    for (const auto& component : path.relative_path()) {
        const std::string& text = component.native();
        if (text.empty() || text == ".")
            continue;
        last = text;
        last_is_normal = text != "..";
    }
    if (!last_is_normal || !is_valid_utf8(last))
        return "Unknown";
    return last;
}

} // namespace kiv::instance::internal
