/*
 * Runs the import and its apply step on real folders, zips and a loopback HTTP server, then checks
 * the returned lists, the progress reports and the bytes left on disk. A typical test writes jars
 * and a manifest into pack(), old jars into target(), imports, and lists mods/, mods/disabled/ and
 * .kiv/ afterwards. The hook passed as before_step turns the same calls into counters of writes
 * and syncs, into a full disk at a chosen step, or into a place to run a second import. Some tests
 * skip planning and hand StagedChange values to apply_changes directly. Most expected lists are
 * compared in order, so the order in which changes are handled is part of what is tested.
 */
#include "core/sync/apply.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>

#include "core/http/test_server.h"
#include "core/platform/pending_file.h"
#include "core/platform/test_folders.h"
#include "core/platform/work_folder.h"
#include "core/platform/write_steps.h"
#include "core/sync/import_plan.h"
#include "core/sync/inventory.h"
#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using model::ChangeKind;
using model::Delivery;
using model::ImportProgress;
using test_pack::ScratchFolder;
using test_pack::TempDirOverride;

// Serves fixed files on 127.0.0.1 for the life of the object and counts the requests.
class FileServer {
public:
    // The map's keys are request paths with their leading slash, such as "/files/linked.jar",
    // because the handler looks up request.path unchanged. The handler keeps a pointer to this
    // object, so the object has to stay where it was built for as long as the server runs.
    explicit FileServer(std::map<std::string, std::string> files) : m_files(std::move(files)) {
        m_loopback.server().Get(R"(/(.*))",
                                [this](const httplib::Request& request, httplib::Response& response) {
                                    // Counted before the lookup, so a request answered with 404
                                    // counts too. A test that expects zero requests therefore
                                    // shows that the import asked for nothing, and not merely that
                                    // it got nothing.
                                    ++m_requests;
                                    const auto found = m_files.find(request.path);
                                    if (found == m_files.end()) {
                                        response.status = 404;
                                        return;
                                    }
                                    response.set_content(found->second, "application/java-archive");
                                });
        // Started only after the handler is registered, so the first request already finds it.
        m_loopback.start();
    }
    std::string url(const std::string& path) const { return m_loopback.url(path); }
    int requests() const { return m_requests; }

private:
    std::map<std::string, std::string> m_files;
    // Atomic because httplib runs the handler on a thread of its own while the test reads the
    // count from its thread.
    std::atomic<int> m_requests{0};
    // Declared last so that it is destroyed first: members go in reverse order, and the handler
    // reads the map and the counter above.
    http::testing::LoopbackServer m_loopback;
};

// Builds a change for a jar that the pack carries in its mods/. The delivery stays as
// test_pack::change sets it. `previous` is the name of the jar to be replaced and matters for
// Replaced changes; it may equal `name`, which stands for a new version under the same file name.
model::ModDeltaEntry bundled(ChangeKind kind, std::string name, const std::string& sha256,
                             std::optional<std::string> previous = std::nullopt) {
    auto entry = test_pack::change(kind, std::move(name), sha256);
    // Names a file on the author's machine that does not exist here, so a jar that gets copied
    // must have been found in the pack. It is built from entry.file_name because `name` was moved
    // away on the line before.
    entry.source_path = "/home/author/pack/mods/" + entry.file_name;
    entry.previous_file_name = std::move(previous);
    return entry;
}

// Builds an added jar that has to be downloaded. The URL, digest and provider are optional so that
// a test can leave out one of them: without a URL or a digest the import reports an error for that
// jar, and without a provider the dry run says "from remote" in place of "from modrinth".
model::ModDeltaEntry linked(std::string name, std::optional<std::string> url,
                            std::optional<std::string> sha256,
                            std::optional<std::string> provider = "modrinth") {
    auto entry = test_pack::change(ChangeKind::Added, std::move(name), std::move(sha256));
    entry.source_path = "/home/author/pack/mods/" + entry.file_name;
    entry.delivery = Delivery::Download;
    entry.download_url = std::move(url);
    entry.download_provider = std::move(provider);
    return entry;
}

using Strings = std::vector<std::string>;

// Each test works in its own scratch folder with TMPDIR inside it, so staging and extraction
// folders that stay behind are visible.
class Import : public ::testing::Test {
protected:
    // Named after the running test, so tests do not share a folder. It must stay above m_temp,
    // whose initialiser uses it and which has to be undone before the folder goes.
    ScratchFolder m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    TempDirOverride m_temp{m_root / "tmp"};
    std::vector<ImportProgress> m_reports;
    // Keeps the reports in the order they arrive. The import calls it on its own thread before it
    // returns, so the tests read m_reports afterwards without a lock.
    ImportProgressCallback m_progress = [this](ImportProgress report) {
        m_reports.push_back(std::move(report));
    };

    // Only a path: the folder exists once a test writes into it, which lets a test choose a target
    // without mods/ or replace mods/ by a link.
    fs::path target() const { return m_root / "target"; }
    fs::path pack() const { return m_root / "pack"; }
    // This account's private folder in the temporary folder, where staging and extraction go.
    fs::path work() const { return m_root / "tmp" / platform::private_temp_base_name(); }
    // The names left in the work folder, where a leftover staging folder would show. A folder that
    // does not exist lists as empty, so an empty result covers both "cleaned up" and "never made".
    Strings temp_entries() const { return test_pack::entry_names(work()); }
};

// Puts one change of each kind through a real import, first from a pack folder and then from a zip
// of the same files, and expects the same lists, reports and folders from both.
TEST_F(Import, CarriedAndLinkedJarsFromAFolderOrAZip) {
    const std::string linked_jar = test_pack::mod_jar_bytes("linked", "3.0");
    FileServer server({{"/files/linked.jar", linked_jar}});
    const auto new_lib = test_pack::write_mod_jar(pack() / "mods/new-lib.jar", "lib", "2.0");
    const auto same_new = test_pack::write_mod_jar(pack() / "mods/same.jar", "same", "1.1");
    // Four changes, which is the change_count of 4 expected in the record below. The Removed entry
    // needs no jar in the pack and no digest.
    test_pack::write_manifest(
        pack(), {
                    bundled(ChangeKind::Replaced, "new-lib.jar", new_lib, "old-lib.jar"),
                    bundled(ChangeKind::Updated, "same.jar", same_new),
                    linked("linked.jar", server.url("/files/linked.jar"), sha256_hex(linked_jar)),
                    test_pack::change(ChangeKind::Removed, "gone.jar"),
                });
    const fs::path zip = m_root / "pack.zip";
    // Filled from the files just written, so the manifest's digests fit the zip's jars byte for
    // byte.
    test_pack::write_zip(zip, {{"kiv-update.json", test_pack::read_file(pack() / "kiv-update.json")},
                               {"mods/new-lib.jar", test_pack::read_file(pack() / "mods/new-lib.jar")},
                               {"mods/same.jar", test_pack::read_file(pack() / "mods/same.jar")}});

    for (const fs::path& source : {pack(), zip}) {
        SCOPED_TRACE(source.string());
        // Gives the second source the same starting point as the first; otherwise the zip would
        // find the pack applied already. The server's request count is deliberately carried over
        // both rounds.
        fs::remove_all(target());
        m_reports.clear();
        test_pack::write_mod_jar(target() / "mods/old-lib.jar", "lib", "1.0");
        test_pack::write_mod_jar(target() / "mods/same.jar", "same", "1.0");
        test_pack::write_mod_jar(target() / "mods/gone.jar", "gone");
        test_pack::write_mod_jar(target() / "mods/kept.jar", "kept");

        auto result =
            core_import_update_pack(target(), model::PackSide::Client, source, DryRun::No, m_progress);
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_FALSE(result->dry_run);
        EXPECT_EQ(result->copied, (Strings{"new-lib.jar", "same.jar", "linked.jar"}));
        // Only same.jar had a file of its own name in mods/. new-lib.jar replaces a jar of another
        // name, so old-lib.jar appears under removed and nothing under overwritten.
        EXPECT_EQ(result->overwritten, Strings{"same.jar"});
        EXPECT_EQ(result->removed, (Strings{"old-lib.jar", "gone.jar"}));
        EXPECT_EQ(result->skipped, Strings{});
        EXPECT_EQ(result->errors, Strings{});
        EXPECT_EQ(result->downloaded, Strings{"linked.jar"});
        // A single download gives 1 of 1, and carried jars give no report of their own.
        EXPECT_EQ(m_reports, (std::vector<ImportProgress>{{"download", 1, 1, "linked.jar"},
                                                          {"apply", 1, 1, std::nullopt}}));

        EXPECT_EQ(test_pack::entry_names(target() / "mods"),
                  (Strings{"disabled", "kept.jar", "linked.jar", "new-lib.jar", "same.jar"}));
        // The old same.jar is missing here on purpose: an Updated change writes over the old
        // version, while a Replaced or Removed change keeps the old jar in disabled/.
        EXPECT_EQ(test_pack::entry_names(target() / "mods/disabled"), (Strings{"gone.jar", "old-lib.jar"}));
        EXPECT_EQ(test_pack::read_file(target() / "mods/linked.jar"), linked_jar);
        EXPECT_EQ(sha256_hex(test_pack::read_file(target() / "mods/same.jar")), same_new);

        // The record's keys come sorted; synced_from is the author's folder from the manifest.
        const std::string record = test_pack::read_file(target() / ".kiv/last-sync.json");
        EXPECT_TRUE(std::regex_match(
            record, std::regex("\\{\n  \"change_count\": 4,\n  \"synced_at\": \"unix:[0-9]+\",\n"
                               "  \"synced_from\": \"/home/author/pack\",\n  \"version\": 1\n\\}")))
            << record;
        EXPECT_EQ(temp_entries(), Strings{}) << "the staging folder is gone and nothing was extracted";
        EXPECT_TRUE(test_pack::entry_names(work() / "kiv-update-zip").empty());

        // The same pack again: nothing pending, nothing reported, nothing written.
        fs::remove(target() / ".kiv/last-sync.json");
        m_reports.clear();
        // Calls import_update_pack where the first run used core_import_update_pack, so both entry
        // points meet the same target.
        auto again = import_update_pack(target(), model::PackSide::Client, source, DryRun::No, m_progress);
        ASSERT_TRUE(again) << again.error().display();
        model::ImportResult expected_again;
        expected_again.skipped = {"This update is already applied to your modpack."};
        EXPECT_EQ(*again, expected_again);
        EXPECT_TRUE(m_reports.empty());
        // The first run's record was deleted just before, so its absence shows that a run with
        // nothing pending writes none, and not merely that it left the old one alone.
        EXPECT_FALSE(fs::exists(target() / ".kiv/last-sync.json"));
    }
    // One download for the folder and one for the zip. The two repeated imports add nothing, since
    // an applied pack has nothing left to fetch.
    EXPECT_EQ(server.requests(), 2);
}

// The preview the window sends after an import takes the digests the import just checked for
// the jars it put in place, and reads none of them again; a jar changed since is read again.
TEST_F(Import, ThePreviewAfterAnImportTakesTheDigestsItChecked) {
    std::vector<model::ModDeltaEntry> changes;
    uint64_t jar_bytes = 0;
    for (int index = 0; index < 6; ++index) {
        std::string bytes(1 << 20, '\0');
        // Fills the jar with a pattern that depends on the index, so the six jars have different
        // digests and cannot be mistaken for each other. For index 0 the byte at 1 is (1 * 5 + 0)
        // % 251 = 5, and for index 5 it is 10.
        for (size_t at = 0; at < bytes.size(); ++at)
            bytes[at] = static_cast<char>((at * (index + 5) + at / 613) % 251);
        const std::string name = "jar-" + std::to_string(index) + ".jar";
        // write_file returns the digest of the bytes it wrote, which goes straight into the
        // manifest entry.
        changes.push_back(
            bundled(ChangeKind::Added, name, test_pack::write_file(pack() / "mods" / name, bytes)));
        // Counts the carried jars only, 6 MiB in total; the downloaded jar made below is not part
        // of it.
        jar_bytes += bytes.size();
    }
    const std::string linked_jar = std::string(1 << 19, 'l');
    FileServer server({{"/files/linked.jar", linked_jar}});
    changes.push_back(linked("linked.jar", server.url("/files/linked.jar"), sha256_hex(linked_jar)));
    test_pack::write_manifest(pack(), changes);
    test_pack::write_mod_jar(target() / "mods/kept.jar", "kept");

    KnownDigests verified;
    // Filled by the import and handed to the previews below. The seven digests expected in it are
    // those of the six carried jars and the downloaded one; kept.jar is not in the pack and gets
    // none.
    auto result =
        import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {}, {}, &verified);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->copied.size(), 7u);
    EXPECT_EQ(result->errors, Strings{});
    EXPECT_EQ(verified.size(), 7u);

    // The counters cover the whole process, so nothing else that reads may stand between the two
    // samples.
    const auto before = test_pack::process_io();
    const auto pending = preview_import_update(target(), model::PackSide::Client, pack(), &verified);
    const auto after = test_pack::process_io();
    ASSERT_TRUE(pending) << pending.error().display();
    EXPECT_TRUE(pending->empty());
    // The read counters may be unavailable, and then only the preview's answer is checked.
    if (before) {
        // The limit is 6291456 / 20 = 314572 bytes. A single carried jar has 1048576 bytes and the
        // downloaded one 524288, so reading even one of them again breaks it, while the manifest
        // and the folder listing fit easily.
        EXPECT_LT(after->read - before->read, jar_bytes / 20) << "the preview read the jars again";
    }
    // Without them the same preview reads every jar the pack names, and agrees.
    const auto fresh = preview_import_update(target(), model::PackSide::Client, pack());
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_TRUE(fresh->empty());

    // A jar rewritten since (at the same size; its times tell) is read again and found changed.
    const fs::path changed = target() / "mods/jar-2.jar";
    const auto written_at = fs::last_write_time(changed);
    test_pack::write_file(changed, std::string(1 << 20, 'x'));
    // Sets the time one second past the old one by hand. The rewrite alone could fall into the
    // same tick of a coarse file clock, and with the size unchanged the kept digest would then
    // still look valid.
    fs::last_write_time(changed, written_at + std::chrono::seconds(1));
    // `verified` still holds the old digest of jar-2.jar. The entry must be passed over because
    // the file's times differ, while the other six still match and leave that jar as the one
    // pending change.
    const auto after_change = preview_import_update(target(), model::PackSide::Client, pack(), &verified);
    ASSERT_TRUE(after_change) << after_change.error().display();
    ASSERT_EQ(after_change->size(), 1u);
    EXPECT_EQ(after_change->front().file_name, "jar-2.jar");
}

TEST_F(Import, DryRunWritesNothingAndListsWhatItWouldDo) {
    // Serves no file at all: it is here for its URLs and its count, which must stay at zero.
    FileServer server(std::map<std::string, std::string>{});
    const auto carried = test_pack::write_mod_jar(pack() / "mods/carried.jar", "carried");
    test_pack::write_manifest(pack(),
                              {
                                  linked("a.jar", server.url("/a.jar"), std::string(64, 'a')),
                                  bundled(ChangeKind::Replaced, "carried.jar", carried, "old.jar"),
                                  linked("b.jar", server.url("/b.jar"), std::string(64, 'b'), std::nullopt),
                                  test_pack::change(ChangeKind::Removed, "gone.jar"),
                              });
    test_pack::write_mod_jar(target() / "mods/old.jar", "old");
    test_pack::write_mod_jar(target() / "mods/gone.jar", "gone");
    // Taken before the run, so the comparison afterwards also shows that no disabled/ was made.
    const auto before = test_pack::entry_names(target() / "mods");

    auto result = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::Yes, m_progress);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(result->dry_run);
    // Carried jars come before linked ones, although the manifest lists a.jar first. In a dry run
    // a jar that would be downloaded is listed as copied as well, because nothing has been fetched
    // that could fail.
    EXPECT_EQ(result->copied, (Strings{"carried.jar", "a.jar", "b.jar"}));
    EXPECT_EQ(result->overwritten, Strings{});
    EXPECT_EQ(result->removed, (Strings{"old.jar", "gone.jar"}));
    // The linked jars appear twice: once as not found, since nothing was staged for them, and once
    // as a download that would happen. b.jar has no provider, so its text says "remote".
    EXPECT_EQ(result->skipped,
              (Strings{"Source not found: /home/author/pack/mods/a.jar",
                       "Source not found: /home/author/pack/mods/b.jar", "Would download a.jar from modrinth",
                       "Would download b.jar from remote"}));
    EXPECT_EQ(result->errors, Strings{});
    EXPECT_EQ(result->downloaded, Strings{});
    EXPECT_EQ(m_reports, (std::vector<ImportProgress>{{"apply", 1, 1, std::nullopt}}));

    EXPECT_EQ(test_pack::entry_names(target() / "mods"), before);
    // No .kiv/ appears either, since a dry run takes no lock and writes no record.
    EXPECT_EQ(test_pack::entry_names(target()), Strings{"mods"});
    EXPECT_EQ(temp_entries(), Strings{});
    EXPECT_EQ(server.requests(), 0);
}

// Runs one pack against an instance and a server folder. What counts as removed is the same for
// both; the difference is whether the old jars end up in mods/disabled/ or are gone.
TEST_F(Import, ServerFolderDeletesWhatAnInstanceDisables) {
    const auto carried = test_pack::write_mod_jar(pack() / "mods/lib-2.jar", "lib", "2");
    test_pack::write_manifest(pack(), {
                                          bundled(ChangeKind::Replaced, "lib-2.jar", carried, "lib-1.jar"),
                                          test_pack::change(ChangeKind::Removed, "gone.jar"),
                                          test_pack::change(ChangeKind::Removed, "twice.jar"),
                                      });
    struct Case {
        std::string_view name;
        bool server;
        Strings mods_after;
        Strings disabled_after;
    };
    const Case cases[] = {
        {"instance", false, {"disabled", "lib-2.jar"}, {"gone.jar", "lib-1.jar", "twice.jar"}},
        {"server folder", true, {"lib-2.jar"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target());
        // This file is what makes pack_side_of give the server side for the second case, and with
        // it the deletion of old jars.
        if (c.server)
            test_pack::write_file(target() / "kiv.json", "{}");
        test_pack::write_mod_jar(target() / "mods/lib-1.jar", "lib", "1");
        test_pack::write_mod_jar(target() / "mods/gone.jar", "gone");
        // The last argument changes the jar's bytes without changing its name or version, so the
        // "new" copy can be told from the "old" one already in disabled/.
        test_pack::write_mod_jar(target() / "mods/twice.jar", "twice", "1.0", "new");
        if (!c.server) // Disabling replaces a file of the same name already in disabled/.
            test_pack::write_mod_jar(target() / "mods/disabled/twice.jar", "twice", "1.0", "old");

        auto result = import_update_pack(target(), pack_side_of(target()), pack(), DryRun::No, {});
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(result->removed, (Strings{"lib-1.jar", "gone.jar", "twice.jar"}));
        EXPECT_EQ(result->errors, Strings{});
        auto mods = test_pack::entry_names(target() / "mods");
        EXPECT_EQ(mods, c.mods_after);
        // For the server folder disabled/ is not made at all, as the listing of mods/ above shows;
        // a missing folder lists as empty and so matches the empty expectation.
        EXPECT_EQ(test_pack::entry_names(target() / "mods/disabled"), c.disabled_after);
        if (!c.server) {
            EXPECT_EQ(test_pack::read_file(target() / "mods/disabled/twice.jar"),
                      test_pack::mod_jar_bytes("twice", "1.0", "new"));
        }
    }
}

// An import makes one sync for each file it writes (each jar, then the last-sync record) and one
// for each folder whose names it changed, after all of that folder's renames: not one per jar.
TEST_F(Import, EachFileIsSyncedOnceAndEachChangedFolderOnce) {
    constexpr size_t jars = 12;
    struct Case {
        std::string_view name;
        bool replaces;       // each new jar replaces an old one of another name, which is disabled
        size_t folder_syncs; // mods/ and .kiv/, and mods/disabled/ where jars went there
    };
    const Case cases[] = {
        {"new jars", false, 2},
        {"new jars replacing old ones", true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(pack());
        fs::remove_all(target());
        std::vector<model::ModDeltaEntry> changes;
        for (size_t index = 0; index < jars; ++index) {
            const std::string name = "mod-" + std::to_string(index);
            const auto carried = test_pack::write_mod_jar(pack() / "mods" / (name + "-2.jar"), name, "2");
            if (c.replaces) {
                test_pack::write_mod_jar(target() / "mods" / (name + "-1.jar"), name, "1");
                changes.push_back(bundled(ChangeKind::Replaced, name + "-2.jar", carried, name + "-1.jar"));
            } else {
                changes.push_back(bundled(ChangeKind::Added, name + "-2.jar", carried));
            }
        }
        test_pack::write_manifest(pack(), changes);
        // In the case without old jars nothing else has made mods/ yet.
        fs::create_directories(target() / "mods");

        size_t syncs = 0;
        auto result = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {},
                                         [&](platform::WriteStep step) {
                                             // Adds one for a sync and zero for other steps.
                                             // Returning 0 lets the step go ahead; a nonzero value
                                             // would be taken as the error number the step failed
                                             // with.
                                             syncs += step == platform::WriteStep::Sync;
                                             return 0;
                                         });
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(result->errors, Strings{});
        EXPECT_EQ(result->copied.size(), jars);
        EXPECT_EQ(result->removed.size(), c.replaces ? jars : 0);
        // The first case gives 12 jars + 1 record + 2 folders = 15 syncs, and the second 12 + 1 +
        // 3 = 16. Old jars moved into disabled/ cost no sync of their own beyond the one for that
        // folder. Syncing after each rename would raise the count with the number of jars.
        EXPECT_EQ(syncs, jars + 1 + c.folder_syncs);
    }
}

// A carried jar is read once on its way into the target: from a folder its copy is digested as
// the bytes pass, and from a zip the entry goes straight into the copy, extracted nowhere first.
TEST_F(Import, EachCarriedJarIsReadOnce) {
    constexpr int jars = 8;
    std::vector<model::ModDeltaEntry> changes;
    std::vector<std::pair<std::string, std::string>> zip_entries;
    uint64_t jar_bytes = 0;
    for (int index = 0; index < jars; ++index) {
        std::string bytes(1 << 20, '\0');
        // A pattern that differs by index gives the jars different digests, so a mix-up between
        // two of them shows in the comparison below.
        for (size_t at = 0; at < bytes.size(); ++at)
            bytes[at] = static_cast<char>((at * (index + 3) + at / 977) % 253);
        const std::string name = "jar-" + std::to_string(index) + ".jar";
        changes.push_back(
            bundled(ChangeKind::Added, name, test_pack::write_file(pack() / "mods" / name, bytes)));
        // The same bytes go into the zip as into the pack folder, so one manifest serves both
        // sources.
        zip_entries.emplace_back("mods/" + name, bytes);
        jar_bytes += bytes.size();
    }
    test_pack::write_manifest(pack(), changes);
    zip_entries.emplace_back("kiv-update.json", test_pack::read_file(pack() / "kiv-update.json"));
    const fs::path zip = m_root / "pack.zip";
    test_pack::write_zip(zip, zip_entries);

    for (const fs::path& source : {pack(), zip}) {
        SCOPED_TRACE(source.string());
        fs::remove_all(target());
        test_pack::write_mod_jar(target() / "mods/kept.jar", "kept");
        KnownDigests verified;
        const auto before = test_pack::process_io();
        auto result =
            import_update_pack(target(), model::PackSide::Client, source, DryRun::No, {}, {}, &verified);
        // Sampled before the checks that follow, because those read the jars from the target and
        // would be counted as the import's reading.
        const auto after = test_pack::process_io();
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(result->errors, Strings{});
        EXPECT_EQ(result->copied.size(), size_t{jars});
        EXPECT_EQ(verified.size(), size_t{jars}) << "each jar's checked digest is kept";
        for (const auto& change : changes)
            EXPECT_EQ(sha256_hex(test_pack::read_file(target() / "mods" / change.file_name)), change.sha256);
        if (before) {
            // With eight jars of 1 MiB the limit is 8 MiB + 2 MiB = 10 MiB. Reading the jars
            // twice, for instance once for the digest and once for the copy, would come to about
            // 16 MiB. The extra quarter leaves room for the manifest, the zip's own structures and
            // the program's other small reads.
            EXPECT_LT(after->read - before->read, jar_bytes + jar_bytes / 4)
                << "a carried jar was read more than once";
        }
        EXPECT_TRUE(test_pack::entry_names(work() / "kiv-update-zip").empty()) << "nothing was extracted";
    }
}

// The jar an import takes out of a zip read in place is the one its extraction would leave in the
// pack's mods/: the same lists, the same texts, the same bytes in place.
TEST_F(Import, AJarOutOfAZipIsTheOneItsExtractionWouldLeave) {
    const std::string older = test_pack::mod_jar_bytes("carried", "1");
    const std::string newer = test_pack::mod_jar_bytes("carried", "2");
    // Uses the pack folder only to have the manifest written and returns its text for the zip
    // entries. The folder itself is not imported in this test.
    const auto manifest = [&](const std::string& sha256) {
        test_pack::write_manifest(pack(), {bundled(ChangeKind::Added, "carried.jar", sha256)});
        return test_pack::read_file(pack() / "kiv-update.json");
    };
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    // The cases give no expected result of their own. They cover zips for which reading an entry
    // in place could easily choose another file than extraction: a wrapper folder, a repeated
    // name, two manifests, a folder named like the jar, and bytes that fail their digest.
    const Case cases[] = {
        {"inside a wrapper folder",
         {{"My Update/kiv-update.json", manifest(sha256_hex(newer))}, {"My Update/mods/carried.jar", newer}}},
        {"a later entry of the name replaces the earlier",
         {{"kiv-update.json", manifest(sha256_hex(newer))},
          {"mods/carried.jar", older},
          {"mods/carried.jar", newer}}},
        {"only the mods/ beside the manifest found counts",
         {{"B/kiv-update.json", manifest(sha256_hex(newer))},
          {"a/kiv-update.json", manifest(sha256_hex(newer))},
          {"a/mods/carried.jar", newer}}},
        {"a folder of the jar's name",
         {{"kiv-update.json", manifest(sha256_hex(newer))}, {"mods/carried.jar/kiv-update.json", "{}"}}},
        {"the bytes do not match the digest",
         {{"kiv-update.json", manifest(sha256_hex(newer))}, {"mods/carried.jar", older}}},
    };
    const fs::path zip = m_root / "pack.zip";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_pack::write_zip(zip, c.entries);
        fs::remove_all(target());
        fs::create_directories(target() / "mods");
        auto in_place = import_update_pack(target(), model::PackSide::Client, zip, DryRun::No, {});
        ASSERT_TRUE(in_place) << in_place.error().display();
        // Stays empty when no jar was put in place, so the comparison below also catches a jar
        // that only one of the two ways delivers.
        const std::optional<std::string> placed =
            fs::exists(target() / "mods/carried.jar")
                ? std::optional<std::string>(test_pack::read_file(target() / "mods/carried.jar"))
                : std::nullopt;

        fs::remove_all(target());
        fs::create_directories(target() / "mods");
        // Kept in a variable until the second import is done, because that import reads from the
        // folder root() names.
        auto extracted = resolve_update_source(zip);
        ASSERT_TRUE(extracted) << extracted.error().display();
        auto from_extraction =
            import_update_pack(target(), model::PackSide::Client, extracted->root(), DryRun::No, {});
        ASSERT_TRUE(from_extraction) << from_extraction.error().display();
        // Both runs are compared with each other, texts included. That works because the messages
        // name the manifest's source path or the jar, and not the place where the pack happened to
        // lie.
        EXPECT_EQ(in_place->copied, from_extraction->copied);
        EXPECT_EQ(in_place->errors, from_extraction->errors);
        EXPECT_EQ(in_place->skipped, from_extraction->skipped);
        EXPECT_EQ(placed,
                  fs::exists(target() / "mods/carried.jar")
                      ? std::optional<std::string>(test_pack::read_file(target() / "mods/carried.jar"))
                      : std::nullopt);
    }
}

// A carried jar whose entry in the zip cannot be read fails the import with the zip's error, as
// its extraction did, and before any change: no jar is put in place, none is disabled, and no copy
// is left behind.
TEST_F(Import, AnUnreadableCarriedEntryOfAZipFailsTheImportBeforeAnyChange) {
    const std::string good = test_pack::mod_jar_bytes("good", "2");
    const std::string bad = test_pack::mod_jar_bytes("bad", "2");
    // good-2.jar stands before bad.jar and replaces another jar. An import that finished one
    // change before it read the next would have put good-2.jar in place and disabled good-1.jar by
    // the time it met the bad entry.
    test_pack::write_manifest(pack(),
                              {bundled(ChangeKind::Replaced, "good-2.jar", sha256_hex(good), "good-1.jar"),
                               bundled(ChangeKind::Added, "bad.jar", sha256_hex(bad)),
                               test_pack::change(ChangeKind::Removed, "gone.jar")});
    const fs::path zip = m_root / "pack.zip";
    // Written with the low-level zip helper because the last entry needs header values that do not
    // fit its bytes. Reading bad.jar then fails with an error that mentions the CRC, while the
    // manifest and good-2.jar read normally.
    modfile::test_jar::write_file(
        zip, modfile::test_jar::zip_bytes(
                 {{"kiv-update.json", test_pack::read_file(pack() / "kiv-update.json"), uint16_t{0}},
                  {"mods/good-2.jar", good, uint16_t{0}},
                  {"mods/bad.jar", bad, uint16_t{0}, uint16_t{0x0800}, uint32_t{0x12345678}}}));
    test_pack::write_mod_jar(target() / "mods/good-1.jar", "good", "1");
    test_pack::write_mod_jar(target() / "mods/gone.jar", "gone");

    auto result = import_update_pack(target(), model::PackSide::Client, zip, DryRun::No, m_progress);
    // The call itself fails here. A carried jar missing from the pack or with a wrong digest is
    // only an entry in the errors list, and the other changes go on.
    ASSERT_TRUE(result.is_error());
    EXPECT_NE(result.error().display().find("CRC"), std::string::npos) << result.error().display();
    // The import may have made its empty disabled/ before it read the zip; it put nothing there.
    Strings jars = test_pack::entry_names(target() / "mods");
    std::erase(jars, "disabled");
    // Both old jars are still in mods/, gone.jar included, so the removal was held back as well.
    EXPECT_EQ(jars, (Strings{"gone.jar", "good-1.jar"}));
    EXPECT_TRUE(test_pack::entry_names(target() / "mods/disabled").empty());
    // Whether the "apply" report came before the failure is left open; a report of any other kind
    // would be wrong, as the pack has no downloads.
    EXPECT_TRUE(m_reports.empty() ||
                m_reports == (std::vector<ImportProgress>{{"apply", 1, 1, std::nullopt}}));
}

// mods/ is synced once after the jars were renamed into it: a failure there leaves each jar in
// place and reported copied, as the disk holds it.
TEST_F(Import, AJarInPlaceCountsAsCopiedThoughTheFolderSyncAfterItFails) {
    const auto carried = test_pack::write_mod_jar(pack() / "mods/new.jar", "new", "1");
    test_pack::write_manifest(pack(), {bundled(ChangeKind::Added, "new.jar", carried)});
    fs::create_directories(target() / "mods");
    // The two flags pick out one step: the first sync after the first rename. The jar's own sync
    // comes before its rename and passes. Later syncs, such as the record's, pass because `failed`
    // is set by then, so the import can still return a result with the error in it.
    bool renamed = false;
    bool failed = false;
    auto result = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {},
                                     [&](platform::WriteStep step) {
                                         renamed = renamed || step == platform::WriteStep::Rename;
                                         if (!renamed || failed || step != platform::WriteStep::Sync)
                                             return 0;
                                         failed = true;
                                         return ENOSPC;
                                     });
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(failed);
    EXPECT_EQ(result->copied, Strings{"new.jar"});
    // The error names the folder and not the jar, since the jar's bytes were synced before the
    // rename and only its name in mods/ is in doubt.
    EXPECT_EQ(result->errors, Strings{"Failed to sync " + (target() / "mods").string() +
                                      ": No space left on device (os error 28)"});
    EXPECT_EQ(sha256_hex(test_pack::read_file(target() / "mods/new.jar")), carried);
}

// A pending replaced change on an instance whose old jar is already only in disabled/ deletes
// that copy and counts it as removed (a dry run only counts it); one whose old jar is in neither
// place copies the new jar and removes nothing.
TEST_F(Import, AReplacedJarOnlyInDisabledIsDeleted) {
    const auto carried = test_pack::write_mod_jar(pack() / "mods/lib-2.jar", "lib", "2");
    test_pack::write_manifest(pack(), {bundled(ChangeKind::Replaced, "lib-2.jar", carried, "lib-1.jar")});
    struct Case {
        std::string_view name;
        bool old_jar_in_disabled;
        DryRun dry_run;
        Strings removed;
        Strings disabled_after;
    };
    // In all three cases lib-2.jar is missing from mods/, which keeps the change pending although
    // the old jar is not in mods/. The dry run reports lib-1.jar as removed and leaves it in
    // disabled/.
    const Case cases[] = {
        {"old jar only in disabled/", true, DryRun::No, {"lib-1.jar"}, {}},
        {"old jar only in disabled/, dry run", true, DryRun::Yes, {"lib-1.jar"}, {"lib-1.jar"}},
        {"old jar nowhere", false, DryRun::No, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target());
        fs::create_directories(target() / "mods/disabled");
        if (c.old_jar_in_disabled)
            test_pack::write_mod_jar(target() / "mods/disabled/lib-1.jar", "lib", "1");
        auto result = import_update_pack(target(), model::PackSide::Client, pack(), c.dry_run, {});
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(result->copied, Strings{"lib-2.jar"});
        EXPECT_EQ(result->removed, c.removed);
        EXPECT_EQ(result->errors, Strings{});
        EXPECT_EQ(test_pack::entry_names(target() / "mods/disabled"), c.disabled_after);
        // The new jar is there exactly when the run was a real one, whether or not an old jar was
        // found.
        EXPECT_EQ(fs::exists(target() / "mods/lib-2.jar"), c.dry_run == DryRun::No);
    }
}

TEST_F(Import, StagingProblemsAreCollectedAndTheRestGoesOn) {
    const std::string good_jar = test_pack::mod_jar_bytes("good");
    FileServer server({{"/good.jar", good_jar}, {"/tampered.jar", "not what the manifest promised"}});
    // A file on this machine that a manifest's source_path points at: it must never be copied.
    const auto secret = test_pack::write_file(m_root / "secret/id_rsa", "private key");
    // The digest is the secret file's real one. A digest check would therefore accept the file,
    // and what keeps it out is the rule that a source_path from the manifest is not opened.
    auto missing = bundled(ChangeKind::Added, "missing.jar", secret);
    missing.source_path = (m_root / "secret/id_rsa").string();
    // One entry for each way staging can fail, with the good jar last, so its arrival shows that
    // the earlier failures did not stop the run.
    test_pack::write_manifest(pack(),
                              {
                                  linked("no-url.jar", std::nullopt, std::string(64, 'c')),
                                  linked("no-sha.jar", server.url("/good.jar"), std::nullopt),
                                  linked("tampered.jar", server.url("/tampered.jar"), sha256_hex(good_jar)),
                                  linked("absent.jar", server.url("/absent.jar"), sha256_hex(good_jar)),
                                  missing,
                                  linked("good.jar", server.url("/good.jar"), sha256_hex(good_jar)),
                              });
    fs::create_directories(target() / "mods");

    auto result = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, m_progress);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->copied, Strings{"good.jar"});
    EXPECT_EQ(result->downloaded, Strings{"good.jar"});
    // A jar without a staged source is also listed as skipped, under its source_path. So each of
    // the five failures shows up twice: here, and with its reason in the errors.
    EXPECT_EQ(result->skipped, (Strings{"Source not found: /home/author/pack/mods/no-url.jar",
                                        "Source not found: /home/author/pack/mods/no-sha.jar",
                                        "Source not found: /home/author/pack/mods/tampered.jar",
                                        "Source not found: /home/author/pack/mods/absent.jar",
                                        "Source not found: " + (m_root / "secret/id_rsa").string()}));
    ASSERT_EQ(result->errors.size(), 5u);
    EXPECT_EQ(result->errors[0], "Missing download URL for no-url.jar in update manifest");
    EXPECT_EQ(result->errors[1], "Missing sha256 for download entry no-sha.jar");
    // Only the start is compared, because the rest comes from the download code; the jar's name in
    // front is what the import adds.
    EXPECT_TRUE(result->errors[2].starts_with("tampered.jar: ")) << result->errors[2];
    EXPECT_TRUE(result->errors[3].starts_with("absent.jar: ")) << result->errors[3];
    EXPECT_EQ(result->errors[4], "Bundled mod missing from update pack: missing.jar");
    // The total of 5 counts the linked entries, including the two that lack a URL or a digest. The
    // running number counts only downloads that begin, so tampered.jar is 1 and the last report
    // says 3 of 5. missing.jar is a carried jar and is not counted.
    EXPECT_EQ(m_reports, (std::vector<ImportProgress>{{"download", 1, 5, "tampered.jar"},
                                                      {"download", 2, 5, "absent.jar"},
                                                      {"download", 3, 5, "good.jar"},
                                                      {"apply", 1, 1, std::nullopt}}));
    // disabled/ is there although nothing was moved into it: a real import into an instance makes
    // it up front.
    EXPECT_EQ(test_pack::entry_names(target() / "mods"), (Strings{"disabled", "good.jar"}));
    // The staging folder is gone: the good jar is in the target, and a download that did not
    // match its digest keeps no part file, since resuming it could never match.
    EXPECT_EQ(temp_entries(), Strings{});
}

TEST_F(Import, HostileManifestNamesTouchNothingOutsideMods) {
    FileServer server(std::map<std::string, std::string>{{"/x.jar", "x"}});
    // The jar and its digest are valid and are reused for the other carried entries, so those
    // changes can be refused only for their names.
    const auto ok = test_pack::write_mod_jar(pack() / "mods/ok.jar", "ok");
    // Lies where "../evil.jar" leads when joined to the pack's mods/, so following the name would
    // find a file to copy.
    test_pack::write_file(pack() / "evil.jar", "carried beside mods/");
    test_pack::write_mod_jar(target() / "mods/keep.jar", "keep");
    // The victims lie where "../victim.jar" and "../../victim.jar" lead from the target's mods/.
    // If such a name were followed, one of these two files would be missing afterwards.
    test_pack::write_file(target() / "victim.jar", "must stay");
    test_pack::write_file(m_root / "victim.jar", "must stay too");
    // In the fourth entry the new jar's name is fine and only the previous name leads outside. The
    // whole change has to be refused, since copying ok.jar and dropping the removal would apply
    // half of it. "keep.jar/.." begins like a real jar but names mods/ itself.
    test_pack::write_manifest(pack(), {
                                          bundled(ChangeKind::Added, "../evil.jar", ok),
                                          test_pack::change(ChangeKind::Removed, "../victim.jar"),
                                          test_pack::change(ChangeKind::Removed, "../../victim.jar"),
                                          bundled(ChangeKind::Replaced, "ok.jar", ok, "../victim.jar"),
                                          linked("../../x.jar", server.url("/x.jar"), sha256_hex("x")),
                                          bundled(ChangeKind::Added, "/abs.jar", ok),
                                          bundled(ChangeKind::Added, "C:\\evil.jar", ok),
                                          test_pack::change(ChangeKind::Removed, "keep.jar/.."),
                                      });

    auto result = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, m_progress);
    ASSERT_TRUE(result) << result.error().display();
    const std::string refused =
        "Refused a change of the update manifest whose file name is not a plain file name: ";
    // Eight changes give eight errors in manifest order. For the replaced jar the text shows the
    // previous name, since that is the part that was refused.
    EXPECT_EQ(result->errors,
              (Strings{refused + "../evil.jar", refused + "../victim.jar", refused + "../../victim.jar",
                       refused + "../victim.jar", refused + "../../x.jar", refused + "/abs.jar",
                       refused + "C:\\evil.jar", refused + "keep.jar/.."}));
    EXPECT_EQ(result->copied, Strings{});
    EXPECT_EQ(result->removed, Strings{});
    // The name is checked before the download, so not even a request goes out for "../../x.jar".
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(test_pack::read_file(target() / "victim.jar"), "must stay");
    EXPECT_EQ(test_pack::read_file(m_root / "victim.jar"), "must stay too");
    EXPECT_EQ(test_pack::entry_names(target()), (Strings{".kiv", "mods", "victim.jar"}));
    EXPECT_EQ(test_pack::entry_names(target() / "mods"), (Strings{"disabled", "keep.jar"}));
    EXPECT_EQ(temp_entries(), Strings{});
}

TEST_F(Import, AJarThatCannotBePutInPlaceLeavesNoPartialCopy) {
    const auto carried = test_pack::write_mod_jar(pack() / "mods/a.jar", "a");
    // A folder where the jar should go: the copy succeeds, putting it in place cannot.
    test_pack::write_file(target() / "mods/a.jar/inside.txt", "in the way");
    // Built by hand and given straight to apply_changes, which takes the staged path as it is.
    // Planning and staging play no part, so the failure comes from the apply step alone.
    const std::vector<StagedChange> changes = {
        {bundled(ChangeKind::Added, "a.jar", carried), pack() / "mods/a.jar"}};

    auto result = apply_changes(target(), changes, model::PackSide::Client, "/home/author/pack", DryRun::No);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->copied, Strings{});
    EXPECT_EQ(result->overwritten, Strings{});
    ASSERT_EQ(result->errors.size(), 1u);
    EXPECT_TRUE(result->errors[0].starts_with("Failed to copy ")) << result->errors[0];
    // The text names the final place in mods/, not the temporary name the copy was written under.
    EXPECT_NE(result->errors[0].find("\u2192 " + (target() / "mods/a.jar").string() + ": "),
              std::string::npos)
        << result->errors[0];
    // Lists the whole folder, so a copy left under a temporary name would show up as a third
    // entry.
    EXPECT_EQ(test_pack::entry_names(target() / "mods"), (Strings{"a.jar", "disabled"}));
    EXPECT_EQ(test_pack::read_file(target() / "mods/a.jar/inside.txt"), "in the way");
}

TEST_F(Import, TheUsersOwnLinksToAStoreOfJarsAreFollowed) {
    // Players keep one store of jars and link an instance's mods/ (or its disabled/) to it; the
    // links are their own, so the import goes through them as the scan does.
    const auto carried = test_pack::write_mod_jar(pack() / "mods/new.jar", "new", "2.0");
    test_pack::write_manifest(pack(), {bundled(ChangeKind::Replaced, "new.jar", carried, "old.jar")});
    const fs::path store = m_root / "store";
    test_pack::write_mod_jar(store / "jars/old.jar", "new", "1.0");
    fs::create_directories(store / "set-aside");
    fs::create_directories(target());
    fs::create_directory_symlink(store / "jars", target() / "mods");
    // A second link, inside the store: the import has to pass through mods/ and then through
    // disabled/ to reach set-aside.
    fs::create_directory_symlink(store / "set-aside", store / "jars/disabled");

    auto result = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->errors, Strings{});
    EXPECT_EQ(result->copied, Strings{"new.jar"});
    EXPECT_EQ(result->removed, Strings{"old.jar"});
    // The new jar and the moved one are found in the store's own folders.
    EXPECT_EQ(test_pack::entry_names(store / "jars"), (Strings{"disabled", "new.jar"}));
    EXPECT_EQ(test_pack::entry_names(store / "set-aside"), Strings{"old.jar"});
    // The link itself must survive; putting a real folder in its place would cut the instance off
    // from the store.
    EXPECT_TRUE(fs::is_symlink(target() / "mods"));
}

TEST_F(Import, AFileWhereDotKivBelongsFailsBeforeAnyChange) {
    // The target's lock lives in .kiv/, so a file in its way is met before any jar is touched.
    const auto carried = test_pack::write_mod_jar(pack() / "mods/new.jar", "new");
    test_pack::write_manifest(pack(), {bundled(ChangeKind::Added, "new.jar", carried)});
    fs::create_directories(target() / "mods");
    test_pack::write_file(target() / ".kiv", "a file in the way");

    auto result = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {});
    ASSERT_TRUE(result.is_error());
    // The call fails as a whole with Io, because without .kiv/ there can be no lock and so no
    // import. It is not collected as a problem with a single jar.
    EXPECT_EQ(result.error().kind(), CoreErrorKind::Io);
    EXPECT_FALSE(fs::exists(target() / "mods/new.jar"));
}

TEST_F(Import, CarriedJarsArePlainFilesInsideThePackWithTheirDigest) {
    const auto good = test_pack::write_mod_jar(pack() / "mods/good.jar", "good");
    // The digest in upper case names the same bytes. good.jar is the one jar copied below, so the
    // comparison has to ignore letter case.
    std::string upper_good = good;
    for (char& letter : upper_good)
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    test_pack::write_file(m_root / "secret.txt", "the user's secret");
    fs::create_symlink(m_root / "secret.txt", pack() / "mods/stolen.jar");
    // Opening a FIFO for reading normally waits until someone opens it for writing. An import that
    // opened this entry before looking at its type could hang here instead of reporting it.
    ASSERT_EQ(::mkfifo((pack() / "mods/pipe.jar").c_str(), 0600), 0);
    fs::create_directories(pack() / "mods/folder.jar");
    // The digest comes from the real jar, and the next line overwrites the file, so the manifest
    // promises bytes the pack no longer carries.
    const auto damaged = test_pack::write_mod_jar(pack() / "mods/damaged.jar", "damaged", "2.0");
    test_pack::write_file(pack() / "mods/damaged.jar", "damaged on the way");
    const std::string damaged_actual = sha256_hex("damaged on the way");
    test_pack::write_manifest(pack(),
                              {
                                  bundled(ChangeKind::Added, "stolen.jar", std::string(64, 'a')),
                                  bundled(ChangeKind::Added, "pipe.jar", std::string(64, 'b')),
                                  bundled(ChangeKind::Added, "folder.jar", std::string(64, 'c')),
                                  bundled(ChangeKind::Replaced, "damaged.jar", damaged, "damaged-1.jar"),
                                  bundled(ChangeKind::Added, "good.jar", upper_good),
                              });
    test_pack::write_mod_jar(target() / "mods/damaged-1.jar", "damaged", "1.0");

    auto result = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->copied, Strings{"good.jar"});
    // damaged.jar was not put in place, so the jar it should have replaced stays in mods/. Moving
    // the old jar without having the new one would leave the instance without that mod.
    EXPECT_EQ(result->removed, Strings{});
    // The digest error stands first although damaged.jar is the fourth change. It is found while
    // the jar is copied, and the apply step's errors precede those of staging, which refused the
    // other three by their type.
    EXPECT_EQ(result->errors,
              (Strings{"Bundled mod damaged.jar does not match its sha256 in the update manifest: expected " +
                           damaged + ", got " + damaged_actual,
                       "Bundled mod is not a plain file inside the update pack: stolen.jar",
                       "Bundled mod is not a plain file inside the update pack: pipe.jar",
                       "Bundled mod is not a plain file inside the update pack: folder.jar"}));
    EXPECT_EQ(test_pack::entry_names(target() / "mods"), (Strings{"damaged-1.jar", "disabled", "good.jar"}));
    EXPECT_EQ(test_pack::read_file(m_root / "secret.txt"), "the user's secret");

    // A pack whose mods/ is itself a link reaches no jar through it.
    const fs::path linked_pack = m_root / "linked-pack";
    test_pack::write_mod_jar(m_root / "elsewhere/other.jar", "other");
    fs::create_directories(linked_pack);
    fs::create_directory_symlink(m_root / "elsewhere", linked_pack / "mods");
    auto other = test_pack::change(ChangeKind::Added, "other.jar");
    other.source_path = "/home/author/pack/mods/other.jar";
    test_pack::write_manifest(linked_pack, {other});
    // Here other.jar is an ordinary file and the link is one level up. No digest is passed for it,
    // so the refusal rests on the linked mods/ alone.
    auto through_link = import_update_pack(target(), model::PackSide::Client, linked_pack, DryRun::No, {});
    ASSERT_TRUE(through_link) << through_link.error().display();
    EXPECT_EQ(through_link->errors,
              Strings{"Bundled mod is not a plain file inside the update pack: other.jar"});
    EXPECT_FALSE(fs::exists(target() / "mods/other.jar"));
}

TEST_F(Import, OneImportAtATimePerTarget) {
    const auto carried = test_pack::write_mod_jar(pack() / "mods/new.jar", "new");
    test_pack::write_manifest(pack(), {bundled(ChangeKind::Added, "new.jar", carried)});
    fs::create_directories(target() / "mods");
    std::optional<Result<model::ImportResult>> second;
    std::optional<Result<model::ImportResult>> second_dry_run;
    // Runs inside the first import, on the same thread, at the moment "apply" is reported and the
    // lock is held. The second import must therefore fail at once: if it waited for the lock, the
    // first could not go on to release it.
    const ImportProgressCallback start_another = [&](ImportProgress report) {
        if (report.phase != "apply" || second)
            return;
        second = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {});
        second_dry_run = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::Yes, {});
    };
    auto first = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, start_another);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->copied, Strings{"new.jar"});
    ASSERT_TRUE(second && second->is_error());
    EXPECT_EQ(second->error().display(), "Another import into " + target().string() +
                                             " is running. Wait until it has finished, then try again.");
    ASSERT_TRUE(second_dry_run);
    EXPECT_TRUE(second_dry_run->has_value()) << "a dry run writes nothing and needs no lock";

    // Once the first has finished, the target is free again.
    test_pack::write_manifest(pack(), {bundled(ChangeKind::Updated, "new.jar", carried),
                                       test_pack::change(ChangeKind::Removed, "new.jar")});
    // The new manifest updates new.jar to the bytes already in place and also removes it. The
    // first change has nothing to do, so only the removal is carried out, and that it succeeds
    // shows the lock was released.
    auto later = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {});
    ASSERT_TRUE(later) << later.error().display();
    EXPECT_EQ(later->removed, Strings{"new.jar"});
}

// An import of the same pack that runs between this one's plan and its lock (a second window, a
// double start) leaves nothing for this one to do: planned again under the lock, it says the update
// is applied, and the old jars the other import kept in disabled/ stay there.
TEST_F(Import, AnImportThatAppliedThePackMeanwhileLeavesNothingToDoAgain) {
    const auto updated = test_pack::write_mod_jar(pack() / "mods/u.jar", "u", "2");
    const auto replacing = test_pack::write_mod_jar(pack() / "mods/new.jar", "lib", "2");
    const auto added = test_pack::write_mod_jar(pack() / "mods/add.jar", "add");
    test_pack::write_manifest(pack(), {bundled(ChangeKind::Updated, "u.jar", updated),
                                       bundled(ChangeKind::Replaced, "new.jar", replacing, "old.jar"),
                                       bundled(ChangeKind::Added, "add.jar", added),
                                       test_pack::change(ChangeKind::Removed, "x.jar")});
    fs::create_directories(target() / "mods");
    test_pack::write_mod_jar(target() / "mods/u.jar", "u", "1");
    test_pack::write_mod_jar(target() / "mods/old.jar", "lib", "1");
    test_pack::write_mod_jar(target() / "mods/x.jar", "x");
    const std::string old_bytes = test_pack::read_file(target() / "mods/old.jar");
    const std::string x_bytes = test_pack::read_file(target() / "mods/x.jar");

    // The first step that writes is taking the lock, after the plan: the other import runs there.
    std::optional<Result<model::ImportResult>> other;
    // Starts the other import once and then lets the late one continue. The inner call passes no
    // hook, so it does not come back here. `other` has a value from then on, and the remaining
    // steps of the late import go straight through.
    const platform::WriteStepHook other_runs_first = [&](platform::WriteStep) {
        if (!other)
            other = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {});
        return 0;
    };
    auto late =
        import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {}, other_runs_first);
    ASSERT_TRUE(other && other->has_value());
    EXPECT_EQ((*other)->removed, (Strings{"old.jar", "x.jar"}));
    ASSERT_TRUE(late) << late.error().display();
    // The late import had planned four changes before the lock. Working through that old plan
    // would find old.jar and x.jar only in disabled/, and a jar found only there is deleted, so
    // the user's kept copies would be lost.
    EXPECT_EQ(late->skipped, Strings{std::string(already_applied_text)});
    EXPECT_EQ(late->copied, Strings{});
    EXPECT_EQ(late->removed, Strings{});
    EXPECT_EQ(test_pack::entry_names(target() / "mods"),
              (Strings{"add.jar", "disabled", "new.jar", "u.jar"}));
    EXPECT_EQ(test_pack::entry_names(target() / "mods/disabled"), (Strings{"old.jar", "x.jar"}));
    EXPECT_EQ(test_pack::read_file(target() / "mods/disabled/old.jar"), old_bytes);
    EXPECT_EQ(test_pack::read_file(target() / "mods/disabled/x.jar"), x_bytes);
}

TEST_F(Import, ABrokenDownloadIsResumedByTheNextImport) {
    const std::string jar = test_pack::mod_jar_bytes("linked", "1.0", std::string(200000, 's'));
    std::atomic<int> requests{0};
    std::mutex ranges_mutex;
    Strings ranges;
    http::testing::LoopbackServer server;
    server.server().Get("/linked.jar", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(ranges_mutex);
            // Notes the range the client asked for, or "-" for a plain request, so the order of
            // the entries tells the first try from the resumed one.
            ranges.push_back(request.has_header("Range") ? request.get_header_value("Range") : "-");
        }
        // The version of the jar, which the resume names in If-Range.
        response.set_header("ETag", "\"linked-1.0\"");
        // The announced length is the whole jar, but the provider sends only half. httplib calls
        // it again with the offset at the half, where it returns false and the connection ends
        // early. The client thus sees a broken transfer and not a short file.
        if (++requests == 1) {
            // The connection breaks off after the first half of the jar.
            response.set_content_provider(jar.size(), "application/java-archive",
                                          [&](size_t offset, size_t, httplib::DataSink& sink) {
                                              if (offset > 0)
                                                  return false;
                                              sink.write(jar.data(), jar.size() / 2);
                                              return true;
                                          });
            return;
        }
        // Given the whole jar even for a range request: httplib itself cuts the body down to the
        // requested range.
        response.set_content(jar, "application/java-archive");
    });
    server.start();
    test_pack::write_manifest(pack(), {linked("linked.jar", server.url("/linked.jar"), sha256_hex(jar))});
    fs::create_directories(target() / "mods");

    auto broken = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {});
    ASSERT_TRUE(broken) << broken.error().display();
    ASSERT_EQ(broken->errors.size(), 1u);
    EXPECT_NE(broken->errors[0].find(" \u2014 retry import to resume)"), std::string::npos)
        << broken->errors[0];
    // One staging folder stays behind in the work folder, unlike after a finished import, because
    // it holds what the next run resumes.
    const Strings left = temp_entries();
    ASSERT_EQ(left.size(), 1u);
    // The part file keeps the bytes received so far, and the file beside it keeps what is needed
    // to ask whether the server still has the same jar.
    EXPECT_EQ(test_pack::entry_names(work() / left[0]), (Strings{"linked.part", "linked.part.validator"}));

    // Nothing is passed from the first call to this one; the second import has to find the staged
    // part again by itself.
    auto resumed = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {});
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_EQ(resumed->errors, Strings{});
    EXPECT_EQ(resumed->downloaded, Strings{"linked.jar"});
    EXPECT_EQ(test_pack::read_file(target() / "mods/linked.jar"), jar);
    {
        std::lock_guard lock(ranges_mutex);
        ASSERT_EQ(ranges.size(), 2u);
        // The resumed request begins right after the bytes that arrived. With a jar of 200400
        // bytes, for example, the first try delivers 100200 and the second asks for
        // "bytes=100200-".
        EXPECT_EQ(ranges[1], "bytes=" + std::to_string(jar.size() / 2) + "-");
    }
    EXPECT_EQ(temp_entries(), Strings{}) << "the staging folder goes once nothing is left to resume";
    // Stops the server while the locals its handler refers to still exist.
    server.stop();
}

// An instance and a pack that make the import take every kind of step: a jar replaced by one of
// another name, one replaced under its own name, one updated, one removed, one added from the
// pack and one downloaded.
class CrashedImport : public Import {
protected:
    // The pack's jars are written once per test and their digests kept. The manifest has to wait
    // for write_pack, because it needs the server's URL.
    void SetUp() override {
        m_new_a = test_pack::write_mod_jar(pack() / "mods/new-a.jar", "a", "2");
        m_new_same = test_pack::write_mod_jar(pack() / "mods/same.jar", "same", "2");
        m_new_update = test_pack::write_mod_jar(pack() / "mods/update.jar", "update", "2");
        m_added = test_pack::write_mod_jar(pack() / "mods/added.jar", "added");
    }
    // Puts the target back to the old state before each round. The work folder is emptied too,
    // since a staging folder left by an earlier round would change which steps the next one takes.
    void write_instance() {
        fs::remove_all(target());
        fs::remove_all(work());
        test_pack::write_mod_jar(target() / "mods/old-a.jar", "a", "1");
        test_pack::write_mod_jar(target() / "mods/same.jar", "same", "1");
        test_pack::write_mod_jar(target() / "mods/update.jar", "update", "1");
        test_pack::write_mod_jar(target() / "mods/gone.jar", "gone");
        test_pack::write_mod_jar(target() / "mods/keep.jar", "keep");
    }
    // same.jar is replaced under its own name and update.jar is merely updated. Both end as new
    // bytes under an old name, but only same.jar's old version has to be kept.
    void write_pack(const std::string& linked_url) {
        test_pack::write_manifest(pack(),
                                  {
                                      bundled(ChangeKind::Replaced, "new-a.jar", m_new_a, "old-a.jar"),
                                      bundled(ChangeKind::Replaced, "same.jar", m_new_same, "same.jar"),
                                      bundled(ChangeKind::Updated, "update.jar", m_new_update),
                                      test_pack::change(ChangeKind::Removed, "gone.jar"),
                                      bundled(ChangeKind::Added, "added.jar", m_added),
                                      linked("linked.jar", linked_url, sha256_hex(m_linked_jar)),
                                  });
    }
    // The pack applied, and every jar it replaced or removed kept in disabled/, with nothing of
    // the import's own left beside them.
    void expect_applied() const {
        EXPECT_EQ(test_pack::entry_names(target() / "mods"),
                  (Strings{"added.jar", "disabled", "keep.jar", "linked.jar", "new-a.jar", "same.jar",
                           "update.jar"}));
        EXPECT_EQ(sha256_hex(test_pack::read_file(target() / "mods/new-a.jar")), m_new_a);
        EXPECT_EQ(sha256_hex(test_pack::read_file(target() / "mods/same.jar")), m_new_same);
        EXPECT_EQ(sha256_hex(test_pack::read_file(target() / "mods/update.jar")), m_new_update);
        EXPECT_EQ(test_pack::read_file(target() / "mods/linked.jar"), m_linked_jar);
        // update.jar is absent because an update keeps no old version. The kept jars are compared
        // by their bytes below, so an empty or cut-off copy in disabled/ does not pass.
        EXPECT_EQ(test_pack::entry_names(target() / "mods/disabled"),
                  (Strings{"gone.jar", "old-a.jar", "same.jar"}));
        EXPECT_EQ(test_pack::read_file(target() / "mods/disabled/old-a.jar"),
                  test_pack::mod_jar_bytes("a", "1"));
        EXPECT_EQ(test_pack::read_file(target() / "mods/disabled/same.jar"),
                  test_pack::mod_jar_bytes("same", "1"));
        // The lock file may remain after a run. Anything else, such as a half-written record under
        // a temporary name, is a leftover.
        for (const std::string& name : test_pack::entry_names(target() / ".kiv"))
            EXPECT_TRUE(name == "import.lock" || name == "last-sync.json") << name;
        EXPECT_EQ(temp_entries(), Strings{});
    }

    // Whatever moment the import was stopped at, the instance still has each of its mods in
    // mods/, in its old or its new version (only the removed one may be gone), so it still plays.
    void expect_every_mod_in_place() const {
        const Strings mods = test_pack::entry_names(target() / "mods");
        const auto has = [&](std::string_view name) {
            return std::find(mods.begin(), mods.end(), name) != mods.end();
        };
        // Either name will do, and both at once as well: the new jar is put in place before the
        // old one is moved away, so a stop between the two leaves both.
        EXPECT_TRUE(has("old-a.jar") || has("new-a.jar")) << ::testing::PrintToString(mods);
        for (const std::string_view name : {"same.jar", "update.jar", "keep.jar"})
            EXPECT_TRUE(has(name)) << name;
    }

    std::string m_new_a, m_new_same, m_new_update, m_added;
    // The digests above are filled in by SetUp. The linked jar is not part of the pack and reaches
    // the import only through the server.
    std::string m_linked_jar = test_pack::mod_jar_bytes("linked", "1.0", std::string(100000, 'l'));
};

TEST_F(CrashedImport, AKillAtAnyFileStepIsMendedByTheNextRun) {
    FileServer server({{"/linked.jar", m_linked_jar}});
    write_pack(server.url("/linked.jar"));

    // Run to the end once, counting the steps.
    write_instance();
    // The hook counts and then returns 0 through the comma operator, so this run goes through
    // undisturbed and gives the number of stopping points.
    int steps = 0;
    auto counted = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {},
                                      [&](platform::WriteStep) { return ++steps, 0; });
    ASSERT_TRUE(counted) << counted.error().display();
    EXPECT_EQ(counted->errors, Strings{});
    expect_applied();
    // Guards the rest of the test: if the hook were hardly called any more, there would be few
    // places to stop at and the rounds would prove little.
    ASSERT_GT(steps, 20);

    // Then once killed before each step in turn, as a crash or a power cut would stop it, and
    // again to the end.
    platform::test_folders::kill_before_each_step(
        steps, [&] { write_instance(); },
        [&](const platform::WriteStepHook& hook) {
            (void)import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {}, hook);
        },
        [&] {
            // Checked before the next import runs, because that import would repair what the
            // stopped one left and hide a missing mod.
            expect_every_mod_in_place();
            auto again = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {});
            ASSERT_TRUE(again) << again.error().display();
            EXPECT_EQ(again->errors, Strings{});
            expect_applied();
        });
}

TEST_F(CrashedImport, AFullDiskAtAnyWriteKeepsEveryModAndLeavesNothingOfTheImport) {
    FileServer server({{"/linked.jar", m_linked_jar}});
    write_pack(server.url("/linked.jar"));
    write_instance();
    // Counts only the steps that write bytes, the ones a full disk would hit first.
    int writes = 0;
    auto counted = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {},
                                      [&](platform::WriteStep step) {
                                          writes += step == platform::WriteStep::Write;
                                          return 0;
                                      });
    ASSERT_TRUE(counted) << counted.error().display();
    ASSERT_GT(writes, 5);

    for (int failing = 1; failing <= writes; ++failing) {
        SCOPED_TRACE("disk full at write " + std::to_string(failing) + " of " + std::to_string(writes));
        write_instance();
        int write = 0;
        auto failed = import_update_pack(
            target(), model::PackSide::Client, pack(), DryRun::No, {}, [&](platform::WriteStep step) {
                // The second half runs only for Write steps, so `write` numbers those alone. With
                // failing at 3 the first two writes pass, the third gets ENOSPC and later ones
                // pass again, which also tests how the import carries on after a single failure.
                return step == platform::WriteStep::Write && ++write == failing ? ENOSPC : 0;
            });
        // A full disk may fail the whole import, for example while the lock or the record is
        // written, or only one jar. The text is taken from whichever place reported it.
        const std::string text = failed ? ::testing::PrintToString(failed->errors) : failed.error().display();
        EXPECT_NE(text.find("No space left on device (os error 28)"), std::string::npos) << text;
        expect_every_mod_in_place();
        // A failed write must clean up its temporary file, which is recognised by the marker in
        // its name, in the three folders the import writes to.
        for (const fs::path& folder : {target() / "mods", target() / "mods/disabled", target() / ".kiv"})
            for (const std::string& name : test_pack::entry_names(folder))
                EXPECT_EQ(name.find(platform::temporary_marker), std::string::npos) << folder / name;
        // Stops after the first bad round, since later ones would most likely repeat the same
        // failure.
        if (HasFailure())
            break;
    }
}

// Whatever step of the import a full disk stops, every text the import answers with names the
// file or folder it could not write.
TEST_F(CrashedImport, EveryErrorOfAFullDiskNamesTheFileOrFolder) {
    FileServer server({{"/linked.jar", m_linked_jar}});
    write_pack(server.url("/linked.jar"));
    write_instance();
    int steps = 0;
    auto counted = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {},
                                      [&](platform::WriteStep) { return ++steps, 0; });
    ASSERT_TRUE(counted) << counted.error().display();

    // Goes through creates, renames, syncs and the other kinds of step too, not just the writes,
    // as their errors are worded in different places.
    for (int failing = 1; failing <= steps; ++failing) {
        SCOPED_TRACE("disk full at step " + std::to_string(failing) + " of " + std::to_string(steps));
        write_instance();
        int step = 0;
        auto failed = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {},
                                         [&](platform::WriteStep) { return ++step == failing ? ENOSPC : 0; });
        const Strings texts = failed ? failed->errors : Strings{failed.error().display()};
        // Checks for the scratch folder's path. The target and the temporary folder both lie
        // inside it, so a full path to either one passes, while a text with a bare file name or
        // only the system's message does not.
        for (const std::string& text : texts)
            EXPECT_NE(text.find(m_root.path().string()), std::string::npos) << text;
    }
}

TEST_F(Import, AFullDiskWhileKeepingTheReplacedJarLeavesNoHalfCopy) {
    // The old jar is larger than the disk has room for; the new one is not.
    const std::string old_jar(400000, 'o');
    test_pack::write_file(target() / "mods/same.jar", old_jar);
    const auto carried = test_pack::write_mod_jar(pack() / "mods/same.jar", "same", "2");
    // Old and new jar share a name, so the old one is copied into disabled/ while the original
    // stays in mods/ until the new jar takes its place. That copy is the write that has to fail
    // here.
    const std::vector<StagedChange> changes = {
        {bundled(ChangeKind::Replaced, "same.jar", carried, "same.jar"), pack() / "mods/same.jar"}};

    struct rlimit earlier {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &earlier), 0);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error the import can handle.
    const auto earlier_signal = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = earlier;
    // Only the soft limit is lowered, so it can be raised again afterwards. Files may grow to
    // 100000 bytes: the copy of the old jar at 400000 hits the limit, and the small new jar does
    // not.
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = apply_changes(target(), changes, model::PackSide::Client, "/home/author/pack", DryRun::No);
    ::setrlimit(RLIMIT_FSIZE, &earlier);
    ::signal(SIGXFSZ, earlier_signal);

    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(result->errors.size(), 1u);
    EXPECT_TRUE(result->errors[0].starts_with("Failed to disable ")) << result->errors[0];
    // The new jar must not go in when the old one could not be kept, or the only copy of the old
    // version would be overwritten.
    EXPECT_EQ(test_pack::entry_names(target() / "mods"), (Strings{"disabled", "same.jar"}));
    // The copy that broke off at the limit is gone, under its final name and under a temporary
    // one.
    EXPECT_EQ(test_pack::entry_names(target() / "mods/disabled"), Strings{});
    EXPECT_EQ(test_pack::read_file(target() / "mods/same.jar"), old_jar);
}

// The sync of mods/ that follows a jar's rename into place fails (a full disk, a stick pulled):
// the jar is in place, so the result lists it as copied and names the folder that could not be
// synced, and the jar it replaced stays kept in disabled/.
TEST_F(Import, AFolderSyncThatFailsAfterTheRenameReportsTheJarInPlace) {
    const std::string old_jar = test_pack::mod_jar_bytes("same", "1");
    const auto carried_added = test_pack::write_mod_jar(pack() / "mods/added.jar", "added");
    const auto carried_same = test_pack::write_mod_jar(pack() / "mods/same.jar", "same", "2");
    struct Case {
        std::string_view name;
        StagedChange change;
        int failing_sync; // which sync right after a rename fails: keeping the old jar comes first
        Strings removed;
    };
    const Case cases[] = {
        {"an added jar",
         {bundled(ChangeKind::Added, "added.jar", carried_added), pack() / "mods/added.jar"},
         1,
         {}},
        {"a jar replaced under its own name",
         {bundled(ChangeKind::Replaced, "same.jar", carried_same, "same.jar"), pack() / "mods/same.jar"},
         2,
         {"same.jar"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target());
        test_pack::write_file(target() / "mods/same.jar", old_jar);
        // Any step other than Rename will do as a start, so that a sync at the very beginning does
        // not count as one after a rename.
        platform::WriteStep last = platform::WriteStep::CreateFile;
        int synced_after_rename = 0;
        const auto hook = [&](platform::WriteStep step) {
            const bool after_rename =
                step == platform::WriteStep::Sync && last == platform::WriteStep::Rename;
            last = step;
            // Counts only syncs that directly follow a rename, and fails the chosen one. For the
            // replaced jar the first such sync belongs to keeping the old copy in disabled/, and
            // the second is the one of mods/ after the new jar was renamed into it.
            return after_rename && ++synced_after_rename == c.failing_sync ? ENOSPC : 0;
        };
        auto result = apply_changes(target(), {c.change}, model::PackSide::Client, "/home/author/pack",
                                    DryRun::No, hook);
        ASSERT_TRUE(result) << result.error().display();
        const std::string& jar = c.change.change.file_name;
        EXPECT_EQ(result->copied, Strings{jar});
        EXPECT_EQ(result->removed, c.removed);
        EXPECT_EQ(result->errors, Strings{"Failed to sync " + (target() / "mods").string() +
                                          ": No space left on device (os error 28)"});
        EXPECT_EQ(sha256_hex(test_pack::read_file(target() / "mods" / jar)), *c.change.change.sha256);
        // The replaced jar's case ends once the kept copy is checked. Only the added jar's case
        // goes on to the second import.
        if (!c.removed.empty()) {
            EXPECT_EQ(test_pack::read_file(target() / "mods/disabled/same.jar"), old_jar);
            continue;
        }
        // The next run finds the pack applied, as the result said.
        test_pack::write_manifest(pack(), {c.change.change});
        // apply_changes was called directly above, so this is the first time the pack is planned
        // against the target. It finds the jar with the right digest, although the sync of its
        // folder had failed.
        auto again = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, {});
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(again->skipped, Strings{std::string(already_applied_text)});
    }
}

TEST_F(Import, ResultsAndErrorsBeforeAnyChange) {
    struct Case {
        std::string_view name;
        std::string manifest;
        std::string expected_start;
    };
    // A manifest that cannot be used fails the call as a whole. The other fields are present, so
    // the missing list of changes is what the parser stops at.
    const Case cases[] = {
        {"manifest without changes",
         R"({"version": 2, "generated_at": "g", "source_path": "s", "baseline_path": "b"})",
         "JSON error: missing field `changes`"},
    };
    fs::create_directories(target() / "mods");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_pack::write_file(pack() / "kiv-update.json", c.manifest);
        auto result = import_update_pack(target(), model::PackSide::Client, pack(), DryRun::No, m_progress);
        ASSERT_TRUE(result.is_error());
        // Only the start is compared, which leaves room for a position or other detail after the
        // message.
        EXPECT_TRUE(result.error().display().starts_with(c.expected_start)) << result.error().display();
    }
    // A pack path that does not exist is answered before anything is read; the text names the path
    // so that the user can see which one was meant.
    auto no_pack =
        import_update_pack(target(), model::PackSide::Client, m_root / "nowhere", DryRun::No, m_progress);
    ASSERT_TRUE(no_pack.is_error());
    EXPECT_EQ(no_pack.error().display(),
              "Invalid instance: Expected an update folder or .zip file: " + (m_root / "nowhere").string());
    // Checked once for both failures: neither got as far as a download or the apply step.
    EXPECT_TRUE(m_reports.empty());
}

TEST(LastSyncRecord, BytesAreSortedAndPretty) {
    // The path holds backslashes and quotes, the two characters here that JSON must escape: each
    // backslash becomes two and each quote gets one in front. The expected text ends at the
    // closing brace, so the record has no newline at its end.
    EXPECT_EQ(last_sync_record_json(3, "unix:1700000000", "C:\\Users\\a \"b\"\\pack"),
              "{\n  \"change_count\": 3,\n  \"synced_at\": \"unix:1700000000\",\n"
              "  \"synced_from\": \"C:\\\\Users\\\\a \\\"b\\\"\\\\pack\",\n  \"version\": 1\n}");
}

} // namespace
} // namespace kiv::sync
