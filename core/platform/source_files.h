#pragma once

// What a job copies is read by the rule its writes keep: a link on the way to a source file or
// folder is followed only when it belongs to this account or to root, or stands in a folder no
// other account can write into (LinkPolicy::Trusted). So a member of a shared folder cannot make
// a server build or an export publish the user's private files by putting a link where the job
// reads. The user's own links (mods/ into a store of jars, say) are followed as ever.

#include <filesystem>
#include <string>

#include "core/base/result.h"
#include "core/platform/owned_fd.h"

namespace kiv::platform {

namespace fs = std::filesystem;

// Opens the regular file `name` of the open folder `folder` for reading; a link there is followed
// by the Trusted rule, and so is every link on the way to its target. `shown` names the file in
// the texts: "Could not open <shown>: it is a link that another account made in a folder other
// accounts can write into, and such links are not followed", or the system's error after
// "Could not open <shown>: ".
Result<OwnedFd> open_source_file_at(int folder, const std::string& name, const fs::path& shown);

// The same for a path: its folder opened by open_folder with LinkPolicy::Trusted.
Result<OwnedFd> open_source_file(const fs::path& path);

// A source folder, opened by open_folder with LinkPolicy::Trusted (errors name the folder).
Result<OwnedFd> open_source_folder(const fs::path& path);

} // namespace kiv::platform
