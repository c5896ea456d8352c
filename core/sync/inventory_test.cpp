/*
 * Exercises the list of jars a pack holds, with the digest and mod id of each, on real files in
 * scratch folders. Most tests lay out a mods folder, read it once as an instance and once as a
 * server folder, and compare entries by position, because order is part of the result. Building an
 * inventory lists and digests in one call; listing and digesting separately lets a test delete
 * jars in between. The longest test goes one level up and runs baseline recording, preview and
 * export over one odd entry, checking both what they produce and what a failure leaves untouched.
 */
#include "core/sync/inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>

#include "core/platform/files.h"
#include "core/sync/export.h"
#include "core/sync/release.h"
#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using test_pack::ScratchFolder;

// Either marker must be a regular file directly in the folder: a folder of the same name, or a
// launcher below mods/, does not count. The side and the core_ entry point are checked on the same
// folder, so the three answers cannot drift apart.
TEST(Inventory, GeneratedServerFolderNeedsTheLauncherOrTheRecordAsAFile) {
    struct Case {
        std::string_view name;
        std::vector<std::string_view> files;
        std::vector<std::string_view> folders;
        bool expected;
    };
    const Case cases[] = {
        {"empty folder", {}, {}, false},
        {"server launcher", {"fabric-server-launch.jar"}, {}, true},
        {"generation record", {"kiv.json"}, {}, true},
        {"both", {"fabric-server-launch.jar", "kiv.json"}, {}, true},
        {"a folder named kiv.json", {}, {"kiv.json"}, false},
        {"a folder named like the launcher", {}, {"fabric-server-launch.jar"}, false},
        {"launcher only inside mods", {"mods/fabric-server-launch.jar"}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder("server-test");
        for (auto file : c.files)
            test_pack::write_file(folder / file, "x");
        for (auto sub : c.folders)
            fs::create_directories(folder / sub);
        EXPECT_EQ(is_generated_server_dir(folder.path()), c.expected);
        const auto side = c.expected ? model::PackSide::Server : model::PackSide::Client;
        EXPECT_EQ(pack_side_of(folder.path()), side);
        EXPECT_EQ(core_is_generated_server_dir(folder.path()), c.expected);
    }
    // A path that does not exist is a plain no, not an error.
    EXPECT_FALSE(is_generated_server_dir("/nonexistent/kiv-sync-test"));
}

// The digest is 64 lower-case hexadecimal digits, here the published SHA-256 example for "abc".
// The error for a missing file carries the system's text alone, without the path; naming the jar
// is left to digest_inventories.
TEST(Inventory, HashOfAFileAndItsFailures) {
    ScratchFolder folder("hash");
    test_pack::write_file(folder / "abc.jar", "abc");
    auto digest = hash_jar_sha256(folder / "abc.jar");
    ASSERT_TRUE(digest) << digest.error().display();
    EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    auto missing = hash_jar_sha256(folder / "missing.jar");
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().kind(), CoreErrorKind::Io);
    EXPECT_EQ(missing.error().display(), "IO error: No such file or directory (os error 2)");
}

// What an inventory lists for each layout of a mods folder, on both roads (instance scan and
// server folder).
TEST(Inventory, ListsEnabledJarsInPathOrderWithDigests) {
    struct Case {
        std::string_view name;
        model::PackSide side;
        // Despite its name, in these cases the flag adds jars from sub-folders such as mods/more,
        // while those in mods/disabled stay out with either value.
        bool include_disabled;
        // A jar whose metadata cannot be read stays in the list with the mod id "unknown".
        std::vector<std::pair<std::string, std::string>> expected; // file name, mod id
    };
    const Case cases[] = {
        {"instance, top level only",
         model::PackSide::Client,
         false,
         {{"a.jar", "alpha"}, {"broken.jar", "unknown"}, {"z.jar", "zulu"}}},
        {"instance, sub-folders but never disabled/",
         model::PackSide::Client,
         true,
         {{"a.jar", "alpha"}, {"broken.jar", "unknown"}, {"extra.jar", "extra"}, {"z.jar", "zulu"}}},
        {"server folder",
         model::PackSide::Server,
         false,
         {{"a.jar", "alpha"}, {"broken.jar", "unknown"}, {"z.jar", "zulu"}}},
        {"server folder with sub-folders",
         model::PackSide::Server,
         true,
         {{"a.jar", "alpha"}, {"broken.jar", "unknown"}, {"extra.jar", "extra"}, {"z.jar", "zulu"}}},
    };
    ScratchFolder pack("inventory");
    // Keyed by bare file name, which works because no two jars in this layout share one, even
    // across sub-folders.
    std::map<std::string, std::string> digests;
    digests["z.jar"] = test_pack::write_mod_jar(pack / "mods/z.jar", "zulu");
    digests["a.jar"] = test_pack::write_mod_jar(pack / "mods/a.jar", "alpha");
    // Not a zip at all: the jar reader refuses it, the inventory still holds it by its bytes.
    digests["broken.jar"] = test_pack::write_file(pack / "mods/broken.jar", "not a zip");
    digests["extra.jar"] = test_pack::write_mod_jar(pack / "mods/more/extra.jar", "extra");
    // The digests of the next files are not kept, since no case may list them: two lie in
    // disabled/ and one is not named like a jar.
    test_pack::write_mod_jar(pack / "mods/disabled/old.jar", "old");
    test_pack::write_file(pack / "mods/disabled/old-broken.jar", "not a zip either");
    test_pack::write_file(pack / "mods/readme.txt", "not a jar");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inventory =
            build_inventory(pack.path(), c.side, model::ScanOptions{std::nullopt, c.include_disabled});
        ASSERT_TRUE(inventory) << inventory.error().display();
        // Has to stop the test on a mismatch, because the loop below indexes the inventory by the
        // positions of the expected list.
        ASSERT_EQ(inventory->size(), c.expected.size());
        for (size_t index = 0; index < c.expected.size(); ++index) {
            const auto& entry = (*inventory)[index];
            EXPECT_EQ(entry.file_name, c.expected[index].first);
            EXPECT_EQ(entry.mod_id, c.expected[index].second);
            // A name the map does not hold would yield an empty string here, so a stray jar shows
            // up as a digest mismatch.
            EXPECT_EQ(entry.sha256, digests[entry.file_name]);
            EXPECT_EQ(entry.path.filename(), entry.file_name);
            EXPECT_TRUE(fs::exists(entry.path));
        }
    }
}

// A server folder with no mods/ is an empty inventory, while an instance without one is refused
// with a message that tells the user where to point the scan.
TEST(Inventory, FolderWithoutModsDependsOnTheSide) {
    ScratchFolder folder("no-mods");
    auto server = build_inventory(folder.path(), model::PackSide::Server, {});
    ASSERT_TRUE(server) << server.error().display();
    EXPECT_TRUE(server->empty());

    auto instance = build_inventory(folder.path(), model::PackSide::Client, {});
    ASSERT_TRUE(instance.is_error());
    EXPECT_EQ(instance.error().display(),
              "Invalid instance: No mods/ folder in " + folder.path().string() +
                  ". Point scan at a Minecraft instance or folder containing mods/.");
}

// Many jars of mixed sizes (some far beyond one read piece) on both roads: the digests computed on
// the pool are those of each jar's bytes, in the inventory's path order.
TEST(Inventory, DigestsOnThePoolMatchEachJarInPathOrder) {
    ScratchFolder pack("inventory-many");
    std::vector<std::pair<std::string, std::string>> expected; // file name, digest, in path order
    for (int number = 0; number < 48; ++number) {
        // Two digits keep the names in numeric order when compared as text: without the zero,
        // mod-10.jar would come before mod-2.jar.
        const std::string name =
            "mod-" + std::string(number < 10 ? "0" : "") + std::to_string(number) + ".jar";
        // Every seventh jar carries a large salt, so its bytes span several pieces.
        const std::string salt(number % 7 == 0 ? 700000 + number * 4099 : number,
                               static_cast<char>('a' + number % 26));
        // Jar 7 gets 700000 + 7 * 4099 = 728693 bytes of 'h', jar 8 just 8 bytes of 'i'. Id and
        // salt differ from jar to jar, so a digest that lands on the wrong entry cannot match by
        // chance.
        expected.emplace_back(name, test_pack::write_mod_jar(pack / "mods" / name,
                                                             "mod" + std::to_string(number), "1.0", salt));
    }
    expected.emplace_back("not-a-zip.jar",
                          test_pack::write_file(pack / "mods/not-a-zip.jar", std::string(5, 'z')));
    // Pairs compare by file name first, and the names are distinct, so the digests never decide
    // the order. "not-a-zip.jar" ends up last, after mod-47.jar, for 49 entries in all.
    std::sort(expected.begin(), expected.end());

    for (const auto side : {model::PackSide::Client, model::PackSide::Server}) {
        SCOPED_TRACE(side == model::PackSide::Client ? "instance" : "server folder");
        auto inventory = build_inventory(pack.path(), side, {});
        ASSERT_TRUE(inventory) << inventory.error().display();
        ASSERT_EQ(inventory->size(), expected.size());
        for (size_t index = 0; index < expected.size(); ++index) {
            EXPECT_EQ((*inventory)[index].file_name, expected[index].first);
            EXPECT_EQ((*inventory)[index].sha256, expected[index].second);
        }
        // Two inventories digested together get what each gets alone.
        auto first = list_inventory(pack.path(), side, {});
        auto second = list_inventory(pack.path(), side, {});
        // Both results must hold a value before their inventories are handed on by address.
        ASSERT_TRUE(first && second);
        // The digests are written into the two inventories themselves, which therefore have to
        // outlive the call and are compared afterwards with the one built in a single step.
        ASSERT_TRUE(digest_inventories({&*first, &*second}).has_value());
        EXPECT_EQ(*first, *inventory);
        EXPECT_EQ(*second, *inventory);
    }
}

// Jars that cannot be digested (here: gone between the listing and the digests): the failure
// reported is the first in inventory order, as if the jars had been read one after another,
// however the pool happened to finish them, and it names that jar.
TEST(Inventory, TheFirstDigestFailureInOrderEndsTheInventory) {
    ScratchFolder pack("inventory-failures");
    for (const auto side : {model::PackSide::Client, model::PackSide::Server}) {
        SCOPED_TRACE(side == model::PackSide::Client ? "instance" : "server folder");
        // Writes all five jars anew on each pass, which restores the two the previous side
        // removed. The mod id is the first letter of the name, so "a.jar" holds "a".
        for (const char* name : {"a.jar", "b.jar", "c.jar", "d.jar", "e.jar"})
            test_pack::write_mod_jar(pack / "mods" / name, std::string(name, 1));
        auto inventory = list_inventory(pack.path(), side, {});
        ASSERT_TRUE(inventory) << inventory.error().display();
        ASSERT_EQ(inventory->size(), 5u);
        // Both go after the listing, so the inventory still names them. The later one is removed
        // first, to show that neither the order of removal nor that of the work decides which
        // failure is reported: b.jar comes first in the list.
        fs::remove(pack / "mods/d.jar");
        fs::remove(pack / "mods/b.jar");
        auto digested = digest_inventories({&*inventory});
        ASSERT_TRUE(digested.is_error());
        EXPECT_EQ(digested.error().kind(), CoreErrorKind::Io);
        EXPECT_EQ(digested.error().display(),
                  "IO error: " + (pack / "mods/b.jar").string() + ": No such file or directory (os error 2)");
    }
    // The last pass left b.jar and d.jar missing, so entries made by hand can point at them.
    Inventory later{{"d.jar", pack / "mods/d.jar", "unknown", ""}};
    Inventory earlier{{"b.jar", pack / "mods/b.jar", "unknown", ""}};
    // Across several inventories the order of the arguments counts, not that of the paths: d.jar
    // is reported because its inventory is passed first, although b.jar sorts before it.
    auto both = digest_inventories({&later, &earlier});
    ASSERT_TRUE(both.is_error());
    EXPECT_EQ(both.error().display(),
              "IO error: " + (pack / "mods/d.jar").string() + ": No such file or directory (os error 2)");
}

// A FIFO named like a jar has no bytes to wait for: its digest fails at once instead of waiting
// for a writer that never comes.
TEST(Inventory, AFifoNamedLikeAJarIsNotWaitedOn) {
    ScratchFolder folder("hash-fifo");
    const fs::path fifo = folder / "pipe.jar";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Runs on a thread of its own, because opening a FIFO for reading normally blocks until a
    // writer opens it, and that would hang the whole test run.
    auto digest = std::async(std::launch::async, [&] { return hash_jar_sha256(fifo); });
    // The limit is generous so that a slow machine does not fail the test; a digest that refuses
    // the FIFO is ready long before.
    const bool finished = digest.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the digest waited on the FIFO";
    // The future of std::async waits for its thread when destroyed, so a blocked reader has to be
    // freed before the test can end. When the digest has finished, the loop body never runs.
    // Otherwise it retries, since a non-blocking open for writing fails as long as no reader has
    // the FIFO open.
    while (digest.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // Let a reader that did block see an empty stream and return.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }
    // After a timeout the test has already failed, and what the freed reader returned says nothing
    // about the refusal.
    if (finished) {
        auto result = digest.get();
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().kind(), CoreErrorKind::Io);
    }
}

// One entry named like a jar that is no jar the pack could carry, on each road that reads the
// author's inventory. A folder, a link to nothing or to a folder and a FIFO are left out, as the
// scan leaves them out; a jar whose name is not valid UTF-8, which no manifest or baseline can
// name, fails the road with a text naming it, and nothing is written.
TEST(Inventory, OddEntriesNamedLikeJarsOnEveryRoad) {
    using Strings = std::vector<std::string>;
    struct Kind {
        std::string_view name;
        std::string entry;
        // Creates the entry at the first path; the second is the scratch folder, where link
        // targets are placed outside the pack.
        std::function<void(const fs::path& entry, const fs::path& scratch)> make;
        bool fails;
    };
    // The first four kinds share a valid name and differ in what lies behind it. The last is a
    // proper jar whose name starts with the byte 0xff, which never occurs in UTF-8.
    const Kind kinds[] = {
        {"a folder", "odd.jar", [](const fs::path& entry, const fs::path&) { fs::create_directories(entry); },
         false},
        {"a dangling link", "odd.jar",
         [](const fs::path& entry, const fs::path& scratch) {
             fs::create_symlink(scratch / "nowhere", entry);
         },
         false},
        {"a link to a folder", "odd.jar",
         [](const fs::path& entry, const fs::path& scratch) {
             fs::create_directories(scratch / "elsewhere");
             fs::create_directory_symlink(scratch / "elsewhere", entry);
         },
         false},
        {"a FIFO", "odd.jar",
         [](const fs::path& entry, const fs::path&) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }, false},
        {"a jar whose name is not UTF-8", "\xff.jar",
         [](const fs::path& entry, const fs::path&) { test_pack::write_mod_jar(entry, "odd"); }, true},
    };

    // The ways into the inventory under test. The three previews share one call and differ in the
    // baseline passed and the server-safe option.
    enum class Road { RecordRelease, Preview, PreviewAgainstFolder, PreviewServerSafe, Export };
    struct RoadCase {
        std::string_view name;
        Road road;
        Strings expected; // what the road produced, when the odd entry does not fail it
    };
    // The release holds keep.jar and new.jar comes later, so each comparison gives just "added
    // new.jar". Recording lists both jars. The export carries only the new one and then moves the
    // baseline on to both.
    const RoadCase roads[] = {
        {"record the release", Road::RecordRelease, {"keep.jar", "new.jar"}},
        {"export preview", Road::Preview, {"added new.jar"}},
        {"export preview against a folder holding the entry", Road::PreviewAgainstFolder, {"added new.jar"}},
        {"server-safe export preview against a server folder", Road::PreviewServerSafe, {"added new.jar"}},
        {"export",
         Road::Export,
         {"added new.jar", "carried new.jar", "released keep.jar", "released new.jar"}},
    };

    for (const auto& kind : kinds) {
        for (const auto& road : roads) {
            SCOPED_TRACE(std::string(kind.name) + ", " + std::string(road.name));
            // Each pairing of kind and road starts from an empty folder, so a baseline or output
            // left by one cannot satisfy the checks of the next.
            ScratchFolder scratch("odd-entries");
            const fs::path pack = scratch / "pack";
            const fs::path data_dir = scratch / "data";
            const fs::path output = scratch / "out";
            const fs::path friend_pack = scratch / "friend";
            test_pack::write_file(data_dir / "rules/rules.json", "[]");
            test_pack::write_mod_jar(pack / "mods/keep.jar", "keep");
            // Recorded before new.jar and the odd entry exist: the baseline then knows keep.jar
            // alone, and this first recording cannot fail on the entry under test.
            ASSERT_TRUE(
                save_release_baseline(pack, model::PackSide::Client, {data_dir, false}, std::nullopt));
            // The raw text of the baseline file, kept to prove later that a failed road did not
            // rewrite it.
            const std::string released = test_pack::read_file(release_baseline_path(pack));
            test_pack::write_mod_jar(pack / "mods/new.jar", "new");
            fs::path odd = pack / "mods" / kind.entry;
            // On this road the odd entry sits in the folder compared against, not in the author's
            // pack, so the reading of that side is tested too.
            if (road.road == Road::PreviewAgainstFolder) {
                test_pack::write_mod_jar(friend_pack / "mods/keep.jar", "keep");
                odd = friend_pack / "mods" / kind.entry;
            }
            // The generation record kiv.json is what makes the friend's folder count as a server
            // folder.
            if (road.road == Road::PreviewServerSafe) {
                test_pack::write_file(data_dir / "data/client-mod-ids.json", R"({"ids": []})");
                test_pack::write_file(friend_pack / "kiv.json", "{}");
                test_pack::write_mod_jar(friend_pack / "mods/keep.jar", "keep");
            }
            // Comes last because a link or a FIFO can only be made in a folder that exists, and
            // writing the jars above has created mods/ on either side.
            kind.make(odd, scratch.path());

            const DeltaOptions delta_options{data_dir, false, road.road == Road::PreviewServerSafe};
            // Turns each change into its kind and file name, such as "added new.jar", the form the
            // expected lists use.
            const auto change_names = [](const std::vector<model::ModDeltaEntry>& changes) {
                Strings names;
                for (const auto& change : changes)
                    names.push_back(std::string(model::json_word(change.kind)) + " " + change.file_name);
                return names;
            };
            // Returns a Result so that TRY can hand the error of any step to the checks below,
            // whichever road it came from.
            const auto run = [&]() -> Result<Strings> {
                switch (road.road) {
                case Road::RecordRelease: {
                    const auto baseline = TRY(save_release_baseline(pack, model::PackSide::Client,
                                                                    {data_dir, false}, std::nullopt));
                    Strings names;
                    for (const auto& mod : baseline.mods)
                        names.push_back(mod.file_name);
                    return names;
                }
                case Road::Preview:
                case Road::PreviewAgainstFolder:
                case Road::PreviewServerSafe: {
                    // Without a folder the preview compares with the recorded release; otherwise
                    // the friend's folder is the baseline.
                    const std::optional<fs::path> baseline =
                        road.road == Road::Preview ? std::nullopt : std::optional<fs::path>(friend_pack);
                    const auto preview =
                        TRY(preview_export_update(pack, model::PackSide::Client, baseline, delta_options,
                                                  PreferDownloadLinks::No, std::nullopt));
                    return change_names(preview.delta.changes);
                }
                case Road::Export: {
                    ExportOptions options;
                    options.data_dir = data_dir;
                    // Makes the export record the new release as well, which the "released" names
                    // read back below.
                    options.advance_release_baseline = true;
                    const auto exported =
                        TRY(export_update_pack(pack, model::PackSide::Client, std::nullopt, output, options));
                    // Three views in a fixed order: the changes in the manifest, the jars in the
                    // output's mods folder, then the mods of the baseline as it stands after the
                    // export.
                    Strings names = change_names(exported.manifest.changes);
                    for (const auto& name : test_pack::entry_names(output / "mods"))
                        names.push_back("carried " + name);
                    const auto advanced = TRY(get_release_baseline(pack));
                    for (const auto& mod : advanced->mods)
                        names.push_back("released " + mod.file_name);
                    return names;
                }
                }
                return Strings{};
            };

            auto result = run();
            if (!kind.fails) {
                if (result)
                    EXPECT_EQ(*result, road.expected);
                else
                    ADD_FAILURE() << result.error().display();
                continue;
            }
            // Skips to the next pairing, because there is no error to read from a road that
            // succeeded.
            if (!result.is_error()) {
                ADD_FAILURE() << "the road did not fail";
                continue;
            }
            EXPECT_EQ(result.error().kind(), CoreErrorKind::Io);
            // The message names the odd entry by its full path, in the friend's folder or the
            // pack, whichever held it.
            EXPECT_EQ(result.error().display(),
                      "IO error: " + platform::path_to_text(odd) + ": the path is not valid UTF-8");
            // Matters most for recording and export, which would otherwise replace the baseline:
            // it must equal the text saved before the road ran.
            EXPECT_EQ(test_pack::read_file(release_baseline_path(pack)), released);
            // Of these roads the export alone is given the output folder, and it must fail before
            // creating it.
            EXPECT_FALSE(fs::exists(output));
        }
    }
}

// Jars that share a mod id are grouped under it in inventory order: "x" gets a.jar and then c.jar,
// although b.jar with "y" stands between them. The sizes are asserted first because the checks
// index into the groups.
TEST(Inventory, ModIdIndexKeepsInventoryOrder) {
    const Inventory entries = {
        {"a.jar", "mods/a.jar", "x", "1"},
        {"b.jar", "mods/b.jar", "y", "2"},
        {"c.jar", "mods/c.jar", "x", "3"},
    };
    const auto index = mod_id_index(entries);
    ASSERT_EQ(index.size(), 2u);
    ASSERT_EQ(index.at("x").size(), 2u);
    EXPECT_EQ(index.at("x")[0]->file_name, "a.jar");
    EXPECT_EQ(index.at("x")[1]->file_name, "c.jar");
    EXPECT_EQ(index.at("y")[0]->file_name, "b.jar");
}

} // namespace
} // namespace kiv::sync
