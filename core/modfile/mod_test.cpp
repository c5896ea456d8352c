/*
 * Exercises the jar readers end to end: each test writes jars or other files into its own scratch
 * folder, then compares what read_mod_jar or list_mod_jars returns with expected values.
 * Single-jar tests check field mapping and error kinds, while listing tests check order, skipped
 * files and the unreadable list. The display name helper is tested on bare paths without touching
 * the disk. Global new and delete are replaced for the whole test program, so that one test can
 * make large allocations fail; that test has to restore the limit before others run. Tables of
 * cases drive most checks, with SCOPED_TRACE naming the failing row.
 */
#include "core/modfile/mod.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>

#include <gtest/gtest.h>

#include "core/modfile/test_jar.h"

// While set, every single allocation above this many bytes fails, on any thread, as it would on
// a machine short of memory.
namespace {
// SIZE_MAX switches the hook off, since no size is greater than it. The variable is initialised at
// compile time, so allocations made before main already see this value. A test that lowers it must
// put it back, as it applies to the whole process.
std::atomic<size_t> failing_allocations_above{SIZE_MAX};
} // namespace

// Not inlined, so the compiler never pairs the malloc and free below with new and delete itself.
[[gnu::noinline]] void* operator new(size_t size) {
    // The comparison is strict: with a limit of 1 << 20, a request for 1048576 bytes still
    // succeeds and one for 1048577 throws. Relaxed order is enough because the number stands alone
    // and publishes no other data between threads.
    if (size > failing_allocations_above.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // return a non-null pointer even for size 0. Asking for one byte keeps the two cases apart.
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    // A real shortage ends in the same exception as the artificial limit. An installed new-handler
    // is not consulted.
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so it has to go back through free. The
// default array forms of new and delete forward to these replacements, so arrays are covered too.
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
// The compiler may call this sized form when it knows the object's size. The size is ignored
// because free does not need it.
[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace kiv::modfile {
namespace {

namespace fs = std::filesystem;
using model::DependencyType;
using model::LoaderType;
using model::ModDependency;
using model::ModEnvironment;
using test_jar::Entry;

// Has no displayName, so a jar with this file is expected to show its id, "forgemod", as its name.
// Also used as the good metadata that must lose to, or must not rescue, a fabric.mod.json in the
// same jar.
const char* const good_toml = "modLoader = \"javafml\"\n[[mods]]\nmodId = \"forgemod\"\nversion = \"2.0\"\n";

// The part of a ModInfo that comes from metadata. File name, path and the disabled flag depend on
// where the jar lies and are compared separately where a test cares.
struct Expected {
    std::string mod_id;
    std::string display_name;
    std::string version;
    LoaderType loader;
    ModEnvironment environment;
    // Rows that leave this out still check something: their jar must yield no dependencies at all.
    std::vector<ModDependency> dependencies = {};
};

// The rows pin the fallbacks. A missing id becomes "unknown", a missing name takes the id, a
// missing version becomes "unknown" and a missing environment means Universal. Present but empty
// texts stay empty and do not trigger a fallback. Quilt jars are reported with the Fabric loader,
// and a jar without usable metadata takes its display name from the file stem and has an Unknown
// environment.
TEST(ModJar, MetadataBecomesModInfo) {
    struct Case {
        std::string_view name;
        // Part of the input, not just a label: the rows without metadata expect the stem as
        // display name, so tomlonly.jar must give "tomlonly".
        std::string file_name;
        std::vector<Entry> entries;
        Expected expected;
    };
    // Dependency values reduce to one optional text. A string is kept, a list gives its first
    // string, so ["1.20", "1.20.1"] becomes "1.20", and {}, [17] and [] give no version but keep
    // the dependency. Required ones come first and optional ones after, with keys sorted within
    // each group. For Forge, file order is kept, an entry without modId is dropped (the one with
    // "[1,)"), and a missing mandatory counts as required, as for "forge".
    const Case cases[] = {
        {"fabric with only an id",
         "sodium.jar",
         {{"fabric.mod.json", R"({"id": "sodium"})"}},
         {"sodium", "sodium", "unknown", LoaderType::Fabric, ModEnvironment::Universal}},
        {"fabric without id and name",
         "x.jar",
         {{"fabric.mod.json", R"({"version": "3"})"}},
         {"unknown", "unknown", "3", LoaderType::Fabric, ModEnvironment::Universal}},
        {"fabric dependencies, depends then suggests, keys sorted",
         "deps.jar",
         {{"fabric.mod.json",
           R"({"id": "d", "name": "Deps", "depends": {"minecraft": ["1.20", "1.20.1"], "fabricloader": ">=0.15",
               "cloth-config": {}, "java": [17], "empty": []}, "suggests": {"modmenu": ">=7.0"}})"}},
         {"d",
          "Deps",
          "unknown",
          LoaderType::Fabric,
          ModEnvironment::Universal,
          {{"cloth-config", std::nullopt, DependencyType::Required},
           {"empty", std::nullopt, DependencyType::Required},
           {"fabricloader", ">=0.15", DependencyType::Required},
           {"java", std::nullopt, DependencyType::Required},
           {"minecraft", "1.20", DependencyType::Required},
           {"modmenu", ">=7.0", DependencyType::Optional}}}},
        {"environment client",
         "c.jar",
         {{"fabric.mod.json", R"({"id": "c", "environment": "client"})"}},
         {"c", "c", "unknown", LoaderType::Fabric, ModEnvironment::Client}},
        {"environment server",
         "s.jar",
         {{"fabric.mod.json", R"({"id": "s", "environment": "server"})"}},
         {"s", "s", "unknown", LoaderType::Fabric, ModEnvironment::Server}},
        {"environment star",
         "u.jar",
         {{"fabric.mod.json", R"({"id": "u", "environment": "*"})"}},
         {"u", "u", "unknown", LoaderType::Fabric, ModEnvironment::Universal}},
        {"environment capitalised is unknown",
         "k.jar",
         {{"fabric.mod.json", R"({"id": "k", "environment": "Client"})"}},
         {"k", "k", "unknown", LoaderType::Fabric, ModEnvironment::Unknown}},
        {"raw line feed inside a string, as real mods ship it",
         "nl.jar",
         {{"fabric.mod.json",
           "{\"id\": \"nl\", \"description\": \"line one\nline two\", \"name\": \"Tab\there\"}"}},
         {"nl", "Tab\there", "unknown", LoaderType::Fabric, ModEnvironment::Universal}},
        {"empty texts stay empty",
         "e.jar",
         {{"fabric.mod.json", R"({"id": "", "name": "", "version": ""})"}},
         {"", "", "", LoaderType::Fabric, ModEnvironment::Universal}},
        {"quilt keeps id and version under quilt_loader",
         "q.jar",
         {{"quilt.mod.json", R"({"schema_version": 1, "quilt_loader": {"id": "qmod", "version": "0.9"}})"}},
         {"qmod", "qmod", "0.9", LoaderType::Fabric, ModEnvironment::Universal}},
        {"a repeated quilt_loader keeps the jar: the first that fits counts",
         "q3.jar",
         {{"quilt.mod.json",
           R"({"schema_version": 1, "quilt_loader": {"id": 3}, "quilt_loader": {"id": "qlib", "version": "1.1"},)"
           R"( "quilt_loader": {"id": "later"}})"}},
         {"qlib", "qlib", "1.1", LoaderType::Fabric, ModEnvironment::Universal}},
        {"quilt_loader members out of range are skipped like unknown ones",
         "q4.jar",
         {{"quilt.mod.json", R"({"quilt_loader": {"id": "big", "x": 1e400}})"}},
         {"big", "big", "unknown", LoaderType::Fabric, ModEnvironment::Universal}},
        {"top-level members win over quilt_loader",
         "q2.jar",
         {{"quilt.mod.json", R"({"id": "top", "quilt_loader": {"id": "inner", "version": "0.9"}})"}},
         {"top", "top", "0.9", LoaderType::Fabric, ModEnvironment::Universal}},
        {"fabric.mod.json preferred over quilt.mod.json",
         "fq.jar",
         {{"quilt.mod.json", R"({"id": "quilt"})"}, {"fabric.mod.json", R"({"id": "fabric"})"}},
         {"fabric", "fabric", "unknown", LoaderType::Fabric, ModEnvironment::Universal}},
        {"unopenable fabric.mod.json falls back to quilt.mod.json",
         "enc.jar",
         {{"fabric.mod.json", R"({"id": "hidden"})", 8, 0x0801}, {"quilt.mod.json", R"({"id": "visible"})"}},
         {"visible", "visible", "unknown", LoaderType::Fabric, ModEnvironment::Universal}},
        {"fabric preferred over mods.toml",
         "both.jar",
         {{"META-INF/mods.toml", good_toml}, {"fabric.mod.json", R"({"id": "fab"})"}},
         {"fab", "fab", "unknown", LoaderType::Fabric, ModEnvironment::Universal}},
        {"forge with javafml",
         "forge.jar",
         {{"META-INF/mods.toml", good_toml}},
         {"forgemod", "forgemod", "2.0", LoaderType::Forge, ModEnvironment::Universal}},
        {"forge without modLoader",
         "nl.jar",
         {{"META-INF/mods.toml", "[[mods]]\nmodId = \"m\"\ndisplayName = \"M\"\n"}},
         {"m", "M", "unknown", LoaderType::Forge, ModEnvironment::Universal}},
        {"forge with another loader",
         "low.jar",
         {{"META-INF/mods.toml", "modLoader = \"lowcodefml\"\n[[mods]]\nmodId = \"low\"\n"}},
         {"low", "low", "unknown", LoaderType::Unknown, ModEnvironment::Universal}},
        {"forge: first of two entries, dependencies mapped",
         "two.jar",
         {{"META-INF/mods.toml", R"toml(modLoader = "javafml"
[[mods]]
modId = "first"
version = "${file.jarVersion}"
[[mods.dependencies]]
modId = "forge"
versionRange = "[47,)"
[[mods.dependencies]]
modId = "jei"
mandatory = false
[[mods.dependencies]]
versionRange = "[1,)"
[[mods.dependencies]]
modId = "minecraft"
mandatory = true
[[mods]]
modId = "second"
)toml"}},
         {"first",
          "first",
          "${file.jarVersion}",
          LoaderType::Forge,
          ModEnvironment::Universal,
          {{"forge", "[47,)", DependencyType::Required},
           {"jei", std::nullopt, DependencyType::Optional},
           {"minecraft", std::nullopt, DependencyType::Required}}}},
        {"mods.toml without mods is a jar without metadata",
         "tomlonly.jar",
         {{"META-INF/mods.toml", "modLoader = \"javafml\"\n"}},
         {"unknown", "tomlonly", "unknown", LoaderType::Unknown, ModEnvironment::Unknown}},
        {"NeoForge file name is not read",
         "neo.jar",
         {{"META-INF/neoforge.mods.toml", good_toml}},
         {"unknown", "neo", "unknown", LoaderType::Unknown, ModEnvironment::Unknown}},
        {"no metadata at all",
         "mystery.jar",
         {{"assets/readme.txt", "hi"}},
         {"unknown", "mystery", "unknown", LoaderType::Unknown, ModEnvironment::Unknown}},
        {"names are looked up exactly",
         "case.jar",
         {{"Fabric.mod.json", R"({"id": "x"})"}, {"meta-inf/mods.toml", good_toml}},
         {"unknown", "case", "unknown", LoaderType::Unknown, ModEnvironment::Unknown}},
    };
    // Held in a named variable so that the folder's owner lives until the end of the test, while
    // the jars are still being read.
    const test_support::ScratchFolder scratch("metadata");
    const auto folder = scratch.path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path jar = folder / c.file_name;
        // Each jar is read in the same pass that writes it. That matters because nl.jar occurs
        // twice in the table, and the later one has to take the place of the earlier.
        test_jar::write_jar(jar, c.entries);
        auto info = read_mod_jar(jar);
        // An ASSERT is needed because the lines below dereference info. It leaves the whole test,
        // so the rows after a failing one are not run.
        ASSERT_TRUE(info.has_value()) << info.error().display();
        EXPECT_EQ(info->file_name, c.file_name);
        // The path comes back as it was passed in, without being made relative or resolved.
        EXPECT_EQ(info->file_path, jar.string());
        EXPECT_EQ(info->mod_id, c.expected.mod_id);
        EXPECT_EQ(info->display_name, c.expected.display_name);
        EXPECT_EQ(info->version, c.expected.version);
        EXPECT_EQ(info->loader, c.expected.loader);
        EXPECT_EQ(info->environment, c.expected.environment);
        EXPECT_EQ(info->dependencies, c.expected.dependencies);
        // None of these jars lies in a folder called disabled, so the flag must stay false
        // whatever the metadata says.
        EXPECT_FALSE(info->disabled);
    }
}

// The kind tells which stage failed. A broken container gives Zip, a failure while getting an
// entry's text (size, checksum, encoding) gives Io, and text that was read but does not parse or
// fit gives Json or Toml.
TEST(ModJar, UnreadableJarsFailWithTheirKind) {
    // A zip is found through the end record in its last bytes, which is at least 22 bytes long.
    // Cutting 10 bytes off this valid archive damages that record while the entry before it stays
    // whole.
    const std::string good_zip = test_jar::zip_bytes({{"fabric.mod.json", R"({"id": "a"})"}});
    struct Case {
        std::string_view name;
        std::string bytes;
        CoreErrorKind kind;
    };
    // Malformed JSON in fabric.mod.json fails the jar even though a good mods.toml lies beside it.
    // Falling back to another metadata file is for an entry that is absent or cannot be opened, as
    // in the enc.jar row of the test above, not for one whose content is wrong.
    const Case cases[] = {
        {"not a zip", "just text, not an archive", CoreErrorKind::Zip},
        {"empty file", "", CoreErrorKind::Zip},
        {"truncated zip", good_zip.substr(0, good_zip.size() - 10), CoreErrorKind::Zip},
        {"invalid fabric.mod.json beside a good mods.toml",
         test_jar::zip_bytes({{"fabric.mod.json", "{\"id\": "}, {"META-INF/mods.toml", good_toml}}),
         CoreErrorKind::Json},
        {"fabric.mod.json of the wrong shape", test_jar::zip_bytes({{"fabric.mod.json", R"({"id": 3})"}}),
         CoreErrorKind::Json},
        {"broken mods.toml", test_jar::zip_bytes({{"META-INF/mods.toml", "modLoader = = 1"}}),
         CoreErrorKind::Toml},
        {"metadata not UTF-8", test_jar::zip_bytes({{"fabric.mod.json", "{\"id\": \"\xff\"}"}}),
         CoreErrorKind::Io},
        {"CRC mismatch", test_jar::zip_bytes({{"fabric.mod.json", R"({"id": "a"})", 8, 0x0800, 0x12345678u}}),
         CoreErrorKind::Io},
        // Declared as 20 bytes, inflates to 8 MiB: the read stops at the declared size.
        {"bomb under a small declared size",
         test_jar::zip_bytes({{"fabric.mod.json", std::string(8 << 20, ' '), 8, 0x0800, std::nullopt, 20u}}),
         CoreErrorKind::Io},
        // Honestly declared, but past the metadata cap.
        {"metadata past the cap", test_jar::zip_bytes({{"fabric.mod.json", std::string(40 << 20, ' ')}}),
         CoreErrorKind::Io},
    };
    const test_support::ScratchFolder scratch("unreadable");
    const auto folder = scratch.path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one file name, so each write has to replace the previous row's bytes
        // before the read.
        const fs::path jar = folder / "broken.jar";
        test_jar::write_file(jar, c.bytes);
        auto info = read_mod_jar(jar);
        ASSERT_TRUE(info.is_error());
        EXPECT_EQ(info.error().kind(), c.kind) << info.error().display();
    }
    // This name is never written, so the open itself fails. The exact text is compared, including
    // the system's own message for error 2, which ties the line to the platform's wording.
    auto missing = read_mod_jar(folder / "missing.jar");
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().display(), "IO error: No such file or directory (os error 2)");
}

// One folder tree is listed twice, once for each IncludeDisabled value, so the rows show what that
// choice changes. It decides whether subfolders are entered, not only the one named disabled:
// extra/d.jar appears only with Yes, and is then listed as enabled.
TEST(ModJar, ListingKeepsPathOrderAndReportsWhatItLeftOut) {
    const test_support::ScratchFolder scratch("listing");
    const auto mods = scratch.path() / "mods";
    test_jar::write_jar(mods / "b.jar", {{"fabric.mod.json", test_jar::fabric_json("b")}});
    // Together with a.jar below, this needs a case-sensitive file system, or the two would be one
    // file. Order is by byte value, so "A.jar" comes before "a.jar" and "b.jar".
    test_jar::write_jar(mods / "A.jar", {{"fabric.mod.json", test_jar::fabric_json("upper-a")}});
    test_jar::write_jar(mods / "a.jar", {{"META-INF/mods.toml", good_toml}});
    test_jar::write_jar(mods / "disabled" / "c.jar", {{"fabric.mod.json", test_jar::fabric_json("c")}});
    test_jar::write_jar(mods / "extra" / "d.jar", {{"fabric.mod.json", test_jar::fabric_json("d")}});
    // Starts with the signature of a zip entry but has no end record, so looking only at the first
    // bytes would accept it.
    test_jar::write_file(mods / "broken.jar", "PK\x03\x04 not really");
    // The first 30 bytes are just the fixed part of the first entry's header. The entry's name and
    // data and the central directory are gone, so the archive cannot be opened.
    test_jar::write_file(
        mods / "disabled" / "truncated.jar",
        test_jar::zip_bytes({{"fabric.mod.json", test_jar::fabric_json("t")}}).substr(0, 30));
    // Declares 20 bytes for a metadata file that inflates to 8 MiB.
    test_jar::write_jar(mods / "bomb.jar",
                        {{"fabric.mod.json", std::string(8 << 20, ' '), 8, 0x0800, std::nullopt, 20u}});
    // Two folders below mods, and expected in neither row: the walk goes one level down at most,
    // even with disabled jars included.
    test_jar::write_jar(mods / "disabled" / "old" / "deep.jar",
                        {{"fabric.mod.json", test_jar::fabric_json("deep")}});

    // The disabled flag is expected from the folder alone. c.jar has the same kind of metadata as
    // d.jar but lies under disabled.
    struct Row {
        std::string file_name;
        std::string mod_id;
        bool disabled;
    };
    struct Case {
        std::string_view name;
        IncludeDisabled include;
        std::vector<Row> mods;
        std::vector<std::string> unreadable; // relative path, then the error's prefix
    };
    const Case cases[] = {
        {"enabled jars only",
         IncludeDisabled::No,
         {{"A.jar", "upper-a", false}, {"a.jar", "forgemod", false}, {"b.jar", "b", false}},
         {"bomb.jar IO error", "broken.jar Zip error"}},
        {"with disabled jars",
         IncludeDisabled::Yes,
         {{"A.jar", "upper-a", false},
          {"a.jar", "forgemod", false},
          {"b.jar", "b", false},
          {"c.jar", "c", true},
          {"d.jar", "d", false}},
         {"bomb.jar IO error", "broken.jar Zip error", "disabled/truncated.jar Zip error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ModJarListing listing = list_mod_jars(mods, c.include);
        // Each mod is flattened to one line, such as "c.jar c disabled", so a single comparison
        // checks content, count and order, and a failure prints both lists in full.
        std::vector<std::string> got;
        for (const auto& mod : listing.mods)
            got.push_back(mod.file_name + " " + mod.mod_id + (mod.disabled ? " disabled" : ""));
        std::vector<std::string> expected;
        for (const auto& row : c.mods)
            expected.push_back(row.file_name + " " + row.mod_id + (row.disabled ? " disabled" : ""));
        EXPECT_EQ(got, expected);
        // The path is taken relative to the mods folder, so that a jar in a subfolder shows where
        // it was found. The error is cut at its first colon, giving "disabled/truncated.jar Zip
        // error"; without a colon, find returns npos and the whole text is kept.
        std::vector<std::string> dropped;
        for (const auto& jar : listing.unreadable)
            dropped.push_back(jar.path.lexically_relative(mods).generic_string() + " " +
                              jar.error.substr(0, jar.error.find(':')));
        EXPECT_EQ(dropped, c.unreadable);
    }
    // A mods folder that does not exist gives an empty listing instead of an error or an
    // exception.
    EXPECT_TRUE(list_mod_jars(mods / "missing", IncludeDisabled::Yes).mods.empty());
}

// Metadata as published mods write it: members this reader never looks at (authors as objects,
// nested jars, entrypoints, mixins, custom blocks), dependency values in every shape the Fabric
// schema allows, and Forge files with root-level dependency tables and build placeholders.
TEST(ModJar, ReadsMetadataAsPublishedModsWriteIt) {
    // Members the reader does not use must still be passed over without failing. The fingerprint
    // is larger than an unsigned 64-bit integer can hold (18446744073709551615), so a parser that
    // insisted on fitting it would lose the jar. Only depends and suggests become dependencies;
    // recommends, breaks and conflicts are expected to leave no trace. The \n in the description
    // is a JSON escape here, as the literal is raw.
    const std::string fabric_full = R"({
  "schemaVersion": 1,
  "id": "examplemod",
  "version": "1.4.2+1.20.1",
  "name": "Example Mod",
  "description": "Does things.\nWith a second line.",
  "authors": ["Someone", {"name": "Other", "contact": {"homepage": "https://example.org"}}],
  "contributors": [],
  "contact": {"sources": "https://example.org/src", "issues": "https://example.org/issues"},
  "license": "MIT",
  "icon": "assets/examplemod/icon.png",
  "environment": "*",
  "entrypoints": {"main": ["org.example.Main"], "client": [{"adapter": "kotlin", "value": "org.example.Client"}]},
  "mixins": ["examplemod.mixins.json", {"config": "examplemod.client.mixins.json", "environment": "client"}],
  "accessWidener": "examplemod.accesswidener",
  "jars": [{"file": "META-INF/jars/inner-lib-1.0.jar"}],
  "depends": {"fabricloader": ">=0.14.21", "minecraft": ["~1.20", "1.19.4"], "java": ">=17", "fabric-api": "*"},
  "recommends": {"modmenu": "*"},
  "suggests": {"flamingo": ["*"]},
  "breaks": {"optifabric": "<1.0.0"},
  "conflicts": {"sodium": "<0.5"},
  "custom": {"modmenu": {"links": {"modmenu.discord": "https://example.org"}, "badges": ["library"]},
             "loom:injected_interfaces": {"net/minecraft/class_1": ["org/example/Iface"]}},
  "fileFingerprint": 18446744073709551616123,
  "weight": -1.5e3
})";
    // The dependency tables sit at the root under dependencies.examplemod, not inside the [[mods]]
    // entry, and the expected result has no dependencies. The multi-line text, the inline table
    // and the date-time are not used either, but the file has to parse as a whole before the first
    // entry can be read. The version placeholder is passed on unreplaced.
    const std::string forge_full = R"toml(# Forge metadata, as the MDK template writes it
modLoader="javafml" #mandatory
loaderVersion="[47,)"
license="All Rights Reserved"
issueTrackerURL="https://example.org/issues"
showAsResourcePack=false

[[mods]]
modId="examplemod"
version="${file.jarVersion}"
displayName="Example Mod"
updateJSONURL="https://example.org/update.json"
displayURL="https://example.org"
logoFile="examplemod.png"
credits="Thanks"
authors="Someone"
description='''
A mod.
Over two lines.
'''

[[dependencies.examplemod]]
    modId="forge"
    mandatory=true
    versionRange="[47,)"
    ordering="NONE"
    side="BOTH"
[[dependencies.examplemod]]
    modId="minecraft"
    mandatory=true
    versionRange="[1.20.1,1.21)"
    ordering="NONE"
    side="BOTH"

[modproperties.examplemod]
    configScreen = { class = "org.example.Config", since = 2024-01-01T00:00:00Z }
)toml";
    struct Case {
        std::string_view name;
        std::vector<Entry> entries;
        Expected expected;
    };
    // In the Fabric row, minecraft takes "~1.20", the first of its two versions, and flamingo
    // follows it although it sorts earlier, because optional dependencies come after the required
    // ones. A byte-order mark is accepted before TOML here, while the same mark before JSON is
    // refused in the next test.
    const Case cases[] = {
        {"fabric file with every common member",
         {{"fabric.mod.json", fabric_full}},
         {"examplemod",
          "Example Mod",
          "1.4.2+1.20.1",
          LoaderType::Fabric,
          ModEnvironment::Universal,
          {{"fabric-api", "*", DependencyType::Required},
           {"fabricloader", ">=0.14.21", DependencyType::Required},
           {"java", ">=17", DependencyType::Required},
           {"minecraft", "~1.20", DependencyType::Required},
           {"flamingo", "*", DependencyType::Optional}}}},
        {"forge file from the template: root dependency tables never reach the entry",
         {{"META-INF/mods.toml", forge_full}},
         {"examplemod", "Example Mod", "${file.jarVersion}", LoaderType::Forge, ModEnvironment::Universal}},
        {"forge entry without displayName is named by its id",
         {{"META-INF/mods.toml", "modLoader=\"javafml\"\n[[mods]]\nmodId=\"bare\"\nversion=\"1\"\n"}},
         {"bare", "bare", "1", LoaderType::Forge, ModEnvironment::Universal}},
        {"forge file beginning with a byte-order mark",
         {{"META-INF/mods.toml", "\xef\xbb\xbfmodLoader=\"javafml\"\n[[mods]]\nmodId=\"bom\"\n"}},
         {"bom", "bom", "unknown", LoaderType::Forge, ModEnvironment::Universal}},
        {"forge file with CRLF line ends",
         {{"META-INF/mods.toml", "modLoader=\"javafml\"\r\n[[mods]]\r\nmodId=\"crlf\"\r\nversion=\"2\"\r\n"}},
         {"crlf", "crlf", "2", LoaderType::Forge, ModEnvironment::Universal}},
        {"fabric file with CRLF line ends",
         {{"fabric.mod.json", "{\r\n  \"id\": \"crlf\",\r\n  \"version\": \"1\"\r\n}\r\n"}},
         {"crlf", "crlf", "1", LoaderType::Fabric, ModEnvironment::Universal}},
    };
    const test_support::ScratchFolder scratch("published");
    const auto folder = scratch.path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name can be the same for each row, since these files all provide an id and nothing
        // falls back to the file stem.
        const fs::path jar = folder / "published.jar";
        test_jar::write_jar(jar, c.entries);
        auto info = read_mod_jar(jar);
        ASSERT_TRUE(info.has_value()) << info.error().display();
        EXPECT_EQ(info->mod_id, c.expected.mod_id);
        EXPECT_EQ(info->display_name, c.expected.display_name);
        EXPECT_EQ(info->version, c.expected.version);
        EXPECT_EQ(info->loader, c.expected.loader);
        EXPECT_EQ(info->environment, c.expected.environment);
        EXPECT_EQ(info->dependencies, c.expected.dependencies);
    }
}

// Shapes the readers refuse: each leaves the jar out of the mod list (reported as unreadable)
// rather than listing it with wrong metadata.
TEST(ModJar, RefusedMetadataShapes) {
    struct Case {
        std::string_view name;
        std::vector<Entry> entries;
        std::string display;
    };
    const Case cases[] = {
        {"fabric file beginning with a byte-order mark",
         {{"fabric.mod.json", "\xef\xbb\xbf{\"id\": \"bom\"}"}},
         "JSON error: expected value at line 1 column 1"},
        {"fabric file with a comment",
         {{"fabric.mod.json", "{\n  // the id\n  \"id\": \"c\"\n}"}},
         "JSON error: key must be a string at line 2 column 3"},
        {"depends given as a list",
         {{"fabric.mod.json", R"({"id": "l", "depends": ["fabricloader"]})"}},
         "JSON error: invalid type: sequence, expected a map at line 1 column 23"},
        {"environment given as a list",
         {{"fabric.mod.json", R"({"id": "e", "environment": ["client"]})"}},
         "JSON error: invalid type: sequence, expected a string at line 1 column 27"},
    };
    const test_support::ScratchFolder scratch("refused");
    const auto mods = scratch.path() / "mods";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the folder so that the listing sees only this row's jar. write_jar then has to
        // create the folder again.
        fs::remove_all(mods);
        test_jar::write_jar(mods / "refused.jar", c.entries);
        const ModJarListing listing = list_mod_jars(mods, IncludeDisabled::No);
        EXPECT_TRUE(listing.mods.empty());
        // Checked with ASSERT because the next line indexes the first element.
        ASSERT_EQ(listing.unreadable.size(), 1u);
        EXPECT_EQ(listing.unreadable[0].error, c.display);
    }
}

// Files in a real mods folder that are not plain, well-named jars.
TEST(ModJar, ListingCopesWithOddFilesAndNames) {
    const test_support::ScratchFolder scratch("odd");
    const auto root = scratch.path();
    const auto real_mods = root / "real-mods";
    // The same bytes go into each well-formed jar, so differences in the results can only come
    // from the names and the links.
    const std::string good = test_jar::zip_bytes({{"fabric.mod.json", test_jar::fabric_json("good")}});
    test_jar::write_file(real_mods / "With Spaces 1.0.jar", good);
    // Expected in neither list: the extension is matched with its case, so this file is not taken
    // for a jar at all and is not reported as unreadable.
    test_jar::write_file(real_mods / "UPPER.JAR", good);
    // The byte 0xff is never valid in UTF-8. The jar is still opened by its real name, as its id
    // is read, but its file name is reported as "unknown.jar" and the byte becomes U+FFFD in the
    // path text. That text therefore cannot be used to open the file again.
    test_jar::write_file(real_mods / "bad-\xff-name.jar", good);
    test_jar::write_file(real_mods / "empty.jar", "");
    // A folder whose name ends in .jar is treated as a candidate and reported with an IO error,
    // not silently skipped.
    fs::create_directories(real_mods / "folder.jar");
    fs::create_symlink(root / "nowhere.jar", real_mods / "dangling.jar");
    // A link to a jar is followed and listed under its own name, so the same content appears
    // twice.
    fs::create_symlink(real_mods / "With Spaces 1.0.jar", real_mods / "linked.jar");
    // The instance's mods folder is itself a link, as folders shared between launchers often are.
    fs::create_directories(root / "instance");
    fs::create_directory_symlink(real_mods, root / "instance" / "mods");

    const ModJarListing listing = list_mod_jars(root / "instance" / "mods", IncludeDisabled::Yes);
    std::vector<std::string> listed;
    for (const auto& mod : listing.mods)
        listed.push_back(mod.file_name + " " + mod.mod_id + " " + mod.file_path);
    // Built from the link, not from real-mods, so the comparison also shows that the reported
    // paths keep the folder as the caller gave it.
    const std::string base = (root / "instance" / "mods").string() + "/";
    // Byte order again: the capital W comes before the small letters, then "bad-" before "linked".
    EXPECT_EQ(listed, (std::vector<std::string>{"With Spaces 1.0.jar good " + base + "With Spaces 1.0.jar",
                                                "unknown.jar good " + base + "bad-\xef\xbf\xbd-name.jar",
                                                "linked.jar good " + base + "linked.jar"}));
    std::vector<std::string> dropped;
    for (const auto& jar : listing.unreadable)
        dropped.push_back(jar.path.filename().string() + " " + jar.error.substr(0, jar.error.find(':')));
    EXPECT_EQ(dropped, (std::vector<std::string>{"dangling.jar IO error", "empty.jar Zip error",
                                                 "folder.jar IO error"}));
}

// Files that a careless user or a hostile sender may leave in a mods folder: a FIFO, and a
// sparse jar whose end records claim a central directory of 100 GiB. Each is left out, at once,
// with its own error, and the other jars are listed.
TEST(ModJar, HostileFilesLeaveOnlyThemselvesOut) {
    const test_support::ScratchFolder scratch("hostile");
    const auto mods = scratch.path() / "mods";
    test_jar::write_jar(mods / "good.jar", {{"fabric.mod.json", test_jar::fabric_json("good")}});
    // The ull suffix makes the shift 64 bits wide; 100 << 30 does not fit in an int. The claim of
    // 100 GiB has to be turned down before memory is reserved for it.
    test_jar::write_sparse_jar_claiming_directory(mods / "huge-directory.jar", 100ull << 30);
    // Opening a FIFO for reading normally waits until a writer appears, and none does here, so a
    // reader that opens it like a plain file would hang.
    ASSERT_EQ(::mkfifo((mods / "pipe.jar").c_str(), 0644), 0);

    // Runs on its own thread so that this one can notice a hang. The launch policy must be async:
    // a deferred task would only start in get(), and the wait below could never see it ready.
    // Collecting nested ids takes the listing through that reading path as well.
    auto pending = std::async(std::launch::async,
                              [&] { return list_mod_jars(mods, IncludeDisabled::No, NestedIds::Collect); });
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the listing blocked";
        // A writer that comes and goes ends a blocked open of the FIFO.
        const int writer = ::open((mods / "pipe.jar").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }
    // Waits without a time limit, which is why a blocked reader has to be released first. After
    // that, the checks below still run on whatever the listing returned.
    const ModJarListing listing = pending.get();
    ASSERT_EQ(listing.mods.size(), 1u);
    EXPECT_EQ(listing.mods[0].mod_id, "good");
    std::vector<std::string> dropped;
    for (const auto& jar : listing.unreadable)
        dropped.push_back(jar.path.filename().string() + " " + jar.error.substr(0, jar.error.find(':')));
    EXPECT_EQ(dropped, (std::vector<std::string>{"huge-directory.jar Zip error", "pipe.jar IO error"}));
}

// Both jars hold valid metadata, so the limit alone decides which one fails. The error must stay
// with the jar whose reading hit it, while the other jar is still listed.
TEST(ModJar, AFailedAllocationIsThatJarsOwnError) {
    const test_support::ScratchFolder scratch("allocation");
    const auto mods = scratch.path() / "mods";
    // Whitespace after the JSON value is allowed, so the padding changes nothing but the size.
    // Holding the 2 MiB of text in one piece needs an allocation above the 1 MiB limit.
    test_jar::write_jar(mods / "big.jar",
                        {{"fabric.mod.json", test_jar::fabric_json("big") + std::string(2 << 20, ' ')}});
    test_jar::write_jar(mods / "small.jar", {{"fabric.mod.json", test_jar::fabric_json("small")}});
    // Set only after the jars are written, because building the padded text above needs more than
    // 1 MiB in one allocation itself.
    failing_allocations_above = 1 << 20;
    // Declared outside the try block so that it can be examined once the limit is lifted.
    ModJarListing listing;
    try {
        listing = list_mod_jars(mods, IncludeDisabled::No, NestedIds::Collect);
    } catch (const std::bad_alloc&) {
        // Catching the exception here keeps the test going to the line that lifts the limit.
        // Otherwise the limit would stay in force for the tests that follow.
        ADD_FAILURE() << "the failed allocation ended the whole listing";
    }
    // Comes before the assertions, since a failing ASSERT returns at once and would skip it.
    failing_allocations_above = SIZE_MAX;
    ASSERT_EQ(listing.mods.size(), 1u);
    EXPECT_EQ(listing.mods[0].mod_id, "small");
    ASSERT_EQ(listing.unreadable.size(), 1u);
    EXPECT_EQ(listing.unreadable[0].path.filename(), "big.jar");
    EXPECT_EQ(listing.unreadable[0].error, "IO error: out of memory while reading the archive");
}

TEST(ModJar, UnknownModDisplayName) {
    struct Case {
        std::string_view path;
        std::string_view expected;
    };
    // Only the last extension is removed, so a.b.jar keeps "a.b", and a leading dot does not start
    // an extension. The root path has no file name, and its empty stem also ends as "Unknown mod",
    // as does the stem with the invalid byte.
    const Case cases[] = {
        {"mods/mystery.jar", "mystery"},     {"mods/a.b.jar", "a.b"},
        {"mods/.hidden", ".hidden"},         {"mods/noext", "noext"},
        {"mods/bad\xff.jar", "Unknown mod"}, {"/", "Unknown mod"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(unknown_mod_display_name(fs::path(std::string(c.path))), c.expected);
    }
}

} // namespace
} // namespace kiv::modfile
