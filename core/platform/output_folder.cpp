#include "core/platform/output_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/unique_number.h"
#include "core/platform/files.h"

namespace kiv::platform {

namespace {

// A temporary's name keeps at most this much of the final name, so that it stays within the
// file systems' 255-byte limit.
constexpr size_t temporary_name_keep = 200;
constexpr size_t copy_piece_size = 1 << 20;
constexpr std::string_view temporary_marker = ".tmp-";

CoreError last_error() { return CoreError::from_errno(errno); }

// The lines of the system's user and group databases as getpwuid_r and getgrgid_r want them:
// they report ERANGE until the buffer is large enough.
template <typename Record, typename Lookup>
bool look_up(Record& record, std::vector<char>& buffer, Lookup lookup) {
    buffer.resize(1024);
    for (;;) {
        Record* found = nullptr;
        const int code = lookup(&record, buffer.data(), buffer.size(), &found);
        if (code == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return code == 0 && found != nullptr;
    }
}

// Whether a group is this account's own: its primary group, listing no other member. Systems
// that give every user a group of their own (with a umask of 002) make such folders group-writable.
bool is_private_group(gid_t group_id) {
    struct passwd user {};
    std::vector<char> user_buffer;
    if (!look_up(user, user_buffer, [](passwd* record, char* buffer, size_t size, passwd** found) {
            return ::getpwuid_r(::geteuid(), record, buffer, size, found);
        }))
        return false;
    if (user.pw_gid != group_id)
        return false;
    struct group group {};
    std::vector<char> group_buffer;
    if (!look_up(group, group_buffer,
                 [group_id](struct group* record, char* buffer, size_t size, struct group** found) {
                     return ::getgrgid_r(group_id, record, buffer, size, found);
                 }))
        return false;
    for (char** member = group.gr_mem; *member != nullptr; ++member)
        if (std::strcmp(*member, user.pw_name) != 0)
            return false;
    return true;
}

bool is_temporary_name(std::string_view name) {
    // "<name>.tmp-<digits>-<digits>"
    const size_t marker = name.rfind(temporary_marker);
    if (marker == std::string_view::npos || marker == 0)
        return false;
    const std::string_view numbers = name.substr(marker + temporary_marker.size());
    const size_t dash = numbers.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == numbers.size())
        return false;
    for (size_t index = 0; index < numbers.size(); ++index)
        if (index != dash && (numbers[index] < '0' || numbers[index] > '9'))
            return false;
    return true;
}

// Syncs, closes and renames a written temporary over its name; the temporary goes on failure.
Result<void> put_in_place(int folder, LockedEntry& temporary, const std::string& name,
                          const WriteStepHook& hook) {
    Result<void> done = sync_steps(temporary.descriptor.get(), hook);
    if (done)
        done = temporary.descriptor.close();
    if (done)
        done = before_step(hook, WriteStep::Rename);
    if (done && ::renameat(folder, temporary.name.c_str(), folder, name.c_str()) != 0)
        done = last_error();
    if (done.is_error())
        ::unlinkat(folder, temporary.name.c_str(), 0);
    return done;
}

} // namespace

Result<void> before_step(const WriteStepHook& hook, WriteStep step) {
    if (!hook)
        return {};
    if (const int injected = hook(step); injected != 0)
        return CoreError::from_errno(injected);
    return {};
}

CoreError file_error(std::string_view action, const fs::path& path, const CoreError& cause) {
    return CoreError::io(std::string(action) + " " + path_to_text(path) + ": " + cause.text());
}

Result<void> check_folder_is_ours(int folder, std::string_view what, const fs::path& shown) {
    struct stat info {};
    if (::fstat(folder, &info) != 0)
        return last_error();
    std::string_view reason;
    const bool others_may_write =
        (info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && !is_private_group(info.st_gid));
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        reason = "it belongs to another account";
    else if (others_may_write && (info.st_mode & S_ISVTX) == 0)
        reason = "other accounts can write into it";
    if (reason.empty())
        return {};
    return CoreError::other(std::string(what) + " " + path_to_text(shown) + " is not safe to write into: " +
                            std::string(reason) + ". Choose a folder of your own.");
}

Result<OwnedFd> open_output_folder(const fs::path& path, CreateMissing create, std::string_view what,
                                   const WriteStepHook& hook, std::vector<fs::path>* created) {
    if (path.native().find('\0') != std::string::npos)
        return CoreError::from_errno(EINVAL);
    if (create == CreateMissing::Yes) {
        fs::path folder;
        for (const fs::path& component : path) {
            folder /= component;
            if (component.empty() || component == "/" || component == "." || component == ".." ||
                is_dir(folder))
                continue;
            Result<void> made = before_step(hook, WriteStep::CreateFolder);
            if (made && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
                made = last_error();
            else if (made && created)
                created->push_back(folder);
            if (made.is_error())
                return file_error("Could not create", folder, made.error());
        }
    }
    Result<OwnedFd> opened = open_directory(path);
    if (opened.is_error())
        return file_error("Could not open", path, opened.error());
    TRY(check_folder_is_ours(opened->get(), what, path));
    return opened;
}

Result<OwnedFd> open_output_subfolder(int parent, const std::string& name, CreateMissing create,
                                      std::string_view what, const fs::path& shown, const WriteStepHook& hook,
                                      bool* created) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    OwnedFd folder{::openat(parent, name.c_str(), flags)};
    if (!folder.is_open()) {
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
        folder = OwnedFd{::openat(parent, name.c_str(), flags)};
        if (!folder.is_open())
            return file_error("Could not open", shown, last_error());
    }
    TRY(check_folder_is_ours(folder.get(), what, shown));
    return folder;
}

Result<LockedEntry> create_temporary_at(int folder, const std::string& name, unsigned mode,
                                        const WriteStepHook& hook) {
    TRY(before_step(hook, WriteStep::CreateFile));
    const std::string stem = name.substr(0, temporary_name_keep) + std::string(temporary_marker) +
                             std::to_string(::getpid()) + "-";
    return create_locked_entry([&stem] { return stem + std::to_string(next_unique_number()); },
                               [folder, mode](std::string& temporary) {
                                   return ::openat(folder, temporary.c_str(),
                                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                                   mode);
                               });
}

Result<void> write_all_steps(int descriptor, std::string_view bytes, const WriteStepHook& hook) {
    do {
        const std::string_view piece = bytes.substr(0, copy_piece_size);
        TRY(before_step(hook, WriteStep::Write));
        TRY(write_all(descriptor, piece));
        bytes.remove_prefix(piece.size());
    } while (!bytes.empty());
    return {};
}

Result<void> sync_steps(int descriptor, const WriteStepHook& hook) {
    TRY(before_step(hook, WriteStep::Sync));
    if (::fsync(descriptor) != 0)
        return last_error();
    return {};
}

Result<void> replace_file_at(int folder, const std::string& name, std::string_view content,
                             const WriteStepHook& hook) {
    LockedEntry temporary = TRY(create_temporary_at(folder, name, 0644, hook));
    if (auto written = write_all_steps(temporary.descriptor.get(), content, hook); written.is_error()) {
        ::unlinkat(folder, temporary.name.c_str(), 0);
        return written;
    }
    return put_in_place(folder, temporary, name, hook);
}

Result<void> copy_file_into(const fs::path& source, int output, const fs::path& shown,
                            const WriteStepHook& hook) {
    Result<ReadOnlyFile> input = ReadOnlyFile::open(source);
    if (input.is_error())
        return file_error("Could not read", source, input.error());
    std::string buffer(copy_piece_size, '\0');
    for (;;) {
        Result<size_t> count = input->read(buffer.data(), buffer.size());
        if (count.is_error())
            return file_error("Could not read", source, count.error());
        if (*count == 0)
            return {};
        if (auto written = write_all_steps(output, std::string_view(buffer.data(), *count), hook);
            written.is_error())
            return file_error("Could not write", shown, written.error());
    }
}

Result<void> copy_file_replacing_at(int folder, const std::string& name, const fs::path& source,
                                    const fs::path& shown, const WriteStepHook& hook) {
    Result<LockedEntry> temporary = create_temporary_at(folder, name, 0644, hook);
    if (temporary.is_error())
        return file_error("Could not write", shown, temporary.error());
    if (auto copied = copy_file_into(source, temporary->descriptor.get(), shown, hook); copied.is_error()) {
        ::unlinkat(folder, temporary->name.c_str(), 0);
        return copied;
    }
    if (auto placed = put_in_place(folder, *temporary, name, hook); placed.is_error())
        return file_error("Could not write", shown, placed.error());
    return {};
}

void remove_abandoned_temporaries(int folder, const WriteStepHook& hook) {
    remove_unlocked_entries(folder, is_temporary_name, hook);
}

std::vector<std::string> entry_names_at(int folder) {
    std::vector<std::string> names;
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0)
        return names;
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
        ::close(listed);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

void remove_tree_at(int parent, const std::string& name) {
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT)
        return;
    if (errno != EISDIR && errno != EPERM)
        return;
    {
        const OwnedFd folder{::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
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
