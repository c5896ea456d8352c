#include "core/platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/platform/environment.h"

namespace kiv::platform {
namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kiv-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override {
        ::chmod((m_root / "locked").c_str(), 0644);
        fs::remove_all(m_root);
    }
    fs::path m_root;
};

TEST_F(FilesTest, ReadFailuresKeepTheOsError) {
    const auto missing = read_file(m_root / "missing.json");
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().display(), "IO error: No such file or directory (os error 2)");

    ASSERT_TRUE(write_file_replacing(m_root / "locked", "x").has_value());
    ::chmod((m_root / "locked").c_str(), 0);
    if (::geteuid() != 0) { // root reads anything
        const auto denied = read_file(m_root / "locked");
        ASSERT_TRUE(denied.is_error());
        EXPECT_EQ(denied.error().display(), "IO error: Permission denied (os error 13)");
    }
}

TEST_F(FilesTest, TextReadRefusesInvalidUtf8) {
    ASSERT_TRUE(write_file_replacing(m_root / "bad.txt", "a\xff").has_value());
    const auto text = read_text_file(m_root / "bad.txt");
    ASSERT_TRUE(text.is_error());
    EXPECT_EQ(text.error().display(), "IO error: stream did not contain valid UTF-8");
}

TEST_F(FilesTest, TestsNeverFailAndFollowLinks) {
    ASSERT_TRUE(write_file_replacing(m_root / "file", "content").has_value());
    fs::create_symlink(m_root / "file", m_root / "link");
    fs::create_symlink(m_root / "nowhere", m_root / "dangling");
    EXPECT_TRUE(is_file(m_root / "link"));
    EXPECT_FALSE(is_dir(m_root / "link"));
    EXPECT_FALSE(is_file(m_root / "dangling"));
    EXPECT_FALSE(is_dir(m_root / "dangling"));
    EXPECT_TRUE(is_dir(m_root));
    EXPECT_EQ(read_file(m_root / "link").value(), "content");
}

TEST_F(FilesTest, ReplacingWriteLeavesNoTemporary) {
    ASSERT_TRUE(write_file_replacing(m_root / "a.json", "one").has_value());
    ASSERT_TRUE(write_file_replacing(m_root / "a.json", "two").has_value());
    EXPECT_EQ(read_file(m_root / "a.json").value(), "two");
    EXPECT_EQ(list_directory(m_root).value().size(), 1u);
}

TEST_F(FilesTest, PathsWithNulNameNothing) {
    ASSERT_TRUE(write_file_replacing(m_root / "a", "content").has_value());
    // Cut at the NUL, this path would name the file written above.
    const fs::path cut = fs::path(m_root.native() + "/a" + std::string(1, '\0') + "b");
    EXPECT_FALSE(is_file(cut));
    EXPECT_FALSE(platform::exists(cut));
    EXPECT_FALSE(is_dir(fs::path(m_root.native() + std::string(1, '\0') + "x")));
    EXPECT_EQ(read_file(cut).error().display(), "IO error: Invalid argument (os error 22)");
    EXPECT_TRUE(list_directory(fs::path(m_root.native() + std::string(1, '\0'))).is_error());
}

TEST(Environment, KnownFoldersFollowXdg) {
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    ::setenv("USERPROFILE", "/profile", 1);
    EXPECT_EQ(roaming_app_data_dir().value(), "/cfg");
    EXPECT_EQ(user_profile_dir().value(), "/profile");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(roaming_app_data_dir().value(), "/home/u/.config");
    EXPECT_EQ(user_profile_dir().value(), "/home/u");
}

} // namespace
} // namespace kiv::platform
