#include "core/modfile/mod.h"

#include <gtest/gtest.h>

#include "core/modfile/test_jar.h"

namespace kiv::modfile {
namespace {

namespace fs = std::filesystem;
using model::DependencyType;
using model::LoaderType;
using model::ModDependency;
using model::ModEnvironment;
using test_jar::Entry;

const char* const good_toml = "modLoader = \"javafml\"\n[[mods]]\nmodId = \"forgemod\"\nversion = \"2.0\"\n";

struct Expected {
    std::string mod_id;
    std::string display_name;
    std::string version;
    LoaderType loader;
    ModEnvironment environment;
    std::vector<ModDependency> dependencies = {};
};

TEST(ModJar, MetadataBecomesModInfo) {
    struct Case {
        std::string_view name;
        std::string file_name;
        std::vector<Entry> entries;
        Expected expected;
    };
    const Case cases[] = {
        {"fabric with only an id", "sodium.jar", {{"fabric.mod.json", R"({"id": "sodium"})"}},
         {"sodium", "sodium", "unknown", LoaderType::Fabric, ModEnvironment::Universal}},
        {"fabric without id and name", "x.jar", {{"fabric.mod.json", R"({"version": "3"})"}},
         {"unknown", "unknown", "3", LoaderType::Fabric, ModEnvironment::Universal}},
        {"fabric dependencies, depends then suggests, keys sorted",
         "deps.jar",
         {{"fabric.mod.json",
           R"({"id": "d", "name": "Deps", "depends": {"minecraft": ["1.20", "1.20.1"], "fabricloader": ">=0.15",
               "cloth-config": {}, "java": [17], "empty": []}, "suggests": {"modmenu": ">=7.0"}})"}},
         {"d", "Deps", "unknown", LoaderType::Fabric, ModEnvironment::Universal,
          {{"cloth-config", std::nullopt, DependencyType::Required},
           {"empty", std::nullopt, DependencyType::Required},
           {"fabricloader", ">=0.15", DependencyType::Required},
           {"java", std::nullopt, DependencyType::Required},
           {"minecraft", "1.20", DependencyType::Required},
           {"modmenu", ">=7.0", DependencyType::Optional}}}},
        {"environment client", "c.jar", {{"fabric.mod.json", R"({"id": "c", "environment": "client"})"}},
         {"c", "c", "unknown", LoaderType::Fabric, ModEnvironment::Client}},
        {"environment server", "s.jar", {{"fabric.mod.json", R"({"id": "s", "environment": "server"})"}},
         {"s", "s", "unknown", LoaderType::Fabric, ModEnvironment::Server}},
        {"environment star", "u.jar", {{"fabric.mod.json", R"({"id": "u", "environment": "*"})"}},
         {"u", "u", "unknown", LoaderType::Fabric, ModEnvironment::Universal}},
        {"environment capitalised is unknown", "k.jar", {{"fabric.mod.json", R"({"id": "k", "environment": "Client"})"}},
         {"k", "k", "unknown", LoaderType::Fabric, ModEnvironment::Unknown}},
        {"raw line feed inside a string, as real mods ship it", "nl.jar",
         {{"fabric.mod.json", "{\"id\": \"nl\", \"description\": \"line one\nline two\", \"name\": \"Tab\there\"}"}},
         {"nl", "Tab\there", "unknown", LoaderType::Fabric, ModEnvironment::Universal}},
        {"empty texts stay empty", "e.jar", {{"fabric.mod.json", R"({"id": "", "name": "", "version": ""})"}},
         {"", "", "", LoaderType::Fabric, ModEnvironment::Universal}},
        {"quilt keeps id and version under quilt_loader", "q.jar",
         {{"quilt.mod.json", R"({"schema_version": 1, "quilt_loader": {"id": "qmod", "version": "0.9"}})"}},
         {"qmod", "qmod", "0.9", LoaderType::Fabric, ModEnvironment::Universal}},
        {"top-level members win over quilt_loader", "q2.jar",
         {{"quilt.mod.json", R"({"id": "top", "quilt_loader": {"id": "inner", "version": "0.9"}})"}},
         {"top", "top", "0.9", LoaderType::Fabric, ModEnvironment::Universal}},
        {"fabric.mod.json preferred over quilt.mod.json", "fq.jar",
         {{"quilt.mod.json", R"({"id": "quilt"})"}, {"fabric.mod.json", R"({"id": "fabric"})"}},
         {"fabric", "fabric", "unknown", LoaderType::Fabric, ModEnvironment::Universal}},
        {"unopenable fabric.mod.json falls back to quilt.mod.json", "enc.jar",
         {{"fabric.mod.json", R"({"id": "hidden"})", 8, 0x0801}, {"quilt.mod.json", R"({"id": "visible"})"}},
         {"visible", "visible", "unknown", LoaderType::Fabric, ModEnvironment::Universal}},
        {"fabric preferred over mods.toml", "both.jar",
         {{"META-INF/mods.toml", good_toml}, {"fabric.mod.json", R"({"id": "fab"})"}},
         {"fab", "fab", "unknown", LoaderType::Fabric, ModEnvironment::Universal}},
        {"forge with javafml", "forge.jar", {{"META-INF/mods.toml", good_toml}},
         {"forgemod", "forgemod", "2.0", LoaderType::Forge, ModEnvironment::Universal}},
        {"forge without modLoader", "nl.jar", {{"META-INF/mods.toml", "[[mods]]\nmodId = \"m\"\ndisplayName = \"M\"\n"}},
         {"m", "M", "unknown", LoaderType::Forge, ModEnvironment::Universal}},
        {"forge with another loader", "low.jar",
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
         {"first", "first", "${file.jarVersion}", LoaderType::Forge, ModEnvironment::Universal,
          {{"forge", "[47,)", DependencyType::Required},
           {"jei", std::nullopt, DependencyType::Optional},
           {"minecraft", std::nullopt, DependencyType::Required}}}},
        {"mods.toml without mods is a jar without metadata", "tomlonly.jar",
         {{"META-INF/mods.toml", "modLoader = \"javafml\"\n"}},
         {"unknown", "tomlonly", "unknown", LoaderType::Unknown, ModEnvironment::Unknown}},
        {"NeoForge file name is not read", "neo.jar",
         {{"META-INF/neoforge.mods.toml", good_toml}},
         {"unknown", "neo", "unknown", LoaderType::Unknown, ModEnvironment::Unknown}},
        {"no metadata at all", "mystery.jar", {{"assets/readme.txt", "hi"}},
         {"unknown", "mystery", "unknown", LoaderType::Unknown, ModEnvironment::Unknown}},
        {"names are looked up exactly", "case.jar", {{"Fabric.mod.json", R"({"id": "x"})"}, {"meta-inf/mods.toml", good_toml}},
         {"unknown", "case", "unknown", LoaderType::Unknown, ModEnvironment::Unknown}},
    };
    const auto folder = test_jar::scratch("modfile", "metadata");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path jar = folder / c.file_name;
        test_jar::write_jar(jar, c.entries);
        auto info = read_mod_jar(jar);
        ASSERT_TRUE(info.has_value()) << info.error().display();
        EXPECT_EQ(info->file_name, c.file_name);
        EXPECT_EQ(info->file_path, jar.string());
        EXPECT_EQ(info->mod_id, c.expected.mod_id);
        EXPECT_EQ(info->display_name, c.expected.display_name);
        EXPECT_EQ(info->version, c.expected.version);
        EXPECT_EQ(info->loader, c.expected.loader);
        EXPECT_EQ(info->environment, c.expected.environment);
        EXPECT_EQ(info->dependencies, c.expected.dependencies);
        EXPECT_FALSE(info->disabled);
    }
}

TEST(ModJar, UnreadableJarsFailWithTheirKind) {
    const std::string good_zip = test_jar::zip_bytes({{"fabric.mod.json", R"({"id": "a"})"}});
    struct Case {
        std::string_view name;
        std::string bytes;
        CoreErrorKind kind;
    };
    const Case cases[] = {
        {"not a zip", "just text, not an archive", CoreErrorKind::Zip},
        {"empty file", "", CoreErrorKind::Zip},
        {"truncated zip", good_zip.substr(0, good_zip.size() - 10), CoreErrorKind::Zip},
        {"invalid fabric.mod.json beside a good mods.toml",
         test_jar::zip_bytes({{"fabric.mod.json", "{\"id\": "}, {"META-INF/mods.toml", good_toml}}), CoreErrorKind::Json},
        {"fabric.mod.json of the wrong shape", test_jar::zip_bytes({{"fabric.mod.json", R"({"id": 3})"}}), CoreErrorKind::Json},
        {"broken mods.toml", test_jar::zip_bytes({{"META-INF/mods.toml", "modLoader = = 1"}}), CoreErrorKind::Toml},
        {"metadata not UTF-8", test_jar::zip_bytes({{"fabric.mod.json", "{\"id\": \"\xff\"}"}}), CoreErrorKind::Io},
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
    const auto folder = test_jar::scratch("modfile", "unreadable");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path jar = folder / "broken.jar";
        test_jar::write_file(jar, c.bytes);
        auto info = read_mod_jar(jar);
        ASSERT_TRUE(info.is_error());
        EXPECT_EQ(info.error().kind(), c.kind) << info.error().display();
    }
    auto missing = read_mod_jar(folder / "missing.jar");
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().display(), "IO error: No such file or directory (os error 2)");
}

TEST(ModJar, ListingKeepsPathOrderAndReportsWhatItLeftOut) {
    const auto mods = test_jar::scratch("modfile", "listing") / "mods";
    test_jar::write_jar(mods / "b.jar", {{"fabric.mod.json", test_jar::fabric_json("b")}});
    test_jar::write_jar(mods / "A.jar", {{"fabric.mod.json", test_jar::fabric_json("upper-a")}});
    test_jar::write_jar(mods / "a.jar", {{"META-INF/mods.toml", good_toml}});
    test_jar::write_jar(mods / "disabled" / "c.jar", {{"fabric.mod.json", test_jar::fabric_json("c")}});
    test_jar::write_jar(mods / "extra" / "d.jar", {{"fabric.mod.json", test_jar::fabric_json("d")}});
    test_jar::write_file(mods / "broken.jar", "PK\x03\x04 not really");
    test_jar::write_file(mods / "disabled" / "truncated.jar",
                         test_jar::zip_bytes({{"fabric.mod.json", test_jar::fabric_json("t")}}).substr(0, 30));
    // Declares 20 bytes for a metadata file that inflates to 8 MiB.
    test_jar::write_jar(mods / "bomb.jar",
                        {{"fabric.mod.json", std::string(8 << 20, ' '), 8, 0x0800, std::nullopt, 20u}});
    test_jar::write_jar(mods / "disabled" / "old" / "deep.jar", {{"fabric.mod.json", test_jar::fabric_json("deep")}});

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
        {"enabled jars only", IncludeDisabled::No,
         {{"A.jar", "upper-a", false}, {"a.jar", "forgemod", false}, {"b.jar", "b", false}},
         {"bomb.jar IO error", "broken.jar Zip error"}},
        {"with disabled jars",
         IncludeDisabled::Yes,
         {{"A.jar", "upper-a", false}, {"a.jar", "forgemod", false}, {"b.jar", "b", false}, {"c.jar", "c", true},
          {"d.jar", "d", false}},
         {"bomb.jar IO error", "broken.jar Zip error", "disabled/truncated.jar Zip error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ModJarListing listing = list_mod_jars(mods, c.include);
        std::vector<std::string> got;
        for (const auto& mod : listing.mods)
            got.push_back(mod.file_name + " " + mod.mod_id + (mod.disabled ? " disabled" : ""));
        std::vector<std::string> expected;
        for (const auto& row : c.mods)
            expected.push_back(row.file_name + " " + row.mod_id + (row.disabled ? " disabled" : ""));
        EXPECT_EQ(got, expected);
        std::vector<std::string> dropped;
        for (const auto& jar : listing.unreadable)
            dropped.push_back(jar.path.lexically_relative(mods).generic_string() + " " +
                              jar.error.substr(0, jar.error.find(':')));
        EXPECT_EQ(dropped, c.unreadable);
    }
    EXPECT_TRUE(list_mod_jars(mods / "missing", IncludeDisabled::Yes).mods.empty());
}

TEST(ModJar, UnknownModDisplayName) {
    struct Case {
        std::string_view path;
        std::string_view expected;
    };
    const Case cases[] = {
        {"mods/mystery.jar", "mystery"},
        {"mods/a.b.jar", "a.b"},
        {"mods/.hidden", ".hidden"},
        {"mods/noext", "noext"},
        {"mods/bad\xff.jar", "Unknown mod"},
        {"/", "Unknown mod"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(unknown_mod_display_name(fs::path(std::string(c.path))), c.expected);
    }
}

} // namespace
} // namespace kiv::modfile
