#pragma once

// Writing into folders the user names (an update pack, a server folder) so that no one else can
// steer the writes, whoever else may write into those folders (a USB stick, a folder shared by a
// group): the folder is reached one name at a time, following a link on the way only when it is
// the user's own or stands where only the user can write; below it no link is followed at all;
// and every file is written as pending_file.h writes it, under a name of its own until it is
// complete, then renamed over its final name.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/platform/folder_opener.h"
#include "core/platform/owned_fd.h"
#include "core/platform/pending_file.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {

// Opens the folder `path` that the user named. Each name on the way is opened relative to the
// folder before it, without following a link; a link found on the way is followed only when it
// belongs to this account or to the system's root account, or when it stands in a folder that no
// other account can write into (the rule the system itself keeps for links in sticky folders such
// as /tmp, here for every folder others can write into). Any other link fails, naming it: "Could
// not open <link>: it is a link that another account made in a folder other accounts can write
// into, and such links are not followed". With CreateMissing::Yes the missing folders of the path
// itself are made (0755, less the umask), never inside a link's target; the ones made are appended
// to `created`, outermost first. Errors name the folder ("Could not create <folder>: ...", "Could
// not open <folder>: ...").
// (open_folder with LinkPolicy::Trusted from the current folder.)
Result<OwnedFd> open_output_folder(const fs::path& path, CreateMissing create, const WriteStepHook& hook = {},
                                   std::vector<fs::path>* created = nullptr);

// Opens the folder `name` (one plain name) in an open output folder (open_folder with `links`):
// LinkPolicy::Never for the folders KIV makes in the folders it writes (a pack's or a server's
// mods/), LinkPolicy::Trusted for the folders of an instance the user keeps (its mods/ may well be
// the user's own link to a store of jars, while another account's link in a shared folder is
// refused). With CreateMissing::Yes a missing one is made (0755, less the umask) and `created` is
// set. `shown` is its path for the texts; errors name it as open_output_folder's do.
Result<OwnedFd> open_output_subfolder(int parent, const std::string& name, LinkPolicy links,
                                      CreateMissing create, const fs::path& shown,
                                      const WriteStepHook& hook = {}, bool* created = nullptr);

// Replaces the file `name` in the open folder with `content` (see PendingFile: made aside,
// synced, renamed over the name; nothing is left on failure). Returns the file, open for reading
// and writing, so that what was written can be read again whatever happens to the name. The
// system's error is returned. With FolderSync::ByCaller the folder is left for the caller to sync
// once after all its renames.
Result<OwnedFd> replace_file_at(int folder, const std::string& name, std::string_view content,
                                const WriteStepHook& hook = {}, FolderSync folder_sync = FolderSync::Now);

// As replace_file_at with a copy of `source` (see copy_file_into); errors name the file as there.
Result<OwnedFd> copy_file_replacing_at(int folder, const std::string& name, const fs::path& source,
                                       const fs::path& shown, const WriteStepHook& hook = {});

// Renames the file `from` of the open folder to `to` in it, replacing the file or link that stands
// there (a folder there fails): the file is synced to disk first and the folder after, so that a
// power cut leaves the old file or the new one, complete. The hook is asked before each step.
Result<void> rename_into_place_at(int folder, const std::string& from, const std::string& to,
                                  const WriteStepHook& hook = {});

// Removes the file or link `path` (never what a link points to; a folder only when it is empty), in
// its folder as open_directory reaches it. The system's error; ENOENT when nothing stands there.
Result<void> remove_file(const fs::path& path, const WriteStepHook& hook = {});

} // namespace kiv::platform
