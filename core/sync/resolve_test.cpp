#include "core/sync/resolve.h"

#include <gtest/gtest.h>

#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using test_pack::ScratchFolder;
using test_pack::TempDirOverride;

const std::string jar = test_pack::mod_jar_bytes("m");

// Every test points the temporary folder at its own scratch folder, so that what a resolution
// leaves behind can be seen.
class Resolve : public ::testing::Test {
protected:
    ScratchFolder m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    TempDirOverride m_temp{m_root / "tmp"};

    fs::path temp() const { return m_root / "tmp"; }
    // This account's private folder in the temporary folder, where the work folders go.
    fs::path work() const { return temp() / platform::private_temp_base_name(); }
    // The extraction folders left under a prefix folder.
    std::vector<std::string> left_under(std::string_view prefix) const {
        return test_pack::entry_names(work() / std::string(prefix));
    }
};

// A stored zip whose central directory declares other uncompressed sizes than its data holds, as a
// hostile sender would write it.
void write_zip_declaring(const fs::path& path,
                         const std::vector<std::pair<std::string, std::string>>& entries,
                         uint32_t declared_size) {
    test_pack::write_zip(path, entries);
    std::string bytes = test_pack::read_file(path);
    for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4))
        for (int byte = 0; byte < 4; ++byte)
            bytes[at + 24 + byte] = static_cast<char>((declared_size >> (8 * byte)) & 0xff);
    test_pack::write_file(path, bytes);
}

TEST_F(Resolve, WorkFoldersAreNamedByMillisecondsAndACounter) {
    auto first = make_temp_work_dir(update_zip_prefix);
    auto second = make_temp_work_dir(update_zip_prefix);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->path().parent_path(), work() / "kiv-update-zip");
    for (const auto& folder : {first->path(), second->path()}) {
        const std::string name = folder.filename().string();
        const size_t dash = name.find('-');
        ASSERT_NE(dash, std::string::npos);
        EXPECT_GT(std::stoull(name.substr(0, dash)), 1600000000000ull);
        EXPECT_TRUE(fs::is_directory(folder));
    }
    const auto counter = [](const fs::path& folder) {
        const std::string name = folder.filename().string();
        return std::stoull(name.substr(name.find('-') + 1));
    };
    EXPECT_EQ(counter(second->path()), counter(first->path()) + 1);
}

TEST_F(Resolve, UpdateSourcesFromFoldersAndZips) {
    const std::string manifest = "{}";
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string expected_root; // relative to the extraction folder or the given folder
    };
    const Case cases[] = {
        {"manifest at the top", {{"kiv-update.json", manifest}, {"mods/a.jar", jar}}, ""},
        {"two wrapper folders", {{"outer/inner/kiv-update.json", manifest}}, "outer/inner"},
        {"macOS junk sorts first and is never searched",
         {{"__MACOSX/kiv-update.json", manifest}, {"pack/kiv-update.json", manifest}},
         "pack"},
        {"sibling folders in byte order",
         {{"a/kiv-update.json", manifest}, {"B/kiv-update.json", manifest}},
         "B"},
        {"six levels down", {{"1/2/3/4/5/6/kiv-update.json", manifest}}, "1/2/3/4/5/6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = m_root / "folder" / std::string(c.name);
        for (const auto& [name, bytes] : c.entries)
            test_pack::write_file(folder / name, bytes);
        {
            auto resolved = resolve_update_source(folder);
            ASSERT_TRUE(resolved) << resolved.error().display();
            EXPECT_EQ(resolved->root(), c.expected_root.empty() ? folder : folder / c.expected_root);
            EXPECT_FALSE(resolved->temp_dir());
        }
        EXPECT_TRUE(fs::exists(folder)) << "a folder input is never removed";

        const fs::path zip = m_root / "zips" / (std::string(c.name) + ".ZIP");
        test_pack::write_zip(zip, c.entries);
        {
            auto resolved = resolve_update_source(zip);
            ASSERT_TRUE(resolved) << resolved.error().display();
            ASSERT_TRUE(resolved->temp_dir());
            EXPECT_EQ(resolved->temp_dir()->parent_path(), work() / "kiv-update-zip");
            EXPECT_EQ(resolved->root(), c.expected_root.empty() ? *resolved->temp_dir()
                                                                : *resolved->temp_dir() / c.expected_root);
            EXPECT_TRUE(fs::is_regular_file(resolved->root() / "kiv-update.json"));
        }
        EXPECT_TRUE(left_under("kiv-update-zip").empty()) << "released extraction folders are removed";
    }
}

TEST_F(Resolve, UpdateSourceFailures) {
    test_pack::write_file(m_root / "notes.zip.txt", "x");
    test_pack::write_file(m_root / "text.zip", "this is no zip");
    test_pack::write_zip(m_root / "empty.zip", {{"readme.txt", "no manifest here"}});
    test_pack::write_zip(m_root / "deep.zip", {{"1/2/3/4/5/6/7/kiv-update.json", "{}"}});
    fs::create_directories(m_root / "plain-folder");
    const std::string root = m_root.path().string();
    struct Case {
        std::string_view name;
        std::string input;
        CoreErrorKind kind;
        std::string text; // the display text, or its start for zip reader messages
    };
    const Case cases[] = {
        {"missing path", root + "/missing", CoreErrorKind::InvalidInstance,
         "Invalid instance: Expected an update folder or .zip file: " + root + "/missing"},
        {"not a zip name", root + "/notes.zip.txt", CoreErrorKind::InvalidInstance,
         "Invalid instance: Expected an update folder or .zip file: " + root + "/notes.zip.txt"},
        {"text file named .zip", root + "/text.zip", CoreErrorKind::Zip, "Zip error: "},
        {"zip without manifest", root + "/empty.zip", CoreErrorKind::Other,
         "No kiv-update.json found in " + root +
             "/empty.zip. Ask for the update zip or folder your pack author shared."},
        {"manifest seven levels down", root + "/deep.zip", CoreErrorKind::Other,
         "No kiv-update.json found in " + root +
             "/deep.zip. Ask for the update zip or folder your pack author shared."},
        {"folder without manifest", root + "/plain-folder", CoreErrorKind::Other,
         "No kiv-update.json found in " + root +
             "/plain-folder. Ask for the update zip or folder your pack author shared."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = resolve_update_source(c.input);
        ASSERT_TRUE(resolved.is_error());
        EXPECT_EQ(resolved.error().kind(), c.kind);
        EXPECT_TRUE(resolved.error().display().starts_with(c.text)) << resolved.error().display();
        if (c.kind != CoreErrorKind::Zip) {
            EXPECT_EQ(resolved.error().display(), c.text);
        }
    }
}

TEST_F(Resolve, ModpackSourcesFromFoldersAndZips) {
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string expected_root;
    };
    const Case cases[] = {
        {"mods at the top", {{"mods/a.jar", jar}}, ""},
        {"instance inside a wrapper",
         {{"My Pack/mods/a.jar", jar}, {"My Pack/config/x.cfg", "x"}},
         "My Pack"},
        {"a jar only in mods/disabled counts", {{"p/mods/disabled/a.jar", jar}}, "p"},
        {"upper-case extension", {{"mods/A.JAR", jar}}, ""},
        {"a jar two folders below mods does not count",
         {{"x/mods/a/b/deep.jar", jar}, {"y/mods/a.jar", jar}},
         "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = m_root / "folder" / std::string(c.name);
        for (const auto& [name, bytes] : c.entries)
            test_pack::write_file(folder / name, bytes);
        {
            auto resolved = resolve_modpack_source(folder);
            ASSERT_TRUE(resolved) << resolved.error().display();
            EXPECT_EQ(resolved->root(), c.expected_root.empty() ? folder : folder / c.expected_root);
        }
        const fs::path zip = m_root / "zips" / (std::string(c.name) + ".zip");
        test_pack::write_zip(zip, c.entries);
        {
            auto resolved = resolve_modpack_source(zip);
            ASSERT_TRUE(resolved) << resolved.error().display();
            ASSERT_TRUE(resolved->temp_dir());
            EXPECT_EQ(resolved->temp_dir()->parent_path(), work() / "kiv-modpack-zip");
            EXPECT_EQ(resolved->root(), c.expected_root.empty() ? *resolved->temp_dir()
                                                                : *resolved->temp_dir() / c.expected_root);
        }
        EXPECT_TRUE(left_under("kiv-modpack-zip").empty());
    }
}

TEST_F(Resolve, LooseJarsAreReadWhereTheyLie) {
    // A generated server's top level holds its launcher jar; resolving it as a baseline must not
    // move that jar.
    const fs::path folder = m_root / "loose";
    test_pack::write_file(folder / "a.jar", jar);
    test_pack::write_file(folder / "fabric-server-launch.Jar", "launcher");
    test_pack::write_file(folder / "notes.txt", "x");
    const auto before = test_pack::entry_names(folder);
    {
        auto resolved = resolve_modpack_source(folder);
        ASSERT_TRUE(resolved) << resolved.error().display();
        ASSERT_TRUE(resolved->temp_dir());
        EXPECT_EQ(resolved->root(), *resolved->temp_dir());
        EXPECT_EQ(resolved->temp_dir()->parent_path(), work() / "kiv-modpack-zip");
        EXPECT_EQ(test_pack::entry_names(resolved->root() / "mods"),
                  (std::vector<std::string>{"a.jar", "fabric-server-launch.Jar"}));
        EXPECT_EQ(test_pack::read_file(resolved->root() / "mods" / "a.jar"), jar);
        EXPECT_EQ(test_pack::entry_names(folder), before);
    }
    EXPECT_EQ(test_pack::entry_names(folder), before);
    EXPECT_EQ(test_pack::read_file(folder / "a.jar"), jar);
    EXPECT_TRUE(left_under("kiv-modpack-zip").empty());

    // Inside a zip the extraction is the core's own, and its loose jars become its mods/.
    test_pack::write_zip(m_root / "loose.zip", {{"a.jar", jar}, {"notes.txt", "x"}});
    {
        auto resolved = resolve_modpack_source(m_root / "loose.zip");
        ASSERT_TRUE(resolved) << resolved.error().display();
        EXPECT_EQ(test_pack::entry_names(resolved->root()), (std::vector<std::string>{"mods", "notes.txt"}));
    }

    // An empty mods/ beside the loose jars is in the way: nothing is moved or made.
    const fs::path blocked = m_root / "blocked";
    test_pack::write_file(blocked / "a.jar", jar);
    fs::create_directories(blocked / "mods");
    auto refused = resolve_modpack_source(blocked);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().display(), "IO error: File exists (os error 17)");
    EXPECT_TRUE(fs::exists(blocked / "a.jar"));
    EXPECT_TRUE(left_under("kiv-modpack-zip").empty());
}

TEST_F(Resolve, ModpackSourceFailures) {
    const std::string curseforge = "Invalid instance: This zip looks like a CurseForge modpack export "
                                   "(manifest.json) without mod jars. Zip your "
                                   "friend's installed instance folder (the one that contains mods/), or use "
                                   "the folder directly instead of the "
                                   "CurseForge download zip.";
    const auto no_mods = [](const fs::path& folder) {
        return "Invalid instance: No mods/ folder or mod jars found in " + folder.string() +
               ". Use a folder or zip that contains a mods/ directory (for example your friend's Minecraft "
               "instance "
               "folder).";
    };
    test_pack::write_file(m_root / "export/manifest.json", "{}");
    test_pack::write_file(m_root / "export/overrides/config/a.cfg", "x");
    test_pack::write_file(m_root / "export-with-mods/manifest.json", "{}");
    fs::create_directories(m_root / "export-with-mods/mods");
    test_pack::write_file(m_root / "file.txt", "x");

    struct Case {
        std::string_view name;
        fs::path input;
        std::string expected;
    };
    const Case cases[] = {
        {"CurseForge export", m_root / "export", curseforge},
        {"CurseForge export with an empty mods folder", m_root / "export-with-mods",
         no_mods(m_root / "export-with-mods")},
        {"neither folder nor zip", m_root / "file.txt",
         "Invalid instance: Expected a modpack folder or .zip file: " + (m_root / "file.txt").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = resolve_modpack_source(c.input);
        ASSERT_TRUE(resolved.is_error());
        EXPECT_EQ(resolved.error().display(), c.expected);
    }

    // For a zip, the folder named is the extraction folder, which a failed resolution removes.
    test_pack::write_zip(m_root / "export.zip", {{"manifest.json", "{}"}, {"overrides/a.cfg", "x"}});
    test_pack::write_zip(m_root / "nothing.zip", {{"readme.txt", "x"}});
    auto curseforge_zip = resolve_modpack_source(m_root / "export.zip");
    ASSERT_TRUE(curseforge_zip.is_error());
    EXPECT_EQ(curseforge_zip.error().display(), curseforge);
    auto nothing_zip = resolve_modpack_source(m_root / "nothing.zip");
    ASSERT_TRUE(nothing_zip.is_error());
    EXPECT_TRUE(
        nothing_zip.error().display().starts_with("Invalid instance: No mods/ folder or mod jars found in " +
                                                  (work() / "kiv-modpack-zip").string() + "/"))
        << nothing_zip.error().display();
    EXPECT_TRUE(left_under("kiv-modpack-zip").empty());
    test_pack::write_zip(m_root / "no-manifest.zip", {{"readme.txt", "x"}});
    EXPECT_TRUE(resolve_update_source(m_root / "no-manifest.zip").is_error());
    EXPECT_TRUE(left_under("kiv-update-zip").empty());
}

TEST_F(Resolve, FoldersPlantedAtTheSharedNamesAreNeverUsed) {
    // Another account can create these in a shared temporary folder; what was extracted there
    // could be read or swapped before the import copies it.
    const fs::path planted = m_root / "planted";
    fs::create_directories(planted);
    fs::permissions(planted, fs::perms::all);
    fs::create_directory_symlink(planted, temp() / "kiv-update-zip");
    fs::create_directory_symlink(planted, temp() / "kiv-modpack-zip");
    test_pack::write_zip(m_root / "pack.zip", {{"kiv-update.json", "{}"}, {"mods/a.jar", jar}});
    {
        auto resolved = resolve_update_source(m_root / "pack.zip");
        ASSERT_TRUE(resolved) << resolved.error().display();
        EXPECT_EQ(resolved->temp_dir()->parent_path(), work() / "kiv-update-zip");
        auto modpack = resolve_modpack_source(m_root / "pack.zip");
        ASSERT_TRUE(modpack) << modpack.error().display();
        EXPECT_TRUE(test_pack::entry_names(planted).empty());
    }
    EXPECT_TRUE(test_pack::entry_names(planted).empty());
}

TEST_F(Resolve, ExtractionNeverWritesThroughALink) {
    const fs::path outside = m_root / "outside";
    test_pack::write_file(outside / "secret.txt", "secret");
    const fs::path destination = m_root / "dest";
    fs::create_directories(destination);
    fs::create_symlink(outside / "secret.txt", destination / "file.txt");
    fs::create_directory_symlink(outside, destination / "sub");

    test_pack::write_zip(m_root / "file.zip", {{"file.txt", "replaced"}});
    ASSERT_TRUE(extract_zip(m_root / "file.zip", destination));
    EXPECT_EQ(test_pack::read_file(outside / "secret.txt"), "secret");
    EXPECT_FALSE(fs::is_symlink(destination / "file.txt"));
    EXPECT_EQ(test_pack::read_file(destination / "file.txt"), "replaced");

    test_pack::write_zip(m_root / "sub.zip", {{"sub/planted.txt", "x"}});
    const auto through_link = extract_zip(m_root / "sub.zip", destination);
    ASSERT_TRUE(through_link.is_error());
    EXPECT_EQ(through_link.error().display(), "IO error: Not a directory (os error 20)");
    EXPECT_EQ(test_pack::entry_names(outside), std::vector<std::string>{"secret.txt"});

    // A later entry of the same name replaces the earlier one, as before.
    test_pack::write_zip(m_root / "twice.zip", {{"x.txt", "first"}, {"x.txt", "second"}});
    ASSERT_TRUE(extract_zip(m_root / "twice.zip", destination));
    EXPECT_EQ(test_pack::read_file(destination / "x.txt"), "second");
}

TEST_F(Resolve, ExtractionIsCappedBeforeAnythingIsWritten) {
    std::vector<std::pair<std::string, std::string>> many = {{"kiv-update.json", "{}"}};
    for (uint64_t index = 0; index < extraction_entry_cap; ++index)
        many.emplace_back("f/" + std::to_string(index), "");
    test_pack::write_zip(m_root / "many.zip", many);
    write_zip_declaring(m_root / "huge.zip", {{"kiv-update.json", "{}"}, {"mods/a.jar", jar}}, 0xfffffff0u);
    write_zip_declaring(m_root / "together.zip",
                        {{"kiv-update.json", "{}"}, {"mods/a.jar", jar}, {"mods/b.jar", jar}}, 600u << 20);
    struct Case {
        std::string_view name;
        fs::path zip;
        std::string expected;
    };
    const Case cases[] = {
        {"more entries than the cap", m_root / "many.zip",
         "Zip error: archive holds more than 100000 entries to extract"},
        {"one entry declaring more than the cap", m_root / "huge.zip",
         "Zip error: archive would extract more than 1073741824 bytes"},
        {"entries passing the cap together", m_root / "together.zip",
         "Zip error: archive would extract more than 1073741824 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resolved = resolve_update_source(c.zip);
        ASSERT_TRUE(resolved.is_error());
        EXPECT_EQ(resolved.error().display(), c.expected);
        EXPECT_TRUE(left_under("kiv-update-zip").empty());
        const fs::path destination = m_root / "dest" / std::string(c.name);
        fs::create_directories(destination);
        EXPECT_TRUE(extract_zip(c.zip, destination).is_error());
        EXPECT_TRUE(test_pack::entry_names(destination).empty()) << "nothing is written";
    }
}

TEST_F(Resolve, UpdateSearchDoesNotEnterFolderLinks) {
    const fs::path elsewhere = m_root / "elsewhere";
    test_pack::write_file(elsewhere / "kiv-update.json", "{}");
    const fs::path pack = m_root / "pack";
    fs::create_directories(pack);
    fs::create_directory_symlink(elsewhere, pack / "wrapper");
    const auto resolved = resolve_update_source(pack);
    ASSERT_TRUE(resolved.is_error());
    EXPECT_EQ(resolved.error().display(), "No kiv-update.json found in " + pack.string() +
                                              ". Ask for the update zip or folder your pack author shared.");
    // The folder the user names may itself be a link.
    fs::create_directory_symlink(elsewhere, m_root / "named-link");
    EXPECT_TRUE(resolve_update_source(m_root / "named-link"));
}

TEST_F(Resolve, HostileZipEntriesAreSkipped) {
    const fs::path zip = m_root / "hostile.zip";
    test_pack::write_zip(zip, {
                                  {"../escaped.txt", "x"},
                                  {"a/../../escaped-too.txt", "x"},
                                  {"/absolute.txt", "x"},
                                  {"\\windows-root.txt", "x"},
                                  {"C:evil.txt", "x"},
                                  {"c:\\evil.txt", "x"},
                                  {std::string("nul\0.txt", 8), "x"},
                                  {"ok/./kept.txt", "kept"},
                                  {"ok\\back\\slashed.txt", "kept"},
                                  {"kiv-update.json", "{}"},
                              });
    const fs::path destination = m_root / "tmp" / "dest";
    fs::create_directories(destination);
    const auto extracted = extract_zip(zip, destination);
    ASSERT_TRUE(extracted) << extracted.error().display();
    EXPECT_EQ(test_pack::entry_names(destination), (std::vector<std::string>{"kiv-update.json", "ok"}));
    EXPECT_EQ(test_pack::read_file(destination / "ok/kept.txt"), "kept");
    EXPECT_EQ(test_pack::read_file(destination / "ok/back/slashed.txt"), "kept");
    EXPECT_EQ(test_pack::entry_names(m_root / "tmp"), std::vector<std::string>{"dest"});
    EXPECT_FALSE(fs::exists(m_root / "escaped.txt"));
    EXPECT_FALSE(fs::exists(m_root / "escaped-too.txt"));
    EXPECT_FALSE(fs::exists("/absolute.txt"));
}

TEST_F(Resolve, SortedListingLeavesJunkOut) {
    const fs::path folder = m_root / "listing";
    for (const auto* name : {"b", "Mods", "mods", ".idea", "__MACOSX", ".DS_Store", "Thumbs.db",
                             "desktop.ini", "thumbs.db", "a.txt"})
        test_pack::write_file(folder / name / "x", "x");
    test_pack::write_file(folder / std::string("bad-\xff-name"), "x");
    auto listed = list_dir_sorted(folder);
    ASSERT_TRUE(listed) << listed.error().display();
    std::vector<std::string> names;
    for (const auto& path : *listed)
        names.push_back(path.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"Mods", "a.txt", "b", "mods", "thumbs.db"}));
}

} // namespace
} // namespace kiv::sync
