/*
 * Exercises the release baseline on real folders: scratch packs are filled with small jars or
 * hand-written JSON, and the results are checked down to file bytes and error texts. The tests
 * cover saving and reading back, absent and damaged records, refused saves, the comparison with a
 * stored record and a write that cannot succeed. Each test makes its own ScratchFolder, so none
 * depends on what another left behind. Expected digests are the values write_mod_jar returns, so
 * they follow the jars it writes.
 */
#include "core/sync/release.h"

#include <gtest/gtest.h>

#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using test_pack::ScratchFolder;

// Both cases save into the same pack, so the second also shows that an existing record is
// replaced. The jar in mods/disabled is expected in neither, even with include_disabled set; that
// option brings in mods/more/beta.jar, recorded by its bare name.
TEST(ReleaseBaseline, SaveThenReadRoundTripsTheRecordAndItsBytes) {
    ScratchFolder pack("baseline-round-trip");
    const auto alpha = test_pack::write_mod_jar(pack / "mods/alpha.jar", "alpha");
    const auto beta = test_pack::write_mod_jar(pack / "mods/more/beta.jar", "beta");
    test_pack::write_mod_jar(pack / "mods/disabled/gone.jar", "gone");

    struct Case {
        std::string_view name;
        bool include_disabled;
        std::optional<std::string> label;
        std::vector<model::ReleaseBaselineMod> expected;
    };
    const Case cases[] = {
        {"top level, no label", false, std::nullopt, {{"alpha.jar", "alpha", alpha}}},
        {"sub-folders, labelled",
         true,
         "release 3",
         {{"alpha.jar", "alpha", alpha}, {"beta.jar", "beta", beta}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = save_release_baseline(pack.path(), model::PackSide::Client,
                                           model::ScanOptions{std::nullopt, c.include_disabled}, c.label);
        ASSERT_TRUE(saved) << saved.error().display();
        EXPECT_EQ(saved->version, 1u);
        EXPECT_TRUE(saved->saved_at.starts_with("unix:"));
        EXPECT_EQ(saved->label, c.label);
        EXPECT_EQ(saved->source_path, pack.path().string());
        EXPECT_EQ(saved->mods, c.expected);

        const std::string bytes = test_pack::read_file(pack / ".kiv/release-baseline.json");
        EXPECT_EQ(bytes, model::write_release_baseline_json(*saved));
        // The file ends with the last byte of the JSON, without a closing line break.
        EXPECT_NE(bytes.back(), '\n');
        // A missing label is written out as null; the key is not dropped.
        if (!c.label) {
            EXPECT_NE(bytes.find("\"label\": null"), std::string::npos);
        }

        auto read = get_release_baseline(pack.path());
        ASSERT_TRUE(read) << read.error().display();
        ASSERT_TRUE(read->has_value());
        // The first star opens the Result, the second the optional inside it.
        EXPECT_EQ(**read, *saved);
        // The record is the only entry left, so the temporary name used for the replacement is
        // gone.
        EXPECT_EQ(test_pack::entry_names(pack / ".kiv"), std::vector<std::string>{"release-baseline.json"});
    }
}

// Each case gets a pack folder named after it, so no record carries over to the next. The expected
// text also picks the branch that checks it: "none", a text starting with "version", or else the
// full error message.
TEST(ReleaseBaseline, ReadingAbsentInvalidAndOtherVersions) {
    ScratchFolder root("baseline-read");
    struct Case {
        std::string_view name;
        std::optional<std::string> content; // none: no file; "<dir>": a folder of that name
        std::string expected;               // "none", "version N" or the error text
    };
    // The columns count bytes from 1. In {not json the reader stops at the n, column 2. In the
    // record with a bad byte inside its label, that byte is the 48th and the column reported, 49,
    // is that of the closing quote after it.
    const Case cases[] = {
        {"no .kiv file", std::nullopt, "none"},
        {"a folder with the file's name", "<dir>", "none"},
        {"invalid JSON", "{not json", "JSON error: key must be a string at line 1 column 2"},
        // Bytes that are not UTF-8 are no valid record: the JSON reader refuses them where they
        // stand, inside a string or where a value should begin.
        {"not UTF-8 inside a string",
         "{\"version\": 1, \"saved_at\": \"unix:1\", \"label\": \"\xff\", \"source_path\": \"p\", \"mods\": "
         "[]}",
         "JSON error: invalid unicode code point at line 1 column 49"},
        {"not UTF-8 before the record", "\xff\xfe{}", "JSON error: expected value at line 1 column 1"},
        {"another version",
         R"({"version": 7, "saved_at": "unix:1", "label": null, "source_path": "p", "mods": []})",
         "version 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pack = root / std::string(c.name);
        fs::create_directories(pack / ".kiv");
        // An empty optional compares unequal to "<dir>", so this needs no check of its own; with
        // no content neither branch runs and .kiv/ stays empty.
        if (c.content == "<dir>")
            fs::create_directories(pack / ".kiv/release-baseline.json");
        else if (c.content)
            test_pack::write_file(pack / ".kiv/release-baseline.json", *c.content);
        auto read = get_release_baseline(pack);
        if (c.expected == "none") {
            ASSERT_TRUE(read);
            EXPECT_FALSE(read->has_value());
        } else if (c.expected.starts_with("version")) {
            ASSERT_TRUE(read && read->has_value());
            EXPECT_EQ("version " + std::to_string((*read)->version), c.expected);
        } else {
            ASSERT_TRUE(read.is_error());
            EXPECT_EQ(read.error().kind(), CoreErrorKind::Json);
            EXPECT_EQ(read.error().display(), c.expected);
            // The comparison against the saved baseline reads it the same way.
            fs::create_directories(pack / "mods");
            // No data directory is given, yet the error is the parse error, because the record is
            // read before the data directory is looked for.
            auto delta = delta_against_release_baseline(pack, model::PackSide::Client, {});
            ASSERT_TRUE(delta.is_error());
            EXPECT_EQ(delta.error().display(), c.expected);
        }
    }
    auto missing_pack = get_release_baseline(root / "does-not-exist");
    ASSERT_TRUE(missing_pack);
    EXPECT_FALSE(missing_pack->has_value());
}

// Separates a pack without mods/, which is refused, from one whose mods/ is empty, which is a
// valid release of no jars.
TEST(ReleaseBaseline, SavingWithoutModsFailsAndWritesNothing) {
    ScratchFolder pack("baseline-no-mods");
    auto saved = save_release_baseline(pack.path(), model::PackSide::Client, {}, std::nullopt);
    ASSERT_TRUE(saved.is_error());
    EXPECT_EQ(saved.error().display(), "Invalid instance: No mods/ folder in " + pack.path().string());
    // The refusal comes before the write, which is the step that would create .kiv/.
    EXPECT_FALSE(fs::exists(pack / ".kiv"));

    fs::create_directories(pack / "mods");
    auto empty = save_release_baseline(pack.path(), model::PackSide::Client, {}, std::nullopt);
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_TRUE(empty->mods.empty());
}

// The record is written by hand, so that one comparison meets an unchanged, an added, an updated
// and a removed jar.
TEST(ReleaseBaseline, DeltaAgainstTheSavedRecord) {
    ScratchFolder root("baseline-delta");
    const fs::path data = root / "data-dir";
    // An empty rule list is enough for this folder to be accepted as the data directory.
    test_pack::write_file(data / "rules/rules.json", "[]");
    const fs::path pack = root / "pack";
    const auto kept = test_pack::write_mod_jar(pack / "mods/kept.jar", "kept");
    const auto shouty = test_pack::write_mod_jar(pack / "mods/shouty.jar", "shouty");
    test_pack::write_mod_jar(pack / "mods/new.jar", "new");

    // Two things are wrong here, no record and no such data directory; the message about the
    // record has to win, as it tells the author what to do first.
    auto no_baseline =
        delta_against_release_baseline(pack, model::PackSide::Client, DeltaOptions{root / "nowhere"});
    ASSERT_TRUE(no_baseline.is_error());
    EXPECT_EQ(no_baseline.error().display(),
              "No release baseline saved yet. Mark your current pack as released before exporting updates.");

    model::PackReleaseBaseline baseline;
    baseline.saved_at = "unix:1";
    baseline.source_path = pack.string();
    std::string upper = shouty;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and char may be signed.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // gone.jar has no file in the pack, so its digest can be any text.
    baseline.mods = {{"kept.jar", "kept", kept}, {"shouty.jar", "shouty", upper}, {"gone.jar", "gone", "00"}};
    ASSERT_TRUE(write_release_baseline(pack, baseline));

    auto delta = delta_against_release_baseline(pack, model::PackSide::Client, DeltaOptions{data});
    ASSERT_TRUE(delta) << delta.error().display();
    EXPECT_EQ(delta->source_path, pack.string());
    EXPECT_EQ(delta->target_path, (pack / ".kiv/release-baseline.json").string());
    EXPECT_EQ(delta->target_kind, model::PackSide::Client);
    // The pack holds kept, shouty and new, the record kept, shouty and gone. kept matches and is
    // not listed, which leaves three changes, in the order Added, Updated, Removed.
    ASSERT_EQ(delta->changes.size(), 3u);
    EXPECT_EQ(delta->changes[0].kind, model::ChangeKind::Added);
    EXPECT_EQ(delta->changes[0].file_name, "new.jar");
    // A digest stored in upper case no longer equals the jar's text.
    EXPECT_EQ(delta->changes[1].kind, model::ChangeKind::Updated);
    EXPECT_EQ(delta->changes[1].file_name, "shouty.jar");
    EXPECT_EQ(delta->changes[1].target_path, (pack / "mods/shouty.jar").string());
    EXPECT_EQ(delta->changes[2].kind, model::ChangeKind::Removed);
    // The path is made from the recorded name, although no such file exists.
    EXPECT_EQ(delta->changes[2].target_path, (pack / "mods/gone.jar").string());

    // The same options as in the first call: now that a record exists, the call gets past it and
    // fails on the data directory.
    auto bad_data =
        delta_against_release_baseline(pack, model::PackSide::Client, DeltaOptions{root / "nowhere"});
    ASSERT_TRUE(bad_data.is_error());
    EXPECT_TRUE(bad_data.error().display().starts_with("Data directory ")) << bad_data.error().display();
}

// A plain file in the place of the folder makes the write fail whatever rights the test runs with,
// which a read-only folder would not do for root. A default record will do, since opening .kiv/
// fails before the record is turned into JSON.
TEST(ReleaseBaseline, WriteFailsWhenKivIsAFile) {
    ScratchFolder pack("baseline-kiv-file");
    test_pack::write_file(pack / ".kiv", "in the way");
    auto written = write_release_baseline(pack.path(), model::PackReleaseBaseline{});
    ASSERT_TRUE(written.is_error());
    EXPECT_EQ(written.error().kind(), CoreErrorKind::Io);
}

} // namespace
} // namespace kiv::sync
