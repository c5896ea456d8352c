/*
 * Guards the two folder paths with a mutex and a failure flag, and works out what those paths are
 * at start-up. resource_folder and current_folder yield optional candidates of the kind
 * locate_data_root takes; its answer and that of app_data_folder fit settle_app_paths, whose
 * result can fill a SharedState. From then on the two getters go through hold and hand out copies,
 * so their callers keep no reference into the locked data. A lookup the system refuses becomes an
 * empty optional, not an error.
 */
#include "ui/desktop/app_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/environment.h"
#include "core/platform/files.h"
#include "core/platform/folder_changes.h"
#include "core/platform/folder_opener.h"
#include "core/platform/output_folder.h"
#include "core/platform/work_folder.h"

namespace kiv::desktop {

// The mutex is not recursive: work that calls hold or one of the getters on the same state would
// deadlock.
Result<void> SharedState::hold(const std::function<void(AppPaths&)>& work) {
    std::lock_guard lock(m_mutex);
    if (m_poisoned)
        return CoreError::other(poisoned_lock_text);
    try {
        work(m_paths);
    } catch (...) {
        // Set while the lock is still held. The guard lets go as the rethrown exception leaves, so
        // the next holder already sees the flag.
        m_poisoned = true;
        throw;
    }
    return {};
}

namespace {

Result<fs::path> copy_member(SharedState& state, fs::path AppPaths::*member) {
    fs::path copy;
    TRY(state.hold([&](AppPaths& paths) { copy = paths.*member; }));
    return copy;
}

} // namespace

Result<fs::path> state_data_root(SharedState& state) { return copy_member(state, &AppPaths::data_root); }
Result<fs::path> state_app_data_dir(SharedState& state) {
    return copy_member(state, &AppPaths::app_data_dir);
}

bool holds_data_marker(const fs::path& candidate) {
    return platform::is_file(candidate / "rules" / "rules.json");
}

fs::path locate_data_root(const std::optional<fs::path>& resource_dir, const fs::path& build_source_dir,
                          const std::optional<fs::path>& current_dir) {
    if (resource_dir && holds_data_marker(*resource_dir))
        return *resource_dir;
    const fs::path build_candidate = build_source_dir / ".." / "..";
    if (holds_data_marker(build_candidate))
        return build_candidate;
    if (current_dir) {
        fs::path folder = *current_dir;
        // The bound is inclusive because step 0 tests the current folder itself: steps 0 to 7 look
        // at up to eight folders.
        for (int step = 0; step <= data_root_ancestor_count; ++step) {
            if (holds_data_marker(folder))
                return folder;
            // The parent of the root is the root again, so going on would test the same folder
            // until the steps run out.
            if (!folder.has_relative_path())
                break; // the root: no further ancestors
            folder = folder.parent_path();
        }
    }
    return build_candidate;
}

std::optional<fs::path> app_data_folder(const std::string& identifier) {
    auto roaming = platform::roaming_app_data_dir();
    if (!roaming)
        return std::nullopt;
    return *roaming / identifier;
}

void take_others_access(const fs::path& path, EntryKind kind) {
    platform::close_to_others(path, kind == EntryKind::Folder ? platform::EntryType::Folder
                                                              : platform::EntryType::RegularFile);
}

void make_private_folder(const fs::path& folder) {
    (void)platform::create_private_directories(folder);
    take_others_access(folder, EntryKind::Folder);
}

AppPaths settle_app_paths(const fs::path& data_root, const std::optional<fs::path>& app_data_dir) {
    AppPaths paths{data_root, app_data_dir.value_or(data_root)};
    // The per-user folder, KIV's own, holds the settings, the key that seals them and the pack
    // cache, and is made private. Without one the data directory serves, and stays as it is:
    // it holds the program's rules/ for every account that runs it.
    if (app_data_dir)
        make_private_folder(*app_data_dir);
    else
        (void)platform::open_output_folder(paths.app_data_dir, platform::CreateMissing::Yes);
    return paths;
}

std::optional<fs::path> resource_folder() {
    std::error_code error;
    const auto executable = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return executable.parent_path();
}

std::optional<fs::path> current_folder() {
    std::error_code error;
    auto folder = fs::current_path(error);
    if (error)
        return std::nullopt;
    return folder;
}

} // namespace kiv::desktop
