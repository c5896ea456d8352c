#include "core/platform/output_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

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

} // namespace

Result<OwnedFd> open_output_folder(const fs::path& path, CreateMissing create, const WriteStepHook& hook,
                                   std::vector<fs::path>* created) {
    if (path.native().find('\0') != std::string::npos)
        return CoreError::from_errno(EINVAL);
    const auto open_start = [](bool absolute) { return OwnedFd{::open(absolute ? "/" : ".", folder_flags)}; };
    OwnedFd current = open_start(path.is_absolute());
    if (!current.is_open())
        return file_error("Could not open", path, last_error());
    fs::path shown = path.root_path();
    std::deque<Step> steps;
    push_front_components(steps, path, false);
    int links = 0;
    while (!steps.empty()) {
        const Step step = std::move(steps.front());
        steps.pop_front();
        if (step.name.empty() || step.name == ".")
            continue;
        const fs::path here = step.from_link ? shown : shown / step.name;
        OwnedFd next{::openat(current.get(), step.name.c_str(), folder_flags)};
        if (!next.is_open() && errno == ENOENT && create == CreateMissing::Yes && !step.from_link) {
            Result<void> made = before_step(hook, WriteStep::CreateFolder);
            if (made && ::mkdirat(current.get(), step.name.c_str(), 0755) != 0 && errno != EEXIST)
                made = last_error();
            else if (made && created)
                created->push_back(here);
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
        struct stat entry {};
        if ((code != ELOOP && code != ENOTDIR) ||
            ::fstatat(current.get(), step.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(entry.st_mode))
            return file_error("Could not open", here, CoreError::from_errno(code));
        struct stat folder {};
        if (::fstat(current.get(), &folder) != 0)
            return file_error("Could not open", here, last_error());
        if (!is_trusted_owner(entry.st_uid) && others_may_write(folder))
            return CoreError::io("Could not open " + path_to_text(here) +
                                 ": it is a link that another account made in a folder other accounts can "
                                 "write into, and such links are not followed");
        if (++links > link_limit)
            return file_error("Could not open", here, CoreError::from_errno(ELOOP));
        std::string target(static_cast<size_t>(entry.st_size) + 1, '\0');
        const ssize_t length = ::readlinkat(current.get(), step.name.c_str(), target.data(), target.size());
        if (length < 0)
            return file_error("Could not open", here, last_error());
        if (static_cast<size_t>(length) >= target.size())
            return file_error("Could not open", here, CoreError::from_errno(ENAMETOOLONG));
        target.resize(static_cast<size_t>(length));
        const fs::path link_target(target);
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

Result<OwnedFd> open_output_subfolder(int parent, const std::string& name, CreateMissing create,
                                      const fs::path& shown, const WriteStepHook& hook, bool* created) {
    OwnedFd folder{::openat(parent, name.c_str(), folder_flags)};
    if (folder.is_open())
        return folder;
    struct stat info {};
    if (errno == ENOTDIR && ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode))
        return CoreError::io("Could not open " + path_to_text(shown) +
                             ": it is a link, and links are not followed into the folders written here");
    if (errno != ENOENT || create == CreateMissing::No)
        return file_error("Could not open", shown, last_error());
    Result<void> made = before_step(hook, WriteStep::CreateFolder);
    if (made && ::mkdirat(parent, name.c_str(), 0755) != 0)
        made = last_error();
    if (made.is_error())
        return file_error("Could not create", shown, made.error());
    if (created)
        *created = true;
    folder = OwnedFd{::openat(parent, name.c_str(), folder_flags)};
    if (!folder.is_open())
        return file_error("Could not open", shown, last_error());
    return folder;
}

Result<OwnedFd> replace_file_at(int folder, const std::string& name, std::string_view content,
                                const WriteStepHook& hook) {
    PendingFile file = TRY(PendingFile::create(folder, name, 0644, hook));
    TRY(file.write(content));
    TRY(file.commit());
    return file.take_descriptor();
}

Result<OwnedFd> copy_file_replacing_at(int folder, const std::string& name, const fs::path& source,
                                       const fs::path& shown, const WriteStepHook& hook) {
    Result<PendingFile> file = PendingFile::create(folder, name, 0644, hook);
    if (file.is_error())
        return file_error("Could not write", shown, file.error());
    TRY(copy_file_into(source, file->descriptor(), shown, hook));
    if (auto placed = file->commit(); placed.is_error())
        return file_error("Could not write", shown, placed.error());
    return file->take_descriptor();
}

void remove_tree_at(int parent, const std::string& name) {
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT)
        return;
    if (errno != EISDIR && errno != EPERM)
        return;
    {
        const OwnedFd folder{::openat(parent, name.c_str(), folder_flags)};
        if (!folder.is_open())
            return;
        for (const std::string& entry : entry_names_at(folder.get()))
            remove_tree_at(folder.get(), entry);
    }
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

void remove_unlocked_entries(int folder, const std::function<bool(std::string_view)>& matches,
                             const WriteStepHook& hook) {
    for (const std::string& name : entry_names_at(folder)) {
        if (!matches(name))
            continue;
        const OwnedFd entry{::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        struct stat info {};
        if (!entry.is_open() || ::fstat(entry.get(), &info) != 0 || info.st_uid != ::geteuid() ||
            !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)))
            continue;
        // Held until the entry is gone, so no writer can take it up half-way.
        if (::flock(entry.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (before_step(hook, WriteStep::Remove).is_error())
            continue;
        remove_tree_at(folder, name);
    }
}

} // namespace kiv::platform
