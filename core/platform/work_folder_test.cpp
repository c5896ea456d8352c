/*
 * Runs the private folder code and the link-refusing file helpers against real files, in a
 * temporary tree of each test's own. The fixture points TMPDIR into that tree and clears the
 * umask, so the private base and every work folder land below m_root with exactly the modes the
 * code asks for. Tests plant folders, links, pipes or leftovers first, then call the code and
 * check modes, contents and error texts. TMPDIR and the umask belong to the whole process, so
 * TearDown must put both back.
 */
#include "core/platform/work_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/platform/files.h"
#include "core/platform/files_at.h"
#include "core/platform/folder_opener.h"
#include "core/platform/owned_fd.h"
#include "core/platform/test_folders.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {
namespace {

// Uses lstat, so a link is judged by itself and not by its target. The mask drops the file type
// and keeps the permission and special bits: 040700 becomes 0700.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

using test_support::write_file;

// A file that cannot be opened reads as empty text, so comparing with non-empty text also fails
// when the file is missing.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own temporary folder (TMPDIR) and a umask that grants everything, so what
// the code itself asks for shows in the modes.
class WorkFolderTest : public test_folders::FolderTest {
protected:
    void SetUp() override {
        // A fatal failure in the base SetUp only returns from that function; the wrapper makes
        // this one stop too, before the environment is touched.
        ASSERT_NO_FATAL_FAILURE(FolderTest::SetUp());
        // Copied into a string before setenv, which may invalidate the pointer getenv returned.
        if (const char* earlier = ::getenv("TMPDIR"))
            m_earlier_tmpdir = earlier;
        ::setenv("TMPDIR", (m_root / "tmp").c_str(), 1);
        fs::create_directories(m_root / "tmp");
        // With a mask such as 077, a folder wrongly asked for as 0777 would still come out 0700
        // and the mode checks would pass.
        m_earlier_umask = ::umask(0);
    }
    void TearDown() override {
        ::umask(m_earlier_umask);
        // Empty stands for a TMPDIR that was not set, so it is unset again and not left as an
        // empty value.
        if (m_earlier_tmpdir.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", m_earlier_tmpdir.c_str(), 1);
        FolderTest::TearDown();
    }
    // Built without calling private_temp_base, so its result can be compared with this; for uid
    // 1000 it ends in tmp/kiv-1000.
    fs::path base() const { return m_root / "tmp" / private_temp_base_name(); }

    std::string m_earlier_tmpdir;
    // TearDown runs even when SetUp stops early, and then sets this value.
    mode_t m_earlier_umask = 022;
};

TEST_F(WorkFolderTest, PrivateBaseIsMade0700AndRefusedWhenOthersCouldSteerIt) {
    auto made = private_temp_base();
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(*made, base());
    EXPECT_EQ(mode_of(base()), 0700u);
    // Clears the name, so that each case below can plant its own entry there.
    fs::remove_all(base());

    struct Case {
        std::string_view name;
        std::function<void(const fs::path&)> plant;
    };
    // Each entry breaks one condition of the privacy check. For the first two it is the mode: 0777
    // & 0077 leaves 077 and 0750 & 0077 leaves 050, where zero is required.
    const Case cases[] = {
        {"open to everyone", [](const fs::path& at) { fs::create_directory(at), ::chmod(at.c_str(), 0777); }},
        {"readable by the group",
         [](const fs::path& at) { fs::create_directory(at), ::chmod(at.c_str(), 0750); }},
        {"a link to a folder of the planter",
         [this](const fs::path& at) {
             // The target is a 0700 folder of this account, so it would pass if the link were
             // followed. Only lstat, which sees the link itself, makes the check refuse it.
             fs::create_directories(m_root / "planted");
             ::chmod((m_root / "planted").c_str(), 0700);
             fs::create_directory_symlink(m_root / "planted", at);
         }},
        {"a file", [](const fs::path& at) { write_file(at, "x"); }},
        {"owned by another account",
         [](const fs::path& at) {
             // Mode 0700 is right here, so the owner alone can cause the refusal.
             fs::create_directory(at);
             ::chmod(at.c_str(), 0700);
             ASSERT_EQ(::chown(at.c_str(), ::geteuid() + 4242, ::getegid()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "owned by another account" && ::geteuid() != 0)
            continue; // only root can give a folder away
        c.plant(base());
        // create asks for the private base before it makes anything, so the refusal must come back
        // unchanged and no prefix folder may appear.
        const auto refused = WorkFolder::create("kiv-update-zip");
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(refused.error().display(),
                  "Temporary folder " + base().string() +
                      " is not private to this account (it must be a folder owned by you that no one "
                      "else can enter). Remove it, or set TMPDIR to another folder.");
        // Matters for the link case: a folder here would mean that create had worked through the
        // planted link.
        EXPECT_FALSE(fs::exists(m_root / "planted" / "kiv-update-zip"));
        // On a link this removes the link and not its target, so the name is free for the next
        // case.
        fs::remove_all(base());
    }
}

TEST_F(WorkFolderTest, WorkFoldersAreExclusiveLockedAndRemoved) {
    // Kept outside the block, to look for the folder after its owner is gone.
    fs::path first_path;
    {
        auto first = WorkFolder::create("kiv-update-zip");
        auto second = WorkFolder::create("kiv-update-zip");
        ASSERT_TRUE(first && second);
        first_path = first->path();
        EXPECT_EQ(first->path().parent_path(), base() / "kiv-update-zip");
        EXPECT_NE(first->path(), second->path());
        EXPECT_EQ(mode_of(first->path()), 0700u);
        EXPECT_EQ(mode_of(base() / "kiv-update-zip"), 0700u);
        // A folder another living run holds is not taken for a leftover.
        auto third = WorkFolder::create("kiv-update-zip");
        ASSERT_TRUE(third);
        EXPECT_TRUE(fs::is_directory(first->path()));
        // Gives the destructor a folder with content, which a plain rmdir could not remove.
        write_file(first->path() / "file", "x");
    }
    EXPECT_FALSE(fs::exists(first_path));
    // The lock files lie beside the work folders, so an empty prefix folder shows that they went
    // too. The prefix folder itself stays.
    EXPECT_TRUE(fs::is_empty(base() / "kiv-update-zip"));
}

TEST_F(WorkFolderTest, LeftoversOfAKilledRunAreRemovedByTheNextOne) {
    // Must come first: with the umask at 0, create_directories below would make the base 0777, and
    // create would then refuse it.
    ASSERT_TRUE(private_temp_base());
    const fs::path prefix = base() / "kiv-modpack-zip";
    // A killed run's folder holds the lock file it made; a folder of that name without one is not
    // KIV's to remove (only an empty one, as a run killed before its lock leaves it, goes too).
    const fs::path leftover = prefix / "1700000000000-7";
    fs::create_directories(leftover / "mods");
    write_file(leftover / "mods" / "a.jar", "jar");
    // No process holds a lock on this file, which is the state a killed owner leaves behind.
    write_file(prefix / "1700000000000-7.kiv-lock", "");
    ::chmod((prefix / "1700000000000-7.kiv-lock").c_str(), 0600);
    const fs::path unproven = prefix / "1700000000000-8";
    fs::create_directories(unproven);
    write_file(unproven / "photo.png", "the user's");
    fs::create_directories(prefix / "1700000000000-9");
    {
        // Leftovers are removed inside create, before it makes its own folder, so the checks can
        // follow at once.
        auto next = WorkFolder::create("kiv-modpack-zip");
        ASSERT_TRUE(next);
        EXPECT_FALSE(fs::exists(leftover));
        EXPECT_FALSE(fs::exists(prefix / "1700000000000-7.kiv-lock"));
        EXPECT_FALSE(fs::exists(prefix / "1700000000000-9"));
        EXPECT_EQ(read_text(unproven / "photo.png"), "the user's");
    }
    // The code rightly left this one, so the test removes it; what remains shows whether the new
    // folder and its lock file are gone.
    fs::remove_all(unproven);
    EXPECT_TRUE(fs::is_empty(prefix));
}

TEST_F(WorkFolderTest, FilesAndFoldersBelowAFolderNeverFollowLinks) {
    fs::create_directories(m_root / "work");
    fs::create_directories(m_root / "outside");
    write_file(m_root / "outside" / "secret", "secret");
    fs::create_symlink(m_root / "outside" / "secret", m_root / "work" / "file");
    fs::create_directory_symlink(m_root / "outside", m_root / "work" / "sub");
    const OwnedFd work = open_directory(m_root / "work").release_value();

    // The link itself takes the name, so exclusive creation fails although nothing was opened
    // through it.
    EXPECT_EQ(create_file_at(work.get(), "file", ReplaceExisting::No).error().display(),
              "IO error: File exists (os error 17)");
    // Replacing puts a new file in the link's place; the text written next must not reach the
    // link's target.
    auto replaced = create_file_at(work.get(), "file", ReplaceExisting::Yes);
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(write_all(replaced->get(), "new"));
    EXPECT_EQ(read_text(m_root / "outside" / "secret"), "secret");
    EXPECT_FALSE(fs::is_symlink(m_root / "work" / "file"));
    EXPECT_EQ(read_text(m_root / "work" / "file"), "new");
    EXPECT_EQ(mode_of(m_root / "work" / "file"), 0600u);

    // The link stands in the middle of the path, where a check of the last name alone would miss
    // it.
    const auto through_link = open_directory_at(work.get(), "sub/deeper", CreateMissing::Yes);
    ASSERT_TRUE(through_link.is_error());
    EXPECT_EQ(through_link.error().display(), "IO error: Not a directory (os error 20)");
    EXPECT_FALSE(fs::exists(m_root / "outside" / "deeper"));
    EXPECT_TRUE(open_directory_at(work.get(), "a/b", CreateMissing::Yes));
    EXPECT_EQ(mode_of(m_root / "work" / "a" / "b"), 0700u);
    // A parent step would leave the open folder, so it is refused even though nothing named x
    // exists.
    EXPECT_TRUE(open_directory_at(work.get(), "../x", CreateMissing::Yes).is_error());

    fs::create_symlink(m_root / "outside" / "secret", m_root / "work" / "linked.jar");
    // Opening a pipe for reading normally waits for a writer, so an opener that blocked would hang
    // here and not fail.
    ASSERT_EQ(::mkfifo((m_root / "work" / "pipe.jar").c_str(), 0600), 0);
    EXPECT_EQ(open_regular_file_at(work.get(), "linked.jar").error().display(),
              "IO error: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(open_regular_file_at(work.get(), "pipe.jar").error().display(), "IO error: not a regular file");
    EXPECT_TRUE(open_regular_file_at(work.get(), "file"));
}

TEST_F(WorkFolderTest, PrivateFoldersAre0700WhateverTheUmask) {
    fs::create_directories(m_root / "existing");
    ::chmod((m_root / "existing").c_str(), 0755);
    ASSERT_TRUE(create_private_directories(m_root / "existing" / "config" / "com.kiv.app"));
    EXPECT_EQ(mode_of(m_root / "existing"), 0755u) << "folders already there are left alone";
    EXPECT_EQ(mode_of(m_root / "existing" / "config"), 0700u);
    EXPECT_EQ(mode_of(m_root / "existing" / "config" / "com.kiv.app"), 0700u);
    ::umask(0277);
    // Under umask 0277, mkdir with 0700 yields 0500; the chmod after it restores the missing write
    // bit.
    ASSERT_TRUE(create_private_directories(m_root / "strict"));
    EXPECT_EQ(mode_of(m_root / "strict"), 0700u);

    write_file(m_root / "a-file", "x");
    // mkdir reports that a-file exists, and the folder check then turns this into ENOTDIR before
    // "below" is tried.
    EXPECT_EQ(create_private_directories(m_root / "a-file" / "below").error().display(),
              "IO error: Not a directory (os error 20)");
}

} // namespace
} // namespace kiv::platform
