// The sync area's writers (the export with its zip and the baseline advance, the import from a
// folder, a zip and a link with its last-sync record, the download's part file) on the real file
// systems of sticks and shares (see core/test_support/mounts.h): exFAT and FAT through FUSE, a FUSE
// folder that keeps no modes, ext4 and tmpfs. There they lack what they usually rely on, keep no
// modes, and may ignore case, where two names of one job are one file.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/archive/zip_reader.h"
#include "core/http/test_server.h"
#include "core/platform/test_folders.h"
#include "core/platform/test_mounts.h"
#include "core/platform/write_steps.h"
#include "core/sync/apply.h"
#include "core/sync/download.h"
#include "core/sync/export.h"
#include "core/sync/import_plan.h"
#include "core/sync/release.h"
#include "core/sync/test_lookup_services.h"
#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using model::ChangeKind;
using model::PackSide;
using Strings = std::vector<std::string>;
using test_pack::zip_entry_names;

// 80 CJK characters: more bytes than a temporary name keeps of its final name.
std::string long_cjk_name() {
    std::string name;
    for (int index = 0; index < 80; ++index)
        name += "\u6f22";
    return name + ".jar";
}

class Writers : public ::testing::Test {
protected:
    test_pack::ScratchFolder m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    test_pack::TempDirOverride m_temp{m_root / "tmp"};
    test_lookups::CurseForgeKeyEnvironment m_no_key{std::nullopt};

    // Where the packs and instances lie: in the scratch folder, or on a mount (see WritersOnMounts).
    fs::path base() const { return m_base.empty() ? m_root.path() : m_base; }
    fs::path author() const { return (m_author_base.empty() ? base() : m_author_base) / "author"; }
    fs::path out() const { return base() / "out"; }
    fs::path out_zip() const { return base() / "out.zip"; }
    fs::path target() const { return base() / "target"; }
    fs::path data_dir() const { return m_root / "data"; }

    // An author's pack released with old.jar, then changed: old.jar updated under its name, and the
    // given jars added.
    void write_author_pack(const Strings& added) {
        fs::remove_all(author());
        test_pack::write_file(data_dir() / "rules" / "rules.json", "[]");
        test_pack::write_mod_jar(author() / "mods/old.jar", "old", "1.0");
        const auto saved =
            save_release_baseline(author(), PackSide::Client, {data_dir(), false}, std::nullopt);
        ASSERT_TRUE(saved) << saved.error().display();
        test_pack::write_mod_jar(author() / "mods/old.jar", "old", "2.0");
        for (size_t index = 0; index < added.size(); ++index)
            test_pack::write_mod_jar(author() / "mods" / added[index], "added-" + std::to_string(index));
    }

    Result<model::ExportResult> export_pack(bool zip) {
        ExportOptions options;
        options.data_dir = data_dir();
        options.create_zip = zip;
        options.advance_release_baseline = zip;
        return export_update_pack(author(), PackSide::Client, std::nullopt, out(), options);
    }

    fs::path m_base;
    fs::path m_author_base; // where the author's pack lies when not beside the rest
};

class WritersOnMounts : public Writers, public ::testing::WithParamInterface<test_support::MountKind> {
protected:
    void SetUp() override {
        KIV_MAKE_FOLDER_ON_MOUNT(m_mounted, GetParam());
        m_base = m_mounted.path();
    }
    void TearDown() override { m_mounted.leave(); }

    // No name of KIV's own below the folder: no temporary, no probe, no staging folder.
    void expect_nothing_of_kivs_own(const fs::path& folder) {
        for (const auto& [relative, content] : platform::test_folders::tree_of(folder))
            EXPECT_EQ(relative.find(".kiv-"), std::string::npos) << relative << " was left";
    }

    platform::test_mounts::FolderOnMount m_mounted;
};
KIV_ON_EACH_JOB_MOUNT(WritersOnMounts);

TEST_P(WritersOnMounts, EveryWriterDoesItsWholeJob) {
    const std::string cjk = long_cjk_name();
    const std::string linked_jar = test_pack::mod_jar_bytes("linked", "3.0");
    http::testing::LoopbackServer server;
    server.server().Get("/linked.jar", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(linked_jar, "application/java-archive");
    });
    std::string pack_zip;
    server.server().Get("/pack.zip", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(pack_zip, "application/zip");
    });
    server.start();

    write_author_pack({cjk});
    test_pack::write_mod_jar(target() / "mods/old.jar", "old", "1.0");

    // The export, its zip and the baseline advance.
    const auto exported = export_pack(true);
    ASSERT_TRUE(exported) << exported.error().display();
    EXPECT_EQ(exported->files_written, 2U);
    EXPECT_EQ(test_pack::entry_names(out() / "mods"), (Strings{"old.jar", cjk}));
    EXPECT_EQ(zip_entry_names(out_zip()), (Strings{"kiv-update.json", "mods/old.jar", "mods/" + cjk}));
    const auto planned = plan_export(author(), PackSide::Client, std::nullopt, {data_dir(), false, false});
    ASSERT_TRUE(planned) << planned.error().display();
    EXPECT_TRUE(planned->delta.changes.empty()) << "the baseline moved on";

    // The import from the zip, from the folder and from a link: the new jars in mods/ and the record.
    pack_zip = test_pack::read_file(out_zip());
    for (const std::string_view from : {"a zip", "a folder", "a link"}) {
        SCOPED_TRACE(from);
        fs::remove_all(target());
        test_pack::write_mod_jar(target() / "mods/old.jar", "old", "1.0");
        fs::path pack = from == "a zip" ? out_zip() : out();
        if (from == "a link") {
            const auto fetched = download_update_pack_from_url(server.url("/pack.zip"), base() / "cache");
            ASSERT_TRUE(fetched) << fetched.error().display();
            pack = fetched->local_path;
        }
        const auto imported = import_update_pack(target(), PackSide::Client, pack, DryRun::No, {});
        ASSERT_TRUE(imported) << imported.error().display();
        EXPECT_EQ(imported->errors, Strings{});
        EXPECT_EQ(imported->copied, (Strings{"old.jar", cjk}));
        EXPECT_EQ(imported->overwritten, Strings{"old.jar"});
        EXPECT_EQ(test_pack::entry_names(target() / "mods"), (Strings{"disabled", "old.jar", cjk}));
        EXPECT_EQ(test_pack::read_file(target() / "mods/old.jar"),
                  test_pack::read_file(author() / "mods/old.jar"));
        EXPECT_TRUE(fs::is_regular_file(target() / ".kiv/last-sync.json"));
        // Again: the lock the first import left is the user's, whatever mode the mount shows.
        const auto again = import_update_pack(target(), PackSide::Client, pack, DryRun::No, {});
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(again->errors, Strings{});
        expect_nothing_of_kivs_own(target());
    }

    // The download's part file, renamed into place.
    const auto downloaded =
        download_and_verify(server.url("/linked.jar"), sha256_hex(linked_jar), base() / "linked.jar");
    ASSERT_TRUE(downloaded) << downloaded.error().display();
    EXPECT_EQ(test_pack::read_file(base() / "linked.jar"), linked_jar);
    EXPECT_FALSE(fs::exists(base() / "linked.part"));
    expect_nothing_of_kivs_own(out());
    expect_nothing_of_kivs_own(author());
}

// An export killed before any of its steps leaves what the next one cleans up: that one writes the
// whole pack and leaves nothing of KIV's own beside it. A full disk fails the export naming the file,
// with no pack made and nothing of KIV's left.
TEST_P(WritersOnMounts, AKilledOrFullExportLeavesNothingTheNextOneDoesNotMend) {
    write_author_pack({"added.jar"});
    int steps = 0;
    {
        ExportOptions options;
        options.data_dir = data_dir();
        options.create_zip = true;
        const auto counted = export_update_pack(author(), PackSide::Client, std::nullopt, out(), options, {},
                                                [&](platform::WriteStep) { return ++steps, 0; });
        ASSERT_TRUE(counted) << counted.error().display();
    }
    platform::test_folders::kill_before_each_step(
        steps,
        [&] {
            fs::remove_all(out());
            fs::remove(out_zip());
        },
        [&](const platform::WriteStepHook& hook) {
            ExportOptions options;
            options.data_dir = data_dir();
            options.create_zip = true;
            (void)export_update_pack(author(), PackSide::Client, std::nullopt, out(), options, {}, hook);
        },
        [&] {
            ExportOptions options;
            options.data_dir = data_dir();
            options.create_zip = true;
            const auto again = export_update_pack(author(), PackSide::Client, std::nullopt, out(), options);
            ASSERT_TRUE(again) << again.error().display();
            EXPECT_EQ(test_pack::entry_names(out() / "mods"), (Strings{"added.jar", "old.jar"}));
            EXPECT_EQ(zip_entry_names(out_zip()),
                      (Strings{"kiv-update.json", "mods/added.jar", "mods/old.jar"}));
            expect_nothing_of_kivs_own(out());
            for (const std::string& name : test_pack::entry_names(base()))
                EXPECT_EQ(name.find(".kiv-"), std::string::npos) << name;
        });

    fs::remove_all(out());
    fs::remove(out_zip());
    ASSERT_TRUE(m_mounted.mount()->fill());
    const auto full = export_pack(false);
    m_mounted.mount()->empty();
    ASSERT_TRUE(full.is_error());
    EXPECT_NE(full.error().display().find("No space left on device (os error 28)"), std::string::npos)
        << full.error().display();
    EXPECT_FALSE(fs::exists(out() / "kiv-update.json"));
    EXPECT_FALSE(fs::exists(out_zip()));
    expect_nothing_of_kivs_own(out());
}

TEST_F(Writers, TheFinishedDownloadAndItsNameReachTheDiskBeforeItIsDone) {
    const std::string bytes = "the jar";
    http::testing::LoopbackServer server;
    server.server().Get("/a.jar", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(bytes, "application/java-archive");
    });
    server.start();
    for (const bool verified : {false, true}) {
        SCOPED_TRACE(verified ? "checked against its digest" : "a pack");
        fs::remove(m_root / "a.jar");
        std::vector<platform::WriteStep> steps;
        DownloadOptions options;
        if (verified)
            options.expected_sha256 = sha256_hex(bytes);
        options.before_step = [&](platform::WriteStep step) { return steps.push_back(step), 0; };
        const auto done = download_file(server.url("/a.jar"), m_root / "a.jar", options);
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_EQ(test_pack::read_file(m_root / "a.jar"), bytes);
        EXPECT_EQ(steps,
                  (std::vector<platform::WriteStep>{platform::WriteStep::Sync, platform::WriteStep::Rename,
                                                    platform::WriteStep::Sync}));
    }
}

TEST_P(WritersOnMounts, TwoJarsWhoseNamesDifferOnlyInCaseAreNeverReportedAsTwoWhereTheyAreOneFile) {
    // The author's instance lies where case counts, so that it holds both.
    m_author_base = m_root.path();
    write_author_pack({"Mod.jar", "mod.jar"});
    const std::string one_file =
        ", whose file system does not tell upper from lower case, so only one of them "
        "could be written. Rename one of them and try again.";
    for (const bool zip : {false, true}) {
        SCOPED_TRACE(zip ? "with a zip" : "a folder");
        fs::remove_all(out());
        const auto exported = export_pack(zip);
        if (!m_mounted.ignores_case()) {
            ASSERT_TRUE(exported) << exported.error().display();
            EXPECT_EQ(test_pack::entry_names(out() / "mods"), (Strings{"Mod.jar", "mod.jar", "old.jar"}));
            continue;
        }
        ASSERT_TRUE(exported.is_error());
        EXPECT_EQ(exported.error().display(),
                  "Mod.jar and mod.jar are one file in " + (out() / "mods").string() + one_file);
        EXPECT_FALSE(fs::exists(out() / "kiv-update.json")) << "no pack lists both";
        EXPECT_FALSE(fs::exists(out_zip()));
        EXPECT_EQ(test_pack::entry_names(out() / "mods"), Strings{}) << "nothing was written";
    }

    // A pack that carries both (made where case counts), imported into an instance on the mount
    // that has one of them: neither is applied where they are one file, and the instance keeps
    // its jar.
    const fs::path pack = m_root / "pack";
    const auto upper = test_pack::write_mod_jar(pack / "mods/Mod.jar", "upper");
    const auto lower = test_pack::write_mod_jar(pack / "mods/mod.jar", "lower");
    auto added = [](std::string name, std::string sha256) {
        auto entry = test_pack::change(ChangeKind::Added, std::move(name), std::move(sha256));
        entry.source_path = "/home/author/pack/mods/" + entry.file_name;
        return entry;
    };
    test_pack::write_manifest(pack, {added("Mod.jar", upper), added("mod.jar", lower)});
    fs::create_directories(target() / "mods");
    test_pack::write_mod_jar(target() / "mods/MOD.jar", "kept");
    const std::string kept = test_pack::read_file(target() / "mods/MOD.jar");
    const auto imported = import_update_pack(target(), PackSide::Client, pack, DryRun::No, {});
    ASSERT_TRUE(imported) << imported.error().display();
    if (!m_mounted.ignores_case()) {
        EXPECT_EQ(imported->copied, (Strings{"Mod.jar", "mod.jar"}));
        EXPECT_EQ(imported->errors, Strings{});
        return;
    }
    EXPECT_EQ(imported->copied, Strings{});
    EXPECT_EQ(imported->errors,
              Strings{"Mod.jar and mod.jar are one file in " + (target() / "mods").string() + one_file});
    EXPECT_EQ(test_pack::entry_names(target() / "mods"), (Strings{"MOD.jar", "disabled"}));
    EXPECT_EQ(test_pack::entry_names(target() / "mods/disabled"), Strings{});
    EXPECT_EQ(test_pack::read_file(target() / "mods/MOD.jar"), kept);
}

// A jar the author renamed in its letters alone (Mod.jar to mod.jar), as a replaced change or as a
// removed and an added one in either order, imported where mods/ may not tell upper from lower
// case: the old jar is kept in disabled/ (an instance) or deleted (a server folder) only before the
// new one takes its name, the new jar is never taken for the old, nothing is reported that did not
// happen, and the next preview finds nothing left to do. Where case counts, as before.
TEST_P(WritersOnMounts, AJarRenamedInItsLettersAloneIsNeitherLostNorReportedWhereItIsNot) {
    const fs::path pack = m_root / "pack";
    const std::string new_sha = test_pack::write_mod_jar(pack / "mods/mod.jar", "mod", "2.0");
    const std::string new_jar = test_pack::read_file(pack / "mods/mod.jar");
    const std::string old_jar = test_pack::mod_jar_bytes("mod", "1.0");
    const auto carried = [](ChangeKind kind, std::optional<std::string> sha256) {
        auto entry = test_pack::change(kind, "mod.jar", std::move(sha256));
        entry.source_path = "/home/author/pack/mods/mod.jar";
        if (kind == ChangeKind::Replaced)
            entry.previous_file_name = "Mod.jar";
        return entry;
    };
    const model::ModDeltaEntry removed = test_pack::change(ChangeKind::Removed, "Mod.jar");

    struct Case {
        std::string_view name;
        std::vector<model::ModDeltaEntry> changes;
        PackSide side;
    };
    // Where Mod.jar is mod.jar, an added mod.jar before the removal of Mod.jar would take the old
    // jar's place: the old jar is set aside first, as for a replacement.
    const Case cases[] = {
        {"replaced", {carried(ChangeKind::Replaced, new_sha)}, PackSide::Client},
        {"replaced in a server folder", {carried(ChangeKind::Replaced, new_sha)}, PackSide::Server},
        {"added, then removed", {carried(ChangeKind::Added, new_sha), removed}, PackSide::Client},
        {"added, then removed in a server folder",
         {carried(ChangeKind::Added, new_sha), removed},
         PackSide::Server},
        {"removed, then added", {removed, carried(ChangeKind::Added, new_sha)}, PackSide::Client},
        {"removed, then added without a digest",
         {removed, carried(ChangeKind::Added, std::nullopt)},
         PackSide::Client},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_pack::write_manifest(pack, c.changes);
        fs::remove_all(target());
        fs::create_directories(target() / "mods");
        test_pack::write_file(target() / "mods/Mod.jar", old_jar);
        const bool instance = c.side == PackSide::Client;

        const auto planned = preview_import_update(target(), c.side, pack);
        ASSERT_TRUE(planned) << planned.error().display();
        EXPECT_EQ(*planned, c.changes) << "nothing is applied yet";
        const auto dry = import_update_pack(target(), c.side, pack, DryRun::Yes, {});
        ASSERT_TRUE(dry) << dry.error().display();
        const auto imported = import_update_pack(target(), c.side, pack, DryRun::No, {});
        ASSERT_TRUE(imported) << imported.error().display();

        EXPECT_EQ(imported->copied, Strings{"mod.jar"});
        EXPECT_EQ(imported->removed, Strings{"Mod.jar"});
        EXPECT_EQ(imported->overwritten, Strings{});
        EXPECT_EQ(imported->errors, Strings{});
        EXPECT_EQ(dry->copied, imported->copied) << "the dry run says what the import does";
        EXPECT_EQ(dry->removed, imported->removed);
        EXPECT_EQ(dry->errors, imported->errors);

        EXPECT_EQ(test_pack::entry_names(target() / "mods"),
                  instance ? (Strings{"disabled", "mod.jar"}) : Strings{"mod.jar"});
        EXPECT_EQ(test_pack::read_file(target() / "mods/mod.jar"), new_jar);
        if (instance) {
            EXPECT_EQ(test_pack::entry_names(target() / "mods/disabled"), Strings{"Mod.jar"});
            EXPECT_EQ(test_pack::read_file(target() / "mods/disabled/Mod.jar"), old_jar);
        }

        const auto left = preview_import_update(target(), c.side, pack);
        ASSERT_TRUE(left) << left.error().display();
        EXPECT_EQ(*left, std::vector<model::ModDeltaEntry>{});
        const auto again = import_update_pack(target(), c.side, pack, DryRun::No, {});
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(again->skipped, Strings{std::string(already_applied_text)});
        EXPECT_EQ(test_pack::read_file(target() / "mods/mod.jar"), new_jar);
    }
}

// Two jars whose names are one where the file system folds letters beyond ASCII (\u00c9lan.jar and
// \u00e9lan.jar on exFAT; jars of different sizes) are not both reported copied: the second is not
// written over the first, and both are named in the errors.
TEST_P(WritersOnMounts, TwoJarsWhoseNamesDifferInLettersBeyondAsciiAreNeverReportedAsTwoWhereTheyAreOneFile) {
    const fs::path pack = m_root / "pack";
    auto added = [&](std::string name, std::string_view id, std::string_view salt) {
        auto entry = test_pack::change(ChangeKind::Added, name,
                                       test_pack::write_mod_jar(pack / "mods" / name, id, "1.0", salt));
        entry.source_path = "/home/author/pack/mods/" + name;
        return entry;
    };
    test_pack::write_manifest(
        pack, {added("\u00c9lan.jar", "upper", ""), added("\u00e9lan.jar", "lower", "longer")});
    fs::create_directories(target() / "mods");
    const auto imported = import_update_pack(target(), PackSide::Client, pack, DryRun::No, {});
    ASSERT_TRUE(imported) << imported.error().display();
    if (!m_mounted.ignores_case()) {
        EXPECT_EQ(imported->copied, (Strings{"\u00c9lan.jar", "\u00e9lan.jar"}));
        EXPECT_EQ(imported->errors, Strings{});
        return;
    }
    EXPECT_EQ(imported->copied, Strings{"\u00c9lan.jar"});
    EXPECT_EQ(imported->overwritten, Strings{});
    EXPECT_EQ(imported->errors,
              Strings{"\u00c9lan.jar and \u00e9lan.jar are one file in " + (target() / "mods").string() +
                      ", whose file system does not tell upper from lower case, so only "
                      "one of them could be written. Rename one of them and try again."});
    EXPECT_EQ(test_pack::entry_names(target() / "mods"), (Strings{"disabled", "\u00c9lan.jar"}));
    EXPECT_EQ(test_pack::read_file(target() / "mods/\u00c9lan.jar"),
              test_pack::read_file(pack / "mods/\u00c9lan.jar"));
}

class SameNameReplacement : public Writers {
protected:
    fs::path pack() const { return m_root / "pack"; }
    void write_pack() {
        m_new_sha = test_pack::write_mod_jar(pack() / "mods/shared.jar", "shared", "2.0");
        auto entry = test_pack::change(ChangeKind::Replaced, "shared.jar", m_new_sha);
        entry.source_path = "/home/author/pack/mods/shared.jar";
        entry.previous_file_name = "shared.jar";
        test_pack::write_manifest(pack(), {entry});
    }
    std::string m_new_sha;
};

class SameNameOnMounts : public SameNameReplacement,
                         public ::testing::WithParamInterface<test_support::MountKind> {
protected:
    void SetUp() override {
        KIV_MAKE_FOLDER_ON_MOUNT(m_mounted, GetParam());
        m_base = m_mounted.path();
    }
    void TearDown() override { m_mounted.leave(); }
    platform::test_mounts::FolderOnMount m_mounted;
};
KIV_ON_EACH_JOB_MOUNT(SameNameOnMounts);

// The old jar, a file or the user's own link into a store of jars (where the file system has
// links), goes to disabled/ as it is (the link itself, not what it points to), on every mount.
TEST_P(SameNameOnMounts, TheOldJarIsKeptInDisabledAndALinkIsMovedThere) {
    write_pack();
    const fs::path store = m_root / "store/shared-1.0.jar";
    test_pack::write_mod_jar(store, "shared", "1.0");
    const std::string stored = test_pack::read_file(store);
    for (const bool link : {false, true}) {
        if (link && !m_mounted.has_symbolic_links())
            continue;
        SCOPED_TRACE(link ? "the old jar a link" : "the old jar a file");
        fs::remove_all(target());
        fs::create_directories(target() / "mods");
        if (link)
            fs::create_symlink(store, target() / "mods/shared.jar");
        else
            fs::copy_file(store, target() / "mods/shared.jar");

        const auto imported = import_update_pack(target(), PackSide::Client, pack(), DryRun::No, {});
        ASSERT_TRUE(imported) << imported.error().display();
        EXPECT_EQ(imported->errors, Strings{});
        EXPECT_EQ(imported->copied, Strings{"shared.jar"});
        EXPECT_EQ(imported->removed, Strings{"shared.jar"});
        EXPECT_FALSE(fs::is_symlink(target() / "mods/shared.jar"));
        EXPECT_EQ(sha256_hex(test_pack::read_file(target() / "mods/shared.jar")), m_new_sha);
        EXPECT_EQ(fs::is_symlink(target() / "mods/disabled/shared.jar"), link);
        if (link) {
            EXPECT_EQ(fs::read_symlink(target() / "mods/disabled/shared.jar"), store);
        }
        EXPECT_EQ(test_pack::read_file(target() / "mods/disabled/shared.jar"), stored);
        EXPECT_EQ(test_pack::read_file(store), stored) << "the store is left alone";
    }
}

TEST_F(SameNameReplacement, ANewJarThatCannotTakeItsNameLeavesTheOldOneAndReportsNothingRemoved) {
    write_pack();
    const fs::path store = m_root / "store/shared-1.0.jar";
    test_pack::write_mod_jar(store, "shared", "1.0");
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "the old jar is a link" : "the old jar is a file");
        fs::remove_all(target());
        fs::create_directories(target() / "mods/disabled");
        if (link)
            fs::create_symlink(store, target() / "mods/shared.jar");
        else
            test_pack::write_mod_jar(target() / "mods/shared.jar", "shared", "1.0");
        const std::string old_jar = test_pack::read_file(target() / "mods/shared.jar");

        // The disk fills at the rename that would give the new jar its name: the one after the old
        // jar was set aside.
        int renames = 0;
        const auto imported = import_update_pack(
            target(), PackSide::Client, pack(), DryRun::No, {}, [&](platform::WriteStep step) {
                return step == platform::WriteStep::Rename && ++renames == 2 ? ENOSPC : 0;
            });
        ASSERT_TRUE(imported) << imported.error().display();
        EXPECT_EQ(imported->copied, Strings{});
        EXPECT_EQ(imported->removed, Strings{});
        ASSERT_EQ(imported->errors.size(), 1U);
        EXPECT_TRUE(imported->errors[0].starts_with("Failed to copy ")) << imported->errors[0];
        EXPECT_TRUE(imported->errors[0].ends_with(": No space left on device (os error 28)"))
            << imported->errors[0];
        EXPECT_EQ(fs::is_symlink(target() / "mods/shared.jar"), link);
        EXPECT_EQ(test_pack::read_file(target() / "mods/shared.jar"), old_jar);
        EXPECT_EQ(test_pack::entry_names(target() / "mods/disabled"), Strings{}) << "no backup is left";
    }
}

} // namespace
} // namespace kiv::sync
