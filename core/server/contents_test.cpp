/*
 * Exercises what a server folder takes from an instance: which configs count as client-side, the
 * copies of configs, jars and a save, and the warnings about mods the server lacks. The copying
 * tests lay out an instance and a server below a ScratchFolder and run one copy function through
 * into_server_folder, which hands it the StagedFolder to write to. They then compare the server's
 * files, and in places the appended warnings, with exact lists. Failing copies are judged by their
 * full display text and by what the server folder holds afterwards. The tests of config paths and
 * of mod warnings work on values alone and touch no disk.
 */
#include "core/server/contents.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "core/platform/files.h"
#include "core/platform/write_steps.h"
#include "core/rules/test_support.h"
#include "core/server/test_files.h"

namespace kiv::server {
namespace {

namespace fs = std::filesystem;
using platform::StagedFolder;
using rules::test_support::ScratchFolder;
using rules::test_support::write_file;
using test_files::files_below;
using test_files::into_server_folder;

// Builds the smallest ModInfo these tests need. The file name is derived from the id, so
// mod("lithium") stands for lithium.jar; file_path stays unset, and a test that copies the jar
// must fill it in.
model::ModInfo mod(std::string id, model::ModEnvironment environment = model::ModEnvironment::Universal,
                   bool disabled = false) {
    model::ModInfo info;
    // Has to come before the next line, which moves `id` away and leaves its content unspecified.
    info.file_name = id + ".jar";
    info.mod_id = std::move(id);
    info.environment = environment;
    info.disabled = disabled;
    return info;
}

TEST(ServerContents, ClientConfigPaths) {
    struct Case {
        std::string_view path;
        bool client;
    };
    const Case cases[] = {
        {"sodium-options.json", true},
        {"iris.properties", true},
        {"xaeroworldmap-client.txt", true},
        {"jei/jei-client.ini", true},
        {"jei/blacklist.cfg", true},
        {"JEI/Settings.cfg", true},
        {"create-server.toml", false},
        {"petfood.json", true}, // "etf" inside a word still counts
        {"sub\\Flywheel.toml", true},
        {"nested/deeper/emf.json", true},
        {"notenoughanimations.json", true},
        {"creategoggles-common.toml", true},
        {"lithium.properties", false},
        {"ponder.json", false},
        {"appleS\u212Ain.json", true}, // the Kelvin sign lower-cases to an ASCII k
        {"JE\u0130.cfg", true},        // the dotted capital I lower-cases to i + U+0307
        {"\u00dcber/settings.json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_client_config_path(c.path), c.client);
    }
}

// Seven regular files are written below config/. Four are client-side (sodium-options.json, both
// jei folders' files and petfood.json), which leaves the three that the count and the copy must
// agree on.
TEST(ServerContents, ConfigCopyAndCount) {
    ScratchFolder scratch;
    const fs::path instance = scratch.path() / "Client Pack";
    const fs::path server = scratch.path() / "server";
    write_file(instance / "config/create-server.toml", "a");
    write_file(instance / "config/sodium-options.json", "b");
    write_file(instance / "config/jei/jei-client.ini", "c");
    write_file(instance / "config/JEI/x.cfg", "d");
    write_file(instance / "config/deep/er/lithium.properties", "e");
    write_file(instance / "config/petfood.json", "f");
    write_file(instance / "config/empty-folder/.keep", "g");
    // A folder without files adds nothing to the count, which is of regular files.
    fs::create_directories(instance / "config/only-folder");
    write_file(scratch.path() / "outside/secret.txt", "outside");
    // Neither link may be followed: if they were, secret.txt would turn up through both of them
    // and the count would be 5 instead of 3.
    fs::create_directory_symlink(scratch.path() / "outside", instance / "config/linked-folder");
    fs::create_symlink(scratch.path() / "outside/secret.txt", instance / "config/linked-file.txt");
    // The copy merges into an existing config/: this file has no counterpart in the instance and
    // must survive, while the stale create-server.toml beside it must be overwritten.
    write_file(server / "config/kept-from-before.txt", "old");
    write_file(server / "config/create-server.toml", "stale");

    EXPECT_EQ(count_server_configs(instance), 3u);
    ASSERT_TRUE(into_server_folder(
        server, [&](StagedFolder& staged) { return copy_server_config(instance, staged); }));
    // Four names: the three copied files and the one that was there before. The subfolders deep/er
    // and empty-folder are recreated on the way.
    EXPECT_EQ(files_below(server / "config"),
              (std::vector<std::string>{"create-server.toml", "deep/er/lithium.properties",
                                        "empty-folder/.keep", "kept-from-before.txt"}));
    EXPECT_EQ(*platform::read_file(server / "config/create-server.toml"), "a");
}

// An instance without a config folder is no error: the count is 0 and the copy succeeds without
// writing a file.
TEST(ServerContents, ConfigFolderMissingOrLinked) {
    ScratchFolder scratch;
    const fs::path server = scratch.path() / "server";
    EXPECT_EQ(count_server_configs(scratch.path() / "no-instance"), 0u);
    ASSERT_TRUE(into_server_folder(server, [&](StagedFolder& staged) {
        return copy_server_config(scratch.path() / "no-instance", staged);
    }));
    EXPECT_EQ(files_below(server), std::vector<std::string>{});

    // The config folder itself may be a link; it is followed.
    write_file(scratch.path() / "shared-config/a.toml", "a");
    fs::create_directories(scratch.path() / "linked");
    fs::create_directory_symlink(scratch.path() / "shared-config", scratch.path() / "linked/config");
    EXPECT_EQ(count_server_configs(scratch.path() / "linked"), 1u);
    ASSERT_TRUE(into_server_folder(
        server, [&](StagedFolder& staged) { return copy_server_config(scratch.path() / "linked", staged); }));
    EXPECT_EQ(files_below(server / "config"), (std::vector<std::string>{"a.toml"}));
}

// The parts of this test build on each other: the first copy leaves "new" in lithium.jar, and the
// failing copies after it must leave exactly that state behind.
TEST(ServerContents, ModCopy) {
    ScratchFolder scratch;
    const fs::path server = scratch.path() / "server";
    fs::create_directories(server / "mods");
    write_file(server / "mods/old.jar", "old");
    write_file(server / "mods/lithium.jar", "stale");
    write_file(scratch.path() / "client/mods/lithium.jar", "new");
    model::ModInfo present = mod("lithium");
    // file_path says where the jar is read from, file_name what it is called in the server's
    // mods/. The two are independent, which the refused names below make use of.
    present.file_path = platform::path_to_text(scratch.path() / "client/mods/lithium.jar");
    model::ModInfo vanished = mod("gone");
    // This jar is never written to disk, so it plays one that vanished after the scan; the copy
    // must skip it and still succeed.
    vanished.file_path = platform::path_to_text(scratch.path() / "client/mods/gone.jar");
    ASSERT_TRUE(into_server_folder(server, [&](StagedFolder& staged) {
        return copy_server_mods({&present, &vanished}, staged);
    }));
    EXPECT_EQ(files_below(server / "mods"), (std::vector<std::string>{"lithium.jar", "old.jar"}));
    EXPECT_EQ(*platform::read_file(server / "mods/lithium.jar"), "new");

    // Each name is put on a ModInfo whose file_path still leads to a readable jar, so only the
    // check of the name can make the copy fail. The backslash is refused too, although it is an
    // ordinary character in a file name on POSIX systems.
    for (const std::string_view name : {"../escape.jar", "..", "sub/x.jar", "sub\\x.jar", ""}) {
        SCOPED_TRACE(name);
        model::ModInfo hostile = present;
        hostile.file_name = name;
        const Result<void> result = into_server_folder(
            server, [&](StagedFolder& staged) { return copy_server_mods({&hostile}, staged); });
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().display(), "Invalid mod file name: " + std::string(name));
    }
    // This is where "../escape.jar" would land if it were joined to the server's mods/ folder.
    EXPECT_FALSE(fs::exists(server / "escape.jar"));

    // A copy that fails is Io, names the jar and the system's reason, and changes nothing.
    const Result<void> full = [&]() -> Result<void> {
        // The callback is asked at each write step and returns an errno value: 0 lets the step go
        // on, ENOSPC makes the Write step fail as a full disk would. The folder is begun here
        // directly because the callback has to be passed to StagedFolder::begin. TRY returns early
        // from the lambda if begin itself fails, which is why the lambda spells out its Result
        // return type.
        StagedFolder staged = TRY(StagedFolder::begin(server, "Server folder", [](platform::WriteStep step) {
            return step == platform::WriteStep::Write ? ENOSPC : 0;
        }));
        return copy_server_mods({&present}, staged);
    }();
    ASSERT_TRUE(full.is_error());
    // The message names the jar's final place in the server folder, even though the copy was
    // writing to a folder still being built. 28 is the value of ENOSPC on Linux.
    EXPECT_EQ(full.error().display(), "IO error: Could not write " +
                                          platform::path_to_text(server / "mods/lithium.jar") +
                                          ": No space left on device (os error 28)");
    EXPECT_EQ(files_below(server), (std::vector<std::string>{"mods/lithium.jar", "mods/old.jar"}));
    EXPECT_EQ(*platform::read_file(server / "mods/lithium.jar"), "new");
}

// Crosses what already stands at world (nothing, a folder or a plain file) with the choice to
// replace it. A plain file counts as an existing world as much as a folder does.
TEST(ServerContents, WorldCopy) {
    enum class Existing { None, Folder, File };
    struct Case {
        std::string_view name;
        Existing existing;
        ReplaceWorld replace;
        std::vector<std::string> expected_world;
        std::vector<std::string> warnings; // "<world>" stands for the world folder's path
    };
    const std::string copied = "Copied save 'New World' to world/. Verify mod list matches before opening.";
    const std::string replaced = "Replaced existing world/ with save 'New World'.";
    const std::string kept = "World folder already exists at <world>; not overwriting. Stop the server, "
                             "delete world/, and re-run with "
                             "--replace-world.";
    // When a world is replaced, the note about the replacement comes before the one about the
    // copy. A kept world yields only its own warning, since nothing was copied. The kept plain
    // file expects an empty list because there are no files below a file; its warning is what
    // shows that it was noticed.
    const Case cases[] = {
        {"fresh copy", Existing::None, ReplaceWorld::No, {"level.dat", "region/r.0.0.mca"}, {copied}},
        {"existing world kept", Existing::Folder, ReplaceWorld::No, {"old.dat"}, {kept}},
        {"existing file kept", Existing::File, ReplaceWorld::No, {}, {kept}},
        {"existing world replaced",
         Existing::Folder,
         ReplaceWorld::Yes,
         {"level.dat", "region/r.0.0.mca"},
         {replaced, copied}},
        {"existing file replaced",
         Existing::File,
         ReplaceWorld::Yes,
         {"level.dat", "region/r.0.0.mca"},
         {replaced, copied}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scratch folder for each case, so that the world one case leaves behind is not the
        // existing world of the next.
        ScratchFolder scratch;
        const fs::path instance = scratch.path() / "instance";
        const fs::path server = scratch.path() / "server";
        write_file(instance / "saves/New World/level.dat", "level");
        write_file(instance / "saves/New World/region/r.0.0.mca", "region");
        if (c.existing == Existing::Folder)
            write_file(server / "world/old.dat", "old");
        if (c.existing == Existing::File)
            write_file(server / "world", "a file");
        // An entry that is already there shows that warnings are appended and that the caller's
        // earlier ones are not cleared.
        std::vector<std::string> warnings{"earlier"};
        ASSERT_TRUE(into_server_folder(server, [&](StagedFolder& staged) {
            return copy_world_from_save(instance, staged, "New World", c.replace, warnings);
        }));
        std::vector<std::string> expected{"earlier"};
        for (std::string warning : c.warnings) {
            // The scratch path is known only at run time, so the placeholder is filled in here. 7
            // is the length of "<world>". The loop takes each warning by value because the case
            // table is const.
            if (const size_t at = warning.find("<world>"); at != std::string::npos)
                warning.replace(at, 7, platform::path_to_text(server / "world"));
            expected.push_back(warning);
        }
        EXPECT_EQ(warnings, expected);
        EXPECT_EQ(files_below(server / "world"), c.expected_world);
    }
}

// Sets a linked folder and a linked file side by side in one save: the file arrives as linked.dat,
// the folder is dropped, and the copy as a whole still succeeds.
TEST(ServerContents, AFolderLinkInASaveIsLeftOutWithAWarning) {
    ScratchFolder scratch;
    const fs::path instance = scratch.path() / "instance";
    const fs::path server = scratch.path() / "server";
    write_file(instance / "saves/New World/level.dat", "level");
    write_file(scratch.path() / "elsewhere/big.dat", "not part of the save");
    write_file(scratch.path() / "elsewhere-file.dat", "linked file");
    fs::create_directory_symlink(scratch.path() / "elsewhere", instance / "saves/New World/linked-folder");
    fs::create_symlink(scratch.path() / "elsewhere-file.dat", instance / "saves/New World/linked.dat");
    std::vector<std::string> warnings;
    const auto copied = into_server_folder(server, [&](StagedFolder& staged) {
        return copy_world_from_save(instance, staged, "New World", ReplaceWorld::No, warnings);
    });
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(files_below(server / "world"), (std::vector<std::string>{"level.dat", "linked.dat"}));
    // The order matters: the warning about the link arises while the tree is being copied, the one
    // about the finished copy comes last.
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "Did not copy " + platform::path_to_text(instance / "saves/New World/linked-folder") +
                      ": it is a link to a folder, and linked folders are not copied into the server world.",
                  "Copied save 'New World' to world/. Verify mod list matches before opening."}));
}

// An instance in a folder a group shares (2775): another member puts links where the build reads,
// to the user's private files. A link of another account is not followed there (the build fails
// naming it, so the server folder never holds what the link reaches); the user's own links are
// followed as ever.
TEST(ServerContents, AnotherAccountsLinksAtTheSourcesAreNotFollowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a link to another account";
    ScratchFolder scratch;
    const fs::path secret = scratch.path() / "home/secret";
    write_file(secret / "id_rsa", "PRIVATE KEY");
    write_file(scratch.path() / "home/private.jar", "private jar");
    // Mode 0700 keeps other accounts out, but it does not normally hold back root, which this test
    // runs as. The refusal expected below therefore has to come from the check of the link, not
    // from a permission error.
    fs::permissions(secret, fs::perms::owner_all);
    const fs::path shared = scratch.path() / "shared";
    const fs::path instance = shared / "instance";
    // The instance as the group keeps it: every folder writable by the group.
    const auto make_instance = [&] {
        // Clears what the previous case planted. remove_all deletes a symbolic link itself and
        // leaves its target alone, so the files under home/ survive from case to case.
        fs::remove_all(shared);
        write_file(instance / "config/a.toml", "a");
        write_file(instance / "saves/World/level.dat", "level");
        write_file(instance / "mods/lithium.jar", "lithium");
        // The modes are set with chmod after the folders exist, because the mode given at creation
        // is cut down by the umask. In 02775 the leading 2 is the setgid bit and the middle 7 lets
        // the group write. A failed ASSERT in here leaves only the lambda, not the test.
        for (const fs::path& folder : {shared, instance, instance / "config", instance / "saves",
                                       instance / "saves/World", instance / "mods"})
            ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
    };
    const auto link_of_another_account = [](const fs::path& target, const fs::path& link) {
        // A real folder may stand at this place (config/ or saves/World), and create_symlink fails
        // when the name is taken.
        fs::remove_all(link);
        fs::create_symlink(target, link);
        // lchown changes the owner of the link, where chown would follow it and change the
        // target's. The id only has to differ from the test's own, which is 0 here.
        ASSERT_EQ(::lchown(link.c_str(), 12345, 12345), 0);
    };
    model::ModInfo jar = mod("mod_003");
    // make_instance does not create this jar; it exists only once a link is put at its path.
    jar.file_path = platform::path_to_text(instance / "mods/mod_003.jar");

    struct Case {
        std::string_view name;
        fs::path link;
        fs::path target;
        std::function<Result<void>(StagedFolder&)> copy;
    };
    // Declared ahead of the table because the lambdas in it hold a reference to it. The test does
    // not look at its content.
    std::vector<std::string> warnings;
    const Case cases[] = {
        {"config/", instance / "config", secret,
         [&](StagedFolder& staged) { return copy_server_config(instance, staged); }},
        {"saves/<world>", instance / "saves/World", secret,
         [&](StagedFolder& staged) {
             return copy_world_from_save(instance, staged, "World", ReplaceWorld::No, warnings);
         }},
        {"a file in saves/<world>", instance / "saves/World/id_rsa", secret / "id_rsa",
         [&](StagedFolder& staged) {
             return copy_world_from_save(instance, staged, "World", ReplaceWorld::No, warnings);
         }},
        {"a jar in mods/", instance / "mods/mod_003.jar", scratch.path() / "home/private.jar",
         [&](StagedFolder& staged) { return copy_server_mods({&jar}, staged); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_instance();
        link_of_another_account(c.target, c.link);
        // `c` refers to the array element itself, so &c - cases is its index, from 0 to 3. Each
        // case thus gets a server folder of its own, and files found there can come only from that
        // case.
        const fs::path server = scratch.path() / "server" / std::to_string(&c - cases);
        const Result<void> copied = into_server_folder(server, c.copy);
        // A copy that wrongly succeeds is turned into the text "success", so that the comparison
        // fails with a readable difference and error() is not called on a result without one.
        EXPECT_EQ(copied ? std::string("success") : copied.error().display(),
                  "IO error: Could not open " + platform::path_to_text(c.link) +
                      ": it is a link that another account made in a folder other accounts can write into, "
                      "and such links are not followed");
        // The error alone would not prove that nothing was copied before it arose, so the server
        // folder is searched for the private file as well.
        for (const std::string& file : files_below(server))
            EXPECT_EQ(file.find("id_rsa"), std::string::npos) << file;
        EXPECT_FALSE(fs::exists(server / "mods/mod_003.jar"));
    }

    // The same links made by the user are followed.
    make_instance();
    fs::create_symlink(scratch.path() / "home/private.jar", instance / "mods/mod_003.jar");
    const fs::path server = scratch.path() / "server/own";
    ASSERT_TRUE(
        into_server_folder(server, [&](StagedFolder& staged) { return copy_server_mods({&jar}, staged); }));
    EXPECT_EQ(*platform::read_file(server / "mods/mod_003.jar"), "private jar");
}

// None of these names may reach a folder outside saves/, and a refusal must come before anything
// is written, even with ReplaceWorld::Yes.
TEST(ServerContents, WorldSaveNamesStayInsideSaves) {
    ScratchFolder scratch;
    const fs::path instance = scratch.path() / "instance";
    const fs::path server = scratch.path() / "server";
    write_file(instance / "saves/Real/level.dat", "level");
    // A real folder for the climbing names to reach: saves/../secret is this one, and joining an
    // absolute path with fs::path's "/" drops the part before it. Without the check of the name,
    // such a copy would find its source and succeed.
    write_file(instance / "secret/level.dat", "not a save");
    struct Case {
        std::string_view name;
        std::string save;
        std::string error;
    };
    // Real/region does not exist on disk, yet the expected error is about the name and not about a
    // folder that was not found, so the name is judged before the disk is asked. Only "Nope"
    // passes as a name and fails on the lookup.
    const Case cases[] = {
        {"parent", "..", "Invalid save folder name: .."},
        {"climbs out", "../secret", "Invalid save folder name: ../secret"},
        {"absolute", (scratch.path() / "instance/secret").string(),
         "Invalid save folder name: " + (scratch.path() / "instance/secret").string()},
        {"nested", "Real/region", "Invalid save folder name: Real/region"},
        {"backslash", "..\\secret", "Invalid save folder name: ..\\secret"},
        {"empty", "", "Invalid save folder name: "},
        {"dot", ".", "Invalid save folder name: ."},
        {"missing", "Nope", "Save folder not found: " + platform::path_to_text(instance / "saves/Nope")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> warnings;
        const Result<void> result = into_server_folder(server, [&](StagedFolder& staged) {
            return copy_world_from_save(instance, staged, c.save, ReplaceWorld::Yes, warnings);
        });
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().kind(), CoreErrorKind::Other);
        EXPECT_EQ(result.error().display(), c.error);
        EXPECT_TRUE(warnings.empty());
        // All cases share one server path, and this check also keeps them independent: a refused
        // copy must not even create the folder.
        EXPECT_FALSE(fs::exists(server));
    }
}

// Replacing a world that is a link must take away the link alone. Emptying the folder it leads to
// would destroy files that do not belong to the server, and writing through it would put the save
// there.
TEST(ServerContents, WorldLinkIsRemovedNotFollowed) {
    ScratchFolder scratch;
    const fs::path instance = scratch.path() / "instance";
    const fs::path server = scratch.path() / "server";
    write_file(instance / "saves/S/level.dat", "level");
    write_file(scratch.path() / "elsewhere/precious.dat", "keep me");
    fs::create_directories(server);
    fs::create_directory_symlink(scratch.path() / "elsewhere", server / "world");
    std::vector<std::string> warnings;
    ASSERT_TRUE(into_server_folder(server, [&](StagedFolder& staged) {
        return copy_world_from_save(instance, staged, "S", ReplaceWorld::Yes, warnings);
    }));
    EXPECT_FALSE(fs::is_symlink(server / "world"));
    EXPECT_EQ(files_below(server / "world"), (std::vector<std::string>{"level.dat"}));
    // Read through its real path, since server/world no longer leads there.
    EXPECT_EQ(*platform::read_file(scratch.path() / "elsewhere/precious.dat"), "keep me");
}

TEST(ServerContents, WorldModWarnings) {
    using model::ModEnvironment;
    // `excluded` holds the mods left out of the server, `server_ids` the ids it has. An id in
    // `instance` that the server lacks is looked up in `excluded` to choose between the two
    // warnings.
    struct Case {
        std::string_view name;
        std::vector<model::ModInfo> instance;
        std::vector<std::string> server_ids;
        std::vector<model::ModInfo> excluded;
        std::vector<std::string> expected;
    };
    const std::string client_tail =
        ". Your game will still work; the server simply won't have those features.";
    const std::string other_tail =
        ". Removing mods after world creation can cause missing blocks or crashes.";
    std::vector<model::ModInfo> eleven;
    // 'a' to 'k' makes eleven ids. The warning names the first eight and sums up the rest, 11 - 8
    // = 3, as "(+3 more)".
    for (char letter = 'a'; letter <= 'k'; ++letter)
        eleven.push_back(mod(std::string(1, letter), ModEnvironment::Client));
    // In the second case sodium is client-side through the list passed below and zoom through its
    // environment. create was left out too but is neither, so it joins Alpha in the second
    // warning; the names come out sorted, not in instance order. In the twin case one jar of m was
    // left out, but ids are compared, not jars, so the copy on the server is enough to silence the
    // warning.
    const Case cases[] = {
        {"nothing missing", {mod("a"), mod("b")}, {"a", "b"}, {}, {}},
        {"client-side by environment and by list, others after",
         {mod("sodium"), mod("zoom", ModEnvironment::Client), mod("create"), mod("Alpha")},
         {},
         {mod("sodium"), mod("zoom", ModEnvironment::Client), mod("create")},
         {"World was played with client-only mods not on the server: sodium, zoom" + client_tail,
          "These instance mods are not on the server: Alpha, create" + other_tail}},
        {"listed id that no left-out jar carries is not client-side",
         {mod("sodium")},
         {},
         {},
         {"These instance mods are not on the server: sodium" + other_tail}},
        {"eleven client-side ids",
         eleven,
         {},
         eleven,
         {"World was played with client-only mods not on the server: a, b, c, d, e, f, g, h (+3 more)" +
          client_tail}},
        {"disabled and unknown jars are never named",
         {mod("off", ModEnvironment::Universal, true), mod("unknown")},
         {},
         {},
         {}},
        {"a newer twin on the server covers the id", {mod("m"), mod("m")}, {"m"}, {mod("m")}, {}},
        {"duplicates named once",
         {mod("x"), mod("x")},
         {},
         {},
         {"These instance mods are not on the server: x" + other_tail}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ModIdSet server_ids(c.server_ids.begin(), c.server_ids.end());
        // {"sodium"} is the list of client-only ids for all cases, so no other id can count as
        // client-side except through its environment.
        EXPECT_EQ(world_mod_warnings(c.instance, server_ids, c.excluded, {"sodium"}), c.expected);
    }
    const model::ModInfo a = mod("a"), b = mod("b"), again = mod("a");
    // Two jars with the id "a" make one entry, because the set is keyed by mod id. The function
    // takes pointers, hence the named objects above.
    EXPECT_EQ(server_mod_id_set({&a, &b, &again}), (ModIdSet{"a", "b"}));
}

} // namespace
} // namespace kiv::server
