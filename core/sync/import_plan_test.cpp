#include "core/sync/import_plan.h"

#include <gtest/gtest.h>

#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using model::ChangeKind;
using test_pack::ScratchFolder;

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(ImportPlan, PlainFileNames) {
    struct Case {
        std::string_view name;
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

TEST(ImportPlan, KeepsOnlyChangesNotYetAppliedInManifestOrder) {
    ScratchFolder root("plan");
    const fs::path target = root / "target";
    const auto have = test_pack::write_mod_jar(target / "mods/have.jar", "have");
    const auto old = test_pack::write_mod_jar(target / "mods/old.jar", "old");
    const auto broken = test_pack::write_file(target / "mods/broken.jar", "no zip at all");
    test_pack::write_mod_jar(target / "mods/disabled/gone.jar", "gone");
    // Beside mods/: reachable only through a name that climbs out of it.
    const auto outside = test_pack::write_file(target / "outside.jar", "outside");

    const auto with_previous = [](model::ModDeltaEntry entry, std::string previous) {
        entry.previous_file_name = std::move(previous);
        return entry;
    };
    struct Case {
        std::string_view name;
        model::ModDeltaEntry change;
        bool pending;
    };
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
    auto pending = plan_import(all, target, model::PackSide::Client);
    ASSERT_TRUE(pending) << pending.error().display();
    EXPECT_EQ(*pending, expected);
    EXPECT_EQ(test_pack::read_file(target / "mods/old.jar").size(), test_pack::mod_jar_bytes("old").size());
    (void)old;
}

TEST(ImportPlan, TargetWithoutModsFailsBeforeAnyChange) {
    ScratchFolder target("plan-no-mods");
    auto instance =
        plan_import({test_pack::change(ChangeKind::Added, "a.jar")}, target.path(), model::PackSide::Client);
    ASSERT_TRUE(instance.is_error());
    EXPECT_TRUE(instance.error().display().starts_with("Invalid instance: No mods/ folder in "))
        << instance.error().display();
    // A server folder without mods/ simply has nothing yet.
    auto server =
        plan_import({test_pack::change(ChangeKind::Added, "a.jar")}, target.path(), model::PackSide::Server);
    ASSERT_TRUE(server) << server.error().display();
    EXPECT_EQ(server->size(), 1u);
}

TEST(ImportPlan, ManifestAndPreviewFromFolderAndZip) {
    ScratchFolder root("preview");
    test_pack::TempDirOverride temp(root / "tmp");
    const fs::path target = root / "target";
    const auto have = test_pack::write_mod_jar(target / "mods/have.jar", "have");
    const std::vector<model::ModDeltaEntry> changes = {
        test_pack::change(ChangeKind::Added, "new.jar", std::string(64, 'b')),
        test_pack::change(ChangeKind::Updated, "have.jar", have),
        test_pack::change(ChangeKind::Removed, "have.jar"),
    };
    const fs::path folder = root / "pack";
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
    EXPECT_TRUE(test_pack::entry_names(root / "tmp/kiv-update-zip").empty());
}

TEST(ImportPlan, InvalidManifestNamesThePackTheUserPicked) {
    ScratchFolder root("bad-manifest");
    test_pack::TempDirOverride temp(root / "tmp");
    struct Case {
        std::string_view name;
        std::string manifest;
        std::string message; // after "Invalid kiv-update.json in <pack>: "
    };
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
    test_pack::write_zip(root / "latin1.zip", {{"kiv-update.json", "{\"x\": \"\xe9\"}"}});
    auto latin1 = read_update_pack_manifest(root / "latin1.zip");
    ASSERT_TRUE(latin1.is_error());
    EXPECT_EQ(latin1.error().display(), "IO error: stream did not contain valid UTF-8");

    test_pack::write_zip(root / "empty.zip", {{"kiv-update.json", R"({"version": 2, "generated_at": "g",
        "source_path": "s", "baseline_path": "b", "changes": []})"}});
    fs::create_directories(root / "target/mods");
    auto nothing = preview_import_update(root / "target", model::PackSide::Client, root / "empty.zip");
    ASSERT_TRUE(nothing) << nothing.error().display();
    EXPECT_TRUE(nothing->empty());
}

} // namespace
} // namespace kiv::sync
