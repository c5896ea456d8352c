#pragma once

// How a new file is written: where no one can get at it before it is complete (an unnamed file, or
// a marked name of KIV's own created exclusively), synced, and only then renamed over its final
// name, which replaces a link standing there rather than what it points to.

#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"
#include "core/platform/owned_fd.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {

// What marks the name of every temporary file KIV makes beside the file it writes:
// "<name>.kiv-partial-<pid>-<n>". No user names a file so, and nothing else of KIV does either,
// which is what lets a later run remove such a file when the run that made it is gone.
inline constexpr std::string_view temporary_marker = ".kiv-partial-";

// Whether `name` has the form of such a temporary.
bool is_temporary_name(std::string_view name);

// How a new file waits for its name: unnamed (O_TMPFILE) where the file system can, so that a
// killed run leaves nothing at all, or always under a marked temporary name.
enum class Unnamed { WhereSupported, Never };

enum class Replace { No, Yes };

// Who syncs the folder a file is renamed into: commit() itself, or the caller once after all the
// renames of its job (a job that names many files in one folder syncs it once, not once a file).
enum class FolderSync { Now, ByCaller };

// A file being written into an open folder, put under its name by commit(). Until then it is
// unnamed, or lies under a marked temporary name created exclusively without following a link;
// either way it is locked (flock) from its creation until it has its name, so that another run's
// clean-up never takes a living writer's file for a killed one's. Dropped without commit, it goes
// again.
class PendingFile {
public:
    // The hook is asked (WriteStep::CreateFile) before the file is made; `mode` is less the umask.
    static Result<PendingFile> create(int folder, std::string name, unsigned mode, WriteStepHook hook = {},
                                      Unnamed unnamed = Unnamed::WhereSupported);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    // Open for reading and writing; it stays open after commit() (the file that now has the name).
    int descriptor() const { return m_file.get(); }
    // The temporary name it lies under, empty while it is unnamed.
    const std::string& temporary_name() const { return m_temporary; }

    Result<void> write(std::string_view bytes) {
        m_synced = false;
        return write_all_steps(m_file.get(), bytes, m_hook);
    }

    // Syncs the file to disk now (WriteStep::Sync), so that commit() has no sync of the file left
    // to make: the bytes of many files can then go to disk on several threads. Bytes written
    // through descriptor() afterwards are the caller's to sync.
    Result<void> sync();

    // Syncs the file unless sync() did, then puts it under its name (WriteStep::Rename), replacing
    // whatever file or link stands there in one step; a folder there fails. With Replace::No it
    // takes the name only when nothing stands there (EEXIST otherwise): by a hard link, or on file
    // systems without them by rename_without_replacing. With FolderSync::Now the folder is synced
    // last (WriteStep::Sync), so the name outlasts a power cut once commit() returns; with
    // FolderSync::ByCaller the caller syncs it (sync_folder) before its job reports. On failure the
    // file goes; once the name is given, commit() succeeds but for the folder's sync.
    Result<void> commit(Replace replace = Replace::Yes, FolderSync folder_sync = FolderSync::Now);
    // After commit(): hands the file (now under its name) to the caller.
    OwnedFd take_descriptor() { return std::move(m_file); }

private:
    PendingFile() = default;
    void discard();
    void discard_name();

    OwnedFd m_folder; // a descriptor of its own, so the caller's may close first
    std::string m_name;
    std::string m_temporary;
    OwnedFd m_file;
    WriteStepHook m_hook;
    bool m_done = false;
    bool m_synced = false;
};

// Gives the entry `from` of one open folder the name `to` in another only where nothing stands at
// `to` (EEXIST otherwise): renameat2 with RENAME_NOREPLACE, or, on file systems without that flag
// (vfat, exFAT and FUSE ones on older kernels, some SMB mounts), a look that the name is free
// followed by a plain rename. Only a writer that takes the name in the moment between the two can
// then lose what it put there.
Result<void> rename_without_replacing(int from_folder, const std::string& from, int to_folder,
                                      const std::string& to);

} // namespace kiv::platform
