/*
 * Runs whole scans over small instance folders written to a scratch folder and compares the
 * findings, messages and summary with expected ones. The fixture lays down a data directory and a
 * pack with known defects; some tests use that pack, others add their own folder beside it and
 * share only the data directory. A scan that must fail is checked by its exact display text, which
 * also pins the order in which the pipeline reports failures. The class-file check is compared
 * with a separate run of the same check over the mods the scan listed. The last test covers the
 * rounding of durations alone.
 */
#include "core/scan/scan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/scan/bytecode.h"

#include "core/modfile/test_jar.h"
#include "core/rules/test_support.h"
#include "core/scan/test_mods.h"

namespace kiv::scan {
namespace {

namespace fs = std::filesystem;
using modfile::test_jar::Entry;
using modfile::test_jar::write_jar;
using modfile::test_jar::zip_bytes;
using rules::test_support::ScratchFolder;
using rules::test_support::write_file;

// The first rule holds for the two sodium jars of the pack. The second would match the installed
// create mod, but is limited to forge, so its absence from the expected ids shows that the loader
// filter works in a Fabric pack. The mixed case of Warning, HIGH, blocking and high is part of
// what is read.
constexpr std::string_view rules_json = R"({"version": 1, "rules": [
  {"id": "sodium-dup-rule", "type": "t", "severity": "Warning", "confidence": "HIGH", "loaders": ["fabric"],
   "title": "Duplicate mod: sodium", "explanation": "Two Sodium jars.", "when": {"mod": "sodium", "duplicate": true}},
  {"id": "forge-only", "type": "t", "severity": "blocking", "confidence": "high", "loaders": ["forge"],
   "title": "Never", "explanation": "Not for Fabric.", "when": {"mod": "create"}}
]})";

constexpr std::string_view manifest_json = R"({"anchorMod": "create", "anchorVersionRange": "^6",
  "removedClasses": ["com/simibubi/create/foundation/utility/Lang"], "removedSignatures": [],
  "message": "Update the addon.", "title": "Create 6"})";

// The text of extra goes in raw just before the closing brace, so it must start with a comma and
// be valid JSON from there on. Nothing is escaped, so the arguments must hold no quotes or
// backslashes.
std::string fabric_json(std::string_view id, std::string_view name, std::string_view version,
                        std::string_view extra = "") {
    return "{\"id\": \"" + std::string(id) + "\", \"name\": \"" + std::string(name) + "\", \"version\": \"" +
           std::string(version) + "\"" + std::string(extra) + "}";
}

// Data directory and pack are siblings under one scratch folder, and tests put further packs next
// to them. GoogleTest makes a new fixture object for each test, so what one test changes in its
// members does not reach the next.
class ScanTest : public ::testing::Test {
protected:
    // BrokenDataFailsTheScan calls this again before each of its rows, so it must restore every
    // data file a row may have overwritten or removed. A new data file that a row breaks has to be
    // written here as well.
    void SetUp() override {
        write_file(data() / "rules" / "rules.json", rules_json);
        write_file(data() / "data" / "client-mod-ids.json", R"({"ids": ["modmenu"]})");
        write_file(data() / "manifests" / "create-6.json", manifest_json);

        // This launcher file supplies the name, the game version and the Fabric loader that the
        // report is checked for. Because both versions are known, the two findings about unknown
        // versions do not appear for this pack.
        write_file(
            pack() / "minecraftinstance.json",
            R"({"name": "Pack", "gameVersion": "1.20.1", "baseModLoader": {"name": "fabric-0.15.11-1.20.1"}})");
        // Serves as the anchor of the class-file check. It has no defect of its own and is the one
        // mod the summary counts as untouched.
        write_jar(mods() / "a-create.jar",
                  {Entry("fabric.mod.json", fabric_json("create", "Create", "6.0.4"))});
        // The class entry is plain text, not a real class file. Naming the removed class in its
        // bytes is enough for the check to report the addon.
        write_jar(mods() / "b-oldaddon.jar",
                  {Entry("fabric.mod.json", fabric_json("oldaddon", "Old Addon", "1.0")),
                   Entry("o/A.class", "calls com/simibubi/create/foundation/utility/Lang.translate")});
        // This jar and the next share an id, which gives both the static duplicate finding and the
        // one from the rule. Their client environment also makes them two of the three client-only
        // mods.
        write_jar(mods() / "c-sodium-1.jar",
                  {Entry("fabric.mod.json",
                         fabric_json("sodium", "Sodium", "0.5.8", R"(, "environment": "client")"))});
        write_jar(mods() / "d-sodium-2.jar",
                  {Entry("fabric.mod.json",
                         fabric_json("sodium", "Sodium", "0.5.11", R"(, "environment": "client")"))});
        // This jar inside e-needs.jar is the pack's one source of fabric-api, so the dependency
        // below is satisfied only if the ids of inner jars are collected.
        const std::string inner =
            zip_bytes({Entry("fabric.mod.json", fabric_json("fabric-api", "Fabric API", "0.92"))});
        // Of the three dependencies one is missing. The inner jar provides fabric-api, and
        // fabricloader is among the ids the static checks take as present in every instance, so
        // missinglib alone gives a finding.
        write_jar(
            mods() / "e-needs.jar",
            {Entry(
                 "fabric.mod.json",
                 fabric_json(
                     "needs", "Needs Lib", "1.0",
                     R"(, "depends": {"missinglib": ">=2.0", "fabric-api": "*", "fabricloader": ">=0.15"})")),
             Entry("META-INF/jars/inner.jar", inner, 0)});
        // A Forge mod in a Fabric pack gives the loader mismatch. The finding's id uses the file
        // name, its title the display name from this file.
        write_jar(mods() / "f-forge.jar",
                  {Entry("META-INF/mods.toml", "modLoader=\"javafml\"\n[[mods]]\nmodId=\"forgemod\"\n"
                                               "displayName=\"Forge Thing\"\nversion=\"2.0\"\n")});
        // With no metadata file the mod's id stays unknown, which gives the unknown-mod finding
        // and keeps the jar out of the duplicate check.
        write_jar(mods() / "g-nometa.jar", {Entry("x/Y.class", "bytes")});
        // Declares no environment, so it counts as client-only through the id list in the data
        // directory. That makes it the third client-only mod, found another way than the sodium
        // jars.
        write_jar(mods() / "h-modmenu.jar",
                  {Entry("fabric.mod.json", fabric_json("modmenu", "Mod Menu", "7.0"))});
    }

    fs::path data() const { return m_scratch.path() / "data-dir"; }
    fs::path pack() const { return m_scratch.path() / "Pack"; }
    fs::path mods() const { return pack() / "mods"; }
    // Naming the data directory keeps the tests independent of the environment variables and
    // current folder that a search would use. The false leaves disabled jars out.
    model::ScanOptions options() const { return {data(), false}; }

    ScratchFolder m_scratch;
};

TEST_F(ScanTest, GeneratedInstanceWithKnownDefects) {
    auto report = scan_instance(pack(), options());
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(report->instance.name, "Pack");
    EXPECT_EQ(report->instance.launcher, "curseforge");
    EXPECT_EQ(report->instance.mods.size(), 8u);
    // The order is blocking, then warning, then info, and by title within one severity. So the
    // mismatch (Forge Thing) comes before the missing dependency (Needs Lib) and the class-file
    // finding (Old Addon), although the static checks add missing dependencies before mismatches.
    EXPECT_EQ(test_mods::ids_of(report->issues),
              (std::vector<std::string>{"loader-mismatch-f-forge.jar", "missing-dep-needs-missinglib",
                                        "bytecode-create-oldaddon", "dup-sodium", "sodium-dup-rule",
                                        "client-only-mods", "unknown-mod-g-nometa.jar"}));
    std::vector<std::string> titles;
    for (const auto& issue : report->issues)
        titles.push_back(issue.title);
    // The static check and the rule give the same title here, so both findings stay in the report:
    // equal titles are not merged.
    EXPECT_EQ(titles, (std::vector<std::string>{"Forge Thing is a Forge mod in a Fabric pack",
                                                "Needs Lib requires missing mod missinglib",
                                                "Old Addon may be incompatible with Create 6",
                                                "Duplicate mod: sodium", "Duplicate mod: sodium",
                                                "3 client-only mods",
                                                "Could not read mod metadata for g-nometa.jar"}));
    // A missing dependency carries the version range its mod declared, and the class-file finding
    // carries the removed class that was found.
    EXPECT_EQ(report->issues[1].technical_details, ">=2.0");
    EXPECT_EQ(report->issues[2].technical_details, "com/simibubi/create/foundation/utility/Lang");
    // Only the Create jar is named by no finding.
    EXPECT_EQ(report->summary, (model::ScanSummary{3, 2, 2, 1}));
    EXPECT_TRUE(report->scanned_at.starts_with("unix:"));
    // The prefix unix: has five characters, so a longer text means that a value follows it.
    EXPECT_GT(report->scanned_at.size(), 5u);
}

// The game's loader counts the ids a jar provides, and the ids of its inner jars including a
// Quilt library that names its id under quilt_loader only, as installed; so does the check.
TEST_F(ScanTest, ProvidedAndQuiltIdsSatisfyDependencies) {
    // This pack has no launcher file, so findings about unknown versions may appear too. The test
    // therefore picks out the missing-dependency ids instead of comparing the whole list.
    const fs::path pack_folder = m_scratch.path() / "Provided";
    const fs::path mods_folder = pack_folder / "mods";
    write_jar(mods_folder / "cloth-config.jar",
              {Entry("fabric.mod.json", fabric_json("cloth-config", "Cloth Config", "11.1",
                                                    R"(, "provides": ["cloth-config2"])"))});
    const std::string quilt_library = zip_bytes({Entry(
        "quilt.mod.json", R"({"schema_version": 1, "quilt_loader": {"id": "qlib", "version": "1.0"}})")});
    const std::string providing_library = zip_bytes({Entry(
        "fabric.mod.json", fabric_json("inner-lib", "Inner", "1.0", R"(, "provides": ["inner-api"])"))});
    // The carrier depends on a library it bundles itself, and that library names its id only
    // inside the quilt_loader object. A reader that looked for a top-level id would report qlib as
    // missing.
    write_jar(
        mods_folder / "carrier.jar",
        {Entry("fabric.mod.json", fabric_json("carrier", "Carrier", "1.0", R"(, "depends": {"qlib": "*"})")),
         Entry("META-INF/jars/qlib.jar", quilt_library, 0),
         Entry("META-INF/jars/inner.jar", providing_library, 0)});
    // Two of these ids exist only in provides lists, one of a jar in the mods folder and one of an
    // inner jar. The third exists nowhere, which proves that the check ran at all.
    write_jar(
        mods_folder / "user.jar",
        {Entry("fabric.mod.json",
               fabric_json(
                   "user", "User", "1.0",
                   R"(, "depends": {"cloth-config2": ">=11", "inner-api": "*", "truly-missing": "*"})"))});

    auto report = scan_instance(pack_folder, options());
    ASSERT_TRUE(report.has_value()) << report.error().display();
    std::vector<std::string> missing;
    for (const auto& issue : report->issues)
        if (issue.id.starts_with("missing-dep-"))
            missing.push_back(issue.id);
    EXPECT_EQ(missing, (std::vector<std::string>{"missing-dep-user-truly-missing"}));
    // The records stay as they were: a provided id is not a mod of the list.
    ASSERT_EQ(report->instance.mods.size(), 3u);
    // The listing follows the file names: carrier.jar, cloth-config.jar, user.jar. Index 1 is
    // therefore the cloth-config jar, and it keeps its own id rather than the provided
    // cloth-config2.
    EXPECT_EQ(report->instance.mods[1].mod_id, "cloth-config");
}

// An inner jar of `size` bytes whose mod is `id`: zeros, then the archive, as a self-extracting
// archive has its program in front (which spares the fixture a large entry's CRC).
std::string inner_jar_of_size(std::string_view id, size_t size) {
    // The archive is built first because its length decides how many zeros go in front. The size
    // asked for must be at least that length, since the subtraction is unsigned and would wrap.
    // For 40 KiB the zeros fill 40960 bytes less the archive.
    const std::string archive = zip_bytes({Entry("fabric.mod.json", fabric_json(id, id, "1.0"))});
    std::string bytes(size - archive.size(), '\0');
    bytes += archive;
    return bytes;
}

// The ids come in report order, so a caller can compare the result with a fixed list.
std::vector<std::string> ids_starting(const model::ScanReport& report, std::string_view prefix) {
    std::vector<std::string> ids;
    for (const auto& issue : report.issues)
        if (issue.id.starts_with(prefix))
            ids.push_back(issue.id);
    return ids;
}

// A library nested whole in a mod may be large; one of 210 MiB is within what a jar's inner jars
// may inflate, so a reading can hold it and its mod counts as installed.
TEST_F(ScanTest, ALargeNestedLibraryIsRead) {
    const fs::path pack_folder = m_scratch.path() / "Large";
    // 210 shifted left by 20 is 220200960 bytes, held in memory as one string and then compressed.
    // The zeros make the compressed entry, and so the jar on disk, far smaller than that.
    const std::string library = inner_jar_of_size("bigdep", 210u << 20);
    write_jar(pack_folder / "mods" / "bundle.jar",
              {Entry("fabric.mod.json", fabric_json("bundle", "Bundle", "1.0")),
               modfile::test_jar::precompressed("META-INF/jars/bigdep.jar",
                                                modfile::test_jar::compress(library), library)});
    // Nothing but the large inner jar provides bigdep. If it were skipped, this dependency would
    // be reported as possibly missing and bundle.jar as having unread nested jars, which are the
    // two lists expected to be empty.
    write_jar(pack_folder / "mods" / "usermod.jar",
              {Entry("fabric.mod.json",
                     fabric_json("usermod", "usermod", "1.0", R"(, "depends": {"bigdep": "*"})"))});
    auto report = scan_instance(pack_folder, options());
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(ids_starting(*report, "missing-dep-"), std::vector<std::string>{});
    EXPECT_EQ(ids_starting(*report, "nested-unread-"), std::vector<std::string>{});
}

// Every bound that leaves inner jars unread says so in a finding naming the jar, and a dependency
// that those jars may provide is reported as possibly missing: the bound of one jar's inner jars,
// the memory one reading may hold, and the budget of the whole scan.
TEST_F(ScanTest, InnerJarsLeftUnreadByABoundAreReported) {
    // One row sets the bounds, how many bundles are written and how many of them must stay unread.
    // The row within every bound shows that the same jars give no finding when there is room.
    struct Case {
        std::string_view name;
        modfile::JarReadingLimits limits;
        size_t bundles;         // jars of one inner jar each, of 40 KiB
        size_t expected_unread; // how many of them a bound leaves unread
        // Text that the finding's explanation must contain. It names the bound that was hit, so a
        // row fails if another bound stopped the reading first.
        std::string bound;
    };
    // The first two arguments bound the inflated inner jars of one jar and of the whole listing.
    // The third is the part of the memory bound that varies, while the other share stays at 16
    // KiB.
    const auto limits = [](uint64_t per_jar, uint64_t per_listing, uint64_t large_share) {
        modfile::JarReadingLimits made;
        made.nested = {per_jar, per_listing};
        made.memory.share = 16 << 10;
        made.memory.large_share = large_share;
        return made;
    };
    // Each inner jar is 40 KiB, or 40960 bytes. The second row allows 32768 per jar, so it is
    // over. The third row allows 64 KiB per jar, but the two memory shares add up to 16384 + 16384
    // = 32768, so memory stops it. In the last row two jars take 80 KiB of the 100 KiB budget and
    // a third would make 120.
    const Case cases[] = {
        {"within every bound", limits(64 << 10, 1 << 20, 128 << 10), 3, 0, ""},
        {"one jar's inner jars", limits(32 << 10, 1 << 20, 128 << 10), 1, 1,
         "the inner jars inflate to more than the 32768 bytes allowed"},
        {"the memory of one reading", limits(64 << 10, 1 << 20, 16 << 10), 1, 1,
         "reading the archive needs more than the 32768 bytes of memory allowed at once"},
        // Two jars' inner jars fit the scan's budget and the third's do not, whichever comes last.
        {"the whole scan", limits(64 << 10, 100 << 10, 128 << 10), 3, 1,
         "the nested jars of all the jars inflate to more than the 102400 bytes allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own pack folder, or the bundles of an earlier row would still lie in
        // mods and change the counts.
        const fs::path pack_folder = m_scratch.path() / "Bounded" / c.name;
        std::string depends;
        for (size_t number = 0; number < c.bundles; ++number) {
            const std::string lib = fmt::format("lib-{}", number);
            write_jar(
                pack_folder / "mods" / fmt::format("bundle-{}.jar", number),
                {Entry("fabric.mod.json", fabric_json(fmt::format("bundle-{}", number), "Bundle", "1.0")),
                 Entry("META-INF/jars/" + lib + ".jar", inner_jar_of_size(lib, 40 << 10))});
            // Builds the members of the depends object, with a separator before all but the first:
            // three bundles give lib-0, lib-1 and lib-2, each with the range *. The user mod thus
            // depends on every bundled library.
            depends += fmt::format("{}\"{}\": \"*\"", depends.empty() ? "" : ", ", lib);
        }
        write_jar(pack_folder / "mods" / "usermod.jar",
                  {Entry("fabric.mod.json",
                         fabric_json("usermod", "usermod", "1.0", ", \"depends\": {" + depends + "}"))});
        auto report = scan_instance(pack_folder, options(), c.limits);
        ASSERT_TRUE(report.has_value()) << report.error().display();
        std::vector<const model::Finding*> unread;
        std::vector<const model::Finding*> missing;
        for (const auto& issue : report->issues) {
            if (issue.id.starts_with("nested-unread-"))
                unread.push_back(&issue);
            if (issue.id.starts_with("missing-dep-"))
                missing.push_back(&issue);
        }
        ASSERT_EQ(unread.size(), c.expected_unread);
        // Each unread jar's library is the one dependency left, and only possibly missing.
        ASSERT_EQ(missing.size(), c.expected_unread);
        // Pairing the two lists by index relies on both having the same length, checked above, and
        // on the rows leaving at most one jar unread. Rows with more unread jars would need both
        // lists in the same order.
        for (size_t index = 0; index < unread.size(); ++index) {
            const std::string& file = unread[index]->affected_mods.at(0).file_name;
            EXPECT_EQ(unread[index]->title, "Could not read the nested jars of " + file);
            EXPECT_NE(unread[index]->explanation.find(c.bound), std::string::npos)
                << unread[index]->explanation;
            // The prefix bundle- has 7 characters and .jar has 4, so 11 are taken off the length.
            // For bundle-2.jar, 12 characters long, this leaves one character from position 7: 2.
            const std::string number = file.substr(7, file.size() - 11); // bundle-N.jar
            EXPECT_EQ(missing[index]->id, "missing-dep-usermod-lib-" + number);
            // The same missing library would be Blocking if every inner jar had been read. An
            // unread jar may hold it, so the finding is weakened to a warning.
            EXPECT_EQ(missing[index]->severity, model::Severity::Warning);
            EXPECT_EQ(missing[index]->title, "usermod requires mod lib-" + number + ", which may be missing");
            EXPECT_NE(missing[index]->explanation.find("bundled in " + file + ","), std::string::npos)
                << missing[index]->explanation;
        }
    }
}

// With no launcher file and no mod to infer from, both the game version and the loader stay
// unknown, which gives the two info findings. An empty mods folder is a valid instance, whereas a
// folder without mods is an error.
TEST_F(ScanTest, EmptyModsFolder) {
    const fs::path empty = m_scratch.path() / "Empty";
    fs::create_directories(empty / "mods");
    auto report = scan_instance(empty, options());
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_TRUE(report->instance.mods.empty());
    EXPECT_EQ(test_mods::ids_of(report->issues),
              (std::vector<std::string>{"unknown-minecraft-version", "unknown-loader-version"}));
    EXPECT_EQ(report->summary, (model::ScanSummary{0, 0, 2, 0}));
}

// Pins which failure wins when several are possible. The data directory is settled before the
// instance is looked at, so a missing rules file is reported even for an instance that does not
// exist. A manifest failure comes later, so an invalid instance is reported ahead of it.
TEST_F(ScanTest, BrokenDataFailsTheScan) {
    const std::string ids_path = (data() / "data" / "client-mod-ids.json").string();
    const std::string rules_path = (data() / "rules" / "rules.json").string();
    struct Case {
        std::string_view name;
        fs::path file;
        std::optional<std::string> content; // none: remove the file
        fs::path instance;
        std::string message;
    };
    // Columns count characters from 1. In the two rows with a bad rule, 128 characters precede the
    // value of when. The number 5 is at 129 and the brace after it at 130, the column reported.
    // With brackets instead, three levels are already open, so column 253 is the 125th bracket and
    // the 128th level. The row with the file named unused leaves the good data as it is; only its
    // instance is wrong.
    const Case cases[] = {
        {"no rules file, even for a missing instance", data() / "rules" / "rules.json", std::nullopt,
         m_scratch.path() / "missing",
         "Data directory " + data().string() + " does not contain rules/rules.json"},
        {"no client ids", data() / "data" / "client-mod-ids.json", std::nullopt, pack(),
         "Failed to read client mod db at " + ids_path + ": No such file or directory (os error 2)"},
        {"client ids of the wrong shape", data() / "data" / "client-mod-ids.json", R"({"ids": {"a": 1}})",
         pack(), "JSON error: invalid type: map, expected a sequence at line 1 column 8"},
        {"rules with a bad condition", data() / "rules" / "rules.json",
         R"({"version": 1, "rules": [{"id": "r", "type": "t", "severity": "s", "confidence": "c", "title": "T", "explanation": "E", "when": 5}]})",
         pack(),
         "JSON error: data did not match any variant of untagged enum RuleCondition at line 1 column 130"},
        {"rules nested too deep", data() / "rules" / "rules.json",
         R"({"version": 1, "rules": [{"id": "r", "type": "t", "severity": "s", "confidence": "c", "title": "T", "explanation": "E", "when": )" +
             std::string(100000, '['),
         pack(), "JSON error: recursion limit exceeded at line 1 column 253"},
        {"malformed manifest after the static checks", data() / "manifests" / "create-6.json",
         "{\"anchorMod\": 1}", pack(),
         "JSON error: invalid type: integer `1`, expected a string at line 1 column 15"},
        {"instance without mods folder", data() / "unused", std::string(), m_scratch.path(),
         "Invalid instance: No mods/ folder in " + m_scratch.path().string() +
             ". Point scan at a Minecraft instance or folder containing mods/."},
        // The manifest is read before the jars, but its failure is reported in its place.
        {"malformed manifest and an instance without mods folder", data() / "manifests" / "create-6.json",
         "{\"anchorMod\": 1}", m_scratch.path(),
         "Invalid instance: No mods/ folder in " + m_scratch.path().string() +
             ". Point scan at a Minecraft instance or folder containing mods/."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp(); // every row starts from the good data directory
        if (c.content)
            write_file(c.file, *c.content);
        else
            fs::remove(c.file);
        // Row content is written after SetUp and before the scan, so exactly one data file differs
        // from the good set, or none where the row is about the instance.
        auto report = scan_instance(c.instance, options());
        ASSERT_TRUE(report.is_error());
        EXPECT_EQ(report.error().display(), c.message);
    }
}

// The classes of each jar are searched in the reading that lists it, before the scan knows whether
// the check applies; the findings must be those of the check run on its own over the listed mods,
// whatever order the jars were read in and whichever of them the listing searched.
TEST(ScanClassCheck, SearchedWhileListingAsByTheCheckOnItsOwn) {
    // Uses a data directory of its own with no rules and no client-only ids, so what the rows
    // compare comes from the manifest and the jars alone.
    ScratchFolder scratch;
    const fs::path data = scratch.path() / "data";
    write_file(data / "rules" / "rules.json", R"({"version": 1, "rules": []})");
    write_file(data / "data" / "client-mod-ids.json", R"({"ids": []})");
    write_file(data / "manifests" / "create-6.json", manifest_json);
    const auto meta = [](std::string_view id, std::string_view version = "1.0") {
        return Entry("fabric.mod.json", fabric_json(id, "Name of " + std::string(id), version));
    };
    // The class is written with dots here, while the manifest and the fixture's addon use slashes.
    // Rows that expect a finding therefore need the dotted form to be recognised too.
    const Entry old_class("o/A.class", "calls com.simibubi.create.foundation.utility.Lang");
    struct Jar {
        std::string name;
        std::vector<Entry> entries;
    };
    // One anchor and 40 addons, each of which must be reported. That many jars gives the parallel
    // reading room to finish them in varying order.
    std::vector<Jar> many = {{"create.jar", {meta("create", "6.0.4")}}};
    std::vector<std::string> many_expected;
    for (int index = 0; index < 40; ++index) {
        // Counting from 100 keeps each number at three digits, addon100 to addon139, so the
        // expected ids are built in text order and match the sorted result without a sort of their
        // own.
        const std::string id = "addon" + std::to_string(100 + index);
        many.push_back({id + ".jar", {meta(id), old_class}});
        many_expected.push_back("bytecode-create-" + id);
    }
    struct Case {
        std::string_view name;
        std::vector<Jar> jars;
        bool include_disabled;
        std::vector<std::string> expected;
    };
    // An anchor counts by its mod id, not its file name. The first enabled one decides: version
    // 5.0 in a-create.jar turns the check off although b-create.jar is in range. A disabled anchor
    // does not count even when disabled jars are listed. An addon whose id merely starts with
    // create is still searched, and a jar without metadata gives no finding although it names the
    // removed class.
    const Case cases[] = {
        {"the anchor read first",
         {{"create.jar", {meta("create", "6.0.4")}},
          {"old.jar", {meta("old"), old_class}},
          {"new.jar", {meta("new"), Entry("n/B.class", "net/createmod/catnip")}}},
         false,
         {"bytecode-create-old"}},
        {"an anchor whose file name does not say so",
         {{"zz-core.jar", {meta("create", "6.0.4")}}, {"a-old.jar", {meta("old"), old_class}}},
         false,
         {"bytecode-create-old"}},
        {"the first anchor outside the range",
         {{"a-create.jar", {meta("create", "5.0")}},
          {"b-create.jar", {meta("create", "6.0.4")}},
          {"c-old.jar", {meta("old"), old_class}}},
         false,
         {}},
        {"only a disabled anchor",
         {{"disabled/create.jar", {meta("create", "6.0.4")}}, {"old.jar", {meta("old"), old_class}}},
         true,
         {}},
        {"an addon named like the anchor",
         {{"create.jar", {meta("create", "6.0.4")}}, {"create-old.jar", {meta("create-old"), old_class}}},
         false,
         {"bytecode-create-create-old"}},
        {"a jar without metadata",
         {{"create.jar", {meta("create", "6.0.4")}}, {"nometa.jar", {old_class}}},
         false,
         {}},
        {"many addons read at once", many, false, many_expected},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pack = scratch.path() / ("pack-" + std::to_string(index++));
        for (const Jar& jar : c.jars)
            write_jar(pack / "mods" / jar.name, jar.entries);
        auto report = scan_instance(pack, model::ScanOptions{data, c.include_disabled});
        ASSERT_TRUE(report.has_value()) << report.error().display();
        std::vector<std::string> found;
        // These packs have no launcher file and can give other findings as well, so the class-file
        // findings are picked out by their rule id.
        for (const auto& issue : report->issues)
            if (issue.rule_id == "create-6-api-sniff")
                found.push_back(issue.id);
        // The report is ordered by title and the check on its own has its own order, so both lists
        // are sorted before they are compared.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.expected);
        // Runs on the mods the scan has just listed, so both results rest on the same records. A
        // difference would point to the search made while listing.
        auto on_its_own = sniff_create6_api(report->instance, data);
        ASSERT_TRUE(on_its_own.has_value()) << on_its_own.error().display();
        std::vector<std::string> alone = test_mods::ids_of(*on_its_own);
        std::sort(alone.begin(), alone.end());
        EXPECT_EQ(alone, c.expected);
    }
}

// 2999999999 ns is just short of 3000 ms and gives 2999, and 999999 ns is just short of 1 ms and
// gives 0. A small negative duration gives 0 instead of wrapping to a huge unsigned number.
TEST(ScanDuration, WholeMillisecondsRoundedDown) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(duration_milliseconds(nanoseconds(2'999'999'999)), 2999u);
    EXPECT_EQ(duration_milliseconds(nanoseconds(999'999)), 0u);
    EXPECT_EQ(duration_milliseconds(nanoseconds(-5)), 0u);
}

} // namespace
} // namespace kiv::scan
