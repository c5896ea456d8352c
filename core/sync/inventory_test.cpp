#include "core/sync/inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using test_pack::ScratchFolder;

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
        EXPECT_EQ(core_is_generated_server_dir(folder.path()), c.expected);
        EXPECT_EQ(pack_side_of(folder.path()),
                  c.expected ? model::PackSide::Server : model::PackSide::Client);
    }
    EXPECT_FALSE(is_generated_server_dir("/nonexistent/kiv-sync-test"));
}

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
        bool include_disabled;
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
    std::map<std::string, std::string> digests;
    digests["z.jar"] = test_pack::write_mod_jar(pack / "mods/z.jar", "zulu");
    digests["a.jar"] = test_pack::write_mod_jar(pack / "mods/a.jar", "alpha");
    // Not a zip at all: the jar reader refuses it, the inventory still holds it by its bytes.
    digests["broken.jar"] = test_pack::write_file(pack / "mods/broken.jar", "not a zip");
    digests["extra.jar"] = test_pack::write_mod_jar(pack / "mods/more/extra.jar", "extra");
    test_pack::write_mod_jar(pack / "mods/disabled/old.jar", "old");
    test_pack::write_file(pack / "mods/disabled/old-broken.jar", "not a zip either");
    test_pack::write_file(pack / "mods/readme.txt", "not a jar");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inventory =
            build_inventory(pack.path(), c.side, model::ScanOptions{std::nullopt, c.include_disabled});
        ASSERT_TRUE(inventory) << inventory.error().display();
        ASSERT_EQ(inventory->size(), c.expected.size());
        for (size_t index = 0; index < c.expected.size(); ++index) {
            const auto& entry = (*inventory)[index];
            EXPECT_EQ(entry.file_name, c.expected[index].first);
            EXPECT_EQ(entry.mod_id, c.expected[index].second);
            EXPECT_EQ(entry.sha256, digests[entry.file_name]);
            EXPECT_EQ(entry.path.filename(), entry.file_name);
            EXPECT_TRUE(fs::exists(entry.path));
        }
    }
}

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
        const std::string name =
            "mod-" + std::string(number < 10 ? "0" : "") + std::to_string(number) + ".jar";
        // Every seventh jar carries a large salt, so its bytes span several pieces.
        const std::string salt(number % 7 == 0 ? 700000 + number * 4099 : number,
                               static_cast<char>('a' + number % 26));
        expected.emplace_back(name, test_pack::write_mod_jar(pack / "mods" / name,
                                                             "mod" + std::to_string(number), "1.0", salt));
    }
    expected.emplace_back("not-a-zip.jar",
                          test_pack::write_file(pack / "mods/not-a-zip.jar", std::string(5, 'z')));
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
        ASSERT_TRUE(first && second);
        ASSERT_TRUE(digest_inventories({&*first, &*second}).has_value());
        EXPECT_EQ(*first, *inventory);
        EXPECT_EQ(*second, *inventory);
    }
}

// Jars that cannot be digested: the failure reported is the first in inventory order, as if the
// jars had been read one after another, however the pool happened to finish them.
TEST(Inventory, TheFirstDigestFailureInOrderEndsTheInventory) {
    ScratchFolder pack("inventory-failures");
    for (const char* name : {"a.jar", "c.jar", "e.jar"})
        test_pack::write_mod_jar(pack / "mods" / name, std::string(name, 1));
    fs::create_directories(pack / "mods/b.jar");
    fs::create_symlink(pack / "nowhere", pack / "mods/d.jar");
    for (const auto side : {model::PackSide::Client, model::PackSide::Server}) {
        SCOPED_TRACE(side == model::PackSide::Client ? "instance" : "server folder");
        auto inventory = build_inventory(pack.path(), side, {});
        ASSERT_TRUE(inventory.is_error());
        EXPECT_EQ(inventory.error().display(), "IO error: Is a directory (os error 21)");
    }
    Inventory later{{"d.jar", pack / "mods/d.jar", "unknown", ""}};
    Inventory earlier{{"b.jar", pack / "mods/b.jar", "unknown", ""}};
    auto both = digest_inventories({&later, &earlier});
    ASSERT_TRUE(both.is_error());
    EXPECT_EQ(both.error().display(), "IO error: No such file or directory (os error 2)");
}

// A FIFO named like a jar has no bytes to wait for: its digest fails at once instead of waiting
// for a writer that never comes.
TEST(Inventory, AFifoNamedLikeAJarIsNotWaitedOn) {
    ScratchFolder folder("hash-fifo");
    const fs::path fifo = folder / "pipe.jar";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto digest = std::async(std::launch::async, [&] { return hash_jar_sha256(fifo); });
    const bool finished = digest.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the digest waited on the FIFO";
    while (digest.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // Let a reader that did block see an empty stream and return.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }
    if (finished) {
        auto result = digest.get();
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().kind(), CoreErrorKind::Io);
    }
}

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
