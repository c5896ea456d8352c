#pragma once

// For tests only: a test's own folder, what a folder holds, entry by entry, and a job stopped
// just before one of its file-system steps, as a crash or a power cut would stop it.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/files.h"
#include "core/platform/output_folder.h"
#include "core/platform/write_steps.h"
#include "core/test_support/test_support.h"

namespace kiv::platform::test_folders {

// Each test gets a fresh scratch folder `m_root` (0755, as the user's own folders are), removed
// with everything in it afterwards.
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder.emplace("platform-test");
        m_root = m_folder->path();
        ::chmod(m_root.c_str(), 0755);
    }
    void TearDown() override { m_folder.reset(); }

    std::optional<test_support::ScratchFolder> m_folder;
    std::filesystem::path m_root;
};

using Tree = std::map<std::string, std::string>;

// Every entry below `root` by its relative path ("/" separators): a file's bytes, "/" for a
// folder, "->" and the target for a link. Empty when the root does not exist.
inline Tree tree_of(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    Tree tree;
    if (!fs::exists(fs::symlink_status(root)))
        return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(root).generic_string();
        if (entry.is_symlink())
            tree[relative] = "->" + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            tree[relative] = "/";
        else
            tree[relative] = read_file(entry.path()).value_or("unreadable");
    }
    return tree;
}

// Expects each entry of `now` (but those `skip` accepts) to be as in `before` or as in `after`,
// and every entry of `before` to be still there: what a job stopped half-way may leave.
inline void expect_old_or_new(const Tree& now, const Tree& before, const Tree& after,
                              const std::function<bool(const std::string&)>& skip) {
    for (const auto& [relative, content] : now) {
        if (skip(relative))
            continue;
        const auto old = before.find(relative);
        const auto fresh = after.find(relative);
        EXPECT_TRUE((old != before.end() && old->second == content) ||
                    (fresh != after.end() && fresh->second == content))
            << relative;
    }
    for (const auto& [relative, content] : before)
        EXPECT_TRUE(now.contains(relative)) << relative << " is gone";
}

// The entries below the folder `folder` of a tree, by their paths relative to it.
inline Tree below(const Tree& tree, const std::string& folder) {
    Tree part;
    const std::string prefix = folder + "/";
    for (const auto& [relative, content] : tree)
        if (relative.starts_with(prefix))
            part[relative.substr(prefix.size())] = content;
    return part;
}

// Whether some folder of the tree holds exactly `content` (as `below` gives it): what was moved
// aside whole, wherever it lies.
inline bool some_folder_holds(const Tree& tree, const Tree& content) {
    for (const auto& [relative, entry] : tree)
        if (entry == "/" && below(tree, relative) == content)
            return true;
    return false;
}

// Runs `run` in a child process with a hook that kills it (SIGKILL) just before its step
// `kill_before` (the first step is 1), and waits for it. True when it died there, false when it
// ran past its steps.
inline bool killed_before_step(int kill_before, const std::function<void(const WriteStepHook&)>& run) {
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        int step = 0;
        run([&](WriteStep) {
            if (++step == kill_before)
                ::raise(SIGKILL);
            return 0;
        });
        ::_exit(0);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Stops `run` before each of its `steps` in turn (see killed_before_step): `prepare` sets the
// scene before each run, `check` looks at what the stopped run left. Ends at the first failure.
inline void kill_before_each_step(int steps, const std::function<void()>& prepare,
                                  const std::function<void(const WriteStepHook&)>& run,
                                  const std::function<void()>& check) {
    for (int kill_before = 1; kill_before <= steps; ++kill_before) {
        SCOPED_TRACE("killed before step " + std::to_string(kill_before) + " of " + std::to_string(steps));
        prepare();
        ASSERT_TRUE(killed_before_step(kill_before, run)) << "the job ran past its steps";
        check();
        if (::testing::Test::HasFailure())
            return;
    }
}

} // namespace kiv::platform::test_folders
