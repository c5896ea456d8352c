#pragma once

// The one folder opener: a folder is reached one name at a time, each relative to the open folder
// before it, and a link on the way is followed only where the link policy allows it, so that no
// other account can steer where the core writes.

#include <filesystem>
#include <optional>
#include <vector>

#include "core/base/result.h"
#include "core/platform/owned_fd.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {

namespace fs = std::filesystem;

enum class CreateMissing { No, Yes };

// Which links a folder opener follows on its way.
enum class LinkPolicy {
    // A link is followed only when it belongs to this account or to the system's root account, or
    // when it stands in a folder no other account can write into (the rule the system keeps for
    // links in sticky folders such as /tmp, here for every folder others can write into).
    Trusted,
    // No link is followed at all.
    Never,
};

struct FolderOpening {
    unsigned mode = 0755;                     // of the folders made, less the umask
    WriteStepHook hook;                       // asked before each folder is made (WriteStep::CreateFolder)
    std::vector<fs::path>* created = nullptr; // the folders made are appended, outermost first
    // The path the texts name for the folder opened; the path itself when absent.
    std::optional<fs::path> shown = std::nullopt;
};

// The one folder opener. Opens `path` (absolute, or relative to the open folder `base`; AT_FDCWD
// is the current folder) one name at a time, each relative to the folder before it and never
// through a link unless `links` allows that one. A link is opened itself once (O_PATH): its owner
// is checked and its target read on that descriptor. With CreateMissing::Yes the missing folders
// of the path itself are made, never inside a link's target. Errors name the folder: "Could not
// create <folder>: ...", "Could not open <folder>: ...", and for a link refused "Could not open
// <link>: it is a link that another account made in a folder other accounts can write into, and
// such links are not followed" (Trusted) or "...: it is a link, and links are not followed into
// the folders written here" (Never).
Result<OwnedFd> open_folder(int base, const fs::path& path, LinkPolicy links, CreateMissing create,
                            const FolderOpening& how = {});

// A folder given by a path, for the *_at functions below (open_folder, LinkPolicy::Trusted).
Result<OwnedFd> open_directory(const fs::path& path);

// The folder `relative` below the open folder `base`, one plain component at a time and never
// through a link (open_folder, LinkPolicy::Never); with CreateMissing::Yes missing folders are
// created with `mode` (less the umask). Fails with the system's error alone (ELOOP for a link,
// ENOTDIR for a file, EINVAL for a name that is not plain).
Result<OwnedFd> open_directory_at(int base, const fs::path& relative, CreateMissing create,
                                  unsigned mode = 0700);

} // namespace kiv::platform
