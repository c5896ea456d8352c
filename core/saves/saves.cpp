#include "core/saves/saves.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "core/platform/files.h"
#include "core/saves/level_dat.h"

namespace kiv::saves {

namespace fs = std::filesystem;

namespace {

// "unix:<seconds>" of the file's modification time; none when it cannot be read or lies before
// 1970 (the whole seconds, fractions dropped).
std::optional<std::string> last_played_text(const fs::path& level_dat) {
    struct stat info {};
    if (::stat(level_dat.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0)
        return std::nullopt;
    return "unix:" + std::to_string(info.st_mtim.tv_sec);
}

} // namespace

Result<std::vector<model::SaveInfo>> list_saves(const fs::path& instance) {
    return list_world_saves(instance);
}

Result<std::vector<model::SaveInfo>> list_world_saves(const fs::path& instance) {
    const fs::path saves_folder = instance / "saves";
    std::vector<model::SaveInfo> worlds;
    if (!platform::is_dir(saves_folder))
        return worlds;

    std::error_code error;
    fs::directory_iterator iterator(saves_folder, error);
    if (error)
        return platform::io_error(error);
    for (const fs::directory_iterator end; iterator != end; iterator.increment(error)) {
        if (error)
            return platform::io_error(error);
        const fs::directory_entry& entry = *iterator;
        // The listing's own view of the entry: a link to a world folder is not a world.
        const fs::file_status status = entry.symlink_status(error);
        if (error)
            return platform::io_error(error);
        if (status.type() != fs::file_type::directory)
            continue;
        const fs::path level_dat = entry.path() / "level.dat";
        if (!platform::is_file(level_dat))
            continue;
        model::SaveInfo world;
        world.folder_name = platform::file_name_text(entry.path());
        world.path = platform::path_to_text(entry.path());
        world.last_played = last_played_text(level_dat);
        world.level_name = read_level_name(level_dat).value_or(world.folder_name);
        worlds.push_back(std::move(world));
    }
    if (error)
        return platform::io_error(error);

    // Compared as texts, as the list has always been ordered; equal times keep listing order.
    std::stable_sort(worlds.begin(), worlds.end(),
                     [](const model::SaveInfo& left, const model::SaveInfo& right) {
                         if (left.last_played.has_value() != right.last_played.has_value())
                             return left.last_played.has_value();
                         return left.last_played.has_value() && *left.last_played > *right.last_played;
                     });
    return worlds;
}

} // namespace kiv::saves
