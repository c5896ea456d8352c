/*
 * Checks the instance readers from single text rules up to whole folders on disk. The first tests
 * call parse_loader_name, infer_from_mods and instance_folder_name directly; the later ones build
 * folders and jars in a scratch folder and go through scan_instance_dir or list_instances, which
 * covers the choice between the two readers as well. Each test runs a table of cases in a loop,
 * with SCOPED_TRACE naming the row in a failure, so a new rule can usually be covered by a new
 * row. The listing test also replaces environment variables for the length of a scope, because the
 * default folder is derived from them.
 */
#include "core/instance/instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/instance/curseforge.h"
#include "core/instance/internal/folder_name.h"
#include "core/instance/manual.h"
#include "core/modfile/nested.h"
#include "core/modfile/test_jar.h"

namespace kiv::instance {
namespace {

namespace fs = std::filesystem;
using model::LoaderType;
using modfile::test_jar::write_file;
using modfile::test_jar::write_jar;

// Type and version are checked separately because they come from different places: the type from
// the prefix of the name in any letter case, the version from forgeVersion or else from the name.
// A row can therefore pair a real version with type Unknown, or a known type with version
// "unknown".
TEST(Instance, ParseLoaderName) {
    struct Case {
        std::string_view name;
        model::BaseModLoader loader;
        std::string version;
        LoaderType type;
    };
    // Each loader is written as {name, forgeVersion}. In the second row the name splits at its
    // dashes into "fabric", "0.15.7" and "1.20.1", and the middle part is the version. The row
    // with an empty forgeVersion expects an empty version; were that member absent, the name
    // "forge-1" would give "1". A trailing dash gives an empty version, while no dash at all gives
    // "unknown".
    const Case cases[] = {
        {"fabric with forgeVersion", {"fabric-0.15.7-1.20.1", "0.15.7"}, "0.15.7", LoaderType::Fabric},
        {"fabric from the name", {"fabric-0.15.7-1.20.1", std::nullopt}, "0.15.7", LoaderType::Fabric},
        {"forge", {"forge-47.2.0", std::nullopt}, "47.2.0", LoaderType::Forge},
        {"capitalised forge", {"Forge-47.2.0", std::nullopt}, "47.2.0", LoaderType::Forge},
        {"neoforge before forge", {"neoforge-21.1.77", std::nullopt}, "21.1.77", LoaderType::NeoForge},
        {"quilt", {"quilt-loader-0.26.0", std::nullopt}, "loader", LoaderType::Quilt},
        {"name without dash", {"forge", std::nullopt}, "unknown", LoaderType::Forge},
        {"empty forgeVersion kept", {"forge-1", ""}, "", LoaderType::Forge},
        {"no name, forgeVersion", {std::nullopt, "47.2.0"}, "47.2.0", LoaderType::Unknown},
        {"nothing", {std::nullopt, std::nullopt}, "unknown", LoaderType::Unknown},
        {"other loader", {"liteloader-1.12", std::nullopt}, "1.12", LoaderType::Unknown},
        {"trailing dash", {"fabric-", std::nullopt}, "", LoaderType::Fabric},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [version, type] = parse_loader_name(c.loader);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(type, c.type);
    }
}

// Builds a mod record with just an id and a version. Because the default version is not empty,
// rows such as neoforge, which expect the loader version "unknown", also show that the version of
// that mod is not taken as the loader's.
model::ModInfo mod(std::string id, std::string version = "1.0") {
    model::ModInfo info;
    info.mod_id = std::move(id);
    info.version = std::move(version);
    return info;
}

// Inference works on the mod list alone, without any folder. The order of the mods is part of the
// input: rows with two mods show which one has the last word.
TEST(Instance, InfersLoaderAndMinecraftVersionFromMods) {
    struct Case {
        std::string_view name;
        std::vector<model::ModInfo> mods;
        LoaderType type;
        std::string loader_version;
        std::string minecraft_version;
    };
    // The fabricloader rows are the ones that give a loader version, and an empty version there
    // still yields "unknown". In the row where forge follows fabricloader, the type becomes Forge
    // while "0.16.5" stays. For create, "1.0-mc1.20.1+build.7-mc9" is read from behind the first
    // "-mc" up to the "+", which gives "1.20.1". Once create has named a Minecraft version, a
    // later fabric-api no longer sets the type; a create without "-mc" lets the next mod count.
    const Case cases[] = {
        {"no mods", {}, LoaderType::Unknown, "unknown", "unknown"},
        {"fabricloader", {mod("fabricloader", "0.16.5")}, LoaderType::Fabric, "0.16.5", "unknown"},
        {"fabricloader with empty version",
         {mod("fabricloader", "")},
         LoaderType::Fabric,
         "unknown",
         "unknown"},
        {"later loader overwrites the type, keeps the version",
         {mod("fabricloader", "0.16.5"), mod("forge")},
         LoaderType::Forge,
         "0.16.5",
         "unknown"},
        {"fabric-api", {mod("fabric-api")}, LoaderType::Fabric, "unknown", "unknown"},
        {"neoforge", {mod("neoforge")}, LoaderType::NeoForge, "unknown", "unknown"},
        {"quilt_loader", {mod("quilt_loader")}, LoaderType::Quilt, "unknown", "unknown"},
        {"ids compared exactly",
         {mod("Forge"), mod("fabric_api")},
         LoaderType::Unknown,
         "unknown",
         "unknown"},
        {"create names the Minecraft version",
         {mod("create", "6.0.4-mc1.21.1")},
         LoaderType::Unknown,
         "unknown",
         "1.21.1"},
        {"create version cut at + and a second -mc",
         {mod("create", "1.0-mc1.20.1+build.7-mc9")},
         LoaderType::Unknown,
         "unknown",
         "1.20.1"},
        {"create ends the examination",
         {mod("create", "6.0.4-mc1.21.1"), mod("fabric-api")},
         LoaderType::Unknown,
         "unknown",
         "1.21.1"},
        {"create without -mc does not end it",
         {mod("create", "0.5.1"), mod("forge")},
         LoaderType::Forge,
         "unknown",
         "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const InferredVersions inferred = infer_from_mods(c.mods);
        EXPECT_EQ(inferred.loader.loader_type, c.type);
        EXPECT_EQ(inferred.loader.version, c.loader_version);
        // Checked in each row, so a loader id that wrongly touched the Minecraft version would
        // show up as well.
        EXPECT_EQ(inferred.minecraft_version, c.minecraft_version);
    }
}

// The rule works on the path text alone: none of these paths is created first. It supplies the
// instance name when the launcher's file has none.
TEST(Instance, FolderNameRule) {
    struct Case {
        std::string_view path;
        std::string_view expected;
    };
    // A trailing slash or a trailing "." still names the folder before it. The root, a lone "."
    // and a path ending in ".." give no usable last name and become "Unknown", as does a name that
    // is not valid UTF-8, here the single byte 0xff.
    const Case cases[] = {
        {"/home/u/My Pack", "My Pack"},
        {"/home/u/My Pack/", "My Pack"},
        {"/home/u/pack/.", "pack"},
        {"pack", "pack"},
        {"/", "Unknown"},
        {"/home/u/pack/..", "Unknown"},
        {".", "Unknown"},
        {"/home/\xff", "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The path goes in as a std::string, so the byte 0xff reaches the function unchanged.
        EXPECT_EQ(internal::instance_folder_name(std::string(c.path)), c.expected);
    }
}

// Runs both readers through the public scan. The expected launcher text tells which reader was
// chosen, and the other columns show the fallback for each member the file leaves out.
TEST(Instance, ReadsCurseForgeAndManualFolders) {
    const test_support::ScratchFolder scratch("read");
    const auto root = scratch.path();
    // Creates one instance folder and returns its path. Passing nullopt for instance_json writes
    // no file, which is what sends the folder to the manual reader; an empty string would still
    // create the file and select the CurseForge reader.
    auto make = [&](std::string_view name, std::optional<std::string> instance_json, bool with_mods) {
        const fs::path folder = root / name;
        fs::create_directories(folder);
        if (instance_json)
            write_file(folder / "minecraftinstance.json", *instance_json);
        if (with_mods)
            fs::create_directories(folder / "mods");
        return folder;
    };
    struct Case {
        std::string_view name;
        fs::path folder;
        std::string expected_name;
        std::string launcher;
        std::string minecraft_version;
        LoaderType type;
        std::string loader_version;
    };
    // The calls to make run while the table is built, so all the folders exist before the first
    // scan. Absent and null members fall back alike: {"name": null} gives the folder name
    // "NullName". An empty name is a value and stays empty. The loader named "forge" has no dash,
    // so the whole name becomes the Minecraft version while the loader version is "unknown". An
    // array of four nulls is accepted too and behaves like the empty object.
    const Case cases[] = {
        {"empty object", make("Empty", "{}", true), "Empty", "curseforge", "unknown", LoaderType::Unknown,
         "unknown"},
        {"array of four nulls", make("Nulls", "[null, null, null, null]", true), "Nulls", "curseforge",
         "unknown", LoaderType::Unknown, "unknown"},
        {"full fabric instance",
         make("Fab",
              R"({"name": "Named", "gameVersion": "1.20.1", "baseModLoader": {"name": "fabric-0.15.7-1.20.1",
                  "forgeVersion": "0.15.7"}, "installedAddons": [{"x": [1, {"y": null}]}]})",
              true),
         "Named", "curseforge", "1.20.1", LoaderType::Fabric, "0.15.7"},
        {"minecraft version from the loader name",
         make("Forge", R"({"baseModLoader": {"name": "forge"}})", true), "Forge", "curseforge", "forge",
         LoaderType::Forge, "unknown"},
        {"loader without a name", make("NoName", R"({"baseModLoader": {"forgeVersion": "47.2.0"}})", true),
         "NoName", "curseforge", "unknown", LoaderType::Unknown, "47.2.0"},
        {"empty loader object", make("EmptyLoader", R"({"baseModLoader": {}})", true), "EmptyLoader",
         "curseforge", "unknown", LoaderType::Unknown, "unknown"},
        {"empty name stays empty", make("EmptyName", R"({"name": ""})", true), "", "curseforge", "unknown",
         LoaderType::Unknown, "unknown"},
        {"null name is the folder name", make("NullName", R"({"name": null})", true), "NullName",
         "curseforge", "unknown", LoaderType::Unknown, "unknown"},
        {"manual folder", make("Manual", std::nullopt, true), "Manual", "manual", "unknown",
         LoaderType::Unknown, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two arguments select the overload that returns a plain InstanceInfo; the empty braces
        // are default scan options.
        auto info = scan_instance_dir(c.folder, {});
        // ASSERT rather than EXPECT, because the lines below dereference the result; the streamed
        // error text says why the scan failed.
        ASSERT_TRUE(info.has_value()) << info.error().display();
        EXPECT_EQ(info->name, c.expected_name);
        EXPECT_EQ(info->root_path, c.folder.string());
        EXPECT_EQ(info->launcher, c.launcher);
        EXPECT_EQ(info->minecraft_version, c.minecraft_version);
        EXPECT_EQ(info->loader.loader_type, c.type);
        EXPECT_EQ(info->loader.version, c.loader_version);
        // The mods folders are created empty, so any mod here would have to come from the
        // launcher's file, such as the installedAddons of the "Fab" row.
        EXPECT_TRUE(info->mods.empty());
    }

    // minecraftinstance.json as a folder: the manual reader takes over.
    const fs::path folder_json = make("FolderJson", std::nullopt, true);
    // The name exists but is not a file, so scan_instance_dir must not choose the CurseForge
    // reader by mere existence.
    fs::create_directories(folder_json / "minecraftinstance.json");
    auto manual = scan_instance_dir(folder_json, {});
    ASSERT_TRUE(manual.has_value());
    EXPECT_EQ(manual->launcher, "manual");
}

// minecraftinstance.json as the CurseForge launcher writes it: dozens of members the reader
// skips, the same key names (name, gameVersion) nested inside them, escaped texts, numbers of
// every form, a long installedAddons list, and baseModLoader null for a vanilla instance.
std::string launcher_written_instance(std::string_view base_mod_loader, size_t addon_count) {
    // The addon objects are joined first, with a comma before each one except the first, so a
    // count of zero leaves an empty but valid array.
    std::string addons;
    for (size_t index = 0; index < addon_count; ++index) {
        if (index > 0)
            addons += ",\n    ";
        // Gives each addon its own id and name: 238222 for the first, 238223 for the next.
        const std::string id = std::to_string(238222 + index);
        // Here gameVersion is an array and, one level deeper, a string. A reader that matched keys
        // at any depth would take one of these, or "Addon 238222", in place of the top-level
        // values. The surrogate pair, the negative and exponent numbers and the integer too large
        // for 64 bits must all be passed over without an error.
        addons +=
            R"({"instanceID": "0b1c", "modFolderPath": null, "addonID": )" + id +
            R"(, "gameID": 432, "isModpack": false, "name": "Addon )" + id +
            R"(", "installedFile": {"id": 4712866, "displayName": "Just Enough Items 15.2 \u00e9 \ud83d\ude00",
      "fileName": "jei-1.20.1-forge-15.2.0.27.jar", "fileDate": "2023-10-01T12:00:00.123Z", "fileLength": 1234567,
      "releaseType": 1, "dependencies": [{"id": 0, "addonId": 1, "type": 3, "fileId": 0}],
      "modules": [{"foldername": "META-INF", "fingerprint": 3908429813, "type": 0}], "packageFingerprint": 2889745829,
      "gameVersion": ["1.20.1", "Forge"], "sortableGameVersion": [{"gameVersionPadded": "0000000001.0000000020.0000000001",
      "gameVersion": "1.20.1", "gameVersionTypeId": 75125}], "hashes": [{"value": "a1b2", "algo": 1}],
      "renderCacheId": -1, "score": 1.5e-3, "bigCounter": 123456789012345678901234567890},
      "dateInstalled": "2024-01-01T00:00:00Z", "status": 4, "latestFile": null})";
    }
    // base_mod_loader is inserted as raw JSON, so the caller passes an object or the word null,
    // without quotes around it. It comes before name and gameVersion, which means that the reader
    // has to get past the whole loader object to find them.
    return R"({
  "baseModLoader": )" +
           std::string(base_mod_loader) + R"(,
  "isUnlocked": true,
  "javaArgsOverride": null,
  "lastPlayed": "2024-03-03T10:00:00.1234567Z",
  "playedCount": 12,
  "manifest": null,
  "fileDate": "0001-01-01T00:00:00",
  "installedModpack": null,
  "projectID": 0,
  "fileID": 0,
  "customAuthor": null,
  "modpackOverrides": [],
  "isMemoryOverride": false,
  "allocatedMemory": 8192,
  "profileImagePath": null,
  "isVanilla": false,
  "guid": "5f0c9f0e-8d0c-4c51-9f6a-0d2f0a6b1c3e",
  "gameTypeID": 432,
  "installPath": "C:\\Users\\player\\curseforge\\minecraft\\Instances\\All The Mods \/ Extra",
  "name": "All The Mods \u2013 9",
  "cachedScans": [],
  "isValid": true,
  "isEnabled": true,
  "gameVersion": "1.20.1",
  "gameVersionFlavor": null,
  "preferenceReleaseType": null,
  "syncProfile": {"PreferenceEnabled": false, "PreferenceAutoSync": true, "PreferenceBackupTime": 5},
  "installDate": "2024-01-01T00:00:00.0000000Z",
  "installedAddons": [
    )" + addons +
           R"(
  ],
  "wasNameManuallyChanged": false
}
)";
}

// Feeds the reader a file of realistic shape and size. Name, launcher and Minecraft version are
// the same in each row, so only the loader and the length of the addon list vary.
TEST(Instance, ReadsTheFileTheCurseForgeLauncherWrites) {
    // Only name and forgeVersion matter to the result. The versionJson member is JSON inside a
    // string, with an escaped "id" and "inheritsFrom" that must remain text, and minecraftVersion
    // is one more key that resembles a wanted one.
    const std::string fabric_loader = R"({"forgeVersion": "0.15.7", "name": "fabric-0.15.7-1.20.1", "type": 4,
        "downloadUrl": "https://example.org/fabric-loader-0.15.7-1.20.1.json", "filename": "fabric-loader-0.15.7-1.20.1.json",
        "installMethod": 1, "latest": false, "recommended": false, "approved": true, "dateModified": "2024-02-01T00:00:00Z",
        "mavenVersionString": "net.fabricmc:fabric-loader:0.15.7",
        "versionJson": "{\"id\":\"fabric-loader-0.15.7-1.20.1\",\"inheritsFrom\":\"1.20.1\",\"libraries\":[]}",
        "librariesInstallLocation": null, "minecraftVersion": "1.20.1", "additionalFilesJson": null,
        "modLoaderGameVersionId": 8000, "modLoaderGameVersionTypeId": 0, "mcGameVersionId": 9990,
        "mcGameVersionTypeId": 73407, "installProfileJson": null, "id": 1234, "gameVersionId": 0})";
    struct Case {
        std::string_view name;
        std::string base_mod_loader;
        size_t addons;
        LoaderType type;
        std::string loader_version;
    };
    // The 3000 addons make the file long but stay far below minecraft_instance_max_size. A null
    // baseModLoader must act like an absent one: type Unknown and version "unknown", not an error.
    const Case cases[] = {
        {"fabric instance with a long addon list", fabric_loader, 3000, LoaderType::Fabric, "0.15.7"},
        {"forge instance", R"({"forgeVersion": "47.2.0", "name": "forge-47.2.0", "type": 1})", 2,
         LoaderType::Forge, "47.2.0"},
        {"vanilla instance: baseModLoader null", "null", 0, LoaderType::Unknown, "unknown"},
    };
    const test_support::ScratchFolder scratch("launcher-file");
    const auto root = scratch.path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root / c.name;
        // The row's name serves as the folder name, so each row gets its own instance and the
        // names in this table must stay distinct.
        write_file(folder / "minecraftinstance.json", launcher_written_instance(c.base_mod_loader, c.addons));
        // A single real jar, so that the scan is followed through to the mod list.
        write_jar(folder / "mods" / "jei.jar", {{"fabric.mod.json", R"({"id": "jei"})"}});
        auto info = scan_instance_dir(folder, {});
        ASSERT_TRUE(info.has_value()) << info.error().display();
        EXPECT_EQ(info->name, "All The Mods \xe2\x80\x93 9");
        EXPECT_EQ(info->launcher, "curseforge");
        // Taken from the top-level gameVersion, so the vanilla row has it too although it has no
        // loader.
        EXPECT_EQ(info->minecraft_version, "1.20.1");
        EXPECT_EQ(info->loader.loader_type, c.type);
        EXPECT_EQ(info->loader.version, c.loader_version);
        // One mod even with 3000 addons in the file: the mods come from the jars in mods/, not
        // from installedAddons.
        ASSERT_EQ(info->mods.size(), 1u);
        EXPECT_EQ(info->mods[0].mod_id, "jei");
    }
}

// Compares whole error texts, so the kind of error, its position and the folder named in it are
// all fixed. A change of wording in the readers has to be made here too.
TEST(Instance, FailuresNameTheFolder) {
    const test_support::ScratchFolder scratch("failures");
    const auto root = scratch.path();
    // This file is valid, which leaves the absent mods/ folder as the only failure.
    write_file(root / "NoMods" / "minecraftinstance.json", "{}");
    // This folder has no mods/ either, so the expected JSON error also proves the order of the
    // checks.
    write_file(root / "Broken" / "minecraftinstance.json", "{\"name\": 3}");
    write_file(root / "Garbage" / "minecraftinstance.json", "{,");
    // Only jar metadata tolerates raw control characters; the launcher's file is read strictly.
    write_file(root / "RawNewline" / "minecraftinstance.json", "{\"name\": \"a\nb\"}");
    fs::create_directories(root / "Plain");
    write_file(root / "file", "x");
    // Sparse: it costs no disk, and reading it whole would cost its size in memory.
    write_file(root / "Huge" / "minecraftinstance.json", "{}");
    // One byte past the limit, the smallest size that must be refused. The content would still
    // begin with a valid object, so the size has to be what fails.
    fs::resize_file(root / "Huge" / "minecraftinstance.json", minecraft_instance_max_size + 1);
    struct Case {
        std::string_view name;
        fs::path folder;
        std::string display;
    };
    const Case cases[] = {
        {"curseforge without mods", root / "NoMods",
         "Invalid instance: No mods/ folder in " + (root / "NoMods").string()},
        {"broken json is reported before the missing mods folder", root / "Broken",
         "JSON error: invalid type: integer `3`, expected a string at line 1 column 10"},
        {"syntax error", root / "Garbage", "JSON error: key must be a string at line 1 column 2"},
        {"file past the size cap", root / "Huge",
         "IO error: file is larger than the limit of 134217728 bytes"},
        {"raw line feed in a string", root / "RawNewline",
         "JSON error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"manual without mods", root / "Plain",
         "Invalid instance: No mods/ folder in " + (root / "Plain").string() +
             ". Point scan at a Minecraft instance or folder containing mods/."},
        {"not a directory", root / "file", "Invalid instance: Not a directory: " + (root / "file").string()},
        {"missing", root / "missing", "Invalid instance: Not a directory: " + (root / "missing").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = scan_instance_dir(c.folder, {});
        // Asserted first because the next line reads the error, which exists only when the scan
        // failed.
        ASSERT_TRUE(info.is_error());
        EXPECT_EQ(info.error().display(), c.display);
    }
}

// Follows a manual folder from its jars to the inferred versions, so the order in which jars are
// listed has a visible effect on the result.
TEST(Instance, ManualInstanceReadsItsJars) {
    const test_support::ScratchFolder scratch("jars");
    const auto folder = scratch.path() / "Pack";
    const auto mods = folder / "mods";
    // The Minecraft version comes from the metadata version "6.0.4-mc1.21.1", where "-mc"
    // introduces it.
    write_jar(mods / "create-1.21.1-6.0.4.jar",
              {{"fabric.mod.json", R"({"id": "create", "version": "6.0.4-mc1.21.1"})"}});
    write_jar(mods / "fabric-api-0.100.0.jar", {{"fabric.mod.json", R"({"id": "fabric-api"})"}});
    // This jar would give Fabric "0.16.5" if it were examined before create. The second row
    // expects "unknown" because it comes after.
    write_jar(mods / "disabled" / "a-loader.jar",
              {{"fabric.mod.json", R"({"id": "fabricloader", "version": "0.16.5"})"}});
    // Neither row lists this file, and neither scan fails: one unreadable jar must not cost the
    // user the whole instance.
    write_file(mods / "broken.jar", "not a zip");

    struct Case {
        std::string_view name;
        bool include_disabled;
        std::vector<std::string> files;
        LoaderType type;
        std::string loader_version;
    };
    const Case cases[] = {
        // The create jar sorts first and ends the examination before fabric-api.
        {"enabled only",
         false,
         {"create-1.21.1-6.0.4.jar", "fabric-api-0.100.0.jar"},
         LoaderType::Unknown,
         "unknown"},
        // disabled/ sorts between create-... and fabric-...; disabled jars count too.
        {"with disabled",
         true,
         {"create-1.21.1-6.0.4.jar", "a-loader.jar", "fabric-api-0.100.0.jar"},
         LoaderType::Unknown,
         "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model::ScanOptions options;
        options.include_disabled = c.include_disabled;
        auto info = scan_instance_dir(folder, options);
        ASSERT_TRUE(info.has_value()) << info.error().display();
        std::vector<std::string> files;
        for (const auto& jar : info->mods)
            files.push_back(jar.file_name);
        // Vectors are compared element by element, so this checks the order of the jars as well as
        // which ones are listed.
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(info->minecraft_version, "1.21.1");
        EXPECT_EQ(info->loader.loader_type, c.type);
        EXPECT_EQ(info->loader.version, c.loader_version);
        EXPECT_EQ(info->name, "Pack");
    }
}

// Both kinds of instance hand on the nested ids gathered while their jars were read, and the
// instance itself is the one scan_instance_dir reads without them.
TEST(Instance, NestedIdsComeWithTheInstance) {
    // Each folder is scanned with and without collection, and the results are compared with each
    // other and with collect_nested_mod_ids. That guards the single reading against drifting from
    // the separate one.
    const test_support::ScratchFolder scratch("nested");
    const auto root = scratch.path();
    // An inner jar is built in memory as bytes, since it has to be stored as an entry of the outer
    // jar and not as a file of its own.
    const std::string inner = modfile::test_jar::zip_bytes({{"fabric.mod.json", R"({"id": "inner-lib"})"}});
    const std::string disabled_inner =
        modfile::test_jar::zip_bytes({{"fabric.mod.json", R"({"id": "disabled-lib"})"}});
    // Both folders get the same jars, so the two readers must give the same nested ids.
    for (const fs::path& folder : {root / "curseforge", root / "manual"}) {
        write_jar(folder / "mods" / "outer.jar",
                  {{"fabric.mod.json", R"({"id": "outer"})"}, {"META-INF/jars/lib.jar", inner, 0}});
        write_jar(folder / "mods" / "disabled" / "off.jar",
                  {{"fabric.mod.json", R"({"id": "off"})"}, {"META-INF/jars/lib.jar", disabled_inner, 0}});
    }
    // Only this folder gets the file, and that alone decides which reader handles it.
    write_file(root / "curseforge" / "minecraftinstance.json",
               R"({"name": "Pack", "gameVersion": "1.20.1"})");

    struct Case {
        std::string_view name;
        fs::path folder;
        bool include_disabled;
        modfile::NestedIdSet expected;
    };
    // The inner jar of off.jar may count only when disabled jars are included; otherwise
    // "disabled-lib" must be absent, although its file lies in the same mods folder.
    const Case cases[] = {
        {"curseforge", root / "curseforge", false, {"inner-lib"}},
        {"curseforge with disabled", root / "curseforge", true, {"inner-lib", "disabled-lib"}},
        {"manual", root / "manual", false, {"inner-lib"}},
        {"manual with disabled", root / "manual", true, {"inner-lib", "disabled-lib"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model::ScanOptions options;
        options.include_disabled = c.include_disabled;
        auto plain = scan_instance_dir(c.folder, options);
        auto scanned = scan_instance_dir(c.folder, options, modfile::NestedIds::Collect);
        ASSERT_TRUE(plain.has_value()) << plain.error().display();
        ASSERT_TRUE(scanned.has_value()) << scanned.error().display();
        // Compares the complete InstanceInfo, so collecting ids may not change any part of the
        // instance.
        EXPECT_EQ(scanned->info, *plain);
        EXPECT_EQ(scanned->nested_ids, c.expected);
        // A second, independent route: this call works from the finished mod list, after the scan.
        EXPECT_EQ(modfile::collect_nested_mod_ids(plain->mods), c.expected);
        // The same overload with Skip must leave the set empty even though the jars do hold inner
        // mods.
        auto skipped = scan_instance_dir(c.folder, options, modfile::NestedIds::Skip);
        ASSERT_TRUE(skipped.has_value());
        EXPECT_TRUE(skipped->nested_ids.empty());
    }
}

// The counterpart of the jar test above: no create mod ends the examination here, so a disabled
// loader jar that is listed does decide the loader.
TEST(Instance, DisabledJarsTakePartInInferenceWhenIncluded) {
    const test_support::ScratchFolder scratch("disabled-inference");
    const auto folder = scratch.path() / "Pack";
    // The only mod in the folder that names a loader; sodium gives no hint. The result therefore
    // depends on include_disabled alone.
    write_jar(folder / "mods" / "disabled" / "fabric-loader.jar",
              {{"fabric.mod.json", R"({"id": "fabricloader", "version": "0.16.5"})"}});
    write_jar(folder / "mods" / "sodium.jar", {{"fabric.mod.json", R"({"id": "sodium"})"}});
    struct Case {
        std::string_view name;
        bool include_disabled;
        LoaderType type;
        std::string loader_version;
    };
    // With the disabled jar left out, sodium is the only mod examined and both values stay
    // "unknown". With it included, fabricloader supplies the type and its own version "0.16.5".
    const Case cases[] = {
        {"disabled jars left out", false, LoaderType::Unknown, "unknown"},
        {"disabled jars included", true, LoaderType::Fabric, "0.16.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model::ScanOptions options;
        options.include_disabled = c.include_disabled;
        auto info = scan_instance_dir(folder, options);
        ASSERT_TRUE(info.has_value()) << info.error().display();
        EXPECT_EQ(info->loader.loader_type, c.type);
        EXPECT_EQ(info->loader.version, c.loader_version);
    }
}

using test_support::ScopedEnv;

// Covers the listing and the choice of the default folder together, using a scratch folder as the
// user profile so that instances on the machine running the test play no part.
TEST(Instance, ListsCurseForgeInstancesByName) {
    const test_support::ScratchFolder scratch("profile");
    const auto profile = scratch.path();
    const auto instances = profile / "curseforge" / "minecraft" / "Instances";
    // The five names mix capitals, small letters and a space to test the order. "Alpha" and
    // "alpha" are separate folders, which needs a case-sensitive file system. Each file says
    // "Other", so a listing that took names from the files would fail.
    for (const char* name : {"beta", "Alpha", "alpha", "My Pack", "Zeta"})
        write_file(instances / name / "minecraftinstance.json", R"({"name": "Other"})");
    // Neither this folder nor the next two entries may be listed: one has no file, one has a
    // folder in its place, and one is not a folder at all.
    fs::create_directories(instances / "NoFile");
    fs::create_directories(instances / "FolderFile" / "minecraftinstance.json");
    write_file(instances / "loose-file.json", "{}");
    // Listed all the same, because listing tests only that the file exists and does not parse it.
    write_file(instances / "Broken" / "minecraftinstance.json", "{{{ not json");

    {
        // The inner block limits the override to this part; the rows further down set the
        // variables for themselves.
        const ScopedEnv scoped("USERPROFILE", profile.c_str());
        ASSERT_EQ(default_curseforge_instances_dir(), instances);
        auto listed = list_instances();
        ASSERT_TRUE(listed.has_value()) << listed.error().display();
        std::vector<std::string> names;
        for (const auto& instance : *listed) {
            names.push_back(instance.name);
            // Joining the listed name to the instances folder must give the listed path, which
            // ties each name to its own folder.
            EXPECT_EQ(instance.path, (instances / instance.name).string());
            EXPECT_EQ(instance.launcher, "curseforge");
        }
        // In byte order capitals come before small letters, so "Zeta" precedes "alpha".
        EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Broken", "My Pack", "Zeta", "alpha", "beta"}));
    }
    // The user profile is USERPROFILE where the system sets it, else the home folder.
    const test_support::ScratchFolder empty_scratch("empty-profile");
    // Kept in a named string because the table holds a c_str() pointer into it, which has to stay
    // valid until the last row has run.
    const std::string empty_profile = empty_scratch.path().string();
    struct Case {
        std::string_view name;
        const char* user_profile;
        const char* home;
        std::optional<fs::path> expected_folder;
        size_t expected_count;
    };
    // The six listed instances are the five named folders and "Broken". In the second row HOME
    // points at the full profile while USERPROFILE points at the empty one; a count of 0 shows
    // that a set USERPROFILE wins even when it holds no instances. A missing profile or folder
    // gives an empty list, not an error.
    const Case cases[] = {
        {"no profile at all", nullptr, nullptr, std::nullopt, 0},
        {"no instances folder", empty_profile.c_str(), profile.c_str(),
         fs::path(empty_profile) / "curseforge" / "minecraft" / "Instances", 0},
        {"home folder when USERPROFILE is unset", nullptr, profile.c_str(), instances, 6},
        {"home folder when USERPROFILE is empty", "", profile.c_str(), instances, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set in each row, since a HOME or USERPROFILE inherited from the
        // machine could otherwise decide the result.
        const ScopedEnv scoped_profile("USERPROFILE", c.user_profile);
        const ScopedEnv scoped_home("HOME", c.home);
        EXPECT_EQ(default_curseforge_instances_dir(), c.expected_folder);
        auto listed = list_instances();
        ASSERT_TRUE(listed.has_value());
        EXPECT_EQ(listed->size(), c.expected_count);
    }
}

} // namespace
} // namespace kiv::instance
