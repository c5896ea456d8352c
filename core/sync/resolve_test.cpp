/*
 * Drives the resolver end to end on packs it builds in a scratch folder, as plain folders,
 * ordinary zips and zips assembled byte by byte, and compares the root found, the files left on
 * disk and the exact error texts. The tests share one fixture that redirects the temporary folder,
 * so a work folder that outlives its ResolvedSource shows up as a leftover entry. Many tests
 * therefore hold the result in an inner block and look for leftovers after it closes. Most are
 * tables of cases run in a loop, where SCOPED_TRACE names the failing row. Some go below the
 * resolver to the extraction, its plan or its limit check, where the disk can be given a made-up
 * size.
 */
#include "core/sync/resolve.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <fstream>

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
    // The scratch folder carries the running test's name. It must stay declared before m_temp:
    // members are initialised in declaration order and m_temp's initialiser already uses m_root.
    // Destruction runs the other way round, so the override ends while the scratch folder still
    // exists.
    ScratchFolder m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    TempDirOverride m_temp{m_root / "tmp"};

    // Spells out the same path that m_temp was given, so the two have to be changed together.
    fs::path temp() const { return m_root / "tmp"; }
    // This account's private folder in the temporary folder, where the work folders go.
    fs::path work() const { return temp() / platform::private_temp_base_name(); }
    // The extraction folders left under a prefix folder.
    std::vector<std::string> left_under(std::string_view prefix) const {
        // The list is empty once every ResolvedSource made under this prefix has been released,
        // which is how the tests see that a work folder was removed. While a result is still held,
        // its folder is listed here.
        return test_pack::entry_names(work() / std::string(prefix));
    }
};

// A stored entry of `data` followed by `zeros` zero bytes.
struct StoredEntry {
    std::string name;
    std::string data;
    // The zeros count towards the entry's size and CRC but are never held in memory, so a gigabyte
    // entry costs only the few bytes of `data`.
    uint64_t zeros = 0;
};

// CRC-32 of `count` zero bytes, without running over them: pieces of 1 MiB combined.
uint32_t crc32_of_zeros(uint64_t count) {
    // The 1 MiB buffer and its CRC are built on the first call and kept, so later calls only
    // combine. For 1,100,000,000 zeros the loop runs 1049 times and leaves 43,776 bytes for the
    // last step.
    static const std::string mebibyte(1 << 20, '\0');
    static const uLong piece_crc = crc32(0, reinterpret_cast<const Bytef*>(mebibyte.data()), mebibyte.size());
    // Zero is the CRC of no input, so the first combine simply yields the CRC of one piece.
    uLong crc = 0;
    for (; count >= mebibyte.size(); count -= mebibyte.size())
        crc = crc32_combine(crc, piece_crc, static_cast<z_off_t>(mebibyte.size()));
    // The loop leaves count below 1 MiB, so this read stays inside the buffer. When nothing is
    // left, the CRC of zero bytes combined over length zero leaves the result unchanged.
    const uLong rest = crc32(0, reinterpret_cast<const Bytef*>(mebibyte.data()), static_cast<uInt>(count));
    return static_cast<uint32_t>(crc32_combine(crc, rest, static_cast<z_off_t>(count)));
}

// A stored zip whose zero bytes are holes in the file, so that entries of a gigabyte take no disk
// and no time to write. The whole file stays below 4 GiB (no zip64 records).
void write_sparse_zip(const fs::path& path, const std::vector<StoredEntry>& entries) {
    using modfile::test_jar::put16;
    using modfile::test_jar::put32;
    fs::create_directories(path.parent_path());
    // Truncation matters because the gaps are made by seeking: bytes of an older file at the same
    // path would otherwise show through where zeros are expected.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string central;
    uint64_t offset = 0;
    for (const StoredEntry& entry : entries) {
        const uint64_t size = entry.data.size() + entry.zeros;
        // The CRC covers data and zeros as one run: the data's own CRC is taken first, then
        // extended by the CRC of the zeros and their count. A reader that checks an extracted
        // entry gets the same value.
        const uLong data_crc =
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size()));
        const uint32_t crc = static_cast<uint32_t>(
            crc32_combine(data_crc, crc32_of_zeros(entry.zeros), static_cast<z_off_t>(entry.zeros)));
        // Writes the run of fields that a local header and a central directory record have in
        // common, so the two cannot disagree about an entry. Both sizes are the same number
        // because the entry is stored, and each is written in 32 bits, so a single entry must stay
        // below 4 GiB.
        auto common = [&](std::string& header) {
            put16(header, 20);
            put16(header, 0x0800);
            put16(header, 0); // stored
            put16(header, 0);
            put16(header, 0x21);
            put32(header, crc);
            put32(header, static_cast<uint32_t>(size));
            put32(header, static_cast<uint32_t>(size));
            put16(header, static_cast<uint32_t>(entry.name.size()));
            put16(header, 0);
        };
        std::string local;
        put32(local, 0x04034b50);
        common(local);
        local += entry.name;
        local += entry.data;
        out.write(local.data(), static_cast<std::streamsize>(local.size()));
        // Seeking past the end writes nothing; the gap reads as zeros once something is written
        // behind it. The last entry's gap gets its length from the central directory, which is
        // written after the loop.
        out.seekp(static_cast<std::streamoff>(entry.zeros), std::ios::cur);

        // The central record wraps the shared fields in its own: a version before them, and after
        // them the comment length, disk number, attributes and the position of the local header.
        // Records are gathered in memory because the directory has to follow the last entry's
        // body.
        put32(central, 0x02014b50);
        put16(central, 20);
        common(central);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, static_cast<uint32_t>(offset));
        central += entry.name;
        // Moves on by header, name, data and gap, which gives the position of the next local
        // header. After the last entry it is therefore the start of the central directory, and the
        // end records below use it as that.
        offset += local.size() + entry.zeros;
    }
    // More than 65,535 entries need the zip64 end records (APPNOTE.TXT, 4.3.14 and 4.3.15); the
    // end record then says 0xffff.
    std::string end;
    const uint64_t count = entries.size();
    // The instance test reaches this branch with 100,005 entries, while the large update test with
    // its 4 entries skips it. Only the count outgrows its field here; directory size and offset
    // still fit in 32 bits.
    if (count > 0xffff) {
        // The low half goes first, matching the little-endian order of the zip format.
        const auto put64 = [&](uint64_t value) {
            put32(end, static_cast<uint32_t>(value));
            put32(end, static_cast<uint32_t>(value >> 32));
        };
        // The zip64 record directly follows the central directory, and the locator written after
        // it has to carry this position, so it is worked out before either is emitted.
        const uint64_t zip64_record_offset = offset + central.size();
        put32(end, 0x06064b50);
        // This is the length of the rest of the record, without the signature and this field
        // itself: two 2-byte versions, two 4-byte disk numbers and four 8-byte values, 4 + 8 + 32
        // = 44.
        put64(44);
        put16(end, 45);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(count);
        put64(count);
        put64(central.size());
        put64(offset);
        put32(end, 0x07064b50);
        put32(end, 0);
        put64(zip64_record_offset);
        put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    // A count too large for 16 bits is capped instead of wrapping: 100,005 would otherwise be
    // written as 34,469, a plausible but false number. The capped value sends a reader to the
    // zip64 record for the real one.
    put16(end, static_cast<uint32_t>(std::min<uint64_t>(count, 0xffff)));
    put16(end, static_cast<uint32_t>(std::min<uint64_t>(count, 0xffff)));
    put32(end, static_cast<uint32_t>(central.size()));
    put32(end, static_cast<uint32_t>(offset));
    put16(end, 0);
    out.write(central.data(), static_cast<std::streamsize>(central.size()));
    out.write(end.data(), static_cast<std::streamsize>(end.size()));
}

// Both work folders are held to the end of the test, since releasing one would remove it before
// is_directory looks at it.
TEST_F(Resolve, WorkFoldersAreNamedByMillisecondsAndACounter) {
    auto first = make_temp_work_dir(update_zip_prefix);
    auto second = make_temp_work_dir(update_zip_prefix);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->path().parent_path(), work() / "kiv-update-zip");
    for (const auto& folder : {first->path(), second->path()}) {
        const std::string name = folder.filename().string();
        const size_t dash = name.find('-');
        ASSERT_NE(dash, std::string::npos);
        // The bound tells milliseconds from seconds: a present-day time in seconds has ten digits
        // and would fall far below it.
        EXPECT_GT(std::stoull(name.substr(0, dash)), 1600000000000ull);
        EXPECT_TRUE(fs::is_directory(folder));
    }
    const auto counter = [](const fs::path& folder) {
        const std::string name = folder.filename().string();
        return std::stoull(name.substr(name.find('-') + 1));
    };
    // The step of exactly one holds because nothing else in this process makes a work folder
    // between the two calls.
    EXPECT_EQ(counter(second->path()), counter(first->path()) + 1);
}

// Each case is resolved twice, once as a folder and once as a zip of the same entries, and must
// give the same root relative to its start. A folder is used where it lies and has no temp_dir; a
// zip always has one.
TEST_F(Resolve, UpdateSourcesFromFoldersAndZips) {
    const std::string manifest = "{}";
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string expected_root; // relative to the extraction folder or the given folder
    };
    // The search visits children in byte order, so "B" (0x42) comes before "a" (0x61), and
    // "__MACOSX" would come before "pack" if junk were not left out. In the deepest case folder
    // "6" is at depth 6 when the start is depth 0, the last depth below search_depth_limit.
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
            // The inner block releases the result before the check that follows, which shows that
            // releasing a resolution made from a folder leaves that folder alone.
            auto resolved = resolve_update_source(folder);
            ASSERT_TRUE(resolved) << resolved.error().display();
            EXPECT_EQ(resolved->root(), c.expected_root.empty() ? folder : folder / c.expected_root);
            EXPECT_FALSE(resolved->temp_dir());
        }
        EXPECT_TRUE(fs::exists(folder)) << "a folder input is never removed";

        // The upper-case extension makes every case also check that a zip is recognised in any
        // letter case.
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

// Separates three kinds of failure: input that is neither a folder nor named as a zip
// (InvalidInstance), a file that is named as a zip but cannot be read as one (Zip), and a readable
// pack without a manifest in reach (Other). The last kind names the path the user gave, even for a
// zip, and not the extraction folder.
TEST_F(Resolve, UpdateSourceFailures) {
    test_pack::write_file(m_root / "notes.zip.txt", "x");
    test_pack::write_file(m_root / "text.zip", "this is no zip");
    test_pack::write_zip(m_root / "empty.zip", {{"readme.txt", "no manifest here"}});
    // Folder "7" is at depth 7, which equals search_depth_limit, so it is not examined. The case
    // six levels down in the test above is the other side of this boundary.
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
        // Only the prefix is pinned for a Zip error, because the rest of the text comes from the
        // zip reader. The other texts are the resolver's own and must match in full.
        if (c.kind != CoreErrorKind::Zip) {
            EXPECT_EQ(resolved.error().display(), c.text);
        }
    }
}

// As in the update test, each pack is resolved as a folder and then as a zip. The root is the
// folder that holds mods/, not mods/ itself, so a wrapper folder ends up as part of the root.
TEST_F(Resolve, ModpackSourcesFromFoldersAndZips) {
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string expected_root;
    };
    // The last case shows where the jar search stops. mods/disabled/a.jar, one folder below mods/,
    // counts, while mods/a/b/deep.jar does not. "x" sorts before "y", so the result would be "x"
    // if the deep jar were accepted.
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
    // The listing is taken before resolving and compared twice, while the result is held and after
    // its release, because both making and removing the work folder could disturb the user's
    // files.
    const auto before = test_pack::entry_names(folder);
    {
        auto resolved = resolve_modpack_source(folder);
        ASSERT_TRUE(resolved) << resolved.error().display();
        ASSERT_TRUE(resolved->temp_dir());
        // With loose jars the work folder itself is the root and its mods/ holds links to the
        // jars, so notes.txt does not appear in it. The mixed-case extension on the second jar
        // must be kept in the link's name.
        EXPECT_EQ(resolved->root(), *resolved->temp_dir());
        EXPECT_EQ(resolved->temp_dir()->parent_path(), work() / "kiv-modpack-zip");
        EXPECT_EQ(test_pack::entry_names(resolved->root() / "mods"),
                  (std::vector<std::string>{"a.jar", "fabric-server-launch.Jar"}));
        EXPECT_EQ(test_pack::read_file(resolved->root() / "mods" / "a.jar"), jar);
        EXPECT_EQ(test_pack::entry_names(folder), before);
    }
    // Removing the work folder must remove the links and not what they point to, so the original
    // jar is read once more after the release.
    EXPECT_EQ(test_pack::entry_names(folder), before);
    EXPECT_EQ(test_pack::read_file(folder / "a.jar"), jar);
    EXPECT_TRUE(left_under("kiv-modpack-zip").empty());

    // Inside a zip the extraction is the core's own, and its loose jars become its mods/.
    test_pack::write_zip(m_root / "loose.zip", {{"a.jar", jar}, {"notes.txt", "x"}});
    {
        auto resolved = resolve_modpack_source(m_root / "loose.zip");
        ASSERT_TRUE(resolved) << resolved.error().display();
        // A lone mods/ entry shows two things at once: a.jar was moved rather than copied, and
        // notes.txt was never extracted because the plan leaves it out.
        EXPECT_EQ(test_pack::entry_names(resolved->root()), std::vector<std::string>{"mods"});
        EXPECT_EQ(test_pack::entry_names(resolved->root() / "mods"), std::vector<std::string>{"a.jar"});
    }

    // An empty mods/ beside the loose jars is in the way: nothing is moved or made.
    const fs::path blocked = m_root / "blocked";
    test_pack::write_file(blocked / "a.jar", jar);
    fs::create_directories(blocked / "mods");
    // The empty mods/ gives the search no jar, so the loose jars are considered next, and those
    // need a mods/ of their own. The name being taken is reported as the system's own error, and
    // the work folder begun for the attempt is gone afterwards.
    auto refused = resolve_modpack_source(blocked);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().display(), "IO error: File exists (os error 17)");
    EXPECT_TRUE(fs::exists(blocked / "a.jar"));
    EXPECT_TRUE(left_under("kiv-modpack-zip").empty());
}

// The CurseForge text is meant for a manifest.json with neither jars nor a mods/ folder. As soon
// as a mods/ folder exists, even an empty one, the general message is given, and this is why a
// mods folder at the top of a zip is part of the extraction plan.
TEST_F(Resolve, ModpackSourceFailures) {
    const std::string curseforge = "Invalid instance: This zip looks like a CurseForge modpack export "
                                   "(manifest.json) without mod jars. Zip your "
                                   "friend's installed instance folder (the one that contains mods/), or use "
                                   "the folder directly instead of the "
                                   "CurseForge download zip.";
    // Builds the expected text around the folder searched, which is the user's own folder when a
    // folder was given.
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
    // The extraction folder's name holds a time and a counter that cannot be known beforehand, so
    // only the text up to that name is compared.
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
    // Open permissions imitate a folder that any account can write to, and the links below put it
    // at the names a resolver would reach if it used the prefixes directly under the temporary
    // folder.
    fs::permissions(planted, fs::perms::all);
    fs::create_directory_symlink(planted, temp() / "kiv-update-zip");
    fs::create_directory_symlink(planted, temp() / "kiv-modpack-zip");
    test_pack::write_zip(m_root / "pack.zip", {{"kiv-update.json", "{}"}, {"mods/a.jar", jar}});
    {
        auto resolved = resolve_update_source(m_root / "pack.zip");
        ASSERT_TRUE(resolved) << resolved.error().display();
        EXPECT_EQ(resolved->temp_dir()->parent_path(), work() / "kiv-update-zip");
        // The same zip serves as a modpack too, because mods/a.jar is at its top, so both prefixes
        // are tried with one file.
        auto modpack = resolve_modpack_source(m_root / "pack.zip");
        ASSERT_TRUE(modpack) << modpack.error().display();
        // Checked while both results are held and again after their release, so neither extracting
        // nor cleaning up may go through the planted links.
        EXPECT_TRUE(test_pack::entry_names(planted).empty());
    }
    EXPECT_TRUE(test_pack::entry_names(planted).empty());
}

TEST_F(Resolve, ExtractionNeverWritesThroughALink) {
    const fs::path outside = m_root / "outside";
    test_pack::write_file(outside / "secret.txt", "secret");
    const fs::path destination = m_root / "dest";
    fs::create_directories(destination);
    // Two kinds of link are set up in the destination: one at the name of a file to be written,
    // and one in place of a folder on the way to a file. The first is replaced by a real file, the
    // second stops the extraction.
    fs::create_symlink(outside / "secret.txt", destination / "kiv-update.json");
    fs::create_directory_symlink(outside, destination / "sub");

    test_pack::write_zip(m_root / "file.zip", {{"kiv-update.json", "replaced"}});
    ASSERT_TRUE(extract_zip(m_root / "file.zip", destination, PackKind::UpdatePack));
    EXPECT_EQ(test_pack::read_file(outside / "secret.txt"), "secret");
    EXPECT_FALSE(fs::is_symlink(destination / "kiv-update.json"));
    EXPECT_EQ(test_pack::read_file(destination / "kiv-update.json"), "replaced");

    test_pack::write_zip(m_root / "sub.zip", {{"sub/kiv-update.json", "x"}});
    // "sub" exists but is a link, so it is refused as a parent folder even though it leads to a
    // real one. The listing of the outside folder then shows that no file was created behind it.
    const auto through_link = extract_zip(m_root / "sub.zip", destination, PackKind::UpdatePack);
    ASSERT_TRUE(through_link.is_error());
    EXPECT_EQ(through_link.error().display(), "IO error: Not a directory (os error 20)");
    EXPECT_EQ(test_pack::entry_names(outside), std::vector<std::string>{"secret.txt"});

    // A later entry of the same name replaces the earlier one, as before.
    test_pack::write_zip(m_root / "twice.zip", {{"mods/x.jar", "first"}, {"mods/x.jar", "second"}});
    // Uses the same destination again but as a modpack, since a pack without a kiv-update.json
    // would plan none of these jars as an update pack.
    ASSERT_TRUE(extract_zip(m_root / "twice.zip", destination, PackKind::Modpack));
    EXPECT_EQ(test_pack::read_file(destination / "mods/x.jar"), "second");
}

// Only what the resolution and the job after it read is extracted; the rest of the zip is left
// where it is, however large.
TEST_F(Resolve, ExtractionPlansOnlyTheFilesThatAreRead) {
    // Expected files are listed in the order of the zip's directory, because the plan keeps that
    // order. Folders are listed separately, as they are planned for their mere presence.
    struct Case {
        std::string_view name;
        PackKind kind;
        std::vector<std::string> entries;
        std::vector<std::string> expected_files;
        std::vector<std::string> expected_folders;
    };
    // The left-out entries mark the edges of the rules. Other/minecraftinstance.json has no mods/
    // beside it, w/manifest.json is not at the top, other/mods/y.jar has no kiv-update.json beside
    // its mods/, and mods/sub/x.jar lies one folder too deep for an update pack. The entry "mods/"
    // is planned as a folder for a modpack only.
    const Case cases[] = {
        {"installed instance",
         PackKind::Modpack,
         {"Pack/mods/a.jar", "Pack/mods/disabled/b.JAR", "Pack/mods/a/b/deep.jar", "Pack/mods/readme.txt",
          "Pack/minecraftinstance.json", "Pack/kiv.json", "Pack/config/a.cfg", "Pack/saves/World/level.dat",
          "Pack/journeymap/data/0,0.png", "Other/minecraftinstance.json"},
         {"Pack/mods/a.jar", "Pack/mods/disabled/b.JAR", "Pack/minecraftinstance.json", "Pack/kiv.json"},
         {}},
        {"loose jars and a CurseForge export at the top",
         PackKind::Modpack,
         {"a.jar", "fabric-server-launch.jar", "manifest.json", "kiv.json", "overrides/config/a.cfg", "mods/",
          "notes.txt"},
         {"a.jar", "fabric-server-launch.jar", "manifest.json", "kiv.json"},
         {"mods"}},
        {"searches reach six levels and skip junk",
         PackKind::Modpack,
         {"1/2/3/4/5/6/mods/a.jar", "1/2/3/4/5/6/7/mods/b.jar", "__MACOSX/mods/c.jar", "w/mods/mods/d.jar",
          "w/manifest.json"},
         {"1/2/3/4/5/6/mods/a.jar", "w/mods/mods/d.jar"},
         {}},
        {"update pack",
         PackKind::UpdatePack,
         {"kiv-update.json", "mods/a.jar", "mods/notes.txt", "mods/sub/x.jar", "other/mods/y.jar",
          "w/kiv-update.json", "w/mods/z.jar", "__MACOSX/kiv-update.json", "__MACOSX/mods/q.jar",
          "1/2/3/4/5/6/7/kiv-update.json", "saves/World/region/r.0.0.mca", "mods/"},
         {"kiv-update.json", "mods/a.jar", "mods/notes.txt", "w/kiv-update.json", "w/mods/z.jar"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> entries;
        for (const auto& name : c.entries)
            entries.emplace_back(name, "x");
        const fs::path zip = m_root / (std::string(c.name) + ".zip");
        test_pack::write_zip(zip, entries);
        // The plan holds pointers to the archive's entries, so the archive has to live as long as
        // the plan is read.
        const auto archive = archive::ZipArchive::open_file(zip);
        ASSERT_TRUE(archive) << archive.error().display();
        const ExtractionPlan plan = plan_extraction(*archive, c.kind);
        std::vector<std::string> files;
        for (const auto* entry : plan.files)
            files.emplace_back(entry->name);
        EXPECT_EQ(files, c.expected_files);
        std::vector<std::string> folders;
        for (const auto& folder : plan.folders)
            folders.push_back(folder.string());
        EXPECT_EQ(folders, c.expected_folders);
        // Every file entry has the one-byte body "x", so the declared total equals the number of
        // planned files: four files give 4 bytes, and a planned folder adds nothing.
        EXPECT_EQ(plan.declared_bytes, c.expected_files.size());
    }
}

// A friend's installed instance zipped whole: a world of a gigabyte and more map tiles than any
// fixed count of entries would allow, beside the mods/ that is all the baseline needs.
TEST_F(Resolve, AnInstalledInstanceZipResolvesWhateverElseItHolds) {
    std::vector<StoredEntry> entries = {
        {"My Pack/minecraftinstance.json", R"({"name": "My Pack"})"},
        {"My Pack/mods/a.jar", jar},
        {"My Pack/saves/World/region/r.0.0.mca", "region", 1100000000},
        {"My Pack/config/a.cfg", "x"},
    };
    // The inclusive bound makes 100,001 tiles, already more than extraction_entry_cap on their
    // own. The zip still resolves because the cap counts planned files, and here those are the
    // instance file and one jar.
    for (int tile = 0; tile <= 100000; ++tile)
        entries.push_back({"My Pack/journeymap/data/day/" + std::to_string(tile) + ".png", ""});
    const fs::path zip = m_root / "instance.zip";
    write_sparse_zip(zip, entries);

    {
        auto resolved = resolve_modpack_source(zip);
        ASSERT_TRUE(resolved) << resolved.error().display();
        EXPECT_EQ(resolved->root(), *resolved->temp_dir() / "My Pack");
        // The exact listing shows that config, saves and the map tiles were not written, so
        // neither their number nor the 1.1 GB region file costs anything.
        EXPECT_EQ(test_pack::entry_names(resolved->root()),
                  (std::vector<std::string>{"minecraftinstance.json", "mods"}));
        EXPECT_EQ(test_pack::read_file(resolved->root() / "mods/a.jar"), jar);
    }
    EXPECT_TRUE(left_under("kiv-modpack-zip").empty());
}

// Sizes are judged on the central directory before anything is written: everything by the free
// space of the work folder's file system, and a zip bomb by the fixed ceiling of what a pack may
// unpack to.
TEST_F(Resolve, BombsAndFullDisksAreRefusedBeforeAnythingIsWritten) {
    // Seventy jars declaring 1 GiB each in a zip of about 1 MiB (a readme fills it up).
    std::vector<modfile::test_jar::Entry> bomb = {{"kiv-update.json", "{}"},
                                                  {"readme.txt", std::string(1 << 20, 'r'), 0}};
    // Each jar really holds 1 MiB of zeros, deflated, while its last argument declares 1 GiB. The
    // planned total is 70 × 1,073,741,824 plus 2 bytes for the manifest, 75,161,927,682; the
    // readme is not planned and so is not counted.
    for (int index = 0; index < 70; ++index)
        bomb.emplace_back("mods/bomb-" + std::to_string(index) + ".jar", std::string(1 << 20, '\0'), 8,
                          0x0800, std::nullopt, 1u << 30);
    modfile::test_jar::write_jar(m_root / "bomb.zip", bomb);

    const std::string jar_bytes(100000, 'j');
    test_pack::write_zip(m_root / "honest.zip",
                         {{"kiv-update.json", "{}"}, {"mods/a.jar", jar_bytes}, {"mods/b.jar", jar_bytes}});

    std::vector<std::pair<std::string, std::string>> many = {{"kiv-update.json", "{}"}};
    // Running up to and including the cap gives 100,001 jars, and the manifest makes 100,002
    // planned files. The jars are empty, so only the count can be the reason for the refusal.
    for (uint64_t index = 0; index <= extraction_entry_cap; ++index)
        many.emplace_back("mods/" + std::to_string(index) + ".jar", "");
    test_pack::write_zip(m_root / "many.zip", many);

    // Stands in for the real disk: whatever folder is asked about, the answer is the given number
    // of bytes, so a case does not depend on the machine it runs on.
    const auto free_space = [](uint64_t bytes) {
        return ExtractionLimits{[bytes](const fs::path&) -> Result<uint64_t> { return bytes; }};
    };
    struct Case {
        std::string_view name;
        fs::path zip;
        uint64_t free_bytes;
        std::string expected;
    };
    // The first and last case get far more free space than they need, so the fixed bounds alone
    // must refuse them. The middle one is far below those bounds and fails only on space: 2 +
    // 100,000 + 100,000 = 200,002 bytes against 150,000.
    const Case cases[] = {
        {"1 MiB whose jars declare 70 GiB", m_root / "bomb.zip", uint64_t(1) << 50,
         "Zip error: refused to unpack " + (m_root / "bomb.zip").string() +
             ": its mod jars and pack files would take 75161927682 bytes, more than the 68719476736 "
             "bytes a pack may unpack to"},
        {"jars that do not fit in the free space", m_root / "honest.zip", 150000,
         "IO error: not enough free space to unpack " + (m_root / "honest.zip").string() +
             ": its mod jars and pack files need 200002 bytes, and only 150000 bytes are free"},
        {"more jars than any pack", m_root / "many.zip", uint64_t(1) << 40,
         "Zip error: archive holds more than 100000 entries to extract"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path destination = m_root / "dest" / std::string(c.name);
        fs::create_directories(destination);
        const auto extracted =
            extract_zip(c.zip, destination, PackKind::UpdatePack, free_space(c.free_bytes));
        ASSERT_TRUE(extracted.is_error());
        EXPECT_EQ(extracted.error().display(), c.expected);
        EXPECT_TRUE(test_pack::entry_names(destination).empty()) << "nothing is written";
    }
    // The same zip fits when the disk has room for it.
    const fs::path roomy = m_root / "dest" / "roomy";
    fs::create_directories(roomy);
    // The free space equals the need exactly. Only a need greater than the free space is refused,
    // so this is the smallest disk on which the zip unpacks.
    ASSERT_TRUE(extract_zip(m_root / "honest.zip", roomy, PackKind::UpdatePack, free_space(200002)));
    EXPECT_EQ(test_pack::entry_names(roomy / "mods"), (std::vector<std::string>{"a.jar", "b.jar"}));

    // Resolving goes through the same checks and leaves no work folder behind.
    const auto resolved = resolve_update_source(m_root / "bomb.zip");
    ASSERT_TRUE(resolved.is_error());
    // Here the real free space is used and the text must still be the one about the ceiling. The
    // fixed bound therefore has to be judged before the space, or a machine with less than 70 GiB
    // free would report the other error.
    EXPECT_EQ(resolved.error().display(), cases[0].expected);
    EXPECT_TRUE(left_under("kiv-update-zip").empty());
    const auto free_here = free_space_of(m_root.path());
    ASSERT_TRUE(free_here) << free_here.error().display();
    EXPECT_GT(*free_here, 0u);
}

// The bytes of a zip with every central directory record's local header offset set to the
// first one's, so that all entries unpack from one body.
std::string pointing_at_one_header(std::string zip) {
    // The length is given explicitly so that the string is exactly the four signature bytes. The
    // scan finds every place where they occur, so it suits only zips whose bodies and names do not
    // contain them.
    const std::string central_signature("PK\x01\x02", 4);
    std::optional<std::string> first;
    for (size_t at = zip.find(central_signature); at != std::string::npos;
         at = zip.find(central_signature, at + 1)) {
        // The position of the local header is the last 4-byte field of a central record's 46-byte
        // fixed part, at byte 42. The first record's value is remembered and then written over the
        // others; the length stays the same, so no other position in the zip shifts.
        if (!first)
            first = zip.substr(at + 42, 4);
        else
            zip.replace(at + 42, 4, *first);
    }
    return zip;
}

// A zip whose entries share their bytes writes one body again for every entry, and one whose
// local header names another file than the directory unpacks to something else elsewhere: both
// are refused before anything is written, naming the entry.
TEST_F(Resolve, ZipsWhoseEntriesShareTheirBytesAreRefusedBeforeAnythingIsWritten) {
    const std::string body(200000, 'b');
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"mods/a.jar", body}, {"mods/b.jar", body}, {"mods/c.jar", body}, {"kiv-update.json", "{}"}};
    // Stored bodies keep the bytes in the zip as they are, which leaves the byte edits below
    // predictable.
    const std::string honest = modfile::test_jar::zip_bytes({{"mods/a.jar", body, uint16_t{0}},
                                                             {"mods/b.jar", body, uint16_t{0}},
                                                             {"mods/c.jar", body, uint16_t{0}},
                                                             {"kiv-update.json", "{}", uint16_t{0}}});
    // The first match is the local header, because local headers come before the central
    // directory. The new name has the same ten bytes, so all offsets and lengths remain right and
    // the name is the only difference.
    std::string renamed = honest;
    renamed.replace(renamed.find("mods/b.jar"), 10, "mods/x.jar"); // the local header's name

    struct Case {
        std::string_view name;
        std::string zip;
        std::string expected;
    };
    // In the first case the record of mods/b.jar also points at a header that names mods/a.jar, so
    // both rules are broken. The expected text shows that sharing bytes is the one reported.
    const Case cases[] = {
        {"every entry pointing at one local header", pointing_at_one_header(honest),
         "Zip error: entry mods/a.jar shares its bytes with entry mods/b.jar"},
        {"a local name unlike the directory's", renamed,
         "Zip error: entry mods/b.jar is named mods/x.jar in its local header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip = m_root / (std::string(c.name) + ".zip");
        modfile::test_jar::write_file(zip, c.zip);
        const fs::path destination = m_root / "dest" / std::string(c.name);
        fs::create_directories(destination);
        const auto extracted = extract_zip(zip, destination, PackKind::UpdatePack);
        ASSERT_TRUE(extracted.is_error());
        EXPECT_EQ(extracted.error().display(), c.expected);
        EXPECT_TRUE(test_pack::entry_names(destination).empty()) << "nothing is written";
        const auto resolved = resolve_update_source(zip);
        ASSERT_TRUE(resolved.is_error());
        EXPECT_EQ(resolved.error().display(), c.expected);
        // Locating the manifest would read the zip in place, yet it must refuse with the same text
        // as extraction. Otherwise a preview could accept a pack that the import then rejects.
        const auto located = locate_update_manifest(zip);
        ASSERT_TRUE(located.is_error());
        EXPECT_EQ(located.error().display(), c.expected);
    }
    // The same entries, each with bytes of its own, unpack.
    test_pack::write_zip(m_root / "honest.zip", entries);
    const auto resolved = resolve_update_source(m_root / "honest.zip");
    ASSERT_TRUE(resolved) << resolved.error().display();
    EXPECT_EQ(test_pack::read_file(resolved->root() / "mods" / "c.jar"), body);
}

// An honest full-carry update of more than 1 GiB of stored jars is planned whole and passes when
// the disk has room (checked on the plan: extracting it would write 1.5 GB for nothing).
TEST_F(Resolve, LargeUpdateZipsPassWhenTheDiskHasRoom) {
    std::vector<StoredEntry> entries = {{"pack/kiv-update.json", "{}"}};
    for (int index = 0; index < 3; ++index)
        entries.push_back({"pack/mods/big-" + std::to_string(index) + ".jar", "PK", 500000000});
    const fs::path zip = m_root / "large-update.zip";
    write_sparse_zip(zip, entries);
    const auto archive = archive::ZipArchive::open_file(zip);
    ASSERT_TRUE(archive) << archive.error().display();
    const ExtractionPlan plan = plan_extraction(*archive, PackKind::UpdatePack);
    // The manifest and three jars are planned. Each jar is "PK" plus 500,000,000 zeros, so the
    // total is 3 × 500,000,002 + 2 = 1,500,000,008 bytes, which fits in 2 GiB (2,147,483,648) but
    // not in 1 GiB (1,073,741,824).
    EXPECT_EQ(plan.files.size(), 4u);
    EXPECT_EQ(plan.declared_bytes, 1500000008u);
    EXPECT_TRUE(check_extraction(plan, zip, uint64_t(2) << 30));
    const auto short_of_room = check_extraction(plan, zip, uint64_t(1) << 30);
    ASSERT_TRUE(short_of_room.is_error());
    EXPECT_EQ(short_of_room.error().kind(), CoreErrorKind::Io);
}

// A jar that shrinks a thousandfold in the zip (zeros, or the holes of a sparse file) is what an
// honest export of it writes, and it unpacks again when the disk has room for it.
TEST_F(Resolve, JarsThatShrinkFarInTheZipUnpackWhenTheyFit) {
    const std::string zeros(20 << 20, '\0');
    modfile::test_jar::write_jar(m_root / "zeros.zip",
                                 {{"kiv-update.json", "{}"}, {"mods/zeros.jar", zeros}});
    // Guards the premise of the test: the 20,971,520 zeros must end up in a zip of less than
    // 209,716 bytes. Without it, a helper that stored the jar would let the test pass without
    // trying a high ratio.
    ASSERT_LT(fs::file_size(m_root / "zeros.zip") * 100, zeros.size()) << "the zip must shrink the jar 100:1";
    {
        const auto resolved = resolve_update_source(m_root / "zeros.zip");
        ASSERT_TRUE(resolved) << resolved.error().display();
        EXPECT_EQ(fs::file_size(resolved->root() / "mods" / "zeros.jar"), zeros.size());
    }
    EXPECT_TRUE(left_under("kiv-update-zip").empty());
}

TEST_F(Resolve, UpdateSearchDoesNotEnterFolderLinks) {
    const fs::path elsewhere = m_root / "elsewhere";
    test_pack::write_file(elsewhere / "kiv-update.json", "{}");
    const fs::path pack = m_root / "pack";
    fs::create_directories(pack);
    // The only manifest in reach lies behind this link, so finding it would prove that the search
    // had entered the link.
    fs::create_directory_symlink(elsewhere, pack / "wrapper");
    const auto resolved = resolve_update_source(pack);
    ASSERT_TRUE(resolved.is_error());
    EXPECT_EQ(resolved.error().display(), "No kiv-update.json found in " + pack.string() +
                                              ". Ask for the update zip or folder your pack author shared.");
    // The folder the user names may itself be a link.
    fs::create_directory_symlink(elsewhere, m_root / "named-link");
    // The rule about links applies below the start only. The same target is accepted when the path
    // given is the link itself.
    EXPECT_TRUE(resolve_update_source(m_root / "named-link"));
}

TEST_F(Resolve, HostileZipEntriesAreSkipped) {
    // The first seven names climb out, start at a root or drive, or hold NUL, and are passed over
    // without failing the zip. The two marked "kept" look odd but stay inside: a "." is dropped,
    // backslashes separate folders, and ok\back\..\mods lands in ok/mods. The NUL name needs its
    // length of 20 spelled out, or the string would end after "nul".
    const fs::path zip = m_root / "hostile.zip";
    test_pack::write_zip(zip, {
                                  {"../kiv-update.json", "x"},
                                  {"a/../../kiv-update.json", "x"},
                                  {"/kiv-update.json", "x"},
                                  {"\\kiv-update.json", "x"},
                                  {"C:kiv-update.json", "x"},
                                  {"c:\\kiv-update.json", "x"},
                                  {std::string("nul\0/kiv-update.json", 20), "x"},
                                  {"ok/./kiv-update.json", "kept"},
                                  {"ok\\back\\..\\mods\\slashed.jar", "kept"},
                                  {"kiv-update.json", "{}"},
                              });
    // The destination lies one level inside tmp, so an entry that climbs a single level would land
    // in tmp, where the listing below would show it, and not somewhere unseen.
    const fs::path destination = m_root / "tmp" / "dest";
    fs::create_directories(destination);
    const auto extracted = extract_zip(zip, destination, PackKind::UpdatePack);
    ASSERT_TRUE(extracted) << extracted.error().display();
    // Only the plain manifest and the folder "ok" arrive. A folder "a" or "C:" would mean that
    // part of a skipped name had been created.
    EXPECT_EQ(test_pack::entry_names(destination), (std::vector<std::string>{"kiv-update.json", "ok"}));
    EXPECT_EQ(test_pack::read_file(destination / "kiv-update.json"), "{}");
    EXPECT_EQ(test_pack::read_file(destination / "ok/kiv-update.json"), "kept");
    EXPECT_EQ(test_pack::read_file(destination / "ok/mods/slashed.jar"), "kept");
    EXPECT_EQ(test_pack::entry_names(m_root / "tmp"), std::vector<std::string>{"dest"});
    EXPECT_FALSE(fs::exists(m_root / "kiv-update.json"));
    EXPECT_FALSE(fs::exists(m_root / "tmp" / "kiv-update.json"));
    EXPECT_FALSE(fs::exists("/kiv-update.json"));
}

std::string repeated(std::string_view piece, size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (size_t index = 0; index < count; ++index)
        text += piece;
    return text;
}

// Names as long as a zip allows (65,535 bytes): deep ones are planned without keeping their
// components, one that climbs back up is planned where it lands, and long names elsewhere in the
// zip change nothing.
TEST_F(Resolve, DeepEntryNamesArePlannedWhereTheyLand) {
    // 32,767 times two bytes plus one gives 65,535, the largest length a zip's 16-bit name field
    // can hold.
    const std::string deep = repeated("a/", 32767) + "a"; // 32,768 components
    ASSERT_EQ(deep.size(), 65535u);
    // Goes 10,000 folders down and the same number back up, so it lands at pack/mods/back.jar.
    // Judged by its written depth it would be dropped, so this entry requires the depth to be
    // counted on the resolved path.
    const std::string climbing = "pack/" + repeated("b/", 10000) + repeated("../", 10000) + "mods/back.jar";
    std::vector<std::pair<std::string, std::string>> entries = {
        {"pack/kiv-update.json", "{}"},
        {"pack/mods/a.jar", "a"},
        {climbing, "back"},
        {"pack/saves/" + std::string(300, 'w') + "/level.dat", "world"}};
    // Each ending replaces the tail of the deep name, so the length stays at 65,535 bytes. Two of
    // them end like files an update pack reads but lie thousands of folders down, and must not be
    // planned.
    for (const std::string_view ending : {"", "/kiv-update.json", "/mods/c.jar"})
        entries.emplace_back(deep.substr(0, deep.size() - ending.size()) + std::string(ending), "deep");
    const fs::path zip = m_root / "deep.zip";
    test_pack::write_zip(zip, entries);

    const auto archive = archive::ZipArchive::open_file(zip);
    ASSERT_TRUE(archive) << archive.error().display();
    std::vector<std::string> planned;
    // Twenty characters are enough to tell the planned entries apart and keep a failure message
    // readable; "pack/kiv-update.json" is exactly that long. The loop runs over a member of a
    // temporary plan, whose life the range-for extends to the end of the loop.
    for (const auto* entry : plan_extraction(*archive, PackKind::UpdatePack).files)
        planned.emplace_back(entry->name.substr(0, 20));
    EXPECT_EQ(planned,
              (std::vector<std::string>{"pack/kiv-update.json", "pack/mods/a.jar", climbing.substr(0, 20)}));

    // Resolving must succeed although the zip holds a folder name of 300 bytes, because that name
    // belongs to a world file which is not planned.
    auto resolved = resolve_update_source(zip);
    ASSERT_TRUE(resolved) << resolved.error().display();
    EXPECT_EQ(resolved->root(), *resolved->temp_dir() / "pack");
    EXPECT_EQ(test_pack::entry_names(resolved->root() / "mods"),
              (std::vector<std::string>{"a.jar", "back.jar"}));
    EXPECT_EQ(test_pack::read_file(resolved->root() / "mods/back.jar"), "back");
}

// A file the job would write under a name longer than a file system holds (255 bytes) is refused
// before anything is written, naming the entry; a name of exactly 255 bytes is written.
TEST_F(Resolve, OverlongNamesOfFilesToWriteAreRefusedFirst) {
    struct Case {
        std::string_view name;
        std::string entry;
        std::optional<std::string> refused_part; // how the message shows the entry
    };
    // 251 bytes plus ".jar" make exactly 255. The limit applies to a single component, so the
    // "mods/" in front does not count, and a folder's name is held to it just like a file's.
    const std::string longest = std::string(251, 'x') + ".jar";
    const Case cases[] = {
        {"a jar name of 255 bytes", "mods/" + longest, std::nullopt},
        {"a jar name of 256 bytes", "mods/y" + longest, "mods/y" + longest.substr(0, 114) + "\u2026"},
        {"a folder name of 256 bytes", std::string(256, 'p') + "/kiv-update.json",
         std::string(120, 'p') + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip = m_root / (std::string(c.name) + ".zip");
        // The manifest at the top is what makes a jar in mods/ part of the plan. Without it the
        // overlong jar would be ignored instead of refused.
        test_pack::write_zip(zip, {{"kiv-update.json", "{}"}, {c.entry, "payload"}});
        const fs::path destination = m_root / "dest" / std::string(c.name);
        fs::create_directories(destination);
        const auto extracted = extract_zip(zip, destination, PackKind::UpdatePack);
        if (!c.refused_part) {
            ASSERT_TRUE(extracted) << extracted.error().display();
            EXPECT_EQ(test_pack::read_file(destination / c.entry), "payload");
            continue;
        }
        ASSERT_TRUE(extracted.is_error());
        EXPECT_EQ(extracted.error().display(), "Zip error: refused to unpack " + zip.string() + ": entry " +
                                                   *c.refused_part +
                                                   " holds a name of 256 bytes, more than the 255 bytes a "
                                                   "file name may have");
        EXPECT_TRUE(test_pack::entry_names(destination).empty()) << "nothing is written";
    }
}

TEST_F(Resolve, SortedListingLeavesJunkOut) {
    const fs::path folder = m_root / "listing";
    // Every name becomes a folder with a file in it, so junk is judged by name and not by type.
    // "Thumbs.db" is dropped while "thumbs.db" stays, so the comparison respects letter case. The
    // pairs differing only in case need a file system that keeps them apart.
    for (const auto* name : {"b", "Mods", "mods", ".idea", "__MACOSX", ".DS_Store", "Thumbs.db",
                             "desktop.ini", "thumbs.db", "a.txt"})
        test_pack::write_file(folder / name / "x", "x");
    // The byte 0xff never occurs in valid UTF-8, so this entry has to be left out quietly and must
    // not fail the listing.
    test_pack::write_file(folder / std::string("bad-\xff-name"), "x");
    auto listed = list_dir_sorted(folder);
    ASSERT_TRUE(listed) << listed.error().display();
    std::vector<std::string> names;
    for (const auto& path : *listed)
        names.push_back(path.filename().string());
    // The order is by bytes: "Mods" comes first because capitals sort before small letters, and
    // "mods" comes only after "b".
    EXPECT_EQ(names, (std::vector<std::string>{"Mods", "a.txt", "b", "mods", "thumbs.db"}));
}

} // namespace
} // namespace kiv::sync
