/*
 * Tests the jar walk at three levels: the path predicates and ordering on plain path values, the
 * whole walk over a real folder tree, and the walk over a listing made up in memory. The tree test
 * goes through find_mod_jar_paths and so through the system's listing. The last test hands its own
 * FolderListing to find_mod_jar_path_texts, which lets reads fail at chosen places without
 * touching the disk.
 */
#include "core/modfile/jar_walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>

#include "core/modfile/internal/folder_listing.h"
#include "core/modfile/test_jar.h"

namespace kiv::modfile {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// Strips the base by text alone, without resolving links, so link.jar keeps its own name and paths
// found through mods-link still come out relative to it.
std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& path : paths)
        out.push_back(path.lexically_relative(base).generic_string());
    return out;
}

TEST(JarWalk, ExtensionAndDisabledFolderRules) {
    struct Case {
        std::string_view path;
        bool jar;
        bool disabled;
    };
    // The last dot decides: ".jar" has it at position 0 and so has no extension, "..jar" has it at
    // position 1 and passes, and "a.jar." has nothing after it. Both rules are case-sensitive.
    const Case cases[] = {
        {"mods/a.jar", true, false},         {"mods/Mod.JAR", false, false},
        {"mods/Mod.Jar", false, false},      {"mods/.jar", false, false},
        {"mods/..jar", true, false},         {"mods/a.jar.disabled", false, false},
        {"mods/a.jar.", false, false},       {"mods/a.b.jar", true, false},
        {"mods/disabled/a.jar", true, true}, {"mods/Disabled/a.jar", true, false},
        {"disabled/a.jar", true, true},      {"a.jar", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(has_jar_extension(c.path), c.jar);
        EXPECT_EQ(is_in_disabled_folder(c.path), c.disabled);
    }
}

TEST(JarWalk, OrdersPathsComponentByComponent) {
    // Each name checks one rule of the order. "Zeta" precedes "a" because bytes are compared, and
    // the two bytes of \xc3\xa9 come last because they count as unsigned. As whole texts
    // "disabled-x.jar" would precede "disabled/a.jar", since '-' is below '/'; by components
    // "disabled" is a prefix of "disabled-x.jar" and goes first.
    std::vector<fs::path> paths = {"mods/fabric-api.jar", "mods/disabled/a.jar", "mods/create-1.21.1.jar",
                                   "mods/disabled-x.jar", "mods/Zeta.jar",       "mods/\xc3\xa9.jar",
                                   "mods/a.jar"};
    std::sort(paths.begin(), paths.end(), path_less);
    const std::vector<std::string> expected = {
        "mods/Zeta.jar",       "mods/a.jar",          "mods/create-1.21.1.jar", "mods/disabled/a.jar",
        "mods/disabled-x.jar", "mods/fabric-api.jar", "mods/\xc3\xa9.jar"};
    std::vector<std::string> got;
    for (const auto& path : paths)
        got.push_back(path.generic_string());
    EXPECT_EQ(got, expected);
}

TEST(JarWalk, WalksOneOrTwoLevelsAndSkipsErrors) {
    const test_support::ScratchFolder scratch("tree");
    const auto root = scratch.path();
    const auto mods = root / "mods";
    for (const char* name : {"b.jar", "a.jar", "Mod.JAR", ".jar", "notes.txt", "disabled/c.jar",
                             "disabled-x.jar", "disabled/old/d.jar", "extra/e.jar", "outside/f.jar"})
        touch(mods / name);
    fs::create_directories(mods / "folder.jar"); // the kind of an entry is not tested
    // A link to a folder must not be entered: were it followed, "linked/f.jar" would appear beside
    // "outside/f.jar" in the deeper walk.
    fs::create_symlink(mods / "outside", mods / "linked");
    fs::create_symlink(mods / "a.jar", mods / "link.jar");
    // Unlike links found below it, the folder given to the walk may itself be a link, as opendir
    // follows it.
    fs::create_symlink(mods, root / "mods-link");

    struct Case {
        std::string_view name;
        fs::path folder;
        IncludeDisabled include;
        std::vector<std::string> expected;
    };
    // disabled/old/d.jar lies two folders below mods, so it is missing there and appears only when
    // the walk starts in disabled. The last two cases cannot be opened as folders; their single
    // error is skipped, which leaves an empty result.
    const Case cases[] = {
        {"top level only",
         mods,
         IncludeDisabled::No,
         {"a.jar", "b.jar", "disabled-x.jar", "folder.jar", "link.jar"}},
        // A folder comes before a name it begins, as a path's parts are compared one by one.
        {"one level deeper",
         mods,
         IncludeDisabled::Yes,
         {"a.jar", "b.jar", "disabled/c.jar", "disabled-x.jar", "extra/e.jar", "folder.jar", "link.jar",
          "outside/f.jar"}},
        {"given folder entered through a link",
         root / "mods-link",
         IncludeDisabled::No,
         {"a.jar", "b.jar", "disabled-x.jar", "folder.jar", "link.jar"}},
        {"a folder named disabled drops its own jars", mods / "disabled", IncludeDisabled::No, {}},
        {"a folder named disabled with disabled jars included",
         mods / "disabled",
         IncludeDisabled::Yes,
         {"c.jar", "old/d.jar"}},
        {"missing folder", root / "missing", IncludeDisabled::Yes, {}},
        {"a file instead of a folder", mods / "a.jar", IncludeDisabled::Yes, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relative(find_mod_jar_paths(c.folder, c.include), c.folder), c.expected);
    }
}

// A listing whose reads fail part-way through a folder: the walk skips what could not be read
// and goes on with the entries after it, in the mods folder and in the folders below it.
TEST(JarWalk, AnEntryThatCannotBeReadIsSkippedAndTheWalkGoesOn) {
    class FailingListing final : public internal::FolderListing {
    public:
        std::vector<Result<internal::ListedEntry>> list(const fs::path& folder) const override {
            // An empty name stands for an entry the system could not read.
            std::vector<internal::ListedEntry> listed;
            // Failures stand between good entries, and "c.jar" comes after both of them, so a walk
            // that stopped at an error would lose it. In the folder below, the failure comes
            // first.
            if (folder == "mods")
                listed = {{"a.jar", false}, {}, {"b.jar", false}, {"disabled", true}, {}, {"c.jar", false}};
            else if (folder == "mods/disabled")
                listed = {{}, {"d.jar", false}};
            std::vector<Result<internal::ListedEntry>> entries;
            for (auto& entry : listed) {
                if (entry.name.empty())
                    entries.emplace_back(CoreError::from_errno(EIO));
                else
                    entries.emplace_back(std::move(entry));
            }
            return entries;
        }
    };
    const FailingListing listing;
    // Without disabled jars the folder entry is passed over: it is not entered, and its own name
    // has no jar extension.
    EXPECT_EQ(internal::find_mod_jar_path_texts("mods", IncludeDisabled::No, listing),
              (std::vector<std::string>{"mods/a.jar", "mods/b.jar", "mods/c.jar"}));
    // The listing gives "disabled" before "c.jar", yet d.jar is expected last, because the result
    // is sorted by name and not left in listing order.
    EXPECT_EQ(internal::find_mod_jar_path_texts("mods", IncludeDisabled::Yes, listing),
              (std::vector<std::string>{"mods/a.jar", "mods/b.jar", "mods/c.jar", "mods/disabled/d.jar"}));
}

} // namespace
} // namespace kiv::modfile
