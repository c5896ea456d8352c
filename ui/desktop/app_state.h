#pragma once

// The shell's one piece of shared state, AppPaths (the data directory and the per-user folder),
// behind one lock that becomes poisoned when a holder fails; the search for the data directory;
// and the setup step that settles both folders once the window exists.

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

// Settles both folders, creates the per-user one (errors ignored) and returns them.
AppPaths settle_app_paths(const fs::path& data_root, const std::optional<fs::path>& app_data_dir);

// The folder holding the running executable, when the system tells.
std::optional<fs::path> resource_folder();
std::optional<fs::path> current_folder();

} // namespace kiv::desktop
