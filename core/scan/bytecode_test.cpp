/*
 * Tests the removed-API check from the inside out: first the byte search on strings, then the
 * search of single jars, then whole findings. The search is also compared with a plain one over
 * random input, since its window can jump over a match if a shift is wrong. The jar tests pin
 * entry order, the two size limits, the entry limit and the kinds of damage that end a search.
 * SniffTest writes a data directory and addon jars and runs sniff_create6_api over lists of mods
 * made by hand, without a listing that visits jars. Its last test uses the shipped manifest
 * instead.
 */
#include "core/scan/bytecode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/modfile/test_jar.h"
#include "core/rules/test_support.h"
#include "core/scan/test_mods.h"

namespace kiv::scan {
namespace {

namespace fs = std::filesystem;
using modfile::test_jar::Entry;
using modfile::test_jar::write_jar;
using rules::test_support::ScratchFolder;
using rules::test_support::write_file;

// Returns the needle's text and not its index, so the cases can expect the slash form even where
// the content held the dotted one.
std::optional<std::string> first_needle(const std::vector<std::string>& needles, std::string_view content) {
    const NeedleSearch search(needles);
    const auto found = search.first_needle_in(content);
    if (!found)
        return std::nullopt;
    return search.needle(*found);
}

TEST(Bytecode, NeedleSearch) {
    struct Case {
        std::string_view name;
        std::vector<std::string> needles;
        std::string content;
        std::optional<std::string> expected;
    };
    // The length is given because the literal holds zero bytes, at which a plain conversion would
    // stop. These are the magic number and version that begin a class file.
    const std::string class_bytes = std::string("\xCA\xFE\xBA\xBE\0\0\0\x3d", 8);
    // The slash case sets the name as a class file's constant pool does: tag 1, then the 16-bit
    // length 10, then the ten bytes of "com/a/Lang". In "short needles" the slash sorts before
    // 'b', so "a/b" has index 0 and "ab" index 1; the content holds only "a.b", the dotted form of
    // the former. The cases without a match include content that lacks the last letter and content
    // shorter than the window.
    const Case cases[] = {
        {"slash form",
         {"com/a/Lang"},
         class_bytes + std::string("\x01\0\x0a", 3) + "com/a/Lang",
         "com/a/Lang"},
        {"dotted form", {"com/a/Lang"}, "Lcom.a.Lang;", "com/a/Lang"},
        {"no occurrence", {"com/a/Lang"}, "com/a/Lan", std::nullopt},
        {"first in byte order wins over first in content",
         {"com/z/Late", "com/b/Early"},
         "com/z/Late ... com/b/Early",
         "com/b/Early"},
        {"a needle found in dotted form still sorts first",
         {"com/b/B", "com/a/A"},
         "com/b/B com.a.A",
         "com/a/A"},
        {"empty needle skipped", {"", "x/Y"}, "anything", std::nullopt},
        {"short needles", {"ab", "a/b"}, "xx a.b", "a/b"},
        {"needle at the very end", {"com/a/Lang"}, "xxxxcom/a/Lang", "com/a/Lang"},
        {"prefix needle covers inner classes", {"com/a/Lerp"}, "com/a/Lerp$Chaser", "com/a/Lerp"},
        {"repeated needle", {"q/R", "q/R"}, "q.R", "q/R"},
        {"content shorter than a needle", {"com/a/Lang"}, "com", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_needle(c.needles, c.content), c.expected);
    }
}

// The search moves its window by up to the length of the shortest form; over many small random
// cases from a narrow alphabet (so that forms overlap, share blocks and sit at the very edges) it
// must find what a plain search of each needle in order finds.
TEST(Bytecode, NeedleSearchAgreesWithAPlainSearch) {
    // A fixed seed gives the same cases in each run, so a failure can be repeated. The engine's
    // sequence is set by the standard, and taking the remainder avoids the library's
    // distributions, whose results may differ between implementations.
    std::mt19937 random(20240517);
    const auto pick = [&](size_t below) { return static_cast<size_t>(random() % below); };
    const std::string alphabet = "ab/.c";
    const auto text = [&](size_t length) {
        std::string out;
        for (size_t index = 0; index < length; ++index)
            out += alphabet[pick(alphabet.size())];
        return out;
    };
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> needles;
        // One to four needles of zero to seven bytes. Length 0 reaches the skipping of empty
        // needles and length 1 the separate search for single bytes; the longer ones go through
        // the window, whose size changes with the shortest of them.
        for (size_t count = 1 + pick(4); count > 0; --count)
            needles.push_back(text(pick(8)));
        // At most 119 bytes, and at times none, so content shorter than the window comes up too.
        const std::string content = text(pick(120));
        std::vector<std::string> sorted = needles;
        std::sort(sorted.begin(), sorted.end());
        std::optional<std::string> expected;
        // Walking the needles in sorted order and stopping at the first hit gives the answer that
        // NeedleSearch reaches by keeping the lowest index. Repeated needles need no care here, as
        // the first copy already ends the loop.
        for (const std::string& needle : sorted) {
            std::string dotted = needle;
            std::replace(dotted.begin(), dotted.end(), '/', '.');
            // std::string::find succeeds for an empty needle, so without this test the plain
            // search would report one that NeedleSearch leaves out.
            if (!needle.empty() &&
                (content.find(needle) != std::string::npos || content.find(dotted) != std::string::npos)) {
                expected = needle;
                break;
            }
        }
        SCOPED_TRACE("content " + content);
        // Ends the test at the first difference, so that one fault does not print thousands of
        // failures; the trace holds the content that caused it.
        ASSERT_EQ(first_needle(needles, content), expected);
    }
}

TEST(Bytecode, ClassEntryCapAndOrder) {
    ScratchFolder scratch;
    const NeedleSearch needles({"com/old/Api"});
    // Writes the resources first, then the fillers, then the entry with the reference. The
    // reference is therefore class number filler_classes + 1, whatever the number of resources.
    auto jar_with = [&](std::string name, size_t filler_classes, std::string reference_entry,
                        size_t resources) {
        std::vector<Entry> entries;
        for (size_t index = 0; index < resources; ++index)
            entries.emplace_back("assets/r" + std::to_string(index) + ".json", "{}");
        // The filler text holds no needle, so the search has to go through all of these before it
        // can reach the reference.
        for (size_t index = 0; index < filler_classes; ++index)
            entries.emplace_back("a/C" + std::to_string(index) + ".class", "class bytes");
        entries.emplace_back(reference_entry, "refers to com.old.Api here");
        const fs::path path = scratch.path() / name;
        write_jar(path, entries);
        return path;
    };
    struct Case {
        std::string_view name;
        fs::path jar;
        bool found;
    };
    // With 399 fillers the reference is the 400th class and is still read; with 400 it is the
    // 401st and is not. In the third case 50 resources make it the 450th entry but still the 400th
    // class, so a cap that counted all entries would miss it. The last two cases hold the
    // reference in an entry whose name does not end in ".class".
    const Case cases[] = {
        {"400th class entry is read", jar_with("at-400.jar", 399, "z/Ref.class", 0), true},
        {"401st class entry is not", jar_with("at-401.jar", 400, "z/Ref.class", 0), false},
        {"other entries do not count", jar_with("resources.jar", 399, "z/Ref.class", 50), true},
        {"only .class entries are searched", jar_with("text.jar", 0, "z/Ref.txt", 0), false},
        {"class suffix is case-sensitive", jar_with("upper.jar", 0, "z/Ref.CLASS", 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = scan_jar_class_bytes(c.jar, needles);
        // Passing the cap must give an empty result and not an error, so success is asserted
        // before the answer is looked at.
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->has_value(), c.found);
    }
}

// The hit of a jar is the first class entry in archive order that holds any needle; only within
// that entry does the sorted order of the needles decide.
TEST(Bytecode, FirstClassEntryWithANeedleDecides) {
    ScratchFolder scratch;
    // Given in reverse order on purpose: once sorted, com/a/Early has index 0 and com/z/Late index
    // 1.
    const NeedleSearch needles({"com/z/Late", "com/a/Early"});
    struct Case {
        std::string_view name;
        std::vector<Entry> entries;
        std::optional<std::string> expected;
    };
    // In the first case One.class ends the search with com/z/Late, so Two.class and its
    // earlier-sorted needle are never read. The second puts both needles in one entry, where byte
    // order decides even though the later-sorted one stands first. In the third the readme names a
    // needle too, which must not count. The last cuts one letter off each needle.
    const Case cases[] = {
        {"earlier entry wins over an earlier-sorted needle",
         {Entry("p/One.class", "uses com/z/Late"), Entry("p/Two.class", "uses com/a/Early")},
         "com/z/Late"},
        {"both needles in one entry: the first in byte order",
         {Entry("p/One.class", "uses com.z.Late and com/a/Early")},
         "com/a/Early"},
        {"resources before the class are passed over",
         {Entry("p/readme.txt", "com/a/Early"), Entry("p/One.class", "com/z/Late")},
         "com/z/Late"},
        {"classes without any needle",
         {Entry("p/One.class", "com/a/Earl"), Entry("p/Two.class", "com.z.Lat")},
         std::nullopt},
    };
    // Gives each case a jar file of its own in the shared scratch folder.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path jar = scratch.path() / ("order-" + std::to_string(index++) + ".jar");
        write_jar(jar, c.entries);
        auto result = scan_jar_class_bytes(jar, needles);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(*result, c.expected);
    }
}

TEST(Bytecode, UnreadableJarsFail) {
    ScratchFolder scratch;
    const NeedleSearch needles({"com/old/Api"});
    write_file(scratch.path() / "not-a-zip.jar", "PK but not really");
    // The encrypted entry is a resource that is never read, and the class behind it is readable
    // and holds the needle. An error is therefore possible only if entries passed over are checked
    // as well.
    write_jar(scratch.path() / "encrypted.jar",
              {Entry("secret.bin", "x", 0, 0x0801), Entry("z/Ref.class", "com/old/Api")});
    // The needle is in the content, yet the result must be an error: a failed read ends the search
    // before the bytes are looked at.
    write_jar(scratch.path() / "bad-crc.jar", {Entry("z/Ref.class", "com/old/Api", 8, 0x0800, 1234u)});
    // missing.jar is never written, which covers the failure to open the file at all.
    for (const char* name : {"missing.jar", "not-a-zip.jar", "encrypted.jar", "bad-crc.jar"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(scan_jar_class_bytes(scratch.path() / name, needles).is_error());
    }
    // An entry passed over is checked from the central directory alone: its local header is not
    // read, so damage there does not end the search.
    std::string damaged =
        modfile::test_jar::zip_bytes({Entry("readme.txt", "x"), Entry("z/Ref.class", "com/old/Api")});
    // Offset 0 lies in the readme's header because that entry is written first. The header of the
    // class entry has to stay whole, as that entry is really opened.
    damaged[0] = 'X'; // the first local header's signature
    write_file(scratch.path() / "damaged-readme.jar", damaged);
    auto found = scan_jar_class_bytes(scratch.path() / "damaged-readme.jar", needles);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(*found, "com/old/Api");
}

// Classes that inflate to far more than real ones: one entry may hold 16 MiB, and one jar's
// search may inflate 64 MiB in all, so a small jar of huge classes cannot hold up a scan.
TEST(Bytecode, ClassBytesAreBounded) {
    ScratchFolder scratch;
    const NeedleSearch needles({"com/old/Api"});
    // The needle is 11 bytes long, so the zeros and the needle add up to exactly `size`, which
    // must be at least 11. It stands at the very end, so the whole entry has to be searched to
    // find it.
    const auto padded_class = [](size_t size) { return std::string(size - 11, '\0') + "com/old/Api"; };
    struct Case {
        std::string_view name;
        size_t classes;
        size_t class_size;
        std::string expected;
    };
    // Four classes of 16 MiB come to 67108864 bytes, exactly the jar's cap, and pass. Five of 15
    // MiB each stay under the entry cap, but after four of them only 4 MiB are left and the fifth
    // is refused. One byte more than 16 MiB, 16777217, fails on the entry cap while the jar's
    // total is still far off.
    const Case cases[] = {
        {"a class at the entry cap", 1, 16 << 20, "com/old/Api"},
        {"a class past the entry cap", 1, (16 << 20) + 1,
         "IO error: entry z/C0.class is 16777217 bytes, more than the 16777216 bytes allowed"},
        {"classes within the jar's cap", 4, 16 << 20, "com/old/Api"},
        {"classes past the jar's cap", 5, 15 << 20,
         "IO error: the class entries inflate to more than the 67108864 bytes allowed"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Entry> entries;
        // Only the last class names the needle, so every class is read.
        for (size_t number = 0; number < c.classes; ++number)
            entries.emplace_back("z/C" + std::to_string(number) + ".class",
                                 number + 1 == c.classes ? padded_class(c.class_size)
                                                         : std::string(c.class_size, '\0'));
        const fs::path jar = scratch.path() / ("big-" + std::to_string(index++) + ".jar");
        write_jar(jar, entries);
        auto result = scan_jar_class_bytes(jar, needles);
        // Folds the three possible outcomes into one string: the needle found, "none", or the
        // error's text. A case that fails in an unexpected way then shows what it gave instead.
        EXPECT_EQ(result ? result->value_or("none") : result.error().display(), c.expected);
    }
}

// Sets up a data directory and two addon jars for each test, and builds the mod records that point
// to them. create.jar is never written, though the tests list it: the anchor is judged by its
// record alone, and its file is not opened.
class SniffTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The data directory is recognised by rules/rules.json; without it the check fails before
        // it looks for the manifest. An empty rule list is enough.
        write_file(m_scratch.path() / "data" / "rules" / "rules.json", R"({"version": 1, "rules": []})");
        // Lang stands in both lists, so the joined needles hold it twice and the search has to
        // drop the repeat.
        write_manifest(R"({"anchorMod": "create", "anchorVersionRange": ">=6.0.0-alpha, <7",
            "removedClasses": ["com/simibubi/create/foundation/utility/Lang", "com/simibubi/create/foundation/utility/Couple"],
            "removedSignatures": ["com/simibubi/create/foundation/utility/Lang"], "message": "Update the addon.",
            "title": "Create 6"})");
        // Names Couple in dotted form and Lang in slash form within one class, so a single finding
        // covers both forms and the choice between two hits.
        write_jar(jar_path("old-addon.jar"),
                  {Entry("a/A.class", "uses com.simibubi.create.foundation.utility.Couple "
                                      "and com/simibubi/create/foundation/utility/Lang")});
        // Ends in the same class name, Couple, but in another package, so matching on the short
        // name would wrongly report it.
        write_jar(jar_path("new-addon.jar"), {Entry("b/B.class", "uses net/createmod/catnip/data/Couple")});
    }

    // Replaces the manifest of SetUp, which lets a test change it between two calls; each call of
    // sniff_create6_api reads the file anew.
    void write_manifest(std::string_view text) {
        write_file(m_scratch.path() / "data" / "manifests" / "create-6.json", text);
    }
    fs::path jar_path(std::string_view name) const { return m_scratch.path() / "mods" / name; }
    std::optional<fs::path> data_dir() const { return m_scratch.path() / "data"; }

    // file_path must be the full path in the scratch folder, because the check opens the jar by
    // it. The display name is derived from the id, so the expected texts can be told from ids and
    // file names.
    model::ModInfo mod(std::string file, std::string id, std::string version = "1.0.0",
                       bool disabled = false) {
        model::ModInfo info = test_mods::mod_jar(file, std::move(id), std::move(version), disabled);
        info.file_path = jar_path(file).string();
        info.display_name = "Name of " + info.mod_id;
        return info;
    }

    model::InstanceInfo instance_with(std::vector<model::ModInfo> mods) {
        model::InstanceInfo instance;
        instance.mods = std::move(mods);
        return instance;
    }

    // A failed check is recorded as a test failure and then gives an empty list, so a case that
    // expects no findings cannot pass because of an error. ASSERT_TRUE would not compile here, as
    // it returns without a value.
    std::vector<std::string> finding_ids(const model::InstanceInfo& instance) {
        auto findings = sniff_create6_api(instance, data_dir());
        EXPECT_TRUE(findings.has_value()) << findings.error().display();
        return findings ? test_mods::ids_of(*findings) : std::vector<std::string>{};
    }

    ScratchFolder m_scratch;
};

TEST_F(SniffTest, FindingForAnAddonNamingRemovedApi) {
    auto findings =
        sniff_create6_api(instance_with({mod("create.jar", "create", "6.0.4"),
                                         mod("old-addon.jar", "oldaddon"), mod("new-addon.jar", "newaddon")}),
                          data_dir());
    ASSERT_TRUE(findings.has_value()) << findings.error().display();
    // Asserted before the first element is taken. It also shows that new-addon.jar and the anchor
    // itself give no finding.
    ASSERT_EQ(findings->size(), 1u);
    const model::Finding& finding = (*findings)[0];
    EXPECT_EQ(finding.id, "bytecode-create-oldaddon");
    EXPECT_EQ(finding.severity, model::Severity::Blocking);
    EXPECT_EQ(finding.confidence, model::Confidence::High);
    EXPECT_EQ(finding.title, "Name of oldaddon may be incompatible with Create 6");
    // Couple sorts before Lang; found in dotted form, reported as written.
    EXPECT_EQ(finding.explanation, "Name of oldaddon references removed Create API "
                                   "`com/simibubi/create/foundation/utility/Couple`. Update the addon.");
    EXPECT_EQ(finding.technical_details, "com/simibubi/create/foundation/utility/Couple");
    EXPECT_EQ(finding.rule_id, "create-6-api-sniff");
    EXPECT_EQ(finding.sources, std::vector<std::string>{"bytecode"});
    // Only the addon is listed as affected, not the anchor mod whose version set off the check.
    ASSERT_EQ(finding.affected_mods.size(), 1u);
    EXPECT_EQ(finding.affected_mods[0].file_name, "old-addon.jar");
    ASSERT_EQ(finding.suggested_actions.size(), 1u);
    // The expected action stands in parentheses because the macro would otherwise split its
    // arguments at the commas inside the braces.
    EXPECT_EQ(
        finding.suggested_actions[0],
        (model::SuggestedAction{"disable-mod", "Disable incompatible addon", "disable-mod", std::nullopt}));
}

TEST_F(SniffTest, WhichJarsAreSearched) {
    // This jar holds a removed name and is used in three roles below: as a second anchor jar, as a
    // disabled mod and as an ordinary addon. Only the last may give a finding.
    write_jar(jar_path("create-extra.jar"),
              {Entry("c/C.class", "com/simibubi/create/foundation/utility/Lang")});
    write_file(jar_path("broken.jar"), "not a zip");
    struct Case {
        std::string_view name;
        std::vector<model::ModInfo> mods;
        std::vector<std::string> expected;
    };
    // Most cases change one condition of a list that would otherwise give a finding. With two
    // anchor jars the first decides: 0.5.1.f is outside the range, so 6.0.0 behind it does not
    // help. The range begins at 6.0.0-alpha, which sorts before 6.0.0-beta.3, so the beta counts.
    // In the last case the broken jar is passed over, and the findings of the two behind it keep
    // the order of the mods.
    const Case cases[] = {
        {"no anchor", {mod("old-addon.jar", "oldaddon")}, {}},
        {"only a disabled anchor",
         {mod("create.jar", "create", "6.0.4", true), mod("old-addon.jar", "oldaddon")},
         {}},
        {"first anchor outside the range",
         {mod("create.jar", "create", "0.5.1.f"), mod("create2.jar", "create", "6.0.0"),
          mod("old-addon.jar", "oldaddon")},
         {}},
        {"anchor version unparseable",
         {mod("create.jar", "create", "${file.jarVersion}"), mod("old-addon.jar", "oldaddon")},
         {}},
        {"pre-release anchor in range",
         {mod("create.jar", "create", "6.0.0-beta.3"), mod("old-addon.jar", "oldaddon")},
         {"bytecode-create-oldaddon"}},
        {"other anchor jars are never searched",
         {mod("create.jar", "create", "6.0.4"), mod("create-extra.jar", "create")},
         {}},
        {"unknown ids and disabled jars are skipped",
         {mod("create.jar", "create", "6.0.4"), mod("old-addon.jar", "unknown"),
          mod("create-extra.jar", "extra", "1", true)},
         {}},
        {"a damaged jar among good ones",
         {mod("create.jar", "create", "6.0.4"), mod("broken.jar", "broken"), mod("old-addon.jar", "oldaddon"),
          mod("create-extra.jar", "extra")},
         {"bytecode-create-oldaddon", "bytecode-create-extra"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(finding_ids(instance_with(c.mods)), c.expected);
    }
}

TEST_F(SniffTest, ManifestStates) {
    const model::InstanceInfo instance =
        instance_with({mod("create.jar", "create", "6.0.4"), mod("old-addon.jar", "oldaddon")});
    // The range takes any version and the addon's jar is unchanged, so the empty lists are the
    // only reason for finding nothing.
    write_manifest(
        R"({"anchorMod": "create", "anchorVersionRange": "*", "removedClasses": [], "removedSignatures": [],
                       "message": "m", "title": "t"})");
    EXPECT_EQ(finding_ids(instance), std::vector<std::string>{});

    // Leaves out a required field, which must fail the check instead of passing for an empty list.
    // The error points to column 72, the closing brace, since only there is the field known to be
    // absent.
    write_manifest(R"({"anchorMod": "create", "anchorVersionRange": "*", "removedClasses": []})");
    auto malformed = sniff_create6_api(instance, data_dir());
    ASSERT_TRUE(malformed.is_error());
    EXPECT_EQ(malformed.error().kind(), CoreErrorKind::Json);
    EXPECT_EQ(malformed.error().text(), "missing field `removedSignatures` at line 1 column 72");

    // The file has to go before a folder of the same name can be made. A missing manifest and a
    // folder in its place both count as no manifest, which is no error.
    fs::remove(m_scratch.path() / "data" / "manifests" / "create-6.json");
    EXPECT_EQ(finding_ids(instance), std::vector<std::string>{});
    fs::create_directories(m_scratch.path() / "data" / "manifests" / "create-6.json");
    EXPECT_EQ(finding_ids(instance), std::vector<std::string>{});

    // A data directory that was given but does not hold rules/rules.json is an error, unlike a
    // missing manifest.
    auto no_data_dir = sniff_create6_api(instance, m_scratch.path() / "nowhere");
    ASSERT_TRUE(no_data_dir.is_error());
    EXPECT_EQ(no_data_dir.error().display(), "Data directory " + (m_scratch.path() / "nowhere").string() +
                                                 " does not contain rules/rules.json");
}

// The manifest that ships with the application names the Create 0.5 classes that addons use
// most and that Create 6 no longer has, and none that Create 6 still has: a name also matches the
// longer names that begin with it, so listing a class that still exists (KineticBlockEntity)
// would report working addons.
TEST_F(SniffTest, ShippedManifestFindsAddonsOfCreate05Only) {
    // Passed as the data directory in place of the fixture's own, so it has to hold
    // rules/rules.json and manifests/create-6.json. Without the manifest, each case that expects a
    // needle would fail.
    const std::filesystem::path shipped = KIV_SOURCE_DIR;
    struct Case {
        std::string_view name;
        std::string class_text;
        std::optional<std::string> expected; // the needle reported; none: no finding
    };
    // Most needles are whole class names and come back as written, also when the content has the
    // dotted form or wraps the name in L and a semicolon. Two are folders that end in a slash:
    // RotatingData is reported as ".../base/flwdata/", and one needle thus covers the whole
    // folder. The last case names IHaveGoggleInformation under api/, while the removed one lies
    // under content/, so the two do not match. It also holds KineticBlockEntityVisual, which
    // KineticBlockEntityInstance must not match.
    const Case cases[] = {
        {"goggle information", "com/simibubi/create/content/equipment/goggles/IHaveGoggleInformation",
         "com/simibubi/create/content/equipment/goggles/IHaveGoggleInformation"},
        {"movement behaviour", "Lcom/simibubi/create/content/contraptions/behaviour/MovementBehaviour;",
         "com/simibubi/create/content/contraptions/behaviour/MovementBehaviour"},
        {"stress defaults", "com/simibubi/create/content/kinetics/BlockStressDefaults",
         "com/simibubi/create/content/kinetics/BlockStressDefaults"},
        {"stress values", "com/simibubi/create/content/kinetics/BlockStressValues",
         "com/simibubi/create/content/kinetics/BlockStressValues"},
        {"kinetic instance", "com/simibubi/create/content/kinetics/base/KineticBlockEntityInstance",
         "com/simibubi/create/content/kinetics/base/KineticBlockEntityInstance"},
        {"single rotating instance", "com/simibubi/create/content/kinetics/base/SingleRotatingInstance",
         "com/simibubi/create/content/kinetics/base/SingleRotatingInstance"},
        {"a class of the flwdata folder", "com/simibubi/create/content/kinetics/base/flwdata/RotatingData",
         "com/simibubi/create/content/kinetics/base/flwdata/"},
        {"animation ticks", "com/simibubi/create/foundation/utility/AnimationTickHolder",
         "com/simibubi/create/foundation/utility/AnimationTickHolder"},
        {"voxel shaper", "com/simibubi/create/foundation/utility/VoxelShaper",
         "com/simibubi/create/foundation/utility/VoxelShaper"},
        {"ponder registration", "com/simibubi/create/foundation/ponder/PonderRegistrationHelper",
         "com/simibubi/create/foundation/ponder/PonderRegistrationHelper"},
        {"a ponder element", "com/simibubi/create/foundation/ponder/element/InputWindowElement",
         "com/simibubi/create/foundation/ponder/element/"},
        {"screen", "com/simibubi/create/foundation/gui/AbstractSimiScreen",
         "com/simibubi/create/foundation/gui/AbstractSimiScreen"},
        {"config base", "com/simibubi/create/foundation/config/ConfigBase",
         "com/simibubi/create/foundation/config/ConfigBase"},
        {"placement helper interface", "com/simibubi/create/foundation/placement/IPlacementHelper",
         "com/simibubi/create/foundation/placement/IPlacementHelper"},
        {"placement helpers, dotted as reflection writes them",
         "com.simibubi.create.foundation.placement.PlacementHelpers",
         "com/simibubi/create/foundation/placement/PlacementHelpers"},
        {"placement offset", "com/simibubi/create/foundation/placement/PlacementOffset",
         "com/simibubi/create/foundation/placement/PlacementOffset"},
        {"sprite shift entry", "com/simibubi/create/foundation/block/render/SpriteShiftEntry",
         "com/simibubi/create/foundation/block/render/SpriteShiftEntry"},
        {"sprite shifter", "com/simibubi/create/foundation/block/render/SpriteShifter",
         "com/simibubi/create/foundation/block/render/SpriteShifter"},
        {"classes that Create 6 still has",
         "Lcom/simibubi/create/content/kinetics/base/KineticBlockEntity; "
         "com/simibubi/create/content/kinetics/base/KineticBlockEntity "
         "com.simibubi.create.content.kinetics.base.KineticBlockEntity "
         "com/simibubi/create/content/kinetics/base/KineticBlockEntityVisual "
         "com/simibubi/create/foundation/placement/PoleHelper "
         "com/simibubi/create/api/equipment/goggles/IHaveGoggleInformation",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the same jar in each case. That works because each call below prepares a new
        // check, which remembers no outcome from the case before.
        write_jar(jar_path("addon.jar"), {Entry("a/A.class", c.class_text)});
        auto findings = sniff_create6_api(
            instance_with({mod("create.jar", "create", "6.0.6"), mod("addon.jar", "addon")}), shipped);
        ASSERT_TRUE(findings.has_value()) << findings.error().display();
        // A case without an expected needle has no first finding to look at, so it must leave the
        // loop before the checks below.
        if (!c.expected) {
            EXPECT_EQ(test_mods::ids_of(*findings), std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(findings->size(), 1u);
        EXPECT_EQ((*findings)[0].id, "bytecode-create-addon");
        // The plain string is compared with the optional's value; an empty optional would be
        // unequal, but those cases have already been dealt with.
        EXPECT_EQ((*findings)[0].technical_details, c.expected);
    }
}

} // namespace
} // namespace kiv::scan
