/*
 * Pins down how two inventories become an ordered change list, first on hand-built entries and
 * then on real folders. The first test renders each change as one text line, so a single
 * comparison of string lists covers kind, names, paths, digest and order. The two folder tests
 * write a data directory, a client source and a server baseline into a scratch folder and run the
 * whole comparison, with and without the server-safe reduction. The tables run row by row under
 * SCOPED_TRACE, which puts the row's name into a failure message.
 */
#include "core/sync/compare.h"

#include <gtest/gtest.h>

#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using model::ChangeKind;
using test_pack::ScratchFolder;

// name, mod id, digest
struct Jar {
    std::string file_name;
    std::string mod_id;
    // Short texts such as "1" do as digests, because the comparison only asks whether two digests
    // are equal.
    std::string sha256;
};

// The side becomes the first folder of each path, so "src" and a.jar give src/mods/a.jar, and the
// expected lines show which inventory a path came from. Nothing is read from disk. The entries
// keep the order of the list, which the order rows depend on.
Inventory inventory_of(std::string_view side, const std::vector<Jar>& jars) {
    Inventory entries;
    for (const auto& jar : jars)
        entries.push_back(
            {jar.file_name, fs::path(std::string(side)) / "mods" / jar.file_name, jar.mod_id, jar.sha256});
    return entries;
}

// The change as a line: kind, file name, previous name, and the file names of its paths.
std::string describe(const model::ModDeltaEntry& change) {
    // The kind, file name and mod id are written for each change, the other parts only when they
    // are set. An expected line therefore also asserts what is absent: "removed old.jar id=o
    // at=base/mods/old.jar" fails if the removal carries a source path or a digest.
    std::string line{model::json_word(change.kind)};
    line += " " + change.file_name + " id=" + change.mod_id;
    if (change.previous_file_name)
        line += " previous=" + *change.previous_file_name;
    if (change.source_path)
        line += " from=" + *change.source_path;
    if (change.target_path)
        line += " at=" + *change.target_path;
    if (change.sha256)
        line += " sha=" + *change.sha256;
    return line;
}

// Covers the pairing rules without files, so a failure here points at compare_inventories and not
// at reading jars.
TEST(CompareInventories, PairsByNameThenByIdInAFixedOrder) {
    struct Case {
        std::string_view name;
        std::vector<Jar> source;
        std::vector<Jar> baseline;
        std::vector<std::string> expected;
    };
    // The name matches have to be settled for the whole source before any id is tried. With
    // a-1.jar and a-2.jar in the source and a-2.jar in the baseline, a-1.jar comes first and
    // shares the id, but a-2.jar is already taken by its own name, so a-1.jar is added. A single
    // pass would wrongly report it as a replacement. A baseline jar is also used up by one
    // replacement: of x-1.jar and x-2.jar, x-3.jar replaces the first and the second is removed.
    const Case cases[] = {
        {"both empty", {}, {}, {}},
        {"same name and digest", {{"a.jar", "a", "1"}}, {{"a.jar", "a", "1"}}, {}},
        {"same name, new digest",
         {{"a.jar", "a", "2"}},
         {{"a.jar", "a", "1"}},
         {"updated a.jar id=a from=src/mods/a.jar at=base/mods/a.jar sha=2"}},
        {"renamed jar of one mod",
         {{"a-2.jar", "a", "2"}},
         {{"a-1.jar", "a", "1"}},
         {"replaced a-2.jar id=a previous=a-1.jar from=src/mods/a-2.jar at=base/mods/a-1.jar sha=2"}},
        {"new and gone",
         {{"new.jar", "n", "1"}},
         {{"old.jar", "o", "2"}},
         {"added new.jar id=n from=src/mods/new.jar sha=1", "removed old.jar id=o at=base/mods/old.jar"}},
        {"two baseline jars of one id: the first is replaced, the second removed",
         {{"x-3.jar", "x", "3"}},
         {{"x-1.jar", "x", "1"}, {"x-2.jar", "x", "2"}},
         {"replaced x-3.jar id=x previous=x-1.jar from=src/mods/x-3.jar at=base/mods/x-1.jar sha=3",
          "removed x-2.jar id=x at=base/mods/x-2.jar"}},
        {"two source jars of one id: the first replaces, the second is added",
         {{"x-2.jar", "x", "2"}, {"x-3.jar", "x", "3"}},
         {{"x-1.jar", "x", "1"}},
         {"replaced x-2.jar id=x previous=x-1.jar from=src/mods/x-2.jar at=base/mods/x-1.jar sha=2",
          "added x-3.jar id=x from=src/mods/x-3.jar sha=3"}},
        {"a name match wins over the mod id",
         {{"a.jar", "other", "2"}},
         {{"a.jar", "a", "1"}},
         {"updated a.jar id=other from=src/mods/a.jar at=base/mods/a.jar sha=2"}},
        {"name match with other id and equal digest", {{"a.jar", "other", "1"}}, {{"a.jar", "a", "1"}}, {}},
        {"a baseline jar the source still ships by name is not replaced",
         {{"new.jar", "x", "3"}, {"old.jar", "y", "4"}},
         {{"old.jar", "x", "1"}},
         {"added new.jar id=x from=src/mods/new.jar sha=3",
          "updated old.jar id=y from=src/mods/old.jar at=base/mods/old.jar sha=4"}},
        {"a second jar of a mod beside its unchanged first is added, not a replacement",
         {{"a-1.jar", "a", "1"}, {"a-2.jar", "a", "2"}},
         {{"a-2.jar", "a", "2"}},
         {"added a-1.jar id=a from=src/mods/a-1.jar sha=1"}},
        {"a new jar without metadata beside an unchanged one is added",
         {{"lib-new.jar", "unknown", "5"}, {"lib.jar", "unknown", "6"}},
         {{"lib.jar", "unknown", "6"}},
         {"added lib-new.jar id=unknown from=src/mods/lib-new.jar sha=5"}},
        {"jars without metadata pair up like any id",
         {{"p.jar", "unknown", "1"}},
         {{"q.jar", "unknown", "2"}},
         {"replaced p.jar id=unknown previous=q.jar from=src/mods/p.jar at=base/mods/q.jar sha=1"}},
        {"digests compare exactly, letter case included",
         {{"a.jar", "a", "ab"}},
         {{"a.jar", "a", "AB"}},
         {"updated a.jar id=a from=src/mods/a.jar at=base/mods/a.jar sha=ab"}},
        {"removals come after the first pass, in baseline order",
         {{"k.jar", "k", "1"}},
         {{"z.jar", "z", "1"}, {"k.jar", "k", "1"}, {"b.jar", "b", "1"}},
         {"removed z.jar id=z at=base/mods/z.jar", "removed b.jar id=b at=base/mods/b.jar"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixed sides "src" and "base" are the path prefixes that the expected lines spell
        // out.
        const auto changes =
            compare_inventories(inventory_of("src", c.source), inventory_of("base", c.baseline));
        std::vector<std::string> lines;
        for (const auto& change : changes) {
            lines.push_back(describe(change));
            // The comparison leaves delivery undecided for each kind of change, so the default and
            // the two empty download fields are checked in each row.
            EXPECT_EQ(change.delivery, model::Delivery::Bundled);
            EXPECT_FALSE(change.download_url);
            EXPECT_FALSE(change.download_provider);
        }
        // Comparing whole lists also catches surplus, missing and reordered changes.
        EXPECT_EQ(lines, c.expected);
    }
}

// Runs one pair of folders with the server-safe option off and on, then shows that an unusable
// data directory is an error and not an empty delta.
TEST(DeltaAgainstFolder, ComparesTwoFoldersAndNamesBothSides) {
    ScratchFolder root("delta-folder");
    const fs::path data = root / "data-dir";
    // The folder comparison refuses a data directory without this file, as the last check of the
    // test shows; an empty rule list is enough.
    test_pack::write_file(data / "rules/rules.json", "[]");
    // Listing minimap as a client mod is what takes minimap.jar out of the server-safe row. Its
    // jar carries the same id.
    test_pack::write_file(data / "data/client-mod-ids.json", R"({"ids": ["minimap"]})");

    const fs::path source = root / "source";
    const fs::path server = root / "server";
    // The helper returns the digest of the jar it wrote, which is later compared with the digest
    // in the change. lib-2.jar and lib-1.jar differ in name but share the id lib, so they pair up
    // as a replacement.
    const auto new_lib = test_pack::write_mod_jar(source / "mods/lib-2.jar", "lib", "2.0");
    test_pack::write_mod_jar(source / "mods/minimap.jar", "minimap");
    // Written with the same arguments on both sides, so that it counts as unchanged and stays out
    // of both expected lists.
    test_pack::write_mod_jar(source / "mods/same.jar", "same");
    test_pack::write_mod_jar(server / "mods/lib-1.jar", "lib", "1.0");
    test_pack::write_mod_jar(server / "mods/same.jar", "same");
    test_pack::write_file(server / "kiv.json", "{}");

    struct Case {
        std::string_view name;
        bool server_safe;
        std::vector<std::string> expected_files;
    };
    // minimap.jar is missing on the server, so it is an addition when every source jar counts and
    // no change at all once the source is reduced. lib-2.jar appears in both rows.
    const Case cases[] = {
        {"every source jar", false, {"lib-2.jar", "minimap.jar"}},
        {"server-safe source", true, {"lib-2.jar"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto delta = delta_against_folder(source, model::PackSide::Client, server, model::PackSide::Server,
                                          DeltaOptions{data, false, c.server_safe});
        // Stops the test on an error, since the lines below read the delta's value.
        ASSERT_TRUE(delta) << delta.error().display();
        EXPECT_EQ(delta->source_path, source.string());
        EXPECT_EQ(delta->source_kind, model::PackSide::Client);
        EXPECT_EQ(delta->target_path, server.string());
        EXPECT_EQ(delta->target_kind, model::PackSide::Server);
        std::vector<std::string> files;
        for (const auto& change : delta->changes)
            files.push_back(change.file_name);
        EXPECT_EQ(files, c.expected_files);
        // Guards the index 0 used below; an empty list would make those reads undefined.
        ASSERT_FALSE(delta->changes.empty());
        // lib-2.jar stands first because changes follow source order, so the replacement is at
        // index 0 in both rows.
        EXPECT_EQ(delta->changes[0].kind, ChangeKind::Replaced);
        EXPECT_EQ(delta->changes[0].previous_file_name, "lib-1.jar");
        EXPECT_EQ(delta->changes[0].sha256, new_lib);
    }

    // The server-safe option is off here, so the data directory is required even when no client
    // mods are to be left out.
    auto no_data = delta_against_folder(source, model::PackSide::Client, server, model::PackSide::Server,
                                        DeltaOptions{root / "nowhere", false, false});
    ASSERT_TRUE(no_data.is_error());
    EXPECT_EQ(no_data.error().display(),
              "Data directory " + (root / "nowhere").string() + " does not contain rules/rules.json");
}

// A jar whose metadata cannot be read is never sent to a server on the server-safe road (nothing
// says it may run there), but it is no removal either: the author still has it, so a server that
// holds a jar of that name keeps it. Only a jar the author no longer has is removed.
TEST(DeltaAgainstFolder, ServerSafeRoadLeavesUnreadableJarsOfTheSourceOnTheServer) {
    ScratchFolder root("delta-unreadable");
    const fs::path data = root / "data-dir";
    test_pack::write_file(data / "rules/rules.json", "[]");
    // With no ids listed, no jar can be dropped as a known client mod, and the rows depend on
    // unreadable metadata alone.
    test_pack::write_file(data / "data/client-mod-ids.json", R"({"ids": []})");

    struct Case {
        std::string_view name;
        bool server_safe;
        std::vector<std::pair<std::string, std::string>> source_files; // path under mods/, bytes
        std::vector<std::pair<std::string, std::string>> server_files;
        std::vector<std::string> expected; // kind and file name
    };
    // Plain text is no zip archive, so no mod metadata can be read from it.
    const std::string broken = "not a jar at all";
    // Only the file name decides whether the server keeps an unreadable jar: other bytes under the
    // same name still give no change. The name must belong to an active jar of the source, so
    // disabled/opaque.jar does not protect opaque.jar and the removal stands. With the option off,
    // opaque.jar matches by name and digest as usual, which leaves new-opaque.jar as the only
    // change.
    const Case cases[] = {
        {"same unreadable jar on both sides", true, {{"opaque.jar", broken}}, {{"opaque.jar", broken}}, {}},
        {"unreadable jar with other bytes on the server",
         true,
         {{"opaque.jar", broken}},
         {{"opaque.jar", "an older broken build"}},
         {}},
        {"unreadable jar only on the server is removed",
         true,
         {{"other.jar", broken}},
         {{"opaque.jar", broken}},
         {"removed opaque.jar"}},
        {"unreadable jar only in the source is not sent", true, {{"opaque.jar", broken}}, {}, {}},
        {"a disabled unreadable jar of the source does not keep the server's",
         true,
         {{"disabled/opaque.jar", broken}},
         {{"opaque.jar", broken}},
         {"removed opaque.jar"}},
        {"every source jar: unreadable jars are compared like others",
         false,
         {{"opaque.jar", broken}, {"new-opaque.jar", "another broken jar"}},
         {{"opaque.jar", broken}},
         {"added new-opaque.jar"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = root / "source";
        const fs::path server = root / "server";
        // Each row starts from empty folders, or files of the row before would show up as changes.
        // On the first row there is nothing to delete, which remove_all does not treat as an
        // error.
        fs::remove_all(source);
        fs::remove_all(server);
        // A readable jar that is equal on both sides must never appear in the result, so each row
        // also shows that ordinary pairing goes on beside the unreadable jars.
        test_pack::write_mod_jar(source / "mods/kept.jar", "kept");
        test_pack::write_mod_jar(server / "mods/kept.jar", "kept");
        test_pack::write_file(server / "kiv.json", "{}");
        // The path may hold a subfolder, as disabled/opaque.jar does.
        for (const auto& [path, bytes] : c.source_files)
            test_pack::write_file(source / "mods" / path, bytes);
        for (const auto& [path, bytes] : c.server_files)
            test_pack::write_file(server / "mods" / path, bytes);

        auto delta = delta_against_folder(source, model::PackSide::Client, server, model::PackSide::Server,
                                          DeltaOptions{data, false, c.server_safe});
        ASSERT_TRUE(delta) << delta.error().display();
        std::vector<std::string> lines;
        for (const auto& change : delta->changes)
            lines.push_back(std::string(model::json_word(change.kind)) + " " + change.file_name);
        // An empty expected list means the server is left as it is.
        EXPECT_EQ(lines, c.expected);
    }
}

} // namespace
} // namespace kiv::sync
