#pragma once

// The one way the core writes a file: everything below works on open descriptors, so that no
// path is looked up twice and no link is followed on the way. Folders are opened one plain name
// at a time relative to the open folder above; a new file is made where no one can get at it
// before it is complete (an unnamed file, or a name of KIV's own created exclusively), written,
// synced and only then renamed over its final name, which replaces a link standing there rather
// than what it points to. A hook asked before every step lets tests fail a step (a full disk) or
// end the process there (a crash).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace kiv::platform {

namespace fs = std::filesystem;

// One open file descriptor, closed when the owner goes.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int descriptor) : m_descriptor(descriptor) {}
    OwnedFd(OwnedFd&& other) noexcept;
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();

    int get() const { return m_descriptor; }
    bool is_open() const { return m_descriptor >= 0; }
    // Closes now and reports the system's error (a write that failed late shows up here).
    Result<void> close();
    // Hands the descriptor to the caller, who closes it from then on.
    int release() { return std::exchange(m_descriptor, -1); }

private:
    int m_descriptor = -1;
};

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

// Writes all bytes, at the file's position or, given an offset, there (the position stays); the
// system's error otherwise. The one write loop of the core.
Result<void> write_all(int descriptor, std::string_view bytes, std::optional<uint64_t> offset = std::nullopt);
// As write_all, in pieces of at most 1 MiB with the hook asked (WriteStep::Write) before each.
Result<void> write_all_steps(int descriptor, std::string_view bytes, const WriteStepHook& hook);
// Syncs the file or folder to disk, the hook asked first (WriteStep::Sync).
Result<void> sync_steps(int descriptor, const WriteStepHook& hook);

// Copies the regular file `source` (a link to a file is copied as the file) into the open file
// `output` at its position, with the system's copy where the file systems allow it, the hook asked
// (WriteStep::Write) before each piece. Errors name the file: "Could not read <source>: ..." or
// "Could not write <shown>: ...".
Result<void> copy_file_into(const fs::path& source, int output, const fs::path& shown,
                            const WriteStepHook& hook = {});
// As copy_file_into from the open file `input` (read from its position); `source` names it in
// the texts.
Result<void> copy_descriptor_into(int input, const fs::path& source, int output, const fs::path& shown,
                                  const WriteStepHook& hook = {});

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

// Creates the file `name` in the open folder for writing, exclusively and without following a
// link (O_CREAT | O_EXCL | O_NOFOLLOW). With ReplaceExisting::Yes a file or link that stands
// there is unlinked first (never what a link points to); a folder there fails.
enum class ReplaceExisting { No, Yes };
Result<OwnedFd> create_file_at(int folder, const std::string& name, ReplaceExisting replace,
                               unsigned mode = 0600);

// Opens the regular file `name` in the open folder for reading, without following a link and
// without waiting on a FIFO; anything but a regular file fails ("not a regular file").
Result<OwnedFd> open_regular_file_at(int folder, const std::string& name);

// A file or folder made under a fresh name and held locked (flock) through `descriptor` for as long
// as that lives, so that a later run can tell it from one a killed run left.
struct LockedEntry {
    std::string name;
    OwnedFd descriptor;
};

// Makes such an entry: `make` creates the entry `name` (or picks the name itself, as mkstemp does)
// and returns its open descriptor, or -1 with errno set, EEXIST meaning that the name is taken.
// A taken name makes `next_name` be asked again, up to a bound; so does a fresh entry that another
// run's clean-up took for an abandoned one between its creation and the lock.
Result<LockedEntry> create_locked_entry(const std::function<std::string()>& next_name,
                                        const std::function<int(std::string& name)>& make);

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

// Syncs an open folder, so that the names renamed or made in it outlast a power cut; file systems
// that cannot sync a folder (EINVAL, ENOTSUP) count as done.
Result<void> sync_folder(int folder, const WriteStepHook& hook = {});

// Whether the file system keeps the modes of its files: a change of the open file's owner execute
// bit shows, and is undone at once. exFAT, vfat and many FUSE and SMB mounts show every file with
// the mount's mode and refuse or drop such a change.
bool keeps_modes(int descriptor);

// The files one job wrote, each by the open folder it lies in and its name, so that the job can
// make sure, before it reports success, that every name it reports is still in its folder. Where
// the file system does not tell upper from lower case (exFAT, vfat, many SMB shares) "Mod.jar" and
// "mod.jar" are one name, and the second file written takes the first one's place. A last check,
// behind check_case_twins: the folder's listing tells, since the numbers of the files cannot where a
// FUSE driver numbers every name looked up anew. The folders are the caller's and must stay open
// while it checks.
class WrittenFiles {
public:
    // Records the name `name` as written in the open folder `folder`.
    void add(int folder, std::string name);

    struct TakenOver {
        std::string name; // a name written that its folder no longer lists
        std::string by;   // the name of this job that differs from it only in case
        int folder = -1;
    };
    // Every recorded name that its folder no longer lists while another name of this job that
    // differs from it only in case was written there, in the order written.
    std::vector<TakenOver> taken_over() const;

private:
    struct Entry {
        int folder;
        std::string name;
    };
    std::vector<Entry> m_entries;
};

// The text of a name taken over (see WrittenFiles), `shown` the folder it lies in: "Mod.jar and
// mod.jar are one file in <folder>, whose file system does not tell upper from lower case, so only
// one of them could be written. Rename one of them and try again."
std::string taken_over_text(const WrittenFiles::TakenOver& taken, const fs::path& shown);
// The same text for two names.
std::string case_twins_text(std::string_view first, std::string_view second, const fs::path& shown);

// The first two names of the list, in list order, that differ but are one name where case is
// ignored ("Mod.jar" and "mod.jar"); a name listed twice is one name.
std::optional<std::pair<std::string, std::string>> first_case_twins(const std::vector<std::string>& names);

// Whether the open folder tells upper from lower case in names, found out there: a probe file of a
// marked temporary name ("case-probe.kiv-partial-<pid>-<n>", see temporary_marker) is made
// exclusively and locked, its name in upper case is looked up (and read, since the probe holds its
// own name), and the probe is removed. The hook is asked before it is made (WriteStep::CreateFile)
// and removed (WriteStep::Remove); what a killed run left goes with the next clean-up.
Result<bool> tells_case_apart(int folder, const WriteStepHook& hook = {});

// Refuses, before anything is written, a job that would write two names that are one file in the
// open folder: where `names` hold case twins (first_case_twins) and the folder does not tell case
// apart, Other with case_twins_text for the first pair; the folder is probed only then.
Result<void> check_case_twins(int folder, const std::vector<std::string>& names, const fs::path& shown,
                              const WriteStepHook& hook = {});

// The names in an open folder ("." and ".." left out), in the order the system lists them; empty
// when it cannot be listed.
std::vector<std::string> entry_names_at(int folder);

// Removes the temporaries (see temporary_marker) that killed runs left in the open folder: regular
// files of this account, not held locked by any living writer. Nothing else is ever touched.
void remove_abandoned_temporaries(int folder, const WriteStepHook& hook = {});

} // namespace kiv::platform
