// The layer on the real file systems users have (see core/test_support/mounts.h): exFAT and FAT
// through FUSE (no unnamed files, no hard links, no rename flags, case ignored, no modes), a FUSE
// folder that keeps no modes, ext4 and tmpfs. Each limit is found by the layer itself, in the
// folder it writes to; none is simulated.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/platform/case_check.h"
#include "core/platform/entry_listing.h"
#include "core/platform/files.h"
#include "core/platform/files_at.h"
#include "core/platform/folder_opener.h"
#include "core/platform/leftovers.h"
#include "core/platform/owned_fd.h"
#include "core/platform/pending_file.h"
#include "core/platform/staged_folder.h"
#include "core/platform/test_folders.h"
#include "core/platform/test_mounts.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {
namespace {

class FileSystems : public test_mounts::OnEachMount {
protected:
    OwnedFd folder() {
        fs::create_directories(m_root / "out");
        return open_directory(m_root / "out").value();
    }
    std::vector<std::string> names(const fs::path& relative = "out") {
        std::vector<std::string> listed = entry_names_at(open_directory(m_root / relative).value().get());
        std::sort(listed.begin(), listed.end());
        return listed;
    }
};
KIV_ON_EACH_MOUNT(FileSystems);

TEST_P(FileSystems, ANewFileTakesAFreeNameAndLeavesATakenOne) {
    const OwnedFd out = folder();
    const auto place = [&](std::string_view bytes, Replace replace) {
        PendingFile file = PendingFile::create(out.get(), "settings.key", 0600).value();
        EXPECT_TRUE(file.write(bytes));
        return file.commit(replace);
    };
    const Result<void> placed = place("first", Replace::No);
    ASSERT_TRUE(placed) << placed.error().display();
    const Result<void> refused = place("second", Replace::No);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().os_code(), EEXIST);
    EXPECT_EQ(read_file(m_root / "out/settings.key").value(), "first");
    ASSERT_TRUE(place("third", Replace::Yes));
    EXPECT_EQ(read_file(m_root / "out/settings.key").value(), "third");
    // (A FUSE driver keeps a file removed or replaced while open under a hidden name until it is
    // closed: each file here is closed when it is done.)
    EXPECT_EQ(names(), std::vector<std::string>{"settings.key"});
}

TEST_P(FileSystems, ATemporaryNameNeverCutsACharacterInTwo) {
    if (test_support::ascii_names_only(kind()))
        GTEST_SKIP() << "the FAT driver here (fusefat) refuses every name that is not ASCII";
    // 80 CJK characters are 240 bytes: more than a temporary keeps of its final name.
    std::string name;
    for (int index = 0; index < 80; ++index)
        name += "\u6f22";
    name += ".jar";
    const OwnedFd out = folder();
    PendingFile file = PendingFile::create(out.get(), name, 0644, {}, Unnamed::Never).value();
    EXPECT_TRUE(is_valid_utf8(file.temporary_name()));
    EXPECT_TRUE(is_temporary_name(file.temporary_name()));
    EXPECT_LE(file.temporary_name().size(), 255U);
    ASSERT_TRUE(file.write("jar"));
    const Result<void> committed = file.commit();
    ASSERT_TRUE(committed) << committed.error().display();
    EXPECT_EQ(names(), std::vector<std::string>{name});
}

TEST_P(FileSystems, ACommitSyncsTheFileAndThenItsFolderAfterTheRename) {
    const OwnedFd out = folder();
    for (const Replace replace : {Replace::Yes, Replace::No}) {
        SCOPED_TRACE(replace == Replace::Yes ? "replacing" : "not replacing");
        fs::remove(m_root / "out/a.json");
        std::vector<WriteStep> steps;
        PendingFile file = PendingFile::create(out.get(), "a.json", 0644, [&](WriteStep step) {
                               return steps.push_back(step), 0;
                           }).value();
        ASSERT_TRUE(file.write("a"));
        ASSERT_TRUE(file.commit(replace));
        EXPECT_EQ(steps, (std::vector<WriteStep>{WriteStep::CreateFile, WriteStep::Write, WriteStep::Sync,
                                                 WriteStep::Rename, WriteStep::Sync}));
        EXPECT_EQ(read_file(m_root / "out/a.json").value(), "a");
    }
}

TEST_P(FileSystems, ModesAreKeptOnlyWhereTheFileSystemHasThem) {
    const OwnedFd out = folder();
    PendingFile made = PendingFile::create(out.get(), "key", 0600).value();
    ASSERT_TRUE(made.commit());
    const OwnedFd file = open_regular_file_at(out.get(), "key").value();
    struct stat before {};
    ASSERT_EQ(::fstat(file.get(), &before), 0);
    EXPECT_EQ(keeps_modes(file.get()), !keeps_no_modes());
    struct stat after {};
    ASSERT_EQ(::fstat(file.get(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "the probe leaves the mode as it was";
}

// The user's own lock file is taken whatever mode the mount shows for it (exFAT shows 0755 for a
// file made 0600), held against a second run, and free again once its holder lets go.
TEST_P(FileSystems, TheUsersOwnLockFileIsTakenWhateverModeTheMountShows) {
    const OwnedFd out = folder();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "made now" : "left by an earlier run");
        Result<OwnedFd> held = take_lock_file_at(out.get(), "import.lock");
        ASSERT_TRUE(held) << held.error().display();
        const Result<OwnedFd> second = take_lock_file_at(out.get(), "import.lock");
        ASSERT_TRUE(second.is_error());
        EXPECT_EQ(second.error().os_code(), EWOULDBLOCK);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"import.lock"});

    // A folder of KIV's own and its lock, and the clean-up of one a killed run left.
    Result<LockedFolder> made = create_locked_folder_at(out.get(), ".work-", 0755);
    ASSERT_TRUE(made) << made.error().display();
    const std::string name = made->name;
    made = LockedFolder();
    remove_leftovers(
        out.get(),
        {{}, [](std::string_view entry) { return is_locked_folder_name(entry, ".work-"); }, {}, {}});
    EXPECT_EQ(names(), std::vector<std::string>{"import.lock"}) << name << " was left";
}

// Whether a folder tells case apart is found out there, and the probe leaves nothing: not when it
// is done, and not after a kill once the next clean-up ran.
TEST_P(FileSystems, AFolderIsProbedForCaseAndTheProbeLeavesNothing) {
    const OwnedFd out = folder();
    const Result<bool> apart = tells_case_apart(out.get());
    ASSERT_TRUE(apart) << apart.error().display();
    EXPECT_EQ(*apart, !ignores_case());
    EXPECT_EQ(names(), std::vector<std::string>{});

    const Result<void> checked =
        check_case_twins(out.get(), {"Mod.jar", "other.jar", "mod.jar"}, m_root / "out");
    if (ignores_case()) {
        ASSERT_TRUE(checked.is_error());
        EXPECT_EQ(checked.error().display(),
                  "Mod.jar and mod.jar are one file in " + (m_root / "out").string() +
                      ", whose file system does not tell upper from lower case, so only one of them could be "
                      "written. Rename one of them and try again.");
    } else {
        EXPECT_TRUE(checked) << checked.error().display();
    }
    EXPECT_TRUE(check_case_twins(out.get(), {"a.jar", "a.jar", "b.jar"}, m_root / "out"));
    EXPECT_EQ(names(), std::vector<std::string>{});

    test_folders::kill_before_each_step(
        2, [] {}, [&](const WriteStepHook& hook) { (void)tells_case_apart(out.get(), hook); },
        [&] {
            remove_abandoned_temporaries(out.get());
            EXPECT_EQ(names(), std::vector<std::string>{});
        });
}

// The last check: a name written that its folder no longer lists, taken by a name of the same job
// that differs only in case, is found with both (the numbers of the files prove nothing there).
TEST_P(FileSystems, ANameTakenOverByAnotherOfTheSameJobIsFoundWithBoth) {
    const OwnedFd out = folder();
    WrittenFiles written;
    for (const auto& [name, bytes] :
         {std::pair{"Mod.jar", "upper"}, {"mod.jar", "lower"}, {"mod.jar", "again"}}) {
        PendingFile file = PendingFile::create(out.get(), name, 0644).value();
        ASSERT_TRUE(file.write(bytes));
        ASSERT_TRUE(file.commit());
        written.add(out.get(), name);
    }
    const std::vector<WrittenFiles::TakenOver> taken = written.taken_over();
    if (!ignores_case()) {
        EXPECT_TRUE(taken.empty());
        return;
    }
    EXPECT_EQ(names().size(), 1U);
    ASSERT_EQ(taken.size(), 1U);
    EXPECT_EQ(taken_over_text(taken.front(), m_root / "out"),
              taken.front().name + " and " + taken.front().by + " are one file in " +
                  (m_root / "out").string() +
                  ", whose file system does not tell upper from lower case, so only one of them could be "
                  "written. Rename one of them and try again.");
    EXPECT_EQ(to_ascii_lower(taken.front().name), "mod.jar");
}

// Two names are one file only where the folder lists one of them and finds the other as well,
// and both look-ups lead to one file; the listing alone tells a name in exactly its letters.
TEST_P(FileSystems, TwoNamesAreOneFileOnlyWhereTheFileSystemFindsOneUnderBoth) {
    const OwnedFd out = folder();
    const bool beyond_ascii = !test_support::ascii_names_only(kind());
    std::vector<std::string> made = {"Mod.jar", "Other.jar"};
    if (beyond_ascii)
        made.push_back("\u00c9lan.jar");
    for (const std::string& name : made) {
        // Of one size, written together: only the file system tells them apart.
        PendingFile file = PendingFile::create(out.get(), name, 0644).value();
        ASSERT_TRUE(file.write("same"));
        ASSERT_TRUE(file.commit());
    }
    // Where the file system has hard links, a second name of the same file.
    (void)::linkat(out.get(), "Mod.jar", out.get(), "Hard.jar", 0);

    struct Case {
        std::string_view name;
        std::string first;
        std::string second;
        bool one_file_where_case_is_ignored;
        bool needs_beyond_ascii = false;
    };
    const Case cases[] = {
        {"other letters", "Mod.jar", "mod.jar", true},
        {"asked the other way round", "mod.jar", "Mod.jar", true},
        {"neither name listed", "MOD.JAR", "mod.jar", false},
        {"two files", "Mod.jar", "Other.jar", false},
        {"one name twice", "Mod.jar", "Mod.jar", false},
        {"a name not there", "Mod.jar", "missing.jar", false},
        {"a hard link is a second name the folder lists", "Mod.jar", "Hard.jar", false},
        {"letters beyond ASCII", "\u00c9lan.jar", "\u00e9lan.jar", true, true},
        {"an accent is no case", "\u00c9lan.jar", "Elan.jar", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_beyond_ascii && !beyond_ascii)
            continue;
        EXPECT_EQ(are_one_file_at(out.get(), c.first, c.second),
                  c.one_file_where_case_is_ignored && ignores_case());
    }
    EXPECT_TRUE(lists_name_at(out.get(), "Mod.jar"));
    EXPECT_FALSE(lists_name_at(out.get(), "mod.jar"));
    EXPECT_FALSE(lists_name_at(out.get(), "missing.jar"));
}

// A build into a folder that exists leaves no staging folder: its lock is closed before it goes
// (a FUSE driver keeps a file removed while open under a hidden name, and the folder would not be
// empty).
TEST_P(FileSystems, ABuildIntoAnExistingFolderLeavesNothingOfItsOwn) {
    fs::create_directories(m_root / "server/mods");
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "put in place" : "dropped");
        {
            Result<StagedFolder> staged = StagedFolder::begin(m_root / "server", "server folder");
            ASSERT_TRUE(staged) << staged.error().display();
            ASSERT_TRUE(staged->write_file("mods/a.jar", "a"));
            if (commit) {
                const Result<void> placed = staged->commit();
                ASSERT_TRUE(placed) << placed.error().display();
            }
        }
        EXPECT_EQ(names("server"), std::vector<std::string>{"mods"});
        EXPECT_EQ(names("server/mods"), std::vector<std::string>{"a.jar"});
    }
}

} // namespace
} // namespace kiv::platform
