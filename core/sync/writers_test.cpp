// The sync area's writers (the export with its zip and the baseline advance, the import with its
// last-sync record, the download's part file) on file systems that lack what they usually rely on,
// and on ones that ignore case, where two names of one job can be one file.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/archive/zip_reader.h"
#include "core/http/test_server.h"
#include "core/platform/descriptors.h"
#include "core/platform/test_folders.h"
#include "core/sync/apply.h"
#include "core/sync/download.h"
#include "core/sync/export.h"
#include "core/sync/release.h"
#include "core/sync/test_lookup_services.h"
#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using model::ChangeKind;
using model::PackSide;
using platform::FileSystemLimitsForTesting;
using platform::test_folders::limited_file_systems;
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

    fs::path author() const { return m_root / "author"; }
    fs::path out() const { return m_root / "out"; }
    fs::path target() const { return m_root / "target"; }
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
};

TEST_F(Writers, EveryWriterDoesItsWholeJobOnFileSystemsThatLackWhatItUsuallyUses) {
    const std::string cjk = long_cjk_name();
    const std::string linked_jar = test_pack::mod_jar_bytes("linked", "3.0");
    http::testing::LoopbackServer server;
    server.server().Get("/linked.jar", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(linked_jar, "application/java-archive");
    });
    server.start();

    for (const auto& row : limited_file_systems()) {
        SCOPED_TRACE(row.name);
        write_author_pack({cjk});
        fs::remove_all(out());
        fs::remove_all(target());
        fs::remove(m_root / "out.zip");
        test_pack::write_mod_jar(target() / "mods/old.jar", "old", "1.0");
        const FileSystemLimitsForTesting limits(row.limits);

        // The export, its zip and the baseline advance.
        const auto exported = export_pack(true);
        ASSERT_TRUE(exported) << exported.error().display();
        EXPECT_EQ(exported->files_written, 2U);
        EXPECT_EQ(test_pack::entry_names(out() / "mods"), (Strings{"old.jar", cjk}));
        EXPECT_EQ(zip_entry_names(m_root / "out.zip"),
                  (Strings{"kiv-update.json", "mods/old.jar", "mods/" + cjk}));
        const auto planned =
            plan_export(author(), PackSide::Client, std::nullopt, {data_dir(), false, false});
        ASSERT_TRUE(planned) << planned.error().display();
        EXPECT_TRUE(planned->delta.changes.empty()) << "the baseline moved on";

        // The import: the new jars in mods/ and the record.
        const auto imported =
            import_update_pack(target(), PackSide::Client, m_root / "out.zip", DryRun::No, {});
        ASSERT_TRUE(imported) << imported.error().display();
        EXPECT_EQ(imported->errors, Strings{});
        EXPECT_EQ(imported->copied, (Strings{"old.jar", cjk}));
        EXPECT_EQ(imported->overwritten, Strings{"old.jar"});
        EXPECT_EQ(test_pack::entry_names(target() / "mods"), (Strings{"disabled", "old.jar", cjk}));
        EXPECT_EQ(test_pack::read_file(target() / "mods/old.jar"),
                  test_pack::read_file(author() / "mods/old.jar"));
        EXPECT_TRUE(fs::is_regular_file(target() / ".kiv/last-sync.json"));

        // The download's part file, renamed into place.
        fs::remove(m_root / "linked.jar");
        const auto downloaded =
            download_and_verify(server.url("/linked.jar"), sha256_hex(linked_jar), m_root / "linked.jar");
        ASSERT_TRUE(downloaded) << downloaded.error().display();
        EXPECT_EQ(test_pack::read_file(m_root / "linked.jar"), linked_jar);
        EXPECT_FALSE(fs::exists(m_root / "linked.part"));
    }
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

TEST_F(Writers, TwoJarsWhoseNamesDifferOnlyInCaseAreNeverReportedAsTwoWhereCaseIsIgnored) {
    write_author_pack({"Mod.jar", "mod.jar"});
    {
        // Where case counts, both travel.
        const auto exported = export_pack(false);
        ASSERT_TRUE(exported) << exported.error().display();
        EXPECT_EQ(test_pack::entry_names(out() / "mods"), (Strings{"Mod.jar", "mod.jar", "old.jar"}));
    }
    const FileSystemLimitsForTesting limits({.folds_case = true});
    const std::string one_file =
        ", whose file system does not tell upper from lower case, so only one of them "
        "could be written. Rename one of them and try again.";
    for (const bool zip : {false, true}) {
        SCOPED_TRACE(zip ? "with a zip" : "a folder");
        fs::remove_all(out());
        const auto exported = export_pack(zip);
        ASSERT_TRUE(exported.is_error());
        EXPECT_EQ(exported.error().display(),
                  "Mod.jar and mod.jar are one file in " + (out() / "mods").string() + one_file);
        EXPECT_FALSE(fs::exists(out() / "kiv-update.json")) << "no pack lists both";
        EXPECT_FALSE(fs::exists(m_root / "out.zip"));
    }

    // A pack that carries both, imported where case is ignored: one of them did not arrive.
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
    const auto imported = import_update_pack(target(), PackSide::Client, pack, DryRun::No, {});
    ASSERT_TRUE(imported) << imported.error().display();
    EXPECT_EQ(imported->copied, Strings{"mod.jar"});
    EXPECT_EQ(imported->errors,
              Strings{"Mod.jar and mod.jar are one file in " + (target() / "mods").string() + one_file});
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

// The old jar, a file or the user's own link into a store of jars, goes to disabled/ as it is (the
// link itself, not what it points to), on every file system.
TEST_F(SameNameReplacement, TheOldJarIsKeptInDisabledAndALinkIsMovedThere) {
    write_pack();
    const fs::path store = m_root / "store/shared-1.0.jar";
    test_pack::write_mod_jar(store, "shared", "1.0");
    const std::string stored = test_pack::read_file(store);
    auto rows = limited_file_systems();
    rows.insert(rows.begin(), {"this file system", {}});
    for (const auto& row : rows) {
        for (const bool link : {false, true}) {
            SCOPED_TRACE(row.name + (link ? ", the old jar a link" : ", the old jar a file"));
            fs::remove_all(target());
            fs::create_directories(target() / "mods");
            if (link)
                fs::create_symlink(store, target() / "mods/shared.jar");
            else
                fs::copy_file(store, target() / "mods/shared.jar");
            const FileSystemLimitsForTesting limits(row.limits);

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
