#pragma once

// Writing into folders the user names (an update pack, a server folder) so that no one else can
// steer the writes: a folder another account could change is refused, every file is written under
// a temporary name that is created exclusively without following a link and then renamed over its
// final name (which replaces a link standing there, never what it points to), the temporaries a
// killed run left are found again and removed, and a hook lets tests stop or fail the work before
// every step.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/platform/work_folder.h"

namespace kiv::platform {

enum class WriteStep { CreateFolder, CreateFile, Write, Sync, Rename, Remove };

// Called before each step that changes a file or folder. It returns 0 to go on, or an errno value
// that the step then fails with as if the system had reported it (how tests fill the disk); a test
// may also end the process there, as a crash would. An empty function is no hook.
using WriteStepHook = std::function<int(WriteStep)>;

// Runs the hook before a step: the error it injects, if any.
Result<void> before_step(const WriteStepHook& hook, WriteStep step);

// An error about one file or folder: Io "<action> <path>: <the cause's text>", for example
// "Could not write /srv/mods/a.jar: No space left on device (os error 28)".
CoreError file_error(std::string_view action, const fs::path& path, const CoreError& cause);

// Refuses, with Other "<what> <path> is not safe to write into: <reason>. Choose a folder of your
// own.", an open folder that another account could change: one that belongs to another account
// (the system's root account aside, which can change anything anyway), or that another account
// may write into, unless the folder is sticky (then no one can rename or remove what another
// account made in it, as in /tmp). A group's write permission counts unless the group is this
// account's own private group (its primary group, with no other member).
Result<void> check_folder_is_ours(int folder, std::string_view what, const fs::path& shown);

// Opens the folder `path` (links on the way are followed: the caller named it) and checks it with
// check_folder_is_ours. With CreateMissing::Yes the folder and its missing parents are made first
// (0755, less the umask); the ones made are appended to `created`, outermost first. Errors name
// the folder ("Could not create <folder>: ...", "Could not open <folder>: ...").
Result<OwnedFd> open_output_folder(const fs::path& path, CreateMissing create, std::string_view what,
                                   const WriteStepHook& hook = {}, std::vector<fs::path>* created = nullptr);

// Opens the folder `name` (one plain name) in an open output folder, never through a link, and
// checks it the same way; with CreateMissing::Yes a missing one is made (0755, less the umask) and
// `created` is set. `shown` is its path for the texts; errors name it as open_output_folder's do.
Result<OwnedFd> open_output_subfolder(int parent, const std::string& name, CreateMissing create,
                                      std::string_view what, const fs::path& shown,
                                      const WriteStepHook& hook = {}, bool* created = nullptr);

// A file to be written under a temporary name "<name>.tmp-<pid>-<n>": created exclusively, never
// through a link, and locked for as long as it is held (see LockedEntry), so that
// remove_abandoned_temporaries knows a living writer's file from a killed one's.
Result<LockedEntry> create_temporary_at(int folder, const std::string& name, unsigned mode,
                                        const WriteStepHook& hook = {});

// Writes all bytes, the hook asked before each piece.
Result<void> write_all_steps(int descriptor, std::string_view bytes, const WriteStepHook& hook);

// Syncs an open file to disk, the hook asked first.
Result<void> sync_steps(int descriptor, const WriteStepHook& hook);

// Replaces the file `name` in the open folder with `content`: a temporary file, synced, renamed
// over the name. The temporary is removed again on every failure. The system's error is returned.
Result<void> replace_file_at(int folder, const std::string& name, std::string_view content,
                             const WriteStepHook& hook = {});

// Copies the regular file `source` (a link to a file is copied as the file) into the open file
// `output`, the hook asked before each piece. Errors name the file: "Could not read <source>: ..."
// or "Could not write <shown>: ...".
Result<void> copy_file_into(const fs::path& source, int output, const fs::path& shown,
                            const WriteStepHook& hook = {});

// As replace_file_at with a copy of `source` (see copy_file_into); errors name the file as there.
Result<void> copy_file_replacing_at(int folder, const std::string& name, const fs::path& source,
                                    const fs::path& shown, const WriteStepHook& hook = {});

// Removes the regular files "<name>.tmp-<pid>-<n>" of this account in the open folder that no
// writer holds any more: what a killed run left.
void remove_abandoned_temporaries(int folder, const WriteStepHook& hook = {});

// Removes the files and folders of this account in the open folder whose names `matches` accepts
// and that no living run holds locked (flock): what a killed run left. A folder goes with
// everything in it; links are removed, never followed.
void remove_unlocked_entries(int folder, const std::function<bool(std::string_view)>& matches,
                             const WriteStepHook& hook = {});

// Removes the entry `name` of the open folder, a folder with everything in it, following no link.
// Failures are ignored: what cannot be removed stays.
void remove_tree_at(int parent, const std::string& name);

// The names in an open folder ("." and ".." left out), in the order the system lists them; empty
// when it cannot be listed.
std::vector<std::string> entry_names_at(int folder);

} // namespace kiv::platform
