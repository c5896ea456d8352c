#include "core/platform/output_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/file_copies.h"
#include "core/platform/file_names.h"
#include "core/platform/files.h"
#include "core/platform/files_at.h"
#include "core/platform/pending_file.h"

namespace kiv::platform {

namespace {

CoreError last_error() { return CoreError::from_errno(errno); }

} // namespace

Result<OwnedFd> open_output_folder(const fs::path& path, CreateMissing create, const WriteStepHook& hook,
                                   std::vector<fs::path>* created) {
    return open_folder(AT_FDCWD, path, LinkPolicy::Trusted, create, {0755, hook, created, std::nullopt});
}

Result<OwnedFd> open_output_subfolder(int parent, const std::string& name, LinkPolicy links,
                                      CreateMissing create, const fs::path& shown, const WriteStepHook& hook,
                                      bool* created) {
    if (!is_plain_file_name(name, NameRule::Local))
        return file_error("Could not open", shown, CoreError::from_errno(EINVAL));
    std::vector<fs::path> made;
    Result<OwnedFd> folder = open_folder(parent, name, links, create, {0755, hook, &made, shown});
    if (created)
        *created = !made.empty();
    return folder;
}

Result<OwnedFd> replace_file_at(int folder, const std::string& name, std::string_view content,
                                const WriteStepHook& hook, FolderSync folder_sync) {
    PendingFile file = TRY(PendingFile::create(folder, name, 0644, hook));
    TRY(file.write(content));
    TRY(file.commit(Replace::Yes, folder_sync));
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

Result<void> rename_into_place_at(int folder, const std::string& from, const std::string& to,
                                  const WriteStepHook& hook) {
    if (!is_plain_file_name(from, NameRule::Local) || !is_plain_file_name(to, NameRule::Local))
        return CoreError::from_errno(EINVAL);
    {
        const OwnedFd file = TRY(open_regular_file_at(folder, from));
        TRY(sync_steps(file.get(), hook));
    }
    struct stat there {};
    if (::fstatat(folder, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode))
        return CoreError::from_errno(EISDIR);
    TRY(before_step(hook, WriteStep::Rename));
    if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0)
        return last_error();
    return sync_folder(folder, hook);
}

Result<void> remove_file(const fs::path& path, const WriteStepHook& hook) {
    const std::string name = path.filename().native();
    if (!is_plain_file_name(name, NameRule::Local))
        return CoreError::from_errno(EINVAL);
    const OwnedFd folder = TRY(open_directory(path.has_parent_path() ? path.parent_path() : fs::path(".")));
    TRY(before_step(hook, WriteStep::Remove));
    if (::unlinkat(folder.get(), name.c_str(), 0) == 0)
        return {};
    // An empty folder of that name loses nothing; one with anything in it stays.
    if ((errno == EISDIR || errno == EPERM) && ::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) == 0)
        return {};
    return last_error();
}

} // namespace kiv::platform
