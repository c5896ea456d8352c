#include "core/sync/inventory.h"

#include <gtest/gtest.h>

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
