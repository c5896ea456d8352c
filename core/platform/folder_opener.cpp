#include "core/platform/folder_opener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

#include "core/platform/file_names.h"
#include "core/platform/files.h"

namespace kiv::platform {

namespace {

// As many links as the system follows in one path before it gives up with ELOOP.
constexpr int link_limit = 40;
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

CoreError last_error() { return CoreError::from_errno(errno); }

bool is_trusted_owner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// Whether an account other than this one (and root, which can do anything anyway) may put a link
// into the folder: it belongs to another account, or its group or everyone may write into it.
bool others_may_write(const struct stat& folder) {
    return !is_trusted_owner(folder.st_uid) || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// One name still to be walked; names from a link's target do not lengthen the path shown.
struct Step {
    std::string name;
    bool from_link = false;
};

void push_front_components(std::deque<Step>& steps, const fs::path& path, bool from_link) {
    std::vector<Step> pieces;
    for (const fs::path& component : path.relative_path())
        pieces.push_back({component.native(), from_link});
    steps.insert(steps.begin(), pieces.begin(), pieces.end());
}

// A link found at `name` in the open folder `current`, opened itself (O_PATH) once: its owner is
// checked and its target read on that one descriptor, so no other link can be swapped in between.
// An entry that is no longer a link is handed back as `now_folder` when it is a folder now.
struct FoundLink {
    std::string target;
    OwnedFd now_folder;
};

Result<FoundLink> read_trusted_link(int current, const std::string& name, LinkPolicy links,
                                    const fs::path& here, int code) {
    const OwnedFd link{::openat(current, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    struct stat entry {};
    if (!link.is_open() || ::fstat(link.get(), &entry) != 0)
        return file_error("Could not open", here, CoreError::from_errno(code));
    if (S_ISDIR(entry.st_mode)) {
        // Swapped for a folder since the first look: that folder, reached through no link.
        FoundLink found;
        found.now_folder = OwnedFd{::openat(link.get(), ".", folder_flags)};
        if (!found.now_folder.is_open())
            return file_error("Could not open", here, last_error());
        return found;
    }
    if (!S_ISLNK(entry.st_mode))
        return file_error("Could not open", here, CoreError::from_errno(code));
    if (links == LinkPolicy::Never)
        return CoreError::io("Could not open " + path_to_text(here) +
                                 ": it is a link, and links are not followed into the folders written here",
                             code);
    struct stat folder {};
    if (::fstat(current, &folder) != 0)
        return file_error("Could not open", here, last_error());
    if (!is_trusted_owner(entry.st_uid) && others_may_write(folder))
        return CoreError::io("Could not open " + path_to_text(here) +
                                 ": it is a link that another account made in a folder other accounts can "
                                 "write into, and such links are not followed",
                             code);
    std::string target(static_cast<size_t>(entry.st_size) + 1, '\0');
    const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
    if (length < 0)
        return file_error("Could not open", here, last_error());
    if (static_cast<size_t>(length) >= target.size())
        return file_error("Could not open", here, CoreError::from_errno(ENAMETOOLONG));
    target.resize(static_cast<size_t>(length));
    return FoundLink{std::move(target), OwnedFd()};
}

} // namespace

Result<OwnedFd> open_folder(int base, const fs::path& path, LinkPolicy links, CreateMissing create,
                            const FolderOpening& how) {
    if (path.native().find('\0') != std::string::npos)
        return CoreError::from_errno(EINVAL);
    const fs::path& named = how.shown ? *how.shown : path;
    const auto open_start = [base](bool absolute) {
        return OwnedFd{absolute ? ::open("/", folder_flags) : ::openat(base, ".", folder_flags)};
    };
    OwnedFd current = open_start(path.is_absolute());
    if (!current.is_open())
        return file_error("Could not open", named, last_error());
    fs::path shown = how.shown ? how.shown->parent_path() : path.root_path();
    std::deque<Step> steps;
    push_front_components(steps, path, false);
    if (how.shown && !steps.empty()) {
        // The texts name the last folder as the caller shows it; the ones before it by its parents.
        fs::path parents = how.shown->parent_path();
        for (size_t index = 1; index < steps.size(); ++index)
            parents = parents.parent_path();
        shown = parents;
    }
    int followed = 0;
    while (!steps.empty()) {
        const Step step = std::move(steps.front());
        steps.pop_front();
        if (step.name.empty() || step.name == ".")
            continue;
        const fs::path here = step.from_link ? shown : shown / step.name;
        OwnedFd next{::openat(current.get(), step.name.c_str(), folder_flags)};
        if (!next.is_open() && errno == ENOENT && create == CreateMissing::Yes && !step.from_link) {
            Result<void> made = before_step(how.hook, WriteStep::CreateFolder);
            if (made && ::mkdirat(current.get(), step.name.c_str(), how.mode) == 0) {
                if (how.created)
                    how.created->push_back(here);
            } else if (made && errno != EEXIST) {
                made = last_error(); // one made meanwhile by another run is opened as it stands
            }
            if (made.is_error())
                return file_error("Could not create", here, made.error());
            next = OwnedFd{::openat(current.get(), step.name.c_str(), folder_flags)};
        }
        if (next.is_open()) {
            current = std::move(next);
            shown = here;
            continue;
        }
        const int code = errno;
        if (code != ELOOP && code != ENOTDIR)
            return file_error("Could not open", here, CoreError::from_errno(code));
        FoundLink link = TRY(read_trusted_link(current.get(), step.name, links, here, code));
        if (link.now_folder.is_open()) {
            current = std::move(link.now_folder);
            shown = here;
            continue;
        }
        if (++followed > link_limit)
            return file_error("Could not open", here, CoreError::from_errno(ELOOP));
        const fs::path link_target(link.target);
        if (link_target.is_absolute()) {
            current = open_start(true);
            if (!current.is_open())
                return file_error("Could not open", here, last_error());
        }
        // What the link names is walked in its place, shown under the link's own path.
        push_front_components(steps, link_target, true);
        shown = here;
    }
    return current;
}

Result<OwnedFd> open_directory(const fs::path& path) {
    return open_folder(AT_FDCWD, path.empty() ? fs::path(".") : path, LinkPolicy::Trusted, CreateMissing::No);
}

Result<OwnedFd> open_directory_at(int base, const fs::path& relative, CreateMissing create, unsigned mode) {
    for (const fs::path& component : relative)
        if (component != "." && !is_plain_file_name(component.native(), NameRule::Local))
            return CoreError::from_errno(EINVAL);
    Result<OwnedFd> folder =
        open_folder(base, relative, LinkPolicy::Never, create, {mode, {}, nullptr, std::nullopt});
    // The callers below an open folder of their own want the system's error alone.
    if (folder.is_error())
        return CoreError::from_errno(folder.error().os_code().value_or(EIO));
    return folder;
}

} // namespace kiv::platform
