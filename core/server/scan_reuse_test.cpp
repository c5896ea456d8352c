#include "core/server/scan_reuse.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/http/test_server.h"
#include "core/modfile/test_jar.h"
#include "core/platform/files.h"
#include "core/rules/test_support.h"
#include "core/scan/scan.h"
#include "core/server/contents.h"
#include "core/server/generate.h"
#include "core/platform/test_mounts.h"

namespace kiv::server {
namespace {

namespace fs = std::filesystem;
using modfile::test_jar::Entry;
using modfile::test_jar::write_jar;
using rules::test_support::ScratchFolder;
using rules::test_support::write_file;

std::string fabric_json(std::string_view id, std::string_view version) {
    return R"({"id": ")" + std::string(id) + R"(", "version": ")" + std::string(version) + R"("})";
}

// What this process has read so far through the system's read calls; none where it is not told.
std::optional<uint64_t> bytes_read() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:")
            return value;
    return std::nullopt;
}

// Waits past a tick of a coarse file system clock, so that a change made after it shows in the
// times of what it changes: the states these tests keep are settled without a margin, and a
// change in the same tick as the one before would leave the times as they were.
void let_the_clock_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// The reply without its time stamp, which every generation takes afresh.
model::ServerGenResult without_time(model::ServerGenResult result) {
    result.manifest.generated_at.clear();
    return result;
}

class ScanReuseTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(data() / "rules/rules.json", R"({"version": 1, "rules": []})");
        write_file(data() / "data/client-mod-ids.json", R"({"ids": ["sodium"]})");
        write_file(
            instance() / "minecraftinstance.json",
            R"({"name": "Pack", "gameVersion": "1.20.1", "baseModLoader": {"name": "fabric-0.16.10"}})");
        for (int index = 0; index < 8; ++index) {
            std::vector<Entry> entries = {
                Entry("fabric.mod.json", fabric_json("mod" + std::to_string(index), "1.0"))};
            for (int klass = 0; klass < 40; ++klass)
                entries.emplace_back("a/C" + std::to_string(klass) + ".class",
                                     std::string(20000, char('a' + klass % 26)));
            write_jar(instance() / "mods" / ("mod" + std::to_string(index) + ".jar"), entries);
        }
        write_jar(instance() / "mods/sodium.jar", {Entry("fabric.mod.json", fabric_json("sodium", "0.5.8"))});
    }

    fs::path data() const { return m_scratch.path() / "data-dir"; }
    fs::path instance() const { return m_scratch.path() / "Pack"; }
    model::ScanOptions scan_options() const { return model::ScanOptions{data(), false}; }
    ServerOptions dry_run() const {
        ServerOptions options;
        options.output = m_scratch.path() / "server";
        options.ram_min_mb = 1024;
        options.ram_max_mb = 2048;
        options.dry_run = true;
        options.data_dir = data();
        return options;
    }

    ScratchFolder m_scratch;
};

// The server panel's dry runs after a scan: planned from the scan already made, with replies
// exactly as fresh scans give them, and reading no jar again.
TEST_F(ScanReuseTest, DryRunsAfterAScanPlanFromIt) {
    ScanReuse scans(std::chrono::nanoseconds(0));
    const auto one_scan_start = bytes_read();
    ASSERT_TRUE(scans.scan(instance(), scan_options()));
    const auto one_scan_end = bytes_read();
    const auto fresh = generate_server(instance(), dry_run());
    ASSERT_TRUE(fresh) << fresh.error().display();

    const auto dry_runs_start = bytes_read();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto planned = generate_server(instance(), dry_run(), scans);
        ASSERT_TRUE(planned) << planned.error().display();
        EXPECT_EQ(without_time(*planned), without_time(*fresh));
    }
    const auto dry_runs_end = bytes_read();
    EXPECT_EQ(scans.scans_run(), 1u);
    if (one_scan_start && dry_runs_start) {
        const uint64_t scan_bytes = *one_scan_end - *one_scan_start;
        EXPECT_LT(*dry_runs_end - *dry_runs_start, scan_bytes / 2)
            << "three dry runs read as much as " << scan_bytes << " bytes of one scan";
    }
}

// Whatever the scan read that changes makes the next dry run scan again, and its plan shows it.
TEST_F(ScanReuseTest, AnyChangeToWhatTheScanReadScansAgain) {
    struct Case {
        std::string_view name;
        std::function<void()> change;
    };
    const fs::path jar = instance() / "mods/mod0.jar";
    const Case cases[] = {
        {"a jar rewritten in place at the same size",
         [&] {
             std::string bytes =
                 modfile::test_jar::zip_bytes({Entry("fabric.mod.json", fabric_json("sodium", "9.9"))});
             std::fstream file(jar, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(0);
             file.write(bytes.data(), 4);
         }},
        {"a jar added",
         [&] {
             write_jar(instance() / "mods/extra.jar", {Entry("fabric.mod.json", fabric_json("extra", "1"))});
         }},
        {"a jar removed", [&] { fs::remove(instance() / "mods/extra.jar"); }},
        {"a jar renamed", [&] { fs::rename(instance() / "mods/mod1.jar", instance() / "mods/mod1-b.jar"); }},
        {"a disabled jar added",
         [&] {
             write_jar(instance() / "mods/disabled/off.jar",
                       {Entry("fabric.mod.json", fabric_json("off", "1"))});
         }},
        {"a disabled jar renamed",
         [&] { fs::rename(instance() / "mods/disabled/off.jar", instance() / "mods/disabled/off-b.jar"); }},
        {"a jar replaced by another through a rename",
         [&] {
             write_jar(instance() / "new.jar", {Entry("fabric.mod.json", fabric_json("mod0", "2.0"))});
             fs::rename(instance() / "new.jar", jar);
         }},
        {"the instance record",
         [&] {
             write_file(
                 instance() / "minecraftinstance.json",
                 R"({"name": "Renamed", "gameVersion": "1.21", "baseModLoader": {"name": "fabric-0.16.10"}})");
         }},
        {"the client-only list", [&] { write_file(data() / "data/client-mod-ids.json", R"({"ids": []})"); }},
        {"the rules", [&] { write_file(data() / "rules/rules.json", R"({"version": 1, "rules": [] })"); }},
    };
    ScanReuse scans(std::chrono::nanoseconds(0));
    ASSERT_TRUE(scans.scan(instance(), scan_options()));
    uint64_t expected_scans = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        let_the_clock_tick();
        c.change();
        const auto planned = generate_server(instance(), dry_run(), scans);
        const auto fresh = generate_server(instance(), dry_run());
        ++expected_scans;
        EXPECT_EQ(scans.scans_run(), expected_scans);
        ASSERT_EQ(planned.is_error(), fresh.is_error());
        if (fresh) {
            EXPECT_EQ(without_time(*planned), without_time(*fresh));
        }
        // Unchanged since, the next one is planned from that scan (a failed scan is not kept).
        ASSERT_EQ(generate_server(instance(), dry_run(), scans).is_error(), fresh.is_error());
        if (fresh) {
            EXPECT_EQ(scans.scans_run(), expected_scans);
        } else {
            expected_scans = scans.scans_run();
        }
    }
}

// The rules, the client-only list and the class-file manifest are read once for the scan and the
// plans after it while their files are unchanged; a rewritten file is read again, and a file that fails to
// load is read again at every call, each failing as a fresh load does.
TEST_F(ScanReuseTest, TheDataDirectoryIsLoadedOnceWhileItsFilesAreUnchanged) {
    ScanReuse scans(std::chrono::nanoseconds(0));
    ASSERT_TRUE(scans.scan(instance(), scan_options()));
    for (int round = 0; round < 3; ++round)
        ASSERT_TRUE(generate_server(instance(), dry_run(), scans));
    EXPECT_EQ(scans.diagnosis_loads(), 1u);

    // A change within the tick of the last write would not show in the file's times (the
    // settling margin covers that in use); each rewrite here gets a time of its own.
    int changes = 0;
    const auto rewritten = [&](const fs::path& file, std::string_view text) {
        write_file(file, std::string(text));
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1) +
                                      std::chrono::seconds(++changes));
    };
    struct Case {
        std::string_view name;
        fs::path file;
        std::string_view text;
        uint64_t loads_after_two_plans; // since the change
    };
    const Case cases[] = {
        {"mod3 named client-only", data() / "data/client-mod-ids.json", R"({"ids": ["sodium", "mod3"]})", 1},
        {"rules that do not parse", data() / "rules/rules.json", R"({"version": 1, "rules": [}")", 2},
        {"rules mended", data() / "rules/rules.json", R"({"version": 1, "rules": []})", 1},
        {"a client-only list that does not parse", data() / "data/client-mod-ids.json", R"({"ids": 5})", 2},
        {"the client-only list mended", data() / "data/client-mod-ids.json", R"({"ids": ["sodium"]})", 1},
        // The class-file check's manifest is kept with them; one that does not parse fails every
        // scan as a fresh load does, while the rules and the list stay loaded.
        {"a class-file manifest added", data() / "manifests/create-6.json",
         R"({"anchorMod": "mod0", "anchorVersionRange": "*", "removedClasses": ["a/Gone"],
             "removedSignatures": [], "message": "m", "title": "t"})",
         1},
        {"a manifest that does not parse", data() / "manifests/create-6.json", R"({"anchorMod": 1})", 1},
        {"the manifest mended", data() / "manifests/create-6.json",
         R"({"anchorMod": "mod0", "anchorVersionRange": "*", "removedClasses": ["a/Other"],
             "removedSignatures": [], "message": "m", "title": "t"})",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rewritten(c.file, c.text);
        const uint64_t loads_before = scans.diagnosis_loads();
        const auto fresh = generate_server(instance(), dry_run());
        for (int round = 0; round < 2; ++round) {
            const auto planned = generate_server(instance(), dry_run(), scans);
            ASSERT_EQ(planned.is_error(), fresh.is_error());
            if (fresh)
                EXPECT_EQ(without_time(*planned), without_time(*fresh));
            else
                EXPECT_EQ(planned.error().display(), fresh.error().display());
        }
        EXPECT_EQ(scans.diagnosis_loads() - loads_before, c.loads_after_two_plans);
    }
}

// The plan's count of the configs a build would copy is kept like the scan: the panel's dry runs
// list config/ once while its folders are unchanged, and any file added, removed or renamed
// anywhere below it makes the next one count afresh.
TEST_F(ScanReuseTest, DryRunsListTheConfigsOnceWhileTheirFoldersAreUnchanged) {
    const fs::path config = instance() / "config";
    write_file(config / "a.toml", "a = 1");
    write_file(config / "mod0/b.toml", "b = 1");
    write_file(config / "mod0/deep/c.json5", "{}");
    write_file(config / "sodium-options.json", "{}");
    // A change within the file system's tick of the last one would not show in the folder's
    // times (the settling margin covers that in use); each change here moves its folder's
    // modification time to a time of its own instead.
    int changes = 0;
    const auto touched = [&](const fs::path& folder) {
        fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1) +
                                        std::chrono::seconds(++changes));
    };
    struct Case {
        std::string_view name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a config added",
         [&] {
             write_file(config / "new.toml", "n = 1");
             touched(config);
         }},
        {"a config added two folders down",
         [&] {
             write_file(config / "mod0/deep/more.toml", "m = 1");
             touched(config / "mod0/deep");
         }},
        {"a client config added",
         [&] {
             write_file(config / "iris.properties", "x");
             touched(config);
         }},
        {"a config removed",
         [&] {
             fs::remove(config / "mod0/b.toml");
             touched(config / "mod0");
         }},
        {"a config renamed to a client config's name",
         [&] {
             fs::rename(config / "a.toml", config / "jei-settings.toml");
             touched(config);
         }},
        {"a folder of configs made",
         [&] {
             write_file(config / "mod9/z.toml", "z = 1");
             touched(config);
         }},
        {"config/ removed", [&] { fs::remove_all(config); }},
        {"config/ made again", [&] { write_file(config / "a.toml", "a = 1"); }},
    };
    ScanReuse scans(std::chrono::nanoseconds(0));
    const auto first = generate_server(instance(), dry_run(), scans);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->manifest.configs_copied, 3u);
    ASSERT_TRUE(generate_server(instance(), dry_run(), scans));
    EXPECT_EQ(scans.config_counts_run(), 1u);
    uint64_t expected_counts = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        let_the_clock_tick();
        c.change();
        const auto planned = generate_server(instance(), dry_run(), scans);
        ASSERT_TRUE(planned) << planned.error().display();
        EXPECT_EQ(planned->manifest.configs_copied, count_server_configs(instance()));
        EXPECT_EQ(scans.config_counts_run(), ++expected_counts);
        ASSERT_TRUE(generate_server(instance(), dry_run(), scans));
        EXPECT_EQ(scans.config_counts_run(), expected_counts);
    }
}

// The real run after the dry runs plans from their kept scan too, and writes the server they
// planned; offline, it fails at the network without reading a jar. A change since the kept scan
// makes it scan afresh.
TEST_F(ScanReuseTest, TheRealRunPlansFromTheKeptScanAndAsksTheNetworkFirst) {
    http::testing::LoopbackServer meta;
    meta.server().Get("/v2/versions/installer", [](const httplib::Request&, httplib::Response& reply) {
        reply.set_content(R"([{"version": "1.0.1", "stable": true}])", "application/json");
    });
    meta.server().Get(R"(/v2/versions/loader/.*)", [](const httplib::Request&, httplib::Response& reply) {
        reply.set_content(std::string(4096, 'L'), "application/java-archive");
    });
    meta.start();
    const FabricService fabric{meta.url(""), std::chrono::seconds(10), std::chrono::seconds(10)};
    ServerOptions real = dry_run();
    real.dry_run = false;

    ScanReuse scans(std::chrono::nanoseconds(0));
    const auto planned = generate_server(instance(), dry_run(), scans, fabric);
    ASSERT_TRUE(planned) << planned.error().display();
    EXPECT_EQ(scans.scans_run(), 1u);

    // No service at this address: the run fails with the launcher's message, having read no jar.
    const FabricService offline{"http://127.0.0.1:1", std::chrono::seconds(10), std::chrono::seconds(10)};
    const auto offline_start = bytes_read();
    const auto failed = generate_server(instance(), real, scans, offline);
    const auto offline_end = bytes_read();
    ASSERT_TRUE(failed.is_error());
    EXPECT_TRUE(failed.error().display().starts_with("Failed to fetch Fabric installer versions: "))
        << failed.error().display();
    EXPECT_EQ(scans.scans_run(), 1u);
    if (offline_start) {
        EXPECT_LT(*offline_end - *offline_start, 100'000u);
    }
    EXPECT_FALSE(fs::exists(real.output.value()));

    const auto built = generate_server(instance(), real, scans, fabric);
    ASSERT_TRUE(built) << built.error().display();
    EXPECT_EQ(scans.scans_run(), 1u);
    model::ServerGenResult expected = without_time(*planned);
    expected.dry_run = false;
    EXPECT_EQ(without_time(*built), expected);
    EXPECT_TRUE(fs::is_regular_file(real.output.value() / "mods/mod3.jar"));

    write_jar(instance() / "mods/extra.jar", {Entry("fabric.mod.json", fabric_json("extra", "1"))});
    const auto rebuilt = generate_server(instance(), real, scans, fabric);
    ASSERT_TRUE(rebuilt) << rebuilt.error().display();
    EXPECT_EQ(scans.scans_run(), 2u);
    EXPECT_TRUE(fs::is_regular_file(real.output.value() / "mods/extra.jar"));
}

// A report that a new scan of the same instance replaces among the kept is not freed while that
// scan's reply waits, but beside the next scan; the reports kept meanwhile are the newest.
TEST_F(ScanReuseTest, AReplacedReportIsLetGoBesideTheNextScan) {
    ScanReuse scans(std::chrono::nanoseconds(0));
    std::weak_ptr<const model::ScanReport> first = scans.scan(instance(), scan_options()).value();
    std::weak_ptr<const model::ScanReport> second = scans.scan(instance(), scan_options()).value();
    EXPECT_FALSE(first.expired());
    ASSERT_FALSE(second.expired());
    // The dry run plans from the newest.
    ASSERT_TRUE(generate_server(instance(), dry_run(), scans));
    EXPECT_EQ(scans.scans_run(), 2u);
    EXPECT_FALSE(first.expired());

    std::weak_ptr<const model::ScanReport> third = scans.scan(instance(), scan_options()).value();
    EXPECT_TRUE(first.expired());
    EXPECT_FALSE(second.expired());
    EXPECT_FALSE(third.expired());

    // A dry run that finds the instance changed scans again, and lets go of the one replaced before.
    let_the_clock_tick();
    write_jar(instance() / "mods/extra.jar", {Entry("fabric.mod.json", fabric_json("extra", "1"))});
    ASSERT_TRUE(generate_server(instance(), dry_run(), scans));
    EXPECT_EQ(scans.scans_run(), 4u);
    EXPECT_TRUE(second.expired());
    EXPECT_FALSE(third.expired());
}

// A scan of files changed just before it began cannot tell a change made in the same tick of
// the file system's clock, so it is not kept.
TEST_F(ScanReuseTest, AScanOfJustChangedFilesIsNotKept) {
    ScanReuse scans;
    ASSERT_TRUE(scans.scan(instance(), scan_options()));
    ASSERT_TRUE(generate_server(instance(), dry_run(), scans));
    EXPECT_EQ(scans.scans_run(), 2u);
}

// A mods folder of thousands of entries is looked at on several threads: the state is the same
// whenever nothing changed, and a change to any one entry, first, last or in a folder below, shows,
// also when the state is taken with the names of the one before, and when the state looks at its
// entries again in place.
TEST_F(ScanReuseTest, EveryEntryOfALargeModsFolderIsLookedAt) {
    const fs::path mods = instance() / "mods";
    for (int index = 0; index < 2000; ++index)
        write_file(mods / ("many-" + std::to_string(10000 + index) + ".jar"), "x");
    write_file(mods / "disabled/off.jar", "x");
    EXPECT_EQ(InstanceState::take(instance(), scan_options()),
              InstanceState::take(instance(), scan_options()));
    struct Case {
        std::string_view name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"the first jar grows", [&] { write_file(mods / "many-10000.jar", "xy"); }},
        {"a jar far down grows", [&] { write_file(mods / "many-11999.jar", "xy"); }},
        {"a jar in the folder below grows", [&] { write_file(mods / "disabled/off.jar", "xy"); }},
        {"a jar removed", [&] { fs::remove(mods / "many-11000.jar"); }},
        {"a jar renamed", [&] { fs::rename(mods / "many-11001.jar", mods / "many-11001-b.jar"); }},
        {"a jar renamed in the folder below",
         [&] { fs::rename(mods / "disabled/off.jar", mods / "disabled/b.jar"); }},
        {"a folder added below", [&] { write_file(mods / "later/new.jar", "x"); }},
        {"a jar added in that folder", [&] { write_file(mods / "later/other.jar", "x"); }},
        {"the folder below replaced by a file of its name",
         [&] {
             fs::remove_all(mods / "disabled");
             write_file(mods / "disabled", "x");
         }},
    };
    const auto now = std::chrono::system_clock::now;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        let_the_clock_tick();
        const InstanceState before = InstanceState::take(instance(), scan_options());
        EXPECT_EQ(InstanceState::take(instance(), scan_options(), now(), before), before);
        EXPECT_TRUE(before.unchanged());
        c.change();
        EXPECT_FALSE(InstanceState::take(instance(), scan_options()) == before);
        EXPECT_FALSE(InstanceState::take(instance(), scan_options(), now(), before) == before);
        EXPECT_FALSE(before.unchanged());
        // Taken with its own names again, the changed state is the one taken afresh.
        const InstanceState after = InstanceState::take(instance(), scan_options());
        EXPECT_EQ(InstanceState::take(instance(), scan_options(), now(), after), after);
        EXPECT_TRUE(after.unchanged());
    }
}

// An instance on a stick or a share (see core/test_support/mounts.h): a jar rewritten at the same
// size with its old modification time put back (as `cp -p` or an unpacker does) is read again,
// also where the file system keeps no change time of its own (exFAT, FAT), which would not show it.
class ScanReuseOnMounts : public ::testing::TestWithParam<test_support::MountKind> {
protected:
    void SetUp() override { KIV_MAKE_FOLDER_ON_MOUNT(m_mounted, GetParam()); }
    void TearDown() override { m_mounted.leave(); }
    platform::test_mounts::FolderOnMount m_mounted;
};
KIV_ON_EACH_JOB_MOUNT(ScanReuseOnMounts);

TEST_P(ScanReuseOnMounts, ASameSizeRewriteWithItsOldTimeIsNeverMissed) {
    ScratchFolder data_folder;
    const fs::path data = data_folder.path() / "data-dir";
    write_file(data / "rules/rules.json", R"({"version": 1, "rules": []})");
    write_file(data / "data/client-mod-ids.json", R"({"ids": []})");
    const fs::path instance = m_mounted.path() / "Pack";
    const fs::path jar = instance / "mods/mod.jar";
    write_jar(jar, {Entry("fabric.mod.json", fabric_json("mod", "1.0"))});
    const model::ScanOptions options{data, false};
    const auto version_of = [](const model::ScanReport& report) {
        return report.instance.mods.at(0).version;
    };

    ScanReuse scans(std::chrono::nanoseconds(0));
    const auto first = scans.scan(instance, options);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(version_of(**first), "1.0");
    struct stat before {};
    ASSERT_EQ(::stat(jar.c_str(), &before), 0);
    const fs::path rewritten = m_mounted.path() / "rewritten.jar";
    write_jar(rewritten, {Entry("fabric.mod.json", fabric_json("mod", "2.0"))});
    ASSERT_EQ(fs::file_size(rewritten), fs::file_size(jar));
    {
        std::fstream file(jar, std::ios::in | std::ios::out | std::ios::binary);
        const std::string bytes = platform::read_file(rewritten).value();
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, jar.c_str(), times, 0), 0);

    const auto again = scans.reuse_or_scan(instance, options);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(version_of(**again), "2.0");
}

} // namespace
} // namespace kiv::server
