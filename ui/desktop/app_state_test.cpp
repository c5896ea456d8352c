/*
 * Checks the folder search, the permissions given to the per-user folder and the poisoning of the
 * shared state, against real folders in a scratch directory. The search and permission tables
 * reuse one folder tree across their cases, so each round first resets the markers or the mode it
 * depends on. Permission checks read the mode bits back from the file system instead of relying on
 * a return value. Tests that change the umask or an environment variable put it back, since both
 * belong to the whole process.
 */
#include "ui/desktop/app_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "ui/desktop/test_support.h"

namespace kiv::desktop {
namespace {

using testing::ScratchFolder;

// The content does not matter to the search, which asks only whether rules/rules.json is a file.
void make_marker(const fs::path& folder) {
    fs::create_directories(folder / "rules");
    std::ofstream(folder / "rules" / "rules.json") << "{}";
}

TEST(LocateDataRoot, TriesTheCandidatesInOrder) {
    ScratchFolder temp;
    const auto root = temp.path();
    // build/ui/desktop is the build-time folder; its "../.." is build/.
    const auto build_source = root / "build" / "ui" / "desktop";
    // The folders must exist although the marker goes into build/: the system resolves "../.." by
    // walking through build/ui/desktop, and a missing step would make the lookup fail.
    fs::create_directories(build_source);
    const auto resource = root / "resource";
    // Going up from g passes f, e, d, c, b and a before reaching cwd, which is the seventh
    // ancestor. Starting from h makes it the eighth, one past the limit.
    const auto deep = root / "cwd" / "a" / "b" / "c" / "d" / "e" / "f" / "g";
    fs::create_directories(deep / "h");
    fs::create_directories(resource);
    const auto build_candidate = build_source / ".." / "..";

    struct Case {
        std::string_view name;
        std::vector<fs::path> markers;
        std::optional<fs::path> resource_dir;
        std::optional<fs::path> current_dir;
        fs::path expected;
    };
    const Case cases[] = {
        {"resource folder wins over the others",
         {resource, root / "build", root / "cwd"},
         resource,
         deep,
         resource},
        {"build-time folder, written unsimplified",
         {root / "build", root / "cwd"},
         resource,
         deep,
         build_candidate},
        {"seven ancestors up is found", {root / "cwd"}, std::nullopt, deep, root / "cwd"},
        {"eight ancestors up is not found", {root / "cwd"}, std::nullopt, deep / "h", build_candidate},
        {"the current folder itself", {deep}, std::nullopt, deep, deep},
        {"nothing qualifies: the build-time folder anyway", {}, resource, deep, build_candidate},
        {"no current folder", {}, std::nullopt, std::nullopt, build_candidate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Markers left by the previous case would let an earlier candidate win, so they are
        // cleared before this case places its own.
        for (const auto& folder : {resource, root / "build", root / "cwd", deep})
            fs::remove_all(folder / "rules");
        for (const auto& marker : c.markers)
            make_marker(marker);
        const auto found = locate_data_root(c.resource_dir, build_source, c.current_dir);
        // Comparing the native text pins the spelling too: build/ui/desktop/../.. has to come back
        // with its dots, although it names the same folder as build.
        EXPECT_EQ(found.native(), c.expected.native());
    }
}

TEST(LocateDataRoot, AFolderNamedRulesJsonDoesNotQualify) {
    ScratchFolder temp;
    fs::create_directories(temp.path() / "rules" / "rules.json");
    EXPECT_FALSE(holds_data_marker(temp.path()));
    fs::remove_all(temp.path() / "rules");
    make_marker(temp.path());
    EXPECT_TRUE(holds_data_marker(temp.path()));
}

TEST(SettleAppPaths, FallsBackAndIgnoresCreationErrors) {
    ScratchFolder temp;
    const auto data = temp.path() / "data";
    const auto user = temp.path() / "config" / "com.kiv.app";
    // With an umask of 0 nothing is masked off, so a folder created with the usual 0777 would show
    // up as such. The 0700 found below must therefore come from the code under test.
    const mode_t earlier_umask = ::umask(0);
    auto paths = settle_app_paths(data, user);
    ::umask(earlier_umask);
    EXPECT_EQ(paths.app_data_dir, user);
    EXPECT_TRUE(fs::is_directory(user));
    // Made for this account alone, whatever the umask, with the missing folders above it.
    for (const auto& folder : {user, user.parent_path()}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }

    paths = settle_app_paths(data, std::nullopt);
    EXPECT_EQ(paths.app_data_dir, data);

    // A regular file occupies the per-user path, so no folder can be made there. The path is still
    // returned as given, and the call reports no failure.
    std::ofstream(temp.path() / "taken") << "a file";
    paths = settle_app_paths(data, temp.path() / "taken");
    EXPECT_EQ(paths.app_data_dir, temp.path() / "taken");
}

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 keeps the
// set-id and sticky bits, so a change in those would show as well.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(SettleAppPaths, WithoutAPerUserFolderTheDataDirectoryIsUsedAsItIs) {
    ScratchFolder temp;
    // The folder holding the program and its rules/, open to every account that runs it.
    const auto data = temp.path() / "data";
    fs::create_directories(data / "rules");
    // Set explicitly because the mode from create_directories depends on the umask the tests run
    // under.
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    const auto paths = settle_app_paths(data, std::nullopt);
    EXPECT_EQ(paths.app_data_dir, data);
    EXPECT_EQ(mode_of(data), 0755u);

    // A data directory that is missing is made as any folder is.
    const auto missing = temp.path() / "missing";
    // A fixed umask makes the expected mode certain: 0777 without 022 is 0755.
    const mode_t earlier_umask = ::umask(022);
    settle_app_paths(missing, std::nullopt);
    ::umask(earlier_umask);
    EXPECT_EQ(mode_of(missing), 0755u);
}

TEST(MakePrivateFolder, TightensAFolderOfThisAccountAndLeavesAnythingElse) {
    ScratchFolder temp;
    // What a web view that came first, or an older version, leaves behind.
    const auto open_folder = temp.path() / "open";
    const auto link_target = temp.path() / "target";
    const auto link = temp.path() / "link";
    const auto file = temp.path() / "file";
    for (const auto& folder : {open_folder, link_target})
        fs::create_directory(folder);
    fs::create_directory_symlink(link_target, link);
    std::ofstream(file) << "not a folder";

    struct Case {
        std::string_view name;
        fs::path path;
        mode_t before;
        fs::path checked;
        mode_t after;
    };
    // The same folder serves the first four cases. In the third, 0577 loses its group and other
    // bits and becomes 0500: the owner's missing write bit is not added back.
    const Case cases[] = {
        {"a folder open to everyone", open_folder, 0755, open_folder, 0700},
        {"a folder open to its group", open_folder, 0750, open_folder, 0700},
        {"the owner's own bits are kept", open_folder, 0577, open_folder, 0500},
        {"a private folder stays as it is", open_folder, 0700, open_folder, 0700},
        {"a link: what it points to is left alone", link, 0755, link_target, 0755},
        {"a file of that name is left alone", file, 0644, file, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting mode is put on the path that is checked afterwards. For the link case that
        // is the target, so a call that followed the link would turn 0755 into 0700 and be
        // noticed.
        ASSERT_EQ(::chmod(c.checked.c_str(), c.before), 0);
        make_private_folder(c.path);
        EXPECT_EQ(mode_of(c.checked), c.after);
    }
}

TEST(SettleAppPaths, TightensTheExistingPerUserFolder) {
    ScratchFolder temp;
    const auto user = temp.path() / "config" / "com.kiv.app";
    // The folder already exists with content in it, so this covers tightening an old folder and
    // not creating a new one.
    fs::create_directories(user / "webview");
    ASSERT_EQ(::chmod(user.c_str(), 0755), 0);
    const auto paths = settle_app_paths(temp.path() / "data", user);
    EXPECT_EQ(paths.app_data_dir, user);
    EXPECT_EQ(mode_of(user), 0700u);
}

TEST(AppDataFolder, JoinsTheIdentifierToTheRoamingFolder) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const std::string saved_value = saved ? saved : "";
    setenv("XDG_CONFIG_HOME", "/tmp/kiv-roaming", 1);
    EXPECT_EQ(app_data_folder("com.kiv.app"), fs::path("/tmp/kiv-roaming/com.kiv.app"));
    // A variable that was unset has to be unset again; setting it to empty text would be a
    // different state for later tests.
    if (saved)
        setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST(SharedState, CopiesAndPoisons) {
    SharedState state(AppPaths{"/data", "/user"});
    EXPECT_EQ(state_data_root(state).value(), fs::path("/data"));
    EXPECT_EQ(state_app_data_dir(state).value(), fs::path("/user"));

    // The exception must reach the caller unchanged; the poisoning shows only in the accesses that
    // follow.
    EXPECT_THROW((void)state.hold([](AppPaths&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
    // Both getters are tried because the flag covers the whole state, not the member the failed
    // work touched.
    for (const auto& result : {state_data_root(state), state_app_data_dir(state)}) {
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().display(), "poisoned lock: another task failed inside");
    }
}

} // namespace
} // namespace kiv::desktop
