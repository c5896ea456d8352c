/*
 * Checks whole-file reads, the replacing write, the path tests and the folder listing against real
 * entries made under m_root, and the known folders against environment variables. Many tests make
 * their input with write_file_replacing, so a failure there stops them at their first assertion.
 * Errors are mostly compared by their full display text, which fixes the system's words and number
 * along with the failure itself. The whole-file reads of a FIFO, a device and a folder run through
 * read_with_bound.
 */
#include "core/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "core/base/unique_number.h"
#include "core/platform/environment.h"
#include "core/platform/test_folders.h"

namespace kiv::platform {
namespace {

class FilesTest : public test_folders::FolderTest {
protected:
    // ReadFailuresKeepTheOsError leaves "locked" with mode 0, which is undone before the base
    // class takes over. In tests without that file the chmod fails, and its result is ignored.
    void TearDown() override {
        ::chmod((m_root / "locked").c_str(), 0644);
        FolderTest::TearDown();
    }
};

TEST_F(FilesTest, ReadFailuresKeepTheOsError) {
    const auto missing = read_file(m_root / "missing.json");
    ASSERT_TRUE(missing.is_error());
    // The number is errno itself: ENOENT is 2 here, EACCES is 13 below.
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
    // The byte 0xff occurs nowhere in valid UTF-8, so "a" is fine and the second byte alone spoils
    // the text.
    ASSERT_TRUE(write_file_replacing(m_root / "bad.txt", "a\xff").has_value());
    const auto text = read_text_file(m_root / "bad.txt");
    ASSERT_TRUE(text.is_error());
    EXPECT_EQ(text.error().display(), "IO error: stream did not contain valid UTF-8");
}

TEST_F(FilesTest, TestsNeverFailAndFollowLinks) {
    ASSERT_TRUE(write_file_replacing(m_root / "file", "content").has_value());
    fs::create_symlink(m_root / "file", m_root / "link");
    // Nothing is made at "nowhere", so following this link ends at a missing path and both tests
    // must say false, although the link itself exists.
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
    // Only a.json may be left after two writes; a temporary that stayed behind would make the
    // count 2 or more.
    EXPECT_EQ(list_directory(m_root).value().size(), 1u);
}

TEST_F(FilesTest, ReplacingWriteNeverWritesThroughALink) {
    // Someone who can write into the folder plants links at the destination and at the next
    // temporary names: the user's file they point to stays as it was.
    ASSERT_TRUE(write_file_replacing(m_root / "precious", "the user's own").has_value());
    fs::create_symlink(m_root / "precious", m_root / "a.json");
    // The call uses up a number itself, hence the + 1. The loop plants links for next up to next +
    // 19, which leaves room for a write that takes more than one number.
    const uint64_t next = next_unique_number() + 1;
    for (uint64_t number = next; number < next + 20; ++number)
        fs::create_symlink(m_root / "precious", m_root / ("a.json.tmp-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(number)));

    ASSERT_TRUE(write_file_replacing(m_root / "a.json", "new").has_value());
    EXPECT_EQ(read_file(m_root / "precious").value(), "the user's own");
    // fs::is_symlink looks at the entry itself, so this shows that the rename put a file in the
    // link's place; reading a.json alone could not tell the two apart.
    EXPECT_FALSE(fs::is_symlink(m_root / "a.json"));
    EXPECT_EQ(read_file(m_root / "a.json").value(), "new");
    // 20 + 1 + 1 = 22. A temporary left behind would make 23, a planted link removed on the way
    // 21.
    EXPECT_EQ(list_directory(m_root).value().size(), 22u); // the planted links, a.json, precious
}

TEST_F(FilesTest, PathsWithNulNameNothing) {
    ASSERT_TRUE(write_file_replacing(m_root / "a", "content").has_value());
    // Cut at the NUL, this path would name the file written above.
    const fs::path cut = fs::path(m_root.native() + "/a" + std::string(1, '\0') + "b");
    EXPECT_FALSE(is_file(cut));
    EXPECT_FALSE(platform::exists(cut));
    // Up to the NUL this is m_root, which is a folder, so a true answer would mean that the rest
    // of the path was dropped.
    EXPECT_FALSE(is_dir(fs::path(m_root.native() + std::string(1, '\0') + "x")));
    EXPECT_EQ(read_file(cut).error().display(), "IO error: Invalid argument (os error 22)");
    EXPECT_TRUE(list_directory(fs::path(m_root.native() + std::string(1, '\0'))).is_error());
}

// Runs a read on another thread and waits for it with a bound, so a read that would block for
// ever fails the test instead of hanging it; `unblock` then frees the blocked reader.
template <typename Read, typename Unblock> Result<std::string> read_with_bound(Read read, Unblock unblock) {
    // std::launch::async forces a thread of its own. A deferred task would not start until get(),
    // and wait_for would report it as deferred, not ready.
    auto pending = std::async(std::launch::async, read);
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the read blocked";
        unblock();
    }
    // get() waits without a bound, so after a timeout unblock has to run before it.
    return pending.get();
}

TEST_F(FilesTest, OnlyRegularFilesAreRead) {
    ASSERT_EQ(::mkfifo((m_root / "pipe.jar").c_str(), 0644), 0);
    ASSERT_TRUE(fs::create_directory(m_root / "folder.jar"));
    struct Case {
        const char* name;
        fs::path path;
        std::string expected;
    };
    const Case cases[] = {
        {"fifo without a writer", m_root / "pipe.jar", "IO error: not a regular file"},
        {"character device", "/dev/null", "IO error: not a regular file"},
        {"folder", m_root / "folder.jar", "IO error: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto content = read_with_bound([&] { return read_file(c.path); },
                                             [&] {
                                                 // A writer that comes and goes ends the read.
                                                 const int writer =
                                                     ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
                                                 // A non-blocking open for writing fails with ENXIO
                                                 // when nobody has the FIFO open for reading, so
                                                 // there may be nothing to close.
                                                 if (writer >= 0)
                                                     ::close(writer);
                                             });
        ASSERT_TRUE(content.is_error());
        EXPECT_EQ(content.error().display(), c.expected);
        // The open must refuse the entry by itself, with the same text as the whole read. This
        // call runs on the test's own thread, without the ten-second bound.
        const auto opened = ReadOnlyFile::open(c.path);
        ASSERT_TRUE(opened.is_error());
        EXPECT_EQ(opened.error().display(), c.expected);
    }
}

TEST_F(FilesTest, OpenFileReadsFromTheStart) {
    ASSERT_TRUE(write_file_replacing(m_root / "a.jar", "abcdef").has_value());
    auto file = ReadOnlyFile::open(m_root / "a.jar");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size(), 6u);
    // Six bytes through a buffer of four: the reads return 4, then 2, then 0 at the end of the
    // file.
    char buffer[4];
    EXPECT_EQ(file->read(buffer, sizeof buffer).value(), 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // The position belongs to the open descriptor, which moves along, so the next read goes on at
    // "e" and not at "a".
    ReadOnlyFile moved = std::move(file.value());
    EXPECT_EQ(moved.read(buffer, sizeof buffer).value(), 2u);
    EXPECT_EQ(moved.read(buffer, sizeof buffer).value(), 0u);
}

TEST_F(FilesTest, WholeFileReadsAreCappedBeforeReading) {
    ASSERT_TRUE(write_file_replacing(m_root / "small", "12345").has_value());
    // A sparse file of 3 GiB costs no disk; reading it whole would cost 3 GiB of memory.
    {
        const int fd = ::open((m_root / "sparse").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // off_t(3) << 30 is 3221225472; the cast comes first because the shift would overflow an
        // int.
        ASSERT_EQ(::ftruncate(fd, off_t(3) << 30), 0);
        ::close(fd);
    }
    struct Case {
        const char* name;
        fs::path path;
        uint64_t limit;
        std::string expected; // empty when the read succeeds
    };
    // The limit itself is still accepted: the five bytes of "small" pass with 5 and fail with 4.
    // The default limit is 1 << 30 = 1073741824, a third of the sparse file's size.
    const Case cases[] = {
        {"at the limit", m_root / "small", 5, ""},
        {"one byte over", m_root / "small", 4, "IO error: file is larger than the limit of 4 bytes"},
        {"sparse, default limit", m_root / "sparse", default_read_limit,
         "IO error: file is larger than the limit of 1073741824 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto content = read_file(c.path, c.limit);
        if (c.expected.empty()) {
            ASSERT_TRUE(content.has_value());
            EXPECT_EQ(content.value(), "12345");
        } else {
            ASSERT_TRUE(content.is_error());
            EXPECT_EQ(content.error().display(), c.expected);
        }
    }
    // The text read must pass its limit on and report the size before it judges the content.
    EXPECT_EQ(read_text_file(m_root / "small", 4).error().display(),
              "IO error: file is larger than the limit of 4 bytes");
}

// The environment is shared by the whole process and the order of the steps counts: while the two
// specific variables are set they decide, and the answers from HOME show only after both are
// unset.
TEST(Environment, KnownFoldersFollowXdg) {
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    ::setenv("USERPROFILE", "/profile", 1);
    EXPECT_EQ(roaming_app_data_dir().value(), "/cfg");
    EXPECT_EQ(user_profile_dir().value(), "/profile");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", "/home/u", 1);
    // From HOME the settings folder gets ".config" added, while the profile folder is HOME as it
    // stands.
    EXPECT_EQ(roaming_app_data_dir().value(), "/home/u/.config");
    EXPECT_EQ(user_profile_dir().value(), "/home/u");
}

} // namespace
} // namespace kiv::platform
