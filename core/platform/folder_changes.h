#pragma once

// The changes a job makes to one entry of an open folder, beside the new files of pending_file.h:
// a rename from one open folder into another, a removal, and the part file a download writes
// into. Each works relative to open folders and never through a link; the names renamed or
// removed are the caller's to sync (sync_folder) once its job has made all of them.

#include <filesystem>
#include <string>

#include "core/base/result.h"
#include "core/platform/owned_fd.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {

// Gives the entry `from` of the open folder `from_folder` the name `to` in the open folder
// `to_folder`, replacing the file or link that stands there in one step (a link is moved itself,
// never what it points to; a folder at `to` fails). The hook is asked first (WriteStep::Rename).
// The system's error.
Result<void> rename_entry_at(int from_folder, const std::string& from, int to_folder, const std::string& to,
                             const WriteStepHook& hook = {});

// Removes the file or link `name` of the open folder (never what a link points to, never a
// folder). The hook is asked first (WriteStep::Remove). The system's error; ENOENT when nothing
// stands there.
Result<void> remove_entry_at(int folder, const std::string& name, const WriteStepHook& hook = {});

// Makes the symbolic link `name` in the open folder, pointing at `target`, only where nothing
// stands at the name (EEXIST otherwise). The system's error.
Result<void> create_link_at(int folder, const std::string& name, const fs::path& target);

// What an entry whose access is closed to others must be.
enum class EntryType { RegularFile, Folder };

// Takes every access of the group and of others away from the entry `path` (reached as the system
// reaches a path, but not through a link at its own name) when it is a `type` of this account:
// a folder or file that earlier versions made readable by everyone. Anything else, or an entry
// that cannot be opened, is left as it is; so is one whose file system keeps no modes.
void close_to_others(const fs::path& path, EntryType type);

// How a download's part file is opened: a new one for a download from the start, the one that
// stands there for a download that resumes.
enum class PartStart { Fresh, Append };

// Opens the part file `name` of the open folder for writing, never through a link: with
// PartStart::Fresh a new file (0644 less the umask) made exclusively, a file or link standing at
// the name removed first (never what a link points to; a folder there fails); with
// PartStart::Append the regular file standing there, written at its end. The system's error.
Result<OwnedFd> open_part_file_at(int folder, const std::string& name, PartStart start);

} // namespace kiv::platform
