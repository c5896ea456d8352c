#include "core/platform/output_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <fstream>

#include <gtest/gtest.h>

#include "core/platform/entry_listing.h"
#include "core/platform/files.h"
#include "core/platform/folder_opener.h"
#include "core/platform/leftovers.h"
#include "core/platform/owned_fd.h"
#include "core/platform/pending_file.h"
#include "core/platform/test_folders.h"
#include "core/platform/write_steps.h"

namespace kiv::platform {
namespace {

using test_support::write_file;

std::vector<std::string> sorted_names(int folder) {
    std::vector<std::string> names = entry_names_at(folder);
    std::sort(names.begin(), names.end());
    return names;
}

class OutputFolderTest : public test_folders::FolderTest {
protected:
    OwnedFd open(const fs::path& path) { return open_directory(path).value(); }
};

TEST_F(OutputFolderTest, FoldersOthersMayWriteIntoAreWrittenInto) {
    struct Case {
        std::string_view name;
        unsigned mode;
        bool other_owner;
    };
    // A USB stick's folders are all 0777; a group's folder is 0775 or 2775.
    const Case cases[] = {
        {"this account's, closed to others", 0755, false},
        {"writable by everyone", 0777, false},
        {"writable by the group", 02775, false},
        {"writable by everyone, but sticky", 01777, false},
        {"another account's, writable by everyone", 0777, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && ::geteuid() != 0)
            continue; // only root can give a folder away
        const fs::path folder = m_root / "case";
        fs::remove_all(folder);
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.other_owner) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        Result<OwnedFd> opened = open_output_folder(folder, CreateMissing::No);
        ASSERT_TRUE(opened) << opened.error().display();
        ASSERT_TRUE(replace_file_at(opened->get(), "a.json", "written"));
        EXPECT_EQ(read_file(folder / "a.json").value(), "written");
    }
}

TEST_F(OutputFolderTest, LinksOnTheWayAreFollowedOnlyWhereNoOtherAccountCouldHavePutThem) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "links of another account can only be made by root";
    const uid_t other = 65534;
    fs::create_directories(m_root / "documents/inside");
    fs::create_directory(m_root / "shared");
    ASSERT_EQ(::chmod((m_root / "shared").c_str(), 0777), 0);
    fs::create_directory(m_root / "mine");
    const auto link = [&](const fs::path& target, const fs::path& at, std::optional<uid_t> owner) {
        fs::create_directory_symlink(target, at);
        if (owner) {
            ASSERT_EQ(::lchown(at.c_str(), *owner, *owner), 0);
        }
    };
    link(m_root / "documents", m_root / "shared/theirs", other);
    link(m_root / "documents", m_root / "shared/own", std::nullopt);
    link("../documents", m_root / "mine/theirs", other);
    link(m_root / "shared/theirs", m_root / "mine/chained", std::nullopt);

    struct Case {
        std::string_view name;
        fs::path path;
        std::string refused_link; // empty: followed
    };
    const Case cases[] = {
        {"another account's link in a folder everyone may write into", m_root / "shared/theirs",
         (m_root / "shared/theirs").string()},
        {"the same, further down the path", m_root / "shared/theirs/inside",
         (m_root / "shared/theirs").string()},
        {"this account's link there", m_root / "shared/own/inside", ""},
        {"another account's link where only this account writes", m_root / "mine/theirs/inside", ""},
        {"a link of this account leading to the refused one", m_root / "mine/chained",
         (m_root / "mine/chained").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<OwnedFd> opened = open_output_folder(c.path, CreateMissing::Yes);
        if (c.refused_link.empty()) {
            ASSERT_TRUE(opened) << opened.error().display();
            struct stat reached {};
            struct stat expected {};
            ASSERT_EQ(::fstat(opened->get(), &reached), 0);
            ASSERT_EQ(::stat((m_root / "documents/inside").c_str(), &expected), 0);
            if (c.path.filename() == "inside") {
                EXPECT_EQ(reached.st_ino, expected.st_ino);
            }
            continue;
        }
        ASSERT_TRUE(opened.is_error());
        EXPECT_EQ(
            opened.error().display(),
            "IO error: Could not open " + c.refused_link +
                ": it is a link that another account made in a folder other accounts can write into, and "
                "such links are not followed");
    }
    EXPECT_EQ(sorted_names(open(m_root / "documents").get()), std::vector<std::string>{"inside"});
}

TEST_F(OutputFolderTest, MissingFoldersAreMadeAndReported) {
    std::vector<fs::path> created;
    ASSERT_TRUE(open_output_folder(m_root / "a/b/c", CreateMissing::Yes, {}, &created));
    EXPECT_EQ(created, (std::vector<fs::path>{m_root / "a", m_root / "a/b", m_root / "a/b/c"}));

    const OwnedFd parent = open(m_root / "a");
    bool made = false;
    ASSERT_TRUE(open_output_subfolder(parent.get(), "mods", LinkPolicy::Never, CreateMissing::Yes,
                                      m_root / "a/mods", {}, &made));
    EXPECT_TRUE(made);
    fs::create_directory_symlink(m_root / "a/b", m_root / "a/linked");
    const Result<OwnedFd> linked = open_output_subfolder(parent.get(), "linked", LinkPolicy::Never,
                                                         CreateMissing::Yes, m_root / "a/linked");
    ASSERT_TRUE(linked.is_error());
    EXPECT_EQ(linked.error().display(), "IO error: Could not open " + (m_root / "a/linked").string() +
                                            ": it is a link, and links are not followed into the folders "
                                            "written here");
}

TEST_F(OutputFolderTest, ReplacementsReplaceLinksNotWhatTheyPointTo) {
    write_file(m_root / "precious", "the user's own");
    write_file(m_root / "source.jar", "jar bytes");
    fs::create_directory(m_root / "out");
    fs::create_symlink(m_root / "precious", m_root / "out/a.json");
    fs::create_symlink(m_root / "precious", m_root / "out/b.jar");
    const OwnedFd out = open(m_root / "out");

    ASSERT_TRUE(replace_file_at(out.get(), "a.json", "manifest"));
    ASSERT_TRUE(copy_file_replacing_at(out.get(), "b.jar", m_root / "source.jar", m_root / "out/b.jar"));
    EXPECT_EQ(read_file(m_root / "precious").value(), "the user's own");
    EXPECT_FALSE(fs::is_symlink(m_root / "out/a.json"));
    EXPECT_EQ(read_file(m_root / "out/a.json").value(), "manifest");
    EXPECT_EQ(read_file(m_root / "out/b.jar").value(), "jar bytes");
    EXPECT_EQ(sorted_names(out.get()), (std::vector<std::string>{"a.json", "b.jar"}));
}

TEST_F(OutputFolderTest, FailuresNameTheFileAndLeaveTheOldOne) {
    write_file(m_root / "source.jar", "new bytes");
    fs::create_directory(m_root / "out");
    write_file(m_root / "out/b.jar", "old bytes");
    fs::create_directory(m_root / "out/folder.jar");
    const OwnedFd out = open(m_root / "out");
    const WriteStepHook full_disk = [](WriteStep step) { return step == WriteStep::Write ? ENOSPC : 0; };

    struct Case {
        std::string_view name;
        std::string file;
        fs::path source;
        WriteStepHook hook;
        std::string expected;
    };
    const Case cases[] = {
        {"a full disk", "b.jar", m_root / "source.jar", full_disk,
         "IO error: Could not write " + (m_root / "out/b.jar").string() +
             ": No space left on device (os error 28)"},
        {"a source that is gone",
         "b.jar",
         m_root / "gone.jar",
         {},
         "IO error: Could not read " + (m_root / "gone.jar").string() +
             ": No such file or directory (os error 2)"},
        {"a folder in the way",
         "folder.jar",
         m_root / "source.jar",
         {},
         "IO error: Could not write " + (m_root / "out/folder.jar").string() +
             ": Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<OwnedFd> copied =
            copy_file_replacing_at(out.get(), c.file, c.source, m_root / "out" / c.file, c.hook);
        ASSERT_TRUE(copied.is_error());
        EXPECT_EQ(copied.error().display(), c.expected);
        EXPECT_EQ(read_file(m_root / "out/b.jar").value(), "old bytes");
        EXPECT_EQ(sorted_names(out.get()), (std::vector<std::string>{"b.jar", "folder.jar"}));
    }
    const Result<OwnedFd> written = replace_file_at(out.get(), "b.jar", "new", full_disk);
    ASSERT_TRUE(written.is_error());
    EXPECT_EQ(written.error().os_code(), ENOSPC);
    EXPECT_EQ(read_file(m_root / "out/b.jar").value(), "old bytes");
}

TEST_F(OutputFolderTest, OnlyTheMarkedFilesOfKilledRunsAreRemoved) {
    fs::create_directories(m_root / "out/Vacation photos.tmp-2024-06");
    const OwnedFd out = open(m_root / "out");
    write_file(m_root / "out/a.jar.kiv-partial-12-3", "left by a killed run");
    // The user's own, whatever their names look like.
    write_file(m_root / "out/Vacation photos.tmp-2024-06/IMG_0001.jpg", "a photo");
    write_file(m_root / "out/notes.txt.tmp-1-2", "the user's");
    write_file(m_root / "out/.out.zip.abc123", "the user's");
    write_file(m_root / "out/kept.jar", "the user's");
    fs::create_directory(m_root / "out/folder.kiv-partial-12-5");
    write_file(m_root / "out/folder.kiv-partial-12-5/inside", "the user's");
    fs::create_symlink(m_root / "out/kept.jar", m_root / "out/b.jar.kiv-partial-12-4");
    // A living writer's temporary, and one whose writer is about to put it in place.
    PendingFile living = PendingFile::create(out.get(), "c.jar", 0644, {}, Unnamed::Never).value();
    PendingFile renaming = PendingFile::create(out.get(), "d.jar", 0644, {}, Unnamed::Never).value();
    ASSERT_TRUE(renaming.write("d"));

    remove_abandoned_temporaries(out.get());
    const std::vector<std::string> kept = {".out.zip.abc123",
                                           "Vacation photos.tmp-2024-06",
                                           "b.jar.kiv-partial-12-4",
                                           living.temporary_name(),
                                           renaming.temporary_name(),
                                           "folder.kiv-partial-12-5",
                                           "kept.jar",
                                           "notes.txt.tmp-1-2"};
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_names(out.get()), expected);
    EXPECT_EQ(read_file(m_root / "out/Vacation photos.tmp-2024-06/IMG_0001.jpg").value(), "a photo");

    // The writer holds its temporary locked up to the rename, so a clean-up run in between
    // (another export into the same folder) leaves it alone.
    PendingFile held = PendingFile::create(
                           out.get(), "e.jar", 0644,
                           [&](WriteStep step) {
                               if (step == WriteStep::Rename)
                                   remove_abandoned_temporaries(out.get());
                               return 0;
                           },
                           Unnamed::Never)
                           .value();
    ASSERT_TRUE(held.write("e"));
    ASSERT_TRUE(held.commit());
    EXPECT_EQ(read_file(m_root / "out/e.jar").value(), "e");
}

TEST_F(OutputFolderTest, AnUnnamedFileShowsOnlyUnderItsNameAndOnlyWhenComplete) {
    fs::create_directory(m_root / "out");
    const OwnedFd out = open(m_root / "out");
    {
        PendingFile dropped = PendingFile::create(out.get(), "a.json", 0644).value();
        ASSERT_TRUE(dropped.write("never seen"));
        if (!dropped.temporary_name().empty())
            GTEST_SKIP() << "this file system has no unnamed files";
        EXPECT_EQ(sorted_names(out.get()), std::vector<std::string>{});
    }
    EXPECT_EQ(sorted_names(out.get()), std::vector<std::string>{});
    PendingFile kept = PendingFile::create(out.get(), "a.json", 0644).value();
    ASSERT_TRUE(kept.write("complete"));
    ASSERT_TRUE(kept.commit());
    EXPECT_EQ(sorted_names(out.get()), std::vector<std::string>{"a.json"});
    EXPECT_EQ(read_file(m_root / "out/a.json").value(), "complete");
}

TEST_F(OutputFolderTest, ACopyIsExactAndAsksTheHookForEachPiece) {
    std::string big(3 * (1 << 20) + 17, '\0');
    for (size_t index = 0; index < big.size(); ++index)
        big[index] = static_cast<char>(index * 7 % 251);
    write_file(m_root / "big.jar", big);
    fs::create_directory(m_root / "out");
    const OwnedFd out = open(m_root / "out");
    int writes = 0;
    ASSERT_TRUE(
        copy_file_replacing_at(out.get(), "big.jar", m_root / "big.jar", m_root / "out/big.jar",
                               [&](WriteStep step) { return writes += step == WriteStep::Write, 0; }));
    EXPECT_EQ(read_file(m_root / "out/big.jar").value(), big);
    EXPECT_GE(writes, 4);

    int write = 0;
    const Result<OwnedFd> full = copy_file_replacing_at(
        out.get(), "other.jar", m_root / "big.jar", m_root / "out/other.jar",
        [&](WriteStep step) { return step == WriteStep::Write && ++write == 2 ? ENOSPC : 0; });
    ASSERT_TRUE(full.is_error());
    EXPECT_EQ(full.error().display(), "IO error: Could not write " + (m_root / "out/other.jar").string() +
                                          ": No space left on device (os error 28)");
    EXPECT_EQ(sorted_names(out.get()), std::vector<std::string>{"big.jar"});
}

} // namespace
} // namespace kiv::platform
