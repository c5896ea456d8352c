#pragma once

// Private places to work in: one folder per user under the system temporary folder (created
// 0700, and used only while it is a real folder of this account that no other account can
// enter), work folders inside it that are created exclusively and removed when their owner lets
// go (or, after a killed run, by the next one), folders made 0700 whatever the umask, and files
// and folders created below an open folder without ever following a link (folder_opener.h, files_at.h).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"
#include "core/platform/leftovers.h"
#include "core/platform/owned_fd.h"

namespace kiv::platform {

namespace fs = std::filesystem;

// The name of this account's private folder under the temporary folder: "kiv-<uid>".
std::string private_temp_base_name();

// <temp>/kiv-<uid>, created 0700 when missing. It is used only when it is a folder (not a link)
// owned by this account with no access for group or others; otherwise Other "Temporary folder
// <path> is not private to this account (...)", so another account can neither read nor steer
// what is written there.
Result<fs::path> private_temp_base();

// A folder of a fixed name directly in the private base (created 0700 when missing, refused
// when something else than a folder stands there). For work that must find its files again in a
// later run, such as resumable downloads.
Result<fs::path> private_temp_folder(std::string_view name);

// Creates every missing folder of the path with mode 0700, exactly (the umask plays no part).
// Folders that already exist are left as they are.
Result<void> create_private_directories(const fs::path& path);

// A fresh folder <private base>/<prefix>/<unix ms>-<counter>, made exclusively (a name that is
// taken makes the next counter value be tried) and held for as long as the object lives: the
// destructor removes it with everything in it. While it lives its lock file is locked (see
// leftovers.h), so a later run that finds it unlocked under the prefix knows its owner was killed
// and removes it.
class WorkFolder {
public:
    static Result<WorkFolder> create(std::string_view prefix);

    WorkFolder(WorkFolder&& other) noexcept;
    WorkFolder& operator=(WorkFolder&& other) noexcept;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder();

    const fs::path& path() const { return m_path; }
    // The folder itself, open: create files below it with the *_at functions.
    int descriptor() const { return m_made.folder.get(); }

private:
    WorkFolder(fs::path path, OwnedFd holder, LockedFolder made)
        : m_path(std::move(path)), m_holder(std::move(holder)), m_made(std::move(made)) {}
    void remove();

    fs::path m_path;
    OwnedFd m_holder; // the prefix folder
    LockedFolder m_made;
};

} // namespace kiv::platform
