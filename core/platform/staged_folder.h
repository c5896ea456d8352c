#pragma once

// A folder filled aside and put in place at the end, for jobs that must leave a folder either as
// it was or complete (server generation). A folder that does not exist yet is built whole under a
// hidden name beside it and renamed into place in one step; into a folder that exists, the new
// files are built in a hidden folder inside it and each is renamed over its old one at the end.
// Until commit() the folder's files are untouched; dropped without commit, everything the build
// made goes again, and the hidden folder a killed run left (told by the lock it holds, see
// leftovers.h) is removed by the next one, which first puts back an old whole folder that run had
// moved aside and not yet replaced, or keeps it under a visible name where its place was taken.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/platform/case_check.h"
#include "core/platform/output_folder.h"
#include "core/platform/owned_fd.h"
#include "core/platform/work_folder.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {

class StagedFolder {
public:
    // Starts building `folder`, opened as open_output_folder opens it (links on the way followed
    // only where no other account can have put them); a new folder's missing parents are made.
    // `what` names the folder in texts.
    static Result<StagedFolder> begin(const fs::path& folder, std::string_view what, WriteStepHook hook = {});

    StagedFolder(StagedFolder&& other) noexcept = default;
    StagedFolder& operator=(StagedFolder&&) = delete;
    StagedFolder(const StagedFolder&) = delete;
    StagedFolder& operator=(const StagedFolder&) = delete;
    // Without a commit: removes the staging folder and the folders the build made (in the folder
    // and above it), so the folder is as it was.
    ~StagedFolder();

    const fs::path& path() const { return m_path; }
    bool existed() const { return m_existed; }
    // The names (in the folder) of old whole folders that a killed run had moved aside and whose
    // place was taken again since: each is kept beside its replacement as "<name>.kiv-old-<unix
    // seconds>", never removed, for the caller to tell the user about.
    const std::vector<std::string>& kept_aside() const { return m_kept_aside; }

    // What the folder holds now (nothing when it did not exist): a regular file at `relative`
    // (links followed), or any entry at all (a link counts itself).
    bool has_file(const fs::path& relative) const;
    bool has_entry(const fs::path& relative) const;

    // Relative paths are plain names joined with "/" ("config/sub/a.toml").
    Result<void> make_folder(const fs::path& relative);
    // The top-level folder `name` is put in place whole by commit(), replacing whatever stands
    // there (swapped in one step where the file system can, else moved aside first and removed only
    // once the new one is in place); what is written below it goes into the staging folder only.
    Result<void> make_whole_folder(const std::string& name);
    // A file in the new folder with its content. A folder standing where an existing folder has
    // the file is refused now, so that commit() cannot stop at it half-way. Errors name the file.
    Result<void> write_file(const fs::path& relative, std::string_view content);
    // Copies of regular files into the new folder (a link on the way is followed by the link rule
    // of the writes, see source_files.h), refused as write_file refuses: each file is copied and
    // synced on the data-parallel pool and named in list order on this thread (a file listed twice
    // is as last listed), the hook asked one call at a time. The first failure in list order is
    // returned, as one copy after another would return it; `named` (when given) is then the number
    // of files before it, all put under their names, and the copies after it are dropped.
    struct FileCopy {
        fs::path relative;
        fs::path source;
    };
    Result<void> copy_files(const std::vector<FileCopy>& copies, size_t* named = nullptr);

    // Puts what was built (each file synced to disk as it was written) in place: a new folder in one rename;
    // into an existing folder each file over its old one and each whole folder, in the order they were
    // written, and then the staging folder goes (with the old whole folders swapped out). A failure part-way
    // leaves every file either old or new. Refused before anything is put in place when two files
    // written are one on this file system (names that differ only in case, where it ignores case),
    // naming both. The folders renamed into are synced before it returns.
    Result<void> commit();

private:
    StagedFolder() = default;
    // A folder below the staging folder or below the real one (made when missing, and in the real
    // one remembered for the clean-up), opened without links; the descriptors are kept.
    enum class Tree { Staging, Real };
    Result<int> folder_in(Tree tree, const fs::path& relative);
    Result<int> staging_folder(const fs::path& relative);
    Result<int> real_folder(const fs::path& relative);
    bool is_whole(const fs::path& relative) const;
    // The folder a new file goes into, with its name checked and, in an existing folder, the spot
    // it takes checked too.
    Result<int> prepare_file(const fs::path& relative);
    // Fails, naming both, when `relative` and a file of this build in its folder differ only in case
    // and the file system takes them for one (the folder probed once, see tells_case_apart).
    Result<void> check_case_twin(const fs::path& relative);
    // Removes the staging folder with everything in it, its lock last.
    void remove_staging();
    // Fails, naming both, when a file written was taken over by another one written (see WrittenFiles).
    Result<void> check_written() const;
    // Syncs the staging folder or the real one and every folder opened below it.
    Result<void> sync_folders(Tree tree);

    struct Placement {
        fs::path relative;
        bool whole = false;
    };

    fs::path m_path;
    std::string m_what;
    WriteStepHook m_hook;
    bool m_existed = false;
    bool m_done = false;
    OwnedFd m_holder;   // where the staging folder lies: the folder itself, or the one above a new one
    std::string m_name; // a new folder's name in m_holder
    std::string m_staging_name; // the staging folder's name in m_holder
    OwnedFd m_staging;          // open while the build lives
    OwnedFd m_staging_lock;     // its lock file, locked while the build lives
    std::map<fs::path, OwnedFd> m_staging_folders;
    std::map<fs::path, OwnedFd> m_real_folders;
    std::vector<fs::path> m_created_parents; // folders above a new folder, outermost first
    std::vector<fs::path> m_created_real;    // folders made inside an existing folder, in order
    std::vector<std::string> m_whole;
    std::vector<Placement> m_placements;
    std::set<fs::path> m_placed; // the files among the placements
    std::vector<std::string> m_kept_aside;
    WrittenFiles m_written; // every file written into the staging folder
    // The names of the files of each folder, by their lower-case forms, and whether the file
    // system tells them apart (found out when two of them first differ only in case).
    std::map<fs::path, std::map<std::string, std::string>> m_names_by_folder;
    std::optional<bool> m_tells_case_apart;
};

// For tests: while one lives, whole folders are replaced as on the file systems that cannot swap two
// folders in one step (vfat, exFAT, NFS, many FUSE ones refuse with EINVAL), so that that path is
// tried on any file system.
struct FolderSwapUnavailableForTesting {
    FolderSwapUnavailableForTesting();
    ~FolderSwapUnavailableForTesting();
    FolderSwapUnavailableForTesting(const FolderSwapUnavailableForTesting&) = delete;
    FolderSwapUnavailableForTesting& operator=(const FolderSwapUnavailableForTesting&) = delete;
};

} // namespace kiv::platform
