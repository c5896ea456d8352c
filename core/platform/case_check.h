#pragma once

// What a job checks of the file system it writes to: whether it keeps modes, and whether it tells
// upper from lower case, both before anything is written (case twins among the names) and before
// the job reports (a name that another of its names took over).

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {

namespace fs = std::filesystem;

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

// Whether the two different names `first` and `second` of the open folder are one file there, as
// the file system shows it: the folder lists one of them and not the other, which it finds all the
// same (a name looked up in other letters than the folder lists it, where upper and lower case are
// one), and the two look-ups lead to the same file: the same inode, or, where a FUSE driver numbers
// every name looked up anew, a regular file of the same mode, size, times and bytes. Two names the
// folder lists both are two files (hard links to one file included); equal names are not asked
// about and give false. Ask before a name is given to another file: for a moment after a rename
// over a name in other letters, a FUSE driver (exfat-fuse) still shows the file it replaced.
bool are_one_file_at(int folder, const std::string& first, const std::string& second);
// The test are_one_file_at makes first, on the two look-ups' states alone: one device, and the same
// inode or a regular file of the same mode, size and times. False says they are two files.
bool may_be_one_file(const struct stat& one, const struct stat& other);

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

} // namespace kiv::platform
