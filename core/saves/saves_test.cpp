/*
 * Exercises the listing of an instance's worlds on real folders built in a scratch folder. The
 * level.dat files hold a name and no time, so the times compared are the modification times given
 * by set_mtime, which has to run after the file is written. The listing is compared in full and in
 * order, with one test for ties and one for instances without a saves folder. The last test takes
 * all permissions from the folder and lists it on a thread that has given up root's override.
 */
#include "core/saves/saves.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/saves/test_support.h"

namespace kiv::saves {
namespace {

namespace fs = std::filesystem;
using test_support::gzip;
using test_support::Nbt;

// The root compound has an empty name and holds Data; the first end() closes Data and the second
// closes the root.
std::string level_dat(std::string_view name) {
    return gzip(
        Nbt().compound_begin("").compound_begin("Data").string_tag("LevelName", name).end().end().bytes());
}

// Sets access and modification time alike; a negative value means a moment before 1970. A failed
// assertion here returns from this helper alone, so the calling test records the failure and goes
// on.
void set_mtime(const fs::path& path, time_t seconds) {
    struct utimbuf times {
        seconds, seconds
    };
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(WorldSaves, ListsWorldsNewestFirst) {
    const test_support::ScratchFolder scratch("listing");
    const auto instance = scratch.path();
    const auto saves = instance / "saves";
    test_support::write_file(saves / "older" / "level.dat", level_dat("Older World"));
    test_support::write_file(saves / "newer" / "level.dat", level_dat("Nouveau Monde \xc3\xa9t\xc3\xa9"));
    test_support::write_file(saves / "ancient" / "level.dat", level_dat("Before 1970"));
    // The two gzip magic bytes are right and the rest is not, so a check of the magic alone would
    // take this for a readable file.
    test_support::write_file(saves / "damaged" / "level.dat", "\x1f\x8b not gzip at all");
    test_support::write_file(saves / "no-level" / "region" / "r.0.0.mca", "x");
    // A folder named level.dat has the right name but is no file, so dir-level must not count as a
    // world.
    fs::create_directories(saves / "dir-level" / "level.dat");
    test_support::write_file(saves / "plain-file", "x");
    // The link leads to a real world; followed, it would list that world a second time.
    fs::create_directory_symlink(saves / "newer", saves / "link-to-newer");
    set_mtime(saves / "older" / "level.dat", 1600000000);
    set_mtime(saves / "newer" / "level.dat", 1700000000);
    // One hundred seconds before the epoch: the world stays in the list, without a time, and sorts
    // after those that have one.
    set_mtime(saves / "ancient" / "level.dat", -100);
    set_mtime(saves / "damaged" / "level.dat", 1650000000);

    auto listed = list_saves(instance);
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    struct Row {
        std::string folder_name;
        std::string level_name;
        std::optional<std::string> last_played;
    };
    // The damaged world sits between two readable ones, so its place comes from its time and not
    // from its state.
    const Row expected[] = {
        {"newer", "Nouveau Monde \xc3\xa9t\xc3\xa9", "unix:1700000000"},
        {"damaged", "damaged", "unix:1650000000"},
        {"older", "Older World", "unix:1600000000"},
        {"ancient", "Before 1970", std::nullopt},
    };
    // Has to stop the test on a mismatch, as the loop indexes both sequences by the listing's
    // size.
    ASSERT_EQ(listed->size(), std::size(expected));
    for (size_t index = 0; index < listed->size(); ++index) {
        const auto& world = (*listed)[index];
        SCOPED_TRACE(expected[index].folder_name);
        EXPECT_EQ(world.folder_name, expected[index].folder_name);
        EXPECT_EQ(world.path, (saves / expected[index].folder_name).string());
        EXPECT_EQ(world.level_name, expected[index].level_name);
        EXPECT_EQ(world.last_played, expected[index].last_played);
    }
}

TEST(WorldSaves, EqualTimesKeepListingOrder) {
    const test_support::ScratchFolder scratch("ties");
    const auto instance = scratch.path();
    for (const char* name : {"a", "b", "c", "d"}) {
        test_support::write_file(instance / "saves" / name / "level.dat", level_dat(name));
        set_mtime(instance / "saves" / name / "level.dat", 1700000000);
    }
    // The listing order is whatever the folder gives; ties must come out in that order.
    std::vector<std::string> listing_order;
    // The order of a directory_iterator is unspecified; the comparison relies on two readings of
    // an unchanged folder agreeing.
    for (const auto& entry : fs::directory_iterator(instance / "saves"))
        listing_order.push_back(entry.path().filename().string());
    auto listed = list_world_saves(instance);
    ASSERT_TRUE(listed.has_value());
    std::vector<std::string> got;
    for (const auto& world : *listed)
        got.push_back(world.folder_name);
    EXPECT_EQ(got, listing_order);
}

TEST(WorldSaves, NoSavesFolderIsAnEmptyList) {
    const test_support::ScratchFolder scratch("empty");
    const auto instance = scratch.path();
    struct Case {
        std::string_view name;
        bool saves_is_file;
    };
    // Both cases share one scratch folder, so the missing folder has to come first; the second
    // case then puts a regular file at that path.
    for (const Case c : {Case{"missing", false}, Case{"a file named saves", true}}) {
        SCOPED_TRACE(c.name);
        if (c.saves_is_file)
            test_support::write_file(instance / "saves", "x");
        auto listed = list_saves(instance);
        ASSERT_TRUE(listed.has_value());
        EXPECT_TRUE(listed->empty());
    }
}

// Takes from the calling thread alone the capabilities that let root read and list a folder
// whatever its mode says (capabilities(7): Linux keeps them per thread, and capset with pid 0
// changes the caller's). For an account without them this changes nothing.
bool drop_permission_override() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 spreads the capability bits over two 32-bit words, so the kernel reads and writes
    // two of these elements.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    // The two capabilities are numbers 1 and 2, so bits 1 and 2 of word 0 are cleared. Starting
    // from the sets that capget returned leaves the thread's other capabilities as they were.
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        data[capability / 32].effective &= ~(1u << (capability % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(WorldSaves, UnlistableSavesFolderFails) {
    const test_support::ScratchFolder scratch("unlistable");
    const auto instance = scratch.path();
    fs::create_directories(instance / "saves");
    fs::permissions(instance / "saves", fs::perms::none);
    // Listed on a thread of its own that cannot override the folder's mode, so the mode stops
    // root too (CI runs the tests as root).
    Result<std::vector<model::SaveInfo>> listed = CoreError::other("not listed");
    // An assertion that fails in here leaves the lambda only. `listed` then keeps its "not listed"
    // error, which passes is_error() but not the comparison of the text below.
    std::thread([&] {
        ASSERT_TRUE(drop_permission_override()) << std::strerror(errno);
        listed = list_saves(instance);
    }).join();
    // Restored ahead of the assertions, so that a failing one does not leave the folder closed.
    fs::permissions(instance / "saves", fs::perms::owner_all);
    ASSERT_TRUE(listed.is_error());
    EXPECT_EQ(listed.error().display(), "IO error: Permission denied (os error 13)");
}

} // namespace
} // namespace kiv::saves
