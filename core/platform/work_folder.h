#pragma once

// Private places to work in: one folder per user under the system temporary folder (created
// 0700, and used only while it is a real folder of this account that no other account can
// enter), work folders inside it that are created exclusively and removed when their owner lets
// go (or, after a killed run, by the next one), folders made 0700 whatever the umask, and files
// and folders created below an open folder without ever following a link.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"

namespace kiv::platform {

namespace fs = std::filesystem;

// One open file descriptor, closed when the owner goes.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int descriptor) : m_descriptor(descriptor) {}
    OwnedFd(OwnedFd&& other) noexcept;
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();

    int get() const { return m_descriptor; }
    bool is_open() const { return m_descriptor >= 0; }
    // Closes now and reports the system's error (a write that failed late shows up here).
    Result<void> close();
    // Hands the descriptor to the caller, who closes it from then on.
    int release() { return std::exchange(m_descriptor, -1); }

private:
    int m_descriptor = -1;
};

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
// destructor removes it with everything in it. While it lives the folder is locked, so a later
// run that finds it unlocked under the prefix knows its owner was killed and removes it.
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
    int descriptor() const { return m_lock.get(); }

private:
    WorkFolder(fs::path path, OwnedFd lock) : m_path(std::move(path)), m_lock(std::move(lock)) {}
    void remove();

    fs::path m_path;
    OwnedFd m_lock;
};

// A file or folder made under a fresh name and held locked (flock) through `descriptor` for as long
// as that lives, so that a later run can tell it from one a killed run left (see
// remove_unlocked_entries in output_folder.h).
struct LockedEntry {
    std::string name;
    OwnedFd descriptor;
};

// Makes such an entry: `make` creates the entry `name` (or picks the name itself, as mkstemp does)
// and returns its open descriptor, or -1 with errno set, EEXIST meaning that the name is taken.
// A taken name makes `next_name` be asked again, up to a bound; so does a fresh entry that another
// run's clean-up took for an abandoned one between its creation and the lock.
Result<LockedEntry> create_locked_entry(const std::function<std::string()>& next_name,
                                        const std::function<int(std::string& name)>& make);

// A new folder "<prefix><unix ms>-<counter>" in the open folder `holder`, made with `mode` (less
// the umask).
Result<LockedEntry> create_locked_folder_at(int holder, std::string_view prefix, unsigned mode);

// Opens a folder given by a path (links in the path are followed; it is the caller's own place)
// for the *_at functions below.
Result<OwnedFd> open_directory(const fs::path& path);

enum class CreateMissing { No, Yes };

// Opens the folder `relative` below the open folder `base`, one plain component at a time and
// never through a link; with CreateMissing::Yes missing folders are created with `mode` (less
// what the umask takes). A component that is a link or a file fails with the system's error
// (ELOOP, ENOTDIR).
Result<OwnedFd> open_directory_at(int base, const fs::path& relative, CreateMissing create,
                                  unsigned mode = 0700);

// Creates the file `name` in the open folder for writing, exclusively and without following a
// link (O_CREAT | O_EXCL | O_NOFOLLOW). With ReplaceExisting::Yes a file or link that stands
// there is unlinked first (never what a link points to); a folder there fails.
enum class ReplaceExisting { No, Yes };
Result<OwnedFd> create_file_at(int folder, const std::string& name, ReplaceExisting replace,
                               unsigned mode = 0600);

// Opens the regular file `name` in the open folder for reading, without following a link and
// without waiting on a FIFO; anything but a regular file fails ("not a regular file").
Result<OwnedFd> open_regular_file_at(int folder, const std::string& name);

// Writes all bytes; the system's error otherwise.
Result<void> write_all(int descriptor, std::string_view bytes);

} // namespace kiv::platform
