// Runs the asset embedder the shell's build uses on small folders made here, and checks what the
// build tool sees of it: when the generated table is rewritten, and which paths the depfile names.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/test_support/test_support.h"

namespace fs = std::filesystem;

namespace {

using kiv::test_support::ScratchFolder;
using kiv::test_support::write_file;

// A file that cannot be opened reads as empty text, so the tests check the embedder's exit code
// first.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Runs the real embedder through the shell and returns its exit code, or -1 when it did not exit
// normally. The single quotes keep a blank or # inside one argument, so no path may hold a single
// quote itself.
int embed(const fs::path& dist, const fs::path& output, const fs::path& depfile = {}) {
    std::string command =
        "'" KIV_EMBED_ASSETS "' '" + dist.string() + "' '" + output.string() + "' test_assets";
    if (!depfile.empty())
        command += " '" + depfile.string() + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the paths of a Makefile-style depfile as Ninja does: blanks separate, a backslash before a
// blank keeps it in the path, a backslash before the line end continues the line.
std::vector<std::string> depfile_paths(const std::string& text) {
    std::vector<std::string> paths;
    std::string current;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (c == '\\' && index + 1 < text.size() && text[index + 1] != '\n') {
            current += text[++index];
        } else if (c == '\\' || c == ' ' || c == '\n') {
            // Separators come in runs: between two entries stand a blank, a backslash, a line end
            // and two blanks. The first ends the path, and the other four find nothing to add.
            if (!current.empty())
                paths.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // Text that does not end in a separator still has its last path pending here.
    if (!current.empty())
        paths.push_back(current);
    return paths;
}

TEST(EmbedAssets, RewritesTheTableOnlyWhenItsTextChanges) {
    struct Case {
        const char* name;
        // Applied to the folder between the two embedder runs.
        std::function<void(const fs::path& dist)> change;
        bool rewritten;
    };
    // The first two cases must leave the output alone, the second although its files get new time
    // stamps. The rename keeps the script's bytes, but the table also holds paths, so
    // /assets/app.js turning into /assets/main.js changes the text.
    const Case cases[] = {
        {"nothing changed", [](const fs::path&) {}, false},
        {"every file written again with the same bytes",
         [](const fs::path& dist) {
             write_file(dist / "index.html", "<!doctype html><script src=\"assets/app.js\"></script>");
             write_file(dist / "assets/app.js", "console.log(1);");
         },
         false},
        {"a script changed",
         [](const fs::path& dist) { write_file(dist / "assets/app.js", "console.log(2);"); }, true},
        {"a file added", [](const fs::path& dist) { write_file(dist / "assets/style.css", "body{}"); }, true},
        {"a file removed", [](const fs::path& dist) { fs::remove(dist / "assets/app.js"); }, true},
        {"a file renamed",
         [](const fs::path& dist) { fs::rename(dist / "assets/app.js", dist / "assets/main.js"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const fs::path dist = folder.path() / "dist";
        // Kept beside the dist folder, not in it, or the second run would embed the first run's
        // output.
        const fs::path output = folder.path() / "assets.cpp";
        write_file(dist / "index.html", "<!doctype html><script src=\"assets/app.js\"></script>");
        write_file(dist / "assets/app.js", "console.log(1);");
        ASSERT_EQ(embed(dist, output), 0);

        // An old time stamp makes a rewrite show even on a file system with coarse times.
        const auto old_time = fs::last_write_time(output) - std::chrono::hours(24);
        fs::last_write_time(output, old_time);
        const std::string before = read(output);

        c.change(dist);
        ASSERT_EQ(embed(dist, output), 0);
        // The time stamp shows whether the file was written, the bytes whether its text differs.
        // Writing the same text again would pass the second check but fail this one.
        EXPECT_EQ(fs::last_write_time(output) != old_time, c.rewritten);
        EXPECT_EQ(read(output) != before, c.rewritten);
    }
}

TEST(EmbedAssets, DepfileNamesEveryFileAndFolderRead) {
    ScratchFolder folder;
    // The blank and the # both need escaping in a depfile, and as part of the folder's name they
    // occur in every dependency.
    const fs::path dist = folder.path() / "web ui#1";
    const fs::path output = folder.path() / "assets.cpp";
    const fs::path depfile = folder.path() / "assets.cpp.d";
    write_file(dist / "index.html", "<!doctype html>");
    write_file(dist / "assets/app.js", "console.log(1);");
    write_file(dist / "assets/two words.css", "body{}");
    // A folder without files must be named too, or a file added to it later would not make the
    // build tool run the embedder again.
    fs::create_directories(dist / "empty");

    ASSERT_EQ(embed(dist, output, depfile), 0);
    auto paths = depfile_paths(read(depfile));
    ASSERT_FALSE(paths.empty());
    // The colon stays on the target because depfile_paths splits only at blanks and line ends. The
    // target is then dropped, which leaves the dependencies.
    EXPECT_EQ(paths.front(), output.string() + ":");
    paths.erase(paths.begin());
    // Directory iteration has no fixed order, so both lists are sorted. Comparing them whole also
    // catches a path that is extra or named twice.
    std::sort(paths.begin(), paths.end());

    std::vector<std::string> expected = {
        dist.string(),
        (dist / "assets").string(),
        (dist / "assets/app.js").string(),
        (dist / "assets/two words.css").string(),
        (dist / "empty").string(),
        (dist / "index.html").string(),
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
}

TEST(EmbedAssets, FailsWithoutThePageAndWritesNothing) {
    ScratchFolder folder;
    const fs::path dist = folder.path() / "dist";
    write_file(dist / "assets/app.js", "console.log(1);");
    // The script is there, so index.html is all that is missing. The embedder checks for it before
    // it writes either file.
    EXPECT_NE(embed(dist, folder.path() / "assets.cpp", folder.path() / "assets.cpp.d"), 0);
    EXPECT_FALSE(fs::exists(folder.path() / "assets.cpp"));
    EXPECT_FALSE(fs::exists(folder.path() / "assets.cpp.d"));
}

} // namespace
