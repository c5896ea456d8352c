#include "core/platform/output_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "core/platform/files.h"
#include "core/platform/test_folders.h"

namespace kiv::platform {
namespace {

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

std::vector<std::string> sorted_names(int folder) {
    std::vector<std::string> names = entry_names_at(folder);
    std::sort(names.begin(), names.end());
    return names;
}

class OutputFolderTest : public test_folders::FolderTest {
protected:
    OwnedFd open(const fs::path& path) { return open_directory(path).value(); }
};

TEST_F(OutputFolderTest, FoldersOthersCouldChangeAreRefused) {
    struct Case {
        std::string_view name;
        unsigned mode;
        bool other_owner;
        std::string_view reason; // empty: accepted
    };
    const Case cases[] = {
        {"this account's, closed to others", 0755, false, ""},
        {"writable by everyone", 0777, false, "other accounts can write into it"},
        {"writable by everyone, but sticky", 01777, false, ""},
        {"another account's", 0755, true, "it belongs to another account"},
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

        const Result<void> checked = check_folder_is_ours(open(folder).get(), "Output folder", folder);
        Result<OwnedFd> opened = open_output_folder(folder, CreateMissing::No, "Output folder");
        if (c.reason.empty()) {
            EXPECT_TRUE(checked);
            EXPECT_TRUE(opened);
            continue;
        }
        const std::string expected = "Output folder " + folder.string() +
                                     " is not safe to write into: " + std::string(c.reason) +
                                     ". Choose a folder of your own.";
        ASSERT_TRUE(checked.is_error());
        EXPECT_EQ(checked.error().display(), expected);
        ASSERT_TRUE(opened.is_error());
        EXPECT_EQ(opened.error().display(), expected);
    }
}

TEST_F(OutputFolderTest, MissingFoldersAreMadeAndReported) {
    std::vector<fs::path> created;
    ASSERT_TRUE(open_output_folder(m_root / "a/b/c", CreateMissing::Yes, "Output folder", {}, &created));
    EXPECT_EQ(created, (std::vector<fs::path>{m_root / "a", m_root / "a/b", m_root / "a/b/c"}));

    const OwnedFd parent = open(m_root / "a");
    bool made = false;
    ASSERT_TRUE(open_output_subfolder(parent.get(), "mods", CreateMissing::Yes, "Output folder",
                                      m_root / "a/mods", {}, &made));
    EXPECT_TRUE(made);
    fs::create_directory_symlink(m_root / "a/b", m_root / "a/linked");
    const Result<OwnedFd> linked = open_output_subfolder(parent.get(), "linked", CreateMissing::Yes,
                                                         "Output folder", m_root / "a/linked");
    ASSERT_TRUE(linked.is_error());
    EXPECT_EQ(linked.error().display(), "IO error: Could not open " + (m_root / "a/linked").string() +
                                            ": it is a link, and links are not followed into the folders "
                                            "written here");
}

TEST_F(OutputFolderTest, ReplacementsReplaceLinksNotWhatTheyPointTo) {
    write_text(m_root / "precious", "the user's own");
    write_text(m_root / "source.jar", "jar bytes");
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
    write_text(m_root / "source.jar", "new bytes");
    fs::create_directory(m_root / "out");
    write_text(m_root / "out/b.jar", "old bytes");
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
        const Result<void> copied =
            copy_file_replacing_at(out.get(), c.file, c.source, m_root / "out" / c.file, c.hook);
        ASSERT_TRUE(copied.is_error());
        EXPECT_EQ(copied.error().display(), c.expected);
        EXPECT_EQ(read_file(m_root / "out/b.jar").value(), "old bytes");
        EXPECT_EQ(sorted_names(out.get()), (std::vector<std::string>{"b.jar", "folder.jar"}));
    }
    const Result<void> written = replace_file_at(out.get(), "b.jar", "new", full_disk);
    ASSERT_TRUE(written.is_error());
    EXPECT_EQ(written.error().os_code(), ENOSPC);
    EXPECT_EQ(read_file(m_root / "out/b.jar").value(), "old bytes");
}

TEST_F(OutputFolderTest, OnlyAbandonedTemporariesAreRemoved) {
    fs::create_directory(m_root / "out");
    const OwnedFd out = open(m_root / "out");
    write_text(m_root / "out/a.jar.tmp-12-3", "left by a killed run");
    write_text(m_root / "out/notes.tmp-x-3", "the user's");
    write_text(m_root / "out/kept.jar", "the user's");
    fs::create_symlink(m_root / "out/kept.jar", m_root / "out/b.jar.tmp-12-4");
    LockedEntry living = create_temporary_at(out.get(), "c.jar", 0644).value();

    remove_abandoned_temporaries(out.get());
    EXPECT_EQ(sorted_names(out.get()),
              (std::vector<std::string>{"b.jar.tmp-12-4", living.name, "kept.jar", "notes.tmp-x-3"}));
}

} // namespace
} // namespace kiv::platform
