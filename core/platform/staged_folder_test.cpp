#include "core/platform/staged_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/files.h"
#include "core/platform/test_folders.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {
namespace {

using test_folders::Tree;
using test_folders::tree_of;

using test_support::write_file;

class StagedFolderTest : public test_folders::FolderTest {
protected:
    // A server-like folder: files in the top folder and below, and a world folder.
    void write_existing() {
        write_file(m_root / "srv/start.bat", "old start");
        write_file(m_root / "srv/mods/a.jar", "old a");
        write_file(m_root / "srv/mods/mine.jar", "the user's");
        write_file(m_root / "srv/world/level.dat", "old level");
        write_file(m_root / "precious", "the user's own");
        fs::create_symlink(m_root / "precious", m_root / "srv/mods/linked.jar");
    }
    Result<void> fill(StagedFolder& staged) {
        TRY(staged.write_file("start.bat", "new start"));
        TRY(staged.copy_files({{"mods/a.jar", m_root / "source-a.jar"}}));
        TRY(staged.write_file("mods/linked.jar", "new linked"));
        TRY(staged.write_file("config/deep/x.toml", "x"));
        TRY(staged.make_whole_folder("world"));
        TRY(staged.write_file("world/level.dat", "new level"));
        return {};
    }
    // A whole build of the server-like folder, put in place.
    Result<void> build(const WriteStepHook& hook) {
        StagedFolder staged = TRY(StagedFolder::begin(m_root / "srv", "Server folder", hook));
        TRY(fill(staged));
        return staged.commit();
    }
    void restore_existing() {
        fs::remove_all(m_root / "srv");
        write_existing();
    }
    // Runs `row` once for each way a whole folder is replaced (see swap_cases), from the
    // server-like folder as it was each time, with that folder, the number of steps a whole build
    // of it takes, and what the build leaves.
    void
    for_each_replacement(const std::function<void(const Tree& before, int steps, const Tree& after)>& row);
};

bool in_world(const std::string& relative) { return relative == "world" || relative.starts_with("world/"); }

Tree world_of(const Tree& tree) {
    Tree world;
    for (const auto& [relative, content] : tree)
        if (in_world(relative))
            world[relative] = content;
    return world;
}

// Whether a stop may have fallen between the two renames of a replacement where folders cannot be
// swapped, which leave no world in place until the next run puts the old one back.
enum class WorldAside { Allowed, No };

// What a stopped or failed replacement may leave: each file old or new, nothing of the user's lost,
// and a world, all old or all new, or else the old one whole where it was moved aside.
void expect_old_or_new_with_a_world(const Tree& now, const Tree& before, const Tree& after,
                                    WorldAside aside) {
    const auto outside_world = [](Tree tree) {
        std::erase_if(tree, [](const auto& entry) { return in_world(entry.first); });
        return tree;
    };
    test_folders::expect_old_or_new(
        outside_world(now), outside_world(before), outside_world(after),
        [](const std::string& relative) { return relative.starts_with(".kiv-staging-"); });
    const Tree world = world_of(now);
    if (world.empty() && aside == WorldAside::Allowed) {
        EXPECT_TRUE(test_folders::some_folder_holds(now, test_folders::below(before, "world")))
            << "the old world is lost";
        return;
    }
    EXPECT_TRUE(world == world_of(before) || world == world_of(after)) << ::testing::PrintToString(world);
}

// Replacing a whole folder is tried both where the file system swaps two folders in one step and
// where it cannot, as on vfat, exFAT or NFS.
enum class Swap { Available, Unavailable };

struct SwapCase {
    std::string_view name;
    Swap swap;
};

constexpr SwapCase swap_cases[] = {{"folders swapped in one step", Swap::Available},
                                   {"folders that cannot be swapped", Swap::Unavailable}};

void StagedFolderTest::for_each_replacement(
    const std::function<void(const Tree& before, int steps, const Tree& after)>& row) {
    for (const auto& c : swap_cases) {
        SCOPED_TRACE(c.name);
        std::optional<FolderSwapUnavailableForTesting> no_swap;
        if (c.swap == Swap::Unavailable)
            no_swap.emplace();
        restore_existing();
        const Tree before = tree_of(m_root / "srv");
        int steps = 0;
        ASSERT_TRUE(build([&](WriteStep) { return ++steps, 0; }));
        const Tree after = tree_of(m_root / "srv");
        row(before, steps, after);
        if (HasFailure())
            return;
    }
}

TEST_F(StagedFolderTest, ANewFolderAppearsWholeOnCommitOnly) {
    write_file(m_root / "source-a.jar", "new a");
    {
        StagedFolder staged = StagedFolder::begin(m_root / "parents/srv", "Server folder").value();
        EXPECT_FALSE(staged.existed());
        ASSERT_TRUE(fill(staged));
        EXPECT_FALSE(fs::exists(m_root / "parents/srv"));
        ASSERT_TRUE(staged.commit());
    }
    EXPECT_EQ(tree_of(m_root / "parents"), (Tree{{"srv", "/"},
                                                 {"srv/config", "/"},
                                                 {"srv/config/deep", "/"},
                                                 {"srv/config/deep/x.toml", "x"},
                                                 {"srv/mods", "/"},
                                                 {"srv/mods/a.jar", "new a"},
                                                 {"srv/mods/linked.jar", "new linked"},
                                                 {"srv/start.bat", "new start"},
                                                 {"srv/world", "/"},
                                                 {"srv/world/level.dat", "new level"}}));

    // Dropped without a commit, nothing stays: not the folder, not the parents made for it.
    {
        StagedFolder staged = StagedFolder::begin(m_root / "more/parents/srv", "Server folder").value();
        ASSERT_TRUE(fill(staged));
    }
    EXPECT_FALSE(fs::exists(m_root / "more"));
}

TEST_F(StagedFolderTest, AnExistingFolderChangesOnlyOnCommitAndNeverThroughALink) {
    write_file(m_root / "source-a.jar", "new a");
    write_existing();
    const Tree before = tree_of(m_root / "srv");
    {
        StagedFolder staged = StagedFolder::begin(m_root / "srv", "Server folder").value();
        EXPECT_TRUE(staged.existed());
        EXPECT_TRUE(staged.has_file("start.bat"));
        EXPECT_TRUE(staged.has_entry("world"));
        ASSERT_TRUE(fill(staged));
    }
    EXPECT_EQ(tree_of(m_root / "srv"), before) << "dropped without a commit";

    StagedFolder staged = StagedFolder::begin(m_root / "srv", "Server folder").value();
    ASSERT_TRUE(fill(staged));
    ASSERT_TRUE(staged.write_file("start.bat", "newest start")); // written twice, the last one counts
    ASSERT_TRUE(staged.commit());
    EXPECT_EQ(read_file(m_root / "precious").value(), "the user's own");
    EXPECT_EQ(tree_of(m_root / "srv"), (Tree{{"config", "/"},
                                             {"config/deep", "/"},
                                             {"config/deep/x.toml", "x"},
                                             {"mods", "/"},
                                             {"mods/a.jar", "new a"},
                                             {"mods/linked.jar", "new linked"},
                                             {"mods/mine.jar", "the user's"},
                                             {"start.bat", "newest start"},
                                             {"world", "/"},
                                             {"world/level.dat", "new level"}}));
}

TEST_F(StagedFolderTest, WhatStopsACommitHalfWayIsRefusedBeforeIt) {
    write_existing();
    fs::create_directories(m_root / "srv/eula.txt");
    write_file(m_root / "srv/config", "a file");
    const Tree before = tree_of(m_root / "srv");
    struct Case {
        std::string_view name;
        fs::path file;
        std::string expected;
    };
    const Case cases[] = {
        {"a folder where the file goes", "eula.txt",
         "IO error: Could not write " + (m_root / "srv/eula.txt").string() +
             ": Is a directory (os error 21)"},
        {"a file where its folder goes", "config/a.toml",
         "IO error: Could not open " + (m_root / "srv/config").string() + ": Not a directory (os error 20)"},
        {"a link where its folder goes", "linked/a.toml",
         "IO error: Could not open " + (m_root / "srv/linked").string() +
             ": it is a link, and links are not followed into the folders written here"},
        {"a name that leaves the folder", "../escape", "IO error: Invalid argument (os error 22)"},
    };
    fs::create_directory_symlink(m_root, m_root / "srv/linked");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StagedFolder staged = StagedFolder::begin(m_root / "srv", "Server folder").value();
        const Result<void> written = staged.write_file(c.file, "x");
        ASSERT_TRUE(written.is_error());
        EXPECT_EQ(written.error().display(), c.expected);
    }
    fs::remove(m_root / "srv/linked");
    EXPECT_EQ(tree_of(m_root / "srv"), before);
    EXPECT_FALSE(fs::exists(m_root / "escape"));
}

TEST_F(StagedFolderTest, ManyCopiesAreMadeOnThePoolAndNamedInListOrder) {
    write_existing();
    const Tree before = tree_of(m_root / "srv");
    std::vector<StagedFolder::FileCopy> copies;
    for (int index = 0; index < 24; ++index) {
        const fs::path source = m_root / ("source-" + std::to_string(index));
        write_file(source, "copy " + std::to_string(index));
        copies.push_back({fs::path(index % 2 == 0 ? "mods" : "config/deep") /
                              std::string("f").append(std::to_string(index)),
                          source});
    }
    copies[20].relative = "mods/a.jar"; // over the old one, and listed again below
    copies[23].relative = "mods/a.jar";
    const fs::path missing = m_root / "missing";

    struct Case {
        std::string_view name;
        std::vector<size_t> missing; // the copies whose source is gone
        std::string expected;        // the error, empty for none
        size_t named;
    };
    const Case cases[] = {
        {"all copied", {}, "", 24},
        {"the first failure in list order",
         {17, 5, 9},
         "IO error: Could not open " + missing.string() + ": No such file or directory (os error 2)",
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restore_existing();
        std::vector<StagedFolder::FileCopy> listed = copies;
        for (const size_t index : c.missing)
            listed[index].source = missing;
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::atomic<int> created_off_caller{0};
        StagedFolder staged = StagedFolder::begin(m_root / "srv", "Server folder", [&](WriteStep step) {
                                  if (inside.fetch_add(1) != 0)
                                      overlapped = true;
                                  if (step == WriteStep::CreateFile && std::this_thread::get_id() != caller)
                                      ++created_off_caller;
                                  inside.fetch_sub(1);
                                  return 0;
                              }).value();
        size_t named = 99;
        const Result<void> copied = staged.copy_files(listed, &named);
        EXPECT_EQ(copied ? "" : copied.error().display(), c.expected);
        EXPECT_EQ(named, c.named);
        EXPECT_GT(created_off_caller, 0) << "every copy was made on the calling thread";
        EXPECT_FALSE(overlapped) << "the hook was asked by two threads at once";
        if (!copied)
            continue;
        ASSERT_TRUE(staged.commit());
        const Tree now = tree_of(m_root / "srv");
        for (size_t index = 0; index < listed.size(); ++index) {
            if (listed[index].relative != "mods/a.jar") {
                EXPECT_EQ(now.at(listed[index].relative.string()), "copy " + std::to_string(index));
            }
        }
        EXPECT_EQ(now.at("mods/a.jar"), "copy 23") << "the last listed counts";
        EXPECT_EQ(now.at("mods/mine.jar"), "the user's");
    }
    restore_existing();
    // A failed list dropped leaves the folder as it was.
    {
        StagedFolder staged = StagedFolder::begin(m_root / "srv", "Server folder").value();
        std::vector<StagedFolder::FileCopy> listed = copies;
        listed[12].source = missing;
        ASSERT_TRUE(staged.copy_files(listed).is_error());
    }
    EXPECT_EQ(tree_of(m_root / "srv"), before);
}

// A staging folder as a killed run leaves it: the lock file its run made inside.
void write_killed_staging(const fs::path& staging, const std::string& file, std::string_view content) {
    write_file(staging / file, content);
    write_file(staging / ".kiv-lock", "");
    ::chmod((staging / ".kiv-lock").c_str(), 0600);
}

TEST_F(StagedFolderTest, TheStagingALivingRunHoldsStaysAndAKilledOnesGoes) {
    write_existing();
    write_killed_staging(m_root / "srv/.kiv-staging-1-1", "mods/a.jar", "left by a killed run");
    write_killed_staging(m_root / ".fresh.kiv-staging-1-1", "start.bat", "left by a killed run");
    write_killed_staging(m_root / "srv/.kiv-staging-2-2", "mods/a.jar", "a living run's");
    const int held = ::open((m_root / "srv/.kiv-staging-2-2/.kiv-lock").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    {
        StagedFolder staged = StagedFolder::begin(m_root / "srv", "Server folder").value();
        EXPECT_FALSE(fs::exists(m_root / "srv/.kiv-staging-1-1"));
        EXPECT_TRUE(fs::exists(m_root / "srv/.kiv-staging-2-2/mods/a.jar"));
        StagedFolder fresh = StagedFolder::begin(m_root / "fresh", "Server folder").value();
        EXPECT_FALSE(fs::exists(m_root / ".fresh.kiv-staging-1-1"));
    }
    ::close(held);
}

TEST_F(StagedFolderTest, AWorldAnEarlierVersionSetAsideIsPutBackAndItsFolderKept) {
    // Earlier versions locked the staging folder itself and made no lock file in it: such a folder
    // is not proven KIV's and stays, but the world it holds goes back to its place.
    write_existing();
    fs::remove_all(m_root / "srv/world");
    write_file(m_root / "srv/.kiv-staging-1-1/.kiv-replaced-world/level.dat", "old level");
    write_file(m_root / "srv/.kiv-staging-1-1/mods/a.jar", "staged a");
    { StagedFolder staged = StagedFolder::begin(m_root / "srv", "Server folder").value(); }
    EXPECT_EQ(read_file(m_root / "srv/world/level.dat").value(), "old level");
    EXPECT_EQ(read_file(m_root / "srv/.kiv-staging-1-1/mods/a.jar").value(), "staged a");
}

TEST_F(StagedFolderTest, FoldersOthersMayWriteIntoAreBuilt) {
    fs::create_directories(m_root / "shared/srv");
    ::chmod((m_root / "shared/srv").c_str(), 0777);
    ::chmod((m_root / "shared").c_str(), 0777);
    for (const fs::path& folder : {m_root / "shared/srv", m_root / "shared/new"}) {
        SCOPED_TRACE(folder.string());
        Result<StagedFolder> staged = StagedFolder::begin(folder, "Server folder");
        ASSERT_TRUE(staged) << staged.error().display();
        ASSERT_TRUE(staged->write_file("kiv.json", "{}"));
        ASSERT_TRUE(staged->commit());
    }
    EXPECT_EQ(tree_of(m_root / "shared"),
              (Tree{{"new", "/"}, {"new/kiv.json", "{}"}, {"srv", "/"}, {"srv/kiv.json", "{}"}}));
}

TEST_F(StagedFolderTest, FailuresOfEveryStepLeaveTheFolderAsItWas) {
    write_file(m_root / "source-a.jar", "new a");
    write_existing();
    const Tree before = tree_of(m_root);
    // Count the steps of a build that is dropped, then fail each in turn as a full disk would.
    int steps = 0;
    {
        StagedFolder counted = StagedFolder::begin(m_root / "srv", "Server folder", [&](WriteStep) {
                                   return ++steps, 0;
                               }).value();
        ASSERT_TRUE(fill(counted));
    }
    ASSERT_GT(steps, 8);
    for (int failing = 1; failing <= steps; ++failing) {
        SCOPED_TRACE("step " + std::to_string(failing));
        {
            int step = 0;
            Result<StagedFolder> staged = StagedFolder::begin(
                m_root / "srv", "Server folder", [&](WriteStep) { return ++step == failing ? ENOSPC : 0; });
            const Result<void> filled = staged ? fill(*staged) : Result<void>(staged.error());
            ASSERT_TRUE(filled.is_error());
            EXPECT_NE(filled.error().display().find("No space left on device (os error 28)"),
                      std::string::npos)
                << filled.error().display();
        }
        EXPECT_EQ(tree_of(m_root), before);
    }
}

// What a build copies is read by the rule of its writes, one name at a time: through another
// account's link in a folder others may write into nothing is copied, and the build fails naming
// the link, whenever that link was put there; the user's own link on the way is followed.
TEST_F(StagedFolderTest, CopiesReadTheirSourcesByTheLinkRuleOfTheWrites) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a link to another account";
    write_file(m_root / "private/secret.jar", "the user's private jar");
    write_file(m_root / "store/own.jar", "a jar of the user's store");
    const fs::path shared = m_root / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
    fs::create_symlink(m_root / "private", shared / "mods");
    ASSERT_EQ(::lchown((shared / "mods").c_str(), 12345, 12345), 0);
    fs::create_symlink(m_root / "store", shared / "own");

    StagedFolder staged = StagedFolder::begin(m_root / "srv", "Server folder").value();
    size_t named = 99;
    const Result<void> refused = staged.copy_files({{"mods/secret.jar", shared / "mods/secret.jar"}}, &named);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().display(),
              "IO error: Could not open " + (shared / "mods").string() +
                  ": it is a link that another account made in a folder other accounts can write into, "
                  "and such links are not followed");
    EXPECT_EQ(named, 0u);

    ASSERT_TRUE(staged.copy_files({{"mods/own.jar", shared / "own/own.jar"}}, &named));
    ASSERT_TRUE(staged.commit());
    EXPECT_EQ(test_folders::tree_of(m_root / "srv"),
              (Tree{{"mods", "/"}, {"mods/own.jar", "a jar of the user's store"}}));
}

TEST_F(StagedFolderTest, AKilledReplacementLeavesAWorldAndTheNextRunMendsIt) {
    write_file(m_root / "source-a.jar", "new a");
    for_each_replacement([&](const Tree& before, int steps, const Tree& after) {
        ASSERT_NE(world_of(after), world_of(before));

        test_folders::kill_before_each_step(
            steps, [&] { restore_existing(); }, [&](const WriteStepHook& hook) { (void)build(hook); },
            [&] {
                const Tree stopped = tree_of(m_root / "srv");
                expect_old_or_new_with_a_world(stopped, before, after, WorldAside::Allowed);
                // The next run, even one that fails before its commit, puts a world moved aside back
                // (the old one, though the new one lies complete beside it) and removes the rest of
                // what the stopped one left.
                { StagedFolder next = StagedFolder::begin(m_root / "srv", "Server folder").value(); }
                const Tree mended = tree_of(m_root / "srv");
                expect_old_or_new_with_a_world(mended, before, after, WorldAside::No);
                if (world_of(stopped).empty()) {
                    EXPECT_EQ(world_of(mended), world_of(before));
                }
                for (const auto& [relative, content] : mended)
                    EXPECT_FALSE(relative.starts_with(".kiv-")) << relative;
                ASSERT_TRUE(build({}));
                EXPECT_EQ(tree_of(m_root / "srv"), after);
            });
    });
}

TEST_F(StagedFolderTest, AReplacementThatFailsAtAnyStepLeavesAWorld) {
    write_file(m_root / "source-a.jar", "new a");
    for_each_replacement([&](const Tree& before, int steps, const Tree& after) {
        for (int failing = 1; failing <= steps; ++failing) {
            SCOPED_TRACE("step " + std::to_string(failing) + " of " + std::to_string(steps));
            restore_existing();
            int step = 0;
            std::optional<WriteStep> failed;
            const Result<void> built = build([&](WriteStep kind) {
                if (++step != failing)
                    return 0;
                failed = kind;
                return EIO;
            });
            const Tree now = tree_of(m_root / "srv");
            expect_old_or_new_with_a_world(now, before, after, WorldAside::No);
            // The staging folder's removal after a commit is not the build's to fail: what it leaves
            // is the next run's to remove.
            if (failed == WriteStep::Remove) {
                EXPECT_TRUE(built);
                continue;
            }
            ASSERT_TRUE(built.is_error());
            EXPECT_NE(built.error().display().find("Input/output error (os error 5)"), std::string::npos)
                << built.error().display();
            for (const auto& [relative, content] : now)
                EXPECT_FALSE(relative.starts_with(".kiv-")) << relative;
            if (HasFailure())
                return;
        }
    });
}

} // namespace
} // namespace kiv::platform
