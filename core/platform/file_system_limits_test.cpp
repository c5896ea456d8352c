// The layer on file systems that lack what it normally relies on (exFAT, vfat, many FUSE and SMB
// mounts): no unnamed files, no hard links, no rename flags, names kept as UTF-8, case ignored,
// modes not kept. Each is forced through FileSystemLimitsForTesting.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/platform/descriptors.h"
#include "core/platform/files.h"
#include "core/platform/test_folders.h"

namespace kiv::platform {
namespace {

using test_folders::limited_file_systems;

class FileSystemLimitsTest : public test_folders::FolderTest {
protected:
    OwnedFd folder() {
        fs::create_directories(m_root / "out");
        return open_directory(m_root / "out").value();
    }
    std::vector<std::string> names() {
        std::vector<std::string> listed = entry_names_at(open_directory(m_root / "out").value().get());
        std::sort(listed.begin(), listed.end());
        return listed;
    }
};

TEST_F(FileSystemLimitsTest, ANewFileTakesAFreeNameAndLeavesATakenOneOnEveryFileSystem) {
    for (const auto& row : limited_file_systems()) {
        SCOPED_TRACE(row.name);
        fs::remove_all(m_root / "out");
        const OwnedFd out = folder();
        const FileSystemLimitsForTesting limits(row.limits);
        PendingFile first = PendingFile::create(out.get(), "settings.key", 0600).value();
        ASSERT_TRUE(first.write("first"));
        const Result<void> placed = first.commit(Replace::No);
        ASSERT_TRUE(placed) << placed.error().display();

        PendingFile second = PendingFile::create(out.get(), "settings.key", 0600).value();
        ASSERT_TRUE(second.write("second"));
        const Result<void> refused = second.commit(Replace::No);
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(refused.error().os_code(), EEXIST);
        EXPECT_EQ(read_file(m_root / "out/settings.key").value(), "first");

        PendingFile third = PendingFile::create(out.get(), "settings.key", 0600).value();
        ASSERT_TRUE(third.write("third"));
        ASSERT_TRUE(third.commit(Replace::Yes));
        EXPECT_EQ(read_file(m_root / "out/settings.key").value(), "third");
        EXPECT_EQ(names(), std::vector<std::string>{"settings.key"});
    }
}

TEST_F(FileSystemLimitsTest, ATemporaryNameNeverCutsACharacterInTwo) {
    // 80 CJK characters are 240 bytes: more than a temporary keeps of its final name.
    std::string name;
    for (int index = 0; index < 80; ++index)
        name += "\u6f22";
    name += ".jar";
    const OwnedFd out = folder();
    const FileSystemLimitsForTesting limits({.no_unnamed_files = true, .utf8_names_only = true});
    PendingFile file = PendingFile::create(out.get(), name, 0644).value();
    EXPECT_TRUE(is_valid_utf8(file.temporary_name()));
    EXPECT_TRUE(is_temporary_name(file.temporary_name()));
    EXPECT_LE(file.temporary_name().size(), 255U);
    ASSERT_TRUE(file.write("jar"));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(names(), std::vector<std::string>{name});
}

TEST_F(FileSystemLimitsTest, ACommitSyncsTheFileAndThenItsFolderAfterTheRename) {
    const OwnedFd out = folder();
    for (const auto& row : limited_file_systems()) {
        SCOPED_TRACE(row.name);
        const FileSystemLimitsForTesting limits(row.limits);
        for (const Replace replace : {Replace::Yes, Replace::No}) {
            fs::remove(m_root / "out/a.json");
            std::vector<WriteStep> steps;
            PendingFile file = PendingFile::create(out.get(), "a.json", 0644, [&](WriteStep step) {
                                   return steps.push_back(step), 0;
                               }).value();
            ASSERT_TRUE(file.write("a"));
            ASSERT_TRUE(file.commit(replace));
            EXPECT_EQ(steps, (std::vector<WriteStep>{WriteStep::CreateFile, WriteStep::Write, WriteStep::Sync,
                                                     WriteStep::Rename, WriteStep::Sync}));
        }
    }
}

TEST_F(FileSystemLimitsTest, ANameTakenOverByAnotherOfTheSameJobIsFoundWithBoth) {
    const OwnedFd out = folder();
    const auto write = [&](const std::string& name, std::string_view bytes, WrittenFiles& written) {
        PendingFile file = PendingFile::create(out.get(), name, 0644).value();
        ASSERT_TRUE(file.write(bytes));
        ASSERT_TRUE(file.commit());
        written.add(out.get(), name, file.descriptor());
    };
    {
        // Where case counts, both stay; one name written twice is the last file written.
        WrittenFiles written;
        write("Mod.jar", "upper", written);
        write("mod.jar", "lower", written);
        write("mod.jar", "lower again", written);
        // A file put under a name since (or one a mount numbers anew) tells of no other name.
        write("other.jar", "other", written);
        std::ofstream(m_root / "out/other.jar.new") << "not written by the job";
        fs::rename(m_root / "out/other.jar.new", m_root / "out/other.jar");
        EXPECT_TRUE(written.taken_over().empty());
    }
    fs::remove_all(m_root / "out");
    const OwnedFd folded = folder();
    const FileSystemLimitsForTesting limits({.folds_case = true});
    WrittenFiles written;
    PendingFile upper = PendingFile::create(folded.get(), "Mod.jar", 0644).value();
    ASSERT_TRUE(upper.write("upper"));
    ASSERT_TRUE(upper.commit());
    written.add(folded.get(), "Mod.jar", upper.descriptor());
    PendingFile lower = PendingFile::create(folded.get(), "mod.jar", 0644).value();
    ASSERT_TRUE(lower.write("lower"));
    ASSERT_TRUE(lower.commit());
    written.add(folded.get(), "mod.jar", lower.descriptor());
    EXPECT_EQ(names(), std::vector<std::string>{"mod.jar"});

    const std::vector<WrittenFiles::TakenOver> taken = written.taken_over();
    ASSERT_EQ(taken.size(), 1U);
    EXPECT_EQ(taken_over_text(taken.front(), m_root / "out"),
              "Mod.jar and mod.jar are one file in " + (m_root / "out").string() +
                  ", whose file system does not tell upper from lower case, so only one of them could be "
                  "written. Rename one of them and try again.");
}

TEST_F(FileSystemLimitsTest, ModesAreKeptHereAndNotWhereTheFileSystemHasNone) {
    std::ofstream(m_root / "key") << "key";
    ::chmod((m_root / "key").c_str(), 0644);
    const OwnedFd file = open_regular_file_at(open_directory(m_root).value().get(), "key").value();
    EXPECT_TRUE(keeps_modes(file.get()));
    struct stat info {};
    ASSERT_EQ(::stat((m_root / "key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644U) << "the probe leaves the mode as it was";
    const FileSystemLimitsForTesting limits({.keeps_no_modes = true});
    EXPECT_FALSE(keeps_modes(file.get()));
}

} // namespace
} // namespace kiv::platform
