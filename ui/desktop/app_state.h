#pragma once

// The shell's one piece of shared state, AppPaths (the data directory and the per-user folder),
// behind one lock that becomes poisoned when a holder fails; the search for the data directory;
// and the step that settles both folders before the window exists.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "core/base/result.h"

namespace kiv::desktop {

namespace fs = std::filesystem;

struct AppPaths {
    fs::path data_root;
    fs::path app_data_dir;
};

inline constexpr const char* poisoned_lock_text = "poisoned lock: another task failed inside";

class SharedState {
public:
    SharedState() = default;
    explicit SharedState(AppPaths paths) : m_paths(std::move(paths)) {}

    // Runs the work with the lock held. Work that throws leaves the lock poisoned, and every
    // later access fails with the poisoned text; the exception goes on to the caller.
    Result<void> hold(const std::function<void(AppPaths&)>& work);

private:
    std::mutex m_mutex;
    bool m_poisoned = false;
    AppPaths m_paths;
};

// Copies of one member each, or "poisoned lock: another task failed inside".
Result<fs::path> state_data_root(SharedState& state);
Result<fs::path> state_app_data_dir(SharedState& state);

// True when `candidate/rules/rules.json` is an existing file (links followed).
bool holds_data_marker(const fs::path& candidate);

inline constexpr int data_root_ancestor_count = 7;

// The data directory: the resource folder, then the build-time folder joined with "../.."
// (kept unsimplified), then the current folder and up to 7 of its ancestors; the build-time
// candidate when none qualifies.
fs::path locate_data_root(const std::optional<fs::path>& resource_dir, const fs::path& build_source_dir,
                          const std::optional<fs::path>& current_dir);

// The per-user folder: the roaming application-data folder joined with the identifier.
std::optional<fs::path> app_data_folder(const std::string& identifier);

// Takes every access of group and others from `path` when it is a folder or a regular file (as
// `kind` says) of this account, and not a link. Anything else is left as it is; failures change
// nothing.
enum class EntryKind { Folder, RegularFile };
void take_others_access(const fs::path& path, EntryKind kind);

// Makes the folder for this account alone: what is missing of it is created 0700 whatever the
// umask, and the folder itself, when it already is a folder (not a link) of this account, loses
// every access of group and others. Anything else is left as it is; failures are ignored.
void make_private_folder(const fs::path& folder);

// Settles both folders, makes the per-user one private (errors ignored) and returns them. The
// window does it before its web view exists, so the view's data folders are made inside a
// private folder. Without a per-user folder the data directory serves in its place; it is only
// created when missing, never made private, since it holds the program's own files.
AppPaths settle_app_paths(const fs::path& data_root, const std::optional<fs::path>& app_data_dir);

// The folder holding the running executable, when the system tells.
std::optional<fs::path> resource_folder();
std::optional<fs::path> current_folder();

} // namespace kiv::desktop
