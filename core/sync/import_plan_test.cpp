/*
 * Runs the planning of update packs against real jars, links and zips laid out in scratch folders,
 * and compares the changes that remain pending with hand-written tables or with the plan the whole
 * inventory gives. The first tests call plan_import directly on lists of changes. The later ones
 * start from a pack, so that finding, reading and parsing its kiv-update.json come before the
 * planning, and two of them go on to import from a loopback server. Planning leaves the target
 * untouched, so one target serves many cases within a test, while an import changes what the next
 * preview answers.
 */
#include "core/sync/import_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/http/test_server.h"
#include "core/platform/work_folder.h"
#include "core/sync/apply.h"
#include "core/sync/download.h"
#include "core/sync/resolve.h"
#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using model::ChangeKind;
using test_pack::ScratchFolder;

// Turns a digest into the same digest in capitals, which sha256_equal must still accept because it
// folds ASCII case on both sides.
std::string upper(std::string text) {
    // The cast to unsigned char has to come before toupper, whose behaviour is undefined for a
    // negative value, and a plain char with its high bit set can be negative.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Takes the change by value and hands it back, so a row of a case table can add the old jar's name
// within one expression. The planner looks at that name for Replaced changes alone.
model::ModDeltaEntry with_previous(model::ModDeltaEntry entry, std::string previous) {
    entry.previous_file_name = std::move(previous);
    return entry;
}

// Each row goes straight to is_plain_file_name without touching the disk, so names that would lead
// out of a folder can be tried without setting anything up.
TEST(ImportPlan, PlainFileNames) {
    struct Case {
        std::string_view name;
        // A std::string rather than a view of a literal, because the NUL row needs its length:
        // "x\0.jar" with length 6 keeps the NUL and the four characters after it. Built without
        // the length it would stop at "x", which is a plain name, and the row would no longer test
        // a NUL.
        std::string file_name;
        bool expected;
    };
    const Case cases[] = {
        {"ordinary jar", "sodium-0.5.jar", true},
        {"spaces and unicode", "Mod \u00e9t\u00e9 (1).jar", true},
        {"leading dot", ".hidden.jar", true},
        {"empty", "", false},
        {"dot", ".", false},
        {"dot dot", "..", false},
        {"climbing", "../x.jar", false},
        {"sub-folder", "a/x.jar", false},
        {"backslash", "a\\x.jar", false},
        {"absolute", "/etc/passwd", false},
        {"drive prefix", "C:x.jar", false},
        {"drive root", "c:\\x.jar", false},
        {"NUL", std::string("x\0.jar", 6), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_plain_file_name(c.file_name), c.expected);
    }
}

// Plans each row alone first, so that a wrong answer points at its row, then plans the rows
// together to pin the order of the result.
TEST(ImportPlan, KeepsOnlyChangesNotYetAppliedInManifestOrder) {
    ScratchFolder root("plan");
    const fs::path target = root / "target";
    // The writers return the digest of the bytes they wrote, and the rows below use it as the
    // digest a change asks for.
    const auto have = test_pack::write_mod_jar(target / "mods/have.jar", "have");
    const auto old = test_pack::write_mod_jar(target / "mods/old.jar", "old");
    const auto broken = test_pack::write_file(target / "mods/broken.jar", "no zip at all");
    test_pack::write_mod_jar(target / "mods/disabled/gone.jar", "gone");
    // Beside mods/: reachable only through a name that climbs out of it.
    const auto outside = test_pack::write_file(target / "outside.jar", "outside");

    struct Case {
        std::string_view name;
        model::ModDeltaEntry change;
        bool pending;
    };
    // pending is true where the change must stay in the plan. The rows with climbing or absolute
    // names are pending whatever the disk holds: applied_by_rules tests the names first. So
    // "../nothing.jar" stays although no such file exists, while the removal of "missing.jar",
    // equally absent, counts as applied.
    const Case cases[] = {
        {"added, same digest", test_pack::change(ChangeKind::Added, "have.jar", have), false},
        {"added, digest in upper case", test_pack::change(ChangeKind::Added, "have.jar", upper(have)), false},
        {"updated, other digest", test_pack::change(ChangeKind::Updated, "have.jar", std::string(64, 'a')),
         true},
        {"added without digest, file present", test_pack::change(ChangeKind::Added, "have.jar"), false},
        {"added, file absent", test_pack::change(ChangeKind::Added, "missing.jar", have), true},
        {"jar without readable metadata matched by its bytes",
         test_pack::change(ChangeKind::Updated, "broken.jar", broken), false},
        {"removed, already gone", test_pack::change(ChangeKind::Removed, "missing.jar"), false},
        {"removed, only in mods/disabled", test_pack::change(ChangeKind::Removed, "gone.jar"), false},
        {"removed, still there", test_pack::change(ChangeKind::Removed, "have.jar"), true},
        {"replaced, old jar still there",
         with_previous(test_pack::change(ChangeKind::Replaced, "have.jar", have), "old.jar"), true},
        {"replaced, old jar gone",
         with_previous(test_pack::change(ChangeKind::Replaced, "have.jar", have), "absent.jar"), false},
        {"replaced without a previous name", test_pack::change(ChangeKind::Replaced, "have.jar", have),
         false},
        {"climbing name whose target exists is never applied",
         test_pack::change(ChangeKind::Added, "../outside.jar", outside), true},
        {"climbing removal is never applied", test_pack::change(ChangeKind::Removed, "../nothing.jar"), true},
        {"absolute previous name is never applied",
         with_previous(test_pack::change(ChangeKind::Replaced, "have.jar", have), "/nonexistent/old.jar"),
         true},
    };
    // expected is filled in table order while the rows run, which makes the later comparison one
    // of order as well as content. Of the 15 rows, 7 are pending.
    std::vector<model::ModDeltaEntry> all;
    std::vector<model::ModDeltaEntry> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pending = plan_import({c.change}, target, model::PackSide::Client);
        ASSERT_TRUE(pending) << pending.error().display();
        EXPECT_EQ(pending->size(), c.pending ? 1u : 0u);
        all.push_back(c.change);
        if (c.pending)
            expected.push_back(c.change);
    }
    // Planned together, the changes are still judged against the target as it is now, not as
    // earlier changes would leave it. have.jar can therefore be both already added and still to be
    // removed in one plan. Its digest is taken once, since digests_of_named_jars collects a name a
    // single time.
    auto pending = plan_import(all, target, model::PackSide::Client);
    ASSERT_TRUE(pending) << pending.error().display();
    EXPECT_EQ(*pending, expected);
    // One row replaces old.jar and comes out pending, yet the file is still there at its full
    // size: planning decides about the old jar without removing it.
    EXPECT_EQ(test_pack::read_file(target / "mods/old.jar").size(), test_pack::mod_jar_bytes("old").size());
    (void)old;
}

// The plan as the whole target inventory decides it: every jar digested, then each change tested.
Result<std::vector<model::ModDeltaEntry>>
plan_from_whole_inventory(const std::vector<model::ModDeltaEntry>& changes, const fs::path& target,
                          model::PackSide side) {
    // The index below holds pointers into this vector, so it has to outlive the index and must not
    // grow or shrink while the changes are tested. A file missing from it, such as notes.txt, can
    // still match: is_change_applied then falls back on mod_file_matches_change, which hashes the
    // file itself.
    const auto inventory = TRY(build_inventory(target, side, model::ScanOptions{}));
    InventoryByName index;
    for (const auto& entry : inventory)
        index[entry.file_name] = &entry;
    // Changes are tested one at a time in the order given, and a repeated change is kept as often
    // as it is pending, which is what plan_import has to reproduce.
    std::vector<model::ModDeltaEntry> pending;
    for (const auto& change : changes)
        if (!is_change_applied(change, index, target))
            pending.push_back(change);
    return pending;
}

// Planning from the jars the changes name gives the plan the whole inventory gives, change by
// change and for all changes at once, on both kinds of target.
TEST(ImportPlan, NamedJarsGiveThePlanOfTheWholeInventory) {
    // The files cover the ways a name can be met: a readable jar, a jar that is no zip, a file
    // without the jar extension, a jar in mods/disabled, and a jar no change mentions.
    ScratchFolder root("plan-named");
    const fs::path target = root / "target";
    const auto kept = test_pack::write_mod_jar(target / "mods/kept.jar", "kept");
    const auto old = test_pack::write_mod_jar(target / "mods/lib-1.jar", "lib", "1.0");
    const auto broken = test_pack::write_file(target / "mods/broken.jar", "no zip at all");
    const auto notes = test_pack::write_file(target / "mods/notes.txt", "not listed by any inventory");
    test_pack::write_mod_jar(target / "mods/disabled/gone.jar", "gone");
    // Changed here since the pack was made, and named by no change: it plays no part either way.
    test_pack::write_mod_jar(target / "mods/tweaked.jar", "tweaked", "1.0", "local edit");
    // A digest of the right length that none of the files written here has, so a change asking for
    // it stays pending whether its file is absent or present with other content.
    const auto new_lib = std::string(64, 'c');

    // There is no expected answer in a row: plan_from_whole_inventory supplies it, so a new row
    // needs just a name and a change.
    struct Case {
        std::string_view name;
        model::ModDeltaEntry change;
    };
    const Case cases[] = {
        {"updated, same digest", test_pack::change(ChangeKind::Updated, "kept.jar", kept)},
        {"updated, digest in upper case", test_pack::change(ChangeKind::Updated, "kept.jar", upper(kept))},
        {"updated, other digest", test_pack::change(ChangeKind::Updated, "kept.jar", new_lib)},
        {"updated without digest", test_pack::change(ChangeKind::Updated, "kept.jar")},
        {"added, absent", test_pack::change(ChangeKind::Added, "fresh.jar", new_lib)},
        {"added without digest, absent", test_pack::change(ChangeKind::Added, "fresh.jar")},
        {"unreadable jar matched by its bytes", test_pack::change(ChangeKind::Updated, "broken.jar", broken)},
        {"unreadable jar, other digest", test_pack::change(ChangeKind::Updated, "broken.jar", kept)},
        {"file no inventory lists, matched", test_pack::change(ChangeKind::Added, "notes.txt", notes)},
        {"file no inventory lists, other digest", test_pack::change(ChangeKind::Added, "notes.txt", kept)},
        {"only in mods/disabled", test_pack::change(ChangeKind::Added, "gone.jar", kept)},
        {"removed, present", test_pack::change(ChangeKind::Removed, "lib-1.jar")},
        {"removed, only disabled", test_pack::change(ChangeKind::Removed, "gone.jar")},
        {"removed, absent", test_pack::change(ChangeKind::Removed, "never.jar")},
        {"replaced, old still there",
         with_previous(test_pack::change(ChangeKind::Replaced, "lib-2.jar", new_lib), "lib-1.jar")},
        {"replaced, old gone, new in place",
         with_previous(test_pack::change(ChangeKind::Replaced, "kept.jar", kept), "lib-0.jar")},
        {"replaced, old gone, new missing",
         with_previous(test_pack::change(ChangeKind::Replaced, "lib-2.jar", new_lib), "lib-0.jar")},
        {"replaced without a previous name", test_pack::change(ChangeKind::Replaced, "lib-1.jar", old)},
        {"climbing name", test_pack::change(ChangeKind::Added, "../target/mods/kept.jar", kept)},
    };
    // The two sides take different ways into plan_import: for a client the folder must pass
    // check_instance_dir first, for a server that check is skipped. The answers about the changes
    // must agree with the inventory on both.
    for (const auto side : {model::PackSide::Client, model::PackSide::Server}) {
        SCOPED_TRACE(side == model::PackSide::Client ? "instance" : "server folder");
        std::vector<model::ModDeltaEntry> all;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto expected = plan_from_whole_inventory({c.change}, target, side);
            ASSERT_TRUE(expected) << expected.error().display();
            auto pending = plan_import({c.change}, target, side);
            ASSERT_TRUE(pending) << pending.error().display();
            EXPECT_EQ(*pending, *expected);
            all.push_back(c.change);
        }
        // The same change twice, and the whole list at once.
        all.push_back(cases[2].change);
        // The repeated change is the row that asks kept.jar for another digest. It is pending, so
        // it has to appear twice in both plans, although the jar is hashed once for the two.
        auto expected = plan_from_whole_inventory(all, target, side);
        ASSERT_TRUE(expected) << expected.error().display();
        auto pending = plan_import(all, target, side);
        ASSERT_TRUE(pending) << pending.error().display();
        EXPECT_EQ(*pending, *expected);
    }
}

// Jars the changes do not name are never read: neither one that cannot be read at all nor a FIFO
// named like a jar holds up or fails the plan.
TEST(ImportPlan, JarsTheChangesDoNotNameAreNotRead) {
    // The plan must finish and succeed although mods/ holds entries that would fail or block if
    // they were opened.
    ScratchFolder root("plan-unnamed");
    const fs::path target = root / "target";
    const auto have = test_pack::write_mod_jar(target / "mods/have.jar", "have");
    // A folder and a link to nothing, both named like jars. If the planner tried to hash either,
    // the failed read would fail the whole plan, because the name ends in ".jar".
    fs::create_directories(target / "mods/folder.jar");
    fs::create_symlink(root / "nowhere", target / "mods/dangling.jar");
    const fs::path fifo = target / "mods/pipe.jar";
    // Opening a FIFO for reading normally waits until someone opens it for writing, so a planner
    // that opened this entry would hang instead of returning an error.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // have.jar is hashed and found applied, and new.jar is not listed, so it stays. Both changes
    // to pipe.jar are settled by the test for a regular file, before anything would open it.
    const std::vector<model::ModDeltaEntry> changes = {
        test_pack::change(ChangeKind::Updated, "have.jar", have),
        test_pack::change(ChangeKind::Added, "new.jar", std::string(64, 'd')),
        test_pack::change(ChangeKind::Removed, "pipe.jar"),
        test_pack::change(ChangeKind::Updated, "pipe.jar", have),
    };
    // Runs on its own thread so that a planner stuck on the FIFO cannot block the test.
    // std::launch::async is needed for that: a deferred task would not start until its result was
    // asked for, and wait_for would never report it ready.
    auto plan =
        std::async(std::launch::async, [&] { return plan_import(changes, target, model::PackSide::Client); });
    const bool finished = plan.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the plan waited on the FIFO";
    // Frees a planner that is stuck, since the future of std::async waits for its thread when it
    // is destroyed. Opening the write end lets the blocked open return, and closing it ends the
    // input. O_NONBLOCK makes the open fail at once while nobody reads, so the loop itself cannot
    // hang. A plan that has finished skips the loop.
    while (plan.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }
    // The answer is compared just when the plan ended by itself. After the loop above has fed the
    // FIFO, the result would say nothing about the planning.
    if (finished) {
        auto pending = plan.get();
        ASSERT_TRUE(pending) << pending.error().display();
        // A FIFO is no regular file: there is nothing to remove, and no jar in place of the update.
        EXPECT_EQ(*pending, (std::vector<model::ModDeltaEntry>{changes[1], changes[3]}));
    }

    // Naming the dangling link does not fail the plan either: it is no regular file, so it is left
    // out of the names to hash and its change stays pending. have.jar matches its digest, which
    // leaves one change.
    auto named = plan_import({test_pack::change(ChangeKind::Updated, "dangling.jar", have),
                              test_pack::change(ChangeKind::Updated, "have.jar", have)},
                             target, model::PackSide::Client);
    ASSERT_TRUE(named) << named.error().display();
    EXPECT_EQ(named->size(), 1u);
}

// The same scratch folder is put through three states in turn: no mods/, mods/ with a broken
// record, and neither. The order matters, as each step removes or adds what the next one needs.
TEST(ImportPlan, TargetWithoutModsFailsBeforeAnyChange) {
    ScratchFolder target("plan-no-mods");
    auto instance =
        plan_import({test_pack::change(ChangeKind::Added, "a.jar")}, target.path(), model::PackSide::Client);
    ASSERT_TRUE(instance.is_error());
    // Compares the start of the message, because the rest of it is the path of the scratch folder,
    // which is not a fixed text.
    EXPECT_TRUE(instance.error().display().starts_with("Invalid instance: No mods/ folder in "))
        << instance.error().display();
    // A CurseForge instance whose record cannot be read fails as its scan fails.
    test_pack::write_file(target / "minecraftinstance.json", "{");
    // With mods/ in place the earlier failure can no longer occur, so the error that follows must
    // come from reading the record.
    fs::create_directories(target / "mods");
    auto curseforge =
        plan_import({test_pack::change(ChangeKind::Added, "a.jar")}, target.path(), model::PackSide::Client);
    ASSERT_TRUE(curseforge.is_error());
    EXPECT_EQ(curseforge.error().kind(), CoreErrorKind::Json);
    fs::remove(target / "minecraftinstance.json");
    fs::remove(target / "mods");
    // A server folder without mods/ simply has nothing yet.
    auto server =
        plan_import({test_pack::change(ChangeKind::Added, "a.jar")}, target.path(), model::PackSide::Server);
    // plan_import lets a missing mods/ pass when opening it reports "not found", and the listing
    // is then empty. a.jar is not in it, so its addition stays pending.
    ASSERT_TRUE(server) << server.error().display();
    EXPECT_EQ(server->size(), 1u);
}

// A target in a folder a group shares (2775) whose mods/ another member replaced by a link: the
// preview refuses it as the import does, instead of listing changes planned through it. The
// user's own link to a store of jars is planned through.
TEST(ImportPlan, APreviewReadsTheTargetsModsByTheImportsLinkRule) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a link to another account";
    // Both rounds build the same folders and differ only in who owns the link, which shows that
    // ownership decides and not the mere presence of a link.
    for (const bool others : {true, false}) {
        SCOPED_TRACE(others ? "another account's link" : "the user's own link");
        ScratchFolder root(others ? "plan-others-link" : "plan-own-link");
        const fs::path store = root / "store";
        test_pack::write_mod_jar(store / "a.jar", "a");
        const fs::path target = root / "shared/instance";
        fs::create_directories(target);
        // The mode is set after the folder is created because the process's umask usually takes
        // the group's write bit away. Without that bit the folder would not be one that other
        // accounts can write into, and the refusal expected below depends on it.
        ASSERT_EQ(::chmod((root / "shared").c_str(), 02775), 0);
        ASSERT_EQ(::chmod(target.c_str(), 02775), 0);
        fs::create_directory_symlink(store, target / "mods");
        if (others) {
            // lchown changes the owner of the link itself. chown would follow the link and give
            // away the store, and the link would still belong to the user running the test.
            ASSERT_EQ(::lchown((target / "mods").c_str(), 12345, 12345), 0);
        }
        // The change has no digest, so no jar has to be read, and planning for a server skips
        // check_instance_dir. What is left to refuse the target is the opening of mods/ in
        // plan_import. Through the user's own link b.jar is not found in the store, hence one
        // pending change.
        const std::vector<model::ModDeltaEntry> changes = {test_pack::change(ChangeKind::Added, "b.jar")};
        auto planned = plan_import(changes, target, model::PackSide::Server);
        if (!others) {
            ASSERT_TRUE(planned) << planned.error().display();
            EXPECT_EQ(planned->size(), 1u);
            continue;
        }
        ASSERT_TRUE(planned.is_error());
        EXPECT_EQ(planned.error().display(),
                  "IO error: Could not open " + (target / "mods").string() +
                      ": it is a link that another account made in a folder other accounts can write into, "
                      "and such links are not followed");
    }
}

// Puts one manifest into a folder and into a zip and expects the same answers from both, through
// the core_ functions that forward to the plain ones.
TEST(ImportPlan, ManifestAndPreviewFromFolderAndZip) {
    ScratchFolder root("preview");
    test_pack::TempDirOverride temp(root / "tmp");
    const fs::path target = root / "target";
    const auto have = test_pack::write_mod_jar(target / "mods/have.jar", "have");
    // The second change is already in place, as have.jar has that digest, while the third wants
    // the same jar gone. The preview therefore has to drop the middle change and keep the first
    // and third in order.
    const std::vector<model::ModDeltaEntry> changes = {
        test_pack::change(ChangeKind::Added, "new.jar", std::string(64, 'b')),
        test_pack::change(ChangeKind::Updated, "have.jar", have),
        test_pack::change(ChangeKind::Removed, "have.jar"),
    };
    const fs::path folder = root / "pack";
    // The manifest lies one level below the pack's root, so it must be searched for and not just
    // opened at the top. The zip below repeats that layout.
    test_pack::write_manifest(folder / "wrapped", changes);
    const fs::path zip = root / "pack.zip";
    test_pack::write_zip(
        zip, {{"wrapped/kiv-update.json", test_pack::read_file(folder / "wrapped/kiv-update.json")}});

    for (const fs::path& pack : {folder, zip}) {
        SCOPED_TRACE(pack.string());
        auto manifest = core_read_update_pack_manifest(pack);
        ASSERT_TRUE(manifest) << manifest.error().display();
        EXPECT_EQ(manifest->changes, changes);
        EXPECT_EQ(manifest->source_path, "/home/author/pack");

        auto pending = core_preview_import_update(target, model::PackSide::Client, pack);
        ASSERT_TRUE(pending) << pending.error().display();
        EXPECT_EQ(*pending, (std::vector<model::ModDeltaEntry>{changes[0], changes[2]}));
    }
    // The temp folder was redirected at the start of the test, so this looks at a place that no
    // other pack has used: nothing of the zip is left there after it was read.
    EXPECT_TRUE(test_pack::entry_names(root / "tmp/kiv-update-zip").empty());
}

// Goes through the refusals in the order a manifest meets them from the back: text that does not
// parse, too many changes, too many bytes, and bytes that are not UTF-8. A valid manifest without
// changes closes the test as the contrast.
TEST(ImportPlan, InvalidManifestNamesThePackTheUserPicked) {
    ScratchFolder root("bad-manifest");
    test_pack::TempDirOverride temp(root / "tmp");
    struct Case {
        std::string_view name;
        std::string manifest;
        std::string message; // after "Invalid kiv-update.json in <pack>: "
    };
    // The columns can be counted. The first text has 77 characters, and the absence of `changes`
    // is certain only at its closing brace, the 77th. The second is a single brace, so it ends at
    // column 1. Editing either text moves the column its message must name.
    const Case cases[] = {
        {"missing member", R"({"version": 2, "generated_at": "g", "source_path": "s", "baseline_path": "b"})",
         "missing field `changes` at line 1 column 77"},
        {"not JSON", "{", "EOF while parsing an object at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip = root / (std::string(c.name) + ".zip");
        test_pack::write_zip(zip, {{"kiv-update.json", c.manifest}});
        auto manifest = read_update_pack_manifest(zip);
        ASSERT_TRUE(manifest.is_error());
        EXPECT_EQ(manifest.error().kind(), CoreErrorKind::Other);
        EXPECT_EQ(manifest.error().display(),
                  "Invalid kiv-update.json in " + zip.string() + ": " + c.message);
    }
    // A manifest of more changes than any pack holds is refused as it is read; one larger than any
    // manifest can be is refused before it is read (here a sparse file of 16 MiB and one byte).
    std::string many_changes;
    // Runs up to and including the limit, so it writes one change more than is allowed: 10001 for
    // a limit of 10000. The comma goes before each change but the first, which keeps the list
    // valid JSON.
    for (size_t index = 0; index <= model::manifest_change_limit; ++index)
        many_changes +=
            std::string(index == 0 ? "" : ",") + R"({"kind":"removed","file_name":"a.jar","mod_id":"a"})";
    const std::string many_manifest =
        R"({"version": 2, "generated_at": "g", "source_path": "s", "baseline_path": "b", "changes": [)" +
        many_changes + "]}";
    // At 52 bytes a change this manifest is about 520 KB, far below the byte limit. It passes the
    // size check and is refused by the parser's count, which is why the message starts with
    // "Invalid kiv-update.json".
    test_pack::write_zip(root / "many.zip", {{"kiv-update.json", many_manifest}});
    auto many = read_update_pack_manifest(root / "many.zip");
    ASSERT_TRUE(many.is_error());
    EXPECT_TRUE(many.error().display().starts_with(
        "Invalid kiv-update.json in " + (root / "many.zip").string() +
        ": more than 10000 changes, more than an update pack holds at line "))
        << many.error().display();
    const fs::path large = root / "large";
    test_pack::write_file(large / "kiv-update.json", "{}");
    // 16 MiB is 16777216 bytes, and the check refuses sizes greater than that, so one byte more is
    // the smallest file it turns away. The pack is a folder, so the size comes from the file
    // system and not from a zip entry.
    fs::resize_file(large / "kiv-update.json", model::manifest_byte_limit + 1);
    auto too_large = read_update_pack_manifest(large);
    ASSERT_TRUE(too_large.is_error());
    EXPECT_EQ(too_large.error().display(),
              "IO error: kiv-update.json is 16777217 bytes, more than the 16777216 "
              "bytes an update pack's manifest may hold");

    // In UTF-8 the byte e9 opens a sequence of three bytes, but a quote follows it.
    // read_manifest_text finds this before the text reaches the parser, so the error is an IO
    // error without the pack's path.
    test_pack::write_zip(root / "latin1.zip", {{"kiv-update.json", "{\"x\": \"\xe9\"}"}});
    auto latin1 = read_update_pack_manifest(root / "latin1.zip");
    ASSERT_TRUE(latin1.is_error());
    EXPECT_EQ(latin1.error().display(), "IO error: stream did not contain valid UTF-8");

    test_pack::write_zip(root / "empty.zip", {{"kiv-update.json", R"({"version": 2, "generated_at": "g",
        "source_path": "s", "baseline_path": "b", "changes": []})"}});
    fs::create_directories(root / "target/mods");
    // An empty list of changes is a valid manifest, and its preview is an empty plan, not an
    // error. The target needs its mods/ folder all the same, since a client instance is checked
    // before the changes are looked at.
    auto nothing = preview_import_update(root / "target", model::PackSide::Client, root / "empty.zip");
    ASSERT_TRUE(nothing) << nothing.error().display();
    EXPECT_TRUE(nothing->empty());
}

// Receiving a pack by link, as the window does it: the download, the manifest, the preview, the
// import and the preview again. None of them extracts the pack: the four read its kiv-update.json
// from the zip itself, the import reads the carried jar out of it straight into its copy, and
// each reply is the one an extraction gives.
TEST(ImportPlan, ReceivingAPackByLinkExtractsNothing) {
    // The pack is made once, served from memory, and then followed through each step by the local
    // path the download returned.
    ScratchFolder root("receive-by-link");
    test_pack::TempDirOverride temp(root / "tmp");
    const std::string jar_bytes = test_pack::mod_jar_bytes("carried", "2.0");
    const fs::path authored = root / "authored";
    test_pack::write_manifest(authored,
                              {test_pack::change(ChangeKind::Added, "carried.jar", sha256_hex(jar_bytes))});
    test_pack::write_zip(root / "pack.zip",
                         {{"My Update/kiv-update.json", test_pack::read_file(authored / "kiv-update.json")},
                          {"My Update/mods/carried.jar", jar_bytes}});
    // Declared before the server because the handler refers to it. Locals are destroyed in reverse
    // order, so the bytes outlive the server that sends them.
    const std::string zip_bytes = test_pack::read_file(root / "pack.zip");
    http::testing::LoopbackServer server;
    server.server().Get("/pack.zip", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(zip_bytes, "application/zip");
    });
    server.start();
    const fs::path target = root / "target";
    fs::create_directories(target / "mods");
    const auto prefix_folder = platform::private_temp_folder(update_zip_prefix);
    ASSERT_TRUE(prefix_folder) << prefix_folder.error().display();
    // Has to be watching before the download begins, or a folder created by the first steps would
    // go unnoticed. The check after it matters too: a watcher that did not start would report zero
    // and let the expectations below pass for no reason.
    test_pack::FolderCreations extractions(*prefix_folder);
    ASSERT_TRUE(extractions.watching());

    const auto downloaded = download_update_pack_from_url(server.url("/pack.zip"), root / "app-data");
    ASSERT_TRUE(downloaded) << downloaded.error().display();
    const fs::path pack = downloaded->local_path;
    const auto manifest = read_update_pack_manifest(pack);
    ASSERT_TRUE(manifest) << manifest.error().display();
    EXPECT_EQ(manifest->changes.size(), 1u);
    // The target's mods/ is empty at this point, so the one change of the pack is pending.
    const auto before = preview_import_update(target, model::PackSide::Client, pack);
    ASSERT_TRUE(before) << before.error().display();
    ASSERT_EQ(before->size(), 1u);
    EXPECT_EQ(before->front().file_name, "carried.jar");
    EXPECT_EQ(extractions.take(), 0u) << "the download, manifest and preview extract nothing";

    const auto imported = import_update_pack(target, model::PackSide::Client, pack, DryRun::No, {});
    ASSERT_TRUE(imported) << imported.error().display();
    EXPECT_EQ(imported->copied, std::vector<std::string>{"carried.jar"});
    EXPECT_EQ(test_pack::read_file(target / "mods" / "carried.jar"), jar_bytes);
    EXPECT_EQ(extractions.take(), 0u) << "the import reads the carried jar out of the zip into its copy";

    // No known digests are handed over here, so the jar just imported is hashed from mods/ and
    // compared with the manifest. It matches, and the plan is empty: a second import would have
    // nothing to do.
    const auto after = preview_import_update(target, model::PackSide::Client, pack);
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_TRUE(after->empty());
    EXPECT_EQ(extractions.take(), 0u);
}

// What the manifest's callers are told of a zip read in place is what an extraction told them:
// the same manifest, found in the same folder of the zip, and the same refusals.
TEST(ImportPlan, AZipReadInPlaceAnswersAsItsExtractionWould) {
    // Reads each zip twice, once in place and once through its extraction, and holds the two
    // answers against each other as well as against the table.
    ScratchFolder root("zip-in-place");
    test_pack::TempDirOverride temp(root / "tmp");
    // The source_path serves as a mark: the manifests differ in it alone, so the value read back
    // tells which entry of the zip was chosen.
    const auto manifest = [](std::string_view source) {
        return R"({"version":2,"source_path":")" + std::string(source) +
               R"(","generated_at":"unix:1","baseline_path":"/b","changes":[]})";
    };
    const std::string first = manifest("/first");
    const std::string second = manifest("/second");
    const std::string later = manifest("/later");
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string expected; // the source_path read, or the error's display text
    };
    // One path for all rows, rewritten in each round. It is fixed before the table because an
    // expected message quotes it.
    const fs::path zip = root / "pack.zip";
    // Most rows offer two candidates and expect a certain one. "B" comes before "a" because
    // capitals have the lower byte values, 0x42 against 0x61, although the zip stores them the
    // other way round. The manifest of x wins over that of x/y, the nearer folder coming first.
    const Case cases[] = {
        {"sorted sibling folders: B before a",
         {{"a/kiv-update.json", first}, {"B/kiv-update.json", second}},
         "/second"},
        {"a folder before what lies below it",
         {{"x/y/kiv-update.json", first}, {"x/kiv-update.json", second}},
         "/second"},
        {"a later entry of the name replaces the earlier",
         {{"p/kiv-update.json", first}, {"p/kiv-update.json", later}},
         "/later"},
        {"__MACOSX is never searched",
         {{"__MACOSX/kiv-update.json", first}, {"z/kiv-update.json", second}},
         "/second"},
        {"seven levels down is too deep",
         {{"1/2/3/4/5/6/7/kiv-update.json", first}},
         "No kiv-update.json found in " + zip.string() +
             ". Ask for the update zip or folder your pack author shared."},
        {"not UTF-8",
         {{"kiv-update.json", "{\"source_path\":\"\xff\"}"}},
         "IO error: stream did not contain valid UTF-8"},
        {"a file where a folder is needed: extracted, and refused as extraction refuses it",
         {{"kiv-update.json", first}, {"kiv-update.json/kiv-update.json", second}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_pack::write_zip(zip, c.entries);
        const auto in_place = read_update_pack_manifest(zip);
        // The same pack as a folder, extracted by resolving it.
        const auto extracted = [&]() -> Result<std::string> {
            // TRY returns early with the error, so this runs inside a lambda with a Result of its
            // own: a refused extraction becomes a value to compare instead of leaving the test.
            const auto source = TRY(resolve_update_source(zip));
            return read_manifest_file(source.root());
        }();
        if (c.expected.starts_with("/")) {
            ASSERT_TRUE(in_place) << in_place.error().display();
            EXPECT_EQ(in_place->source_path, c.expected);
            ASSERT_TRUE(extracted) << extracted.error().display();
            // This side holds the manifest's raw text, not a parsed one, so the expected path is
            // searched for inside it.
            EXPECT_NE(extracted->find(c.expected), std::string::npos);
            continue;
        }
        ASSERT_TRUE(in_place.is_error());
        ASSERT_TRUE(extracted.is_error());
        EXPECT_EQ(in_place.error().display(), extracted.error().display());
        // An empty expected text marks a row where the wording is left open: both ways must fail
        // with the same message, whatever it says.
        if (!c.expected.empty()) {
            EXPECT_EQ(in_place.error().display(), c.expected);
        }
    }
}

// A linked jar is read once on its way into the instance: hashed while it streams into its part
// file, and copied into mods/ without reading back the digest that was checked.
TEST(ImportPlan, ALinkedJarIsReadOnceOnItsWayIn) {
    // Measures the bytes the process reads while it imports one large jar, since the copied file
    // alone could not show whether the jar was read a second time.
    ScratchFolder root("linked-jar");
    test_pack::TempDirOverride temp(root / "tmp");
    std::string jar_bytes(8 << 20, '\0');
    // Fills the 8 MiB with varied bytes: the first three are 0, 131 and 11, the last being 262 %
    // 251. Without the index / 4099 term the pattern would repeat every 251 bytes.
    for (size_t index = 0; index < jar_bytes.size(); ++index)
        jar_bytes[index] = static_cast<char>((index * 131 + index / 4099) % 251);
    http::testing::LoopbackServer server;
    server.server().Get("/linked.jar", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(jar_bytes, "application/java-archive");
    });
    server.start();
    // The change carries the digest of the served bytes and asks for delivery by download. The
    // pack itself holds just the manifest, so the jar can come from nowhere but the server.
    auto linked = test_pack::change(ChangeKind::Added, "linked.jar", sha256_hex(jar_bytes));
    linked.delivery = model::Delivery::Download;
    linked.download_url = server.url("/linked.jar");
    linked.download_provider = "modrinth";
    test_pack::write_manifest(root / "pack", {linked});
    const fs::path target = root / "target";
    fs::create_directories(target / "mods");

    // Taken after the jar, the server and the pack are ready, so that the work of setting them up
    // is not counted as part of the import.
    const auto before = test_pack::process_io();
    if (!before)
        GTEST_SKIP() << "the system does not count this process's reads";
    const auto imported = import_update_pack(target, model::PackSide::Client, root / "pack", DryRun::No, {});
    // Must come before the check of the copied jar below, which reads the whole file back and
    // would add another 8 MiB to the count.
    const auto after = test_pack::process_io();
    ASSERT_TRUE(imported) << imported.error().display();
    EXPECT_EQ(imported->downloaded, std::vector<std::string>{"linked.jar"});
    EXPECT_TRUE(imported->errors.empty());
    // Compares inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB strings if they
    // differed.
    EXPECT_TRUE(test_pack::read_file(target / "mods" / "linked.jar") == jar_bytes);
    const uint64_t read = after->read - before->read;
    // The bound is 8388608 + 1677721 = 10066329 bytes. One pass over the jar stays below it with a
    // fifth of the jar's size to spare for the manifest and other small reads, while a second pass
    // would bring the count to at least 16777216.
    EXPECT_LT(read, jar_bytes.size() + jar_bytes.size() / 5)
        << "read " << read << " bytes for a jar of " << jar_bytes.size();
}

} // namespace
} // namespace kiv::sync
