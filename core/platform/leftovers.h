#pragma once

// What a run of KIV makes to work in, and the one clean-up of what a killed run left. A work folder
// is made under a name of KIV's exact form and holds a lock file (0600) that its run created and
// holds locked while it lives: only this account can open that file, so no other account can keep
// a killed run's folder "alive", and a folder without it is not one KIV made. The clean-up takes
// only whole names of KIV's exact forms, a folder only when it holds such a lock file that no living
// run holds, and looks into nothing else: a folder that another account renamed into one of KIV's
// names, or the user's own folder of a similar name, is never touched.

#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/platform/owned_fd.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {

// The lock file inside every folder KIV makes to work in.
inline constexpr std::string_view folder_lock_name = ".kiv-lock";

// Opens the lock file `name` in the open folder (made 0600 when missing, never through a link) and
// locks it (flock, exclusive, without waiting). A file there that is not a private regular file of
// this account (another account's, a link, one others may open) is replaced by a new one first,
// since whoever else may open it could hold it for as long as they like. Where the file system
// keeps no modes, the user's own file is private whatever mode it shows (the mount decides who
// else may open it). Fails with the system's error, EWOULDBLOCK when another run holds the lock.
Result<OwnedFd> take_lock_file_at(int folder, const std::string& name, const WriteStepHook& hook = {});

// A new folder and the lock held inside it.
struct LockedFolder {
    std::string name;
    OwnedFd folder;
    OwnedFd lock; // folder_lock_name inside it, locked while this lives
};

// Where a folder's lock file lies: inside it (folder_lock_name), or beside it as "<name>.kiv-lock"
// for a folder whose every entry is its user's (a work folder that is an extracted pack's root);
// only in a folder that is this account's alone (see private_temp_base).
enum class LockPlace { Inside, Beside };

// Makes a new folder "<prefix><unix ms>-<counter>" in the open folder `holder` with `mode` (less
// the umask), exclusively (a name that is taken makes the next counter value be tried), and its
// lock file, created exclusively and held locked.
Result<LockedFolder> create_locked_folder_at(int holder, std::string_view prefix, unsigned mode,
                                             LockPlace place = LockPlace::Inside);

// Whether `name` is exactly `prefix` followed by "<digits>-<digits>", the form of the names
// create_locked_folder_at gives.
bool is_locked_folder_name(std::string_view name, std::string_view prefix);

// The forms of the names a clean-up may take, and what it does first with a folder it takes.
struct LeftoverForms {
    // KIV's temporary files (see is_temporary_name).
    std::function<bool(std::string_view)> file;
    // KIV's work folders (see is_locked_folder_name).
    std::function<bool(std::string_view)> folder;
    // Called with a killed run's folder, open and its lock held, before it goes; false keeps it.
    std::function<bool(int folder, const std::string& name)> before_removal;
    // Where the folders' lock files lie.
    LockPlace lock_place = LockPlace::Inside;
};

// Removes what killed runs left in the open folder, and nothing else:
// - a regular file of this account whose whole name has a file form, that no living run holds
//   locked;
// - a folder of this account whose whole name has a folder form and that holds the lock file its
//   run created (a regular file of this account with no other name), which no living run holds: it
//   goes with everything in it (all made by that run; links are removed, never followed);
// - an empty folder of such a name without a lock file (a run killed before it made the lock).
void remove_leftovers(int folder, const LeftoverForms& forms, const WriteStepHook& hook = {});

// Removes the temporaries (see temporary_marker) that killed runs left in the open folder: regular
// files of this account, not held locked by any living writer. Nothing else is ever touched.
void remove_abandoned_temporaries(int folder, const WriteStepHook& hook = {});

// Removes the entry `name` of the open folder, a folder with everything in it, following no link.
// Failures are ignored: what cannot be removed stays. Only for what this run made and holds.
void remove_tree_at(int parent, const std::string& name);

} // namespace kiv::platform
