/*
 * Pins the JSON format of the update-pack records from the outside. The manifest and baseline
 * tests feed text to the parse functions, compare results or exact error messages, then write the
 * records and compare the bytes. The last test covers the records that are only written, in
 * compact form. Expected texts are spelled out in full, so a change of member order, spacing or
 * null handling in the writers fails here.
 */
#include "core/model/update_pack.h"

#include <gtest/gtest.h>

namespace kiv::model {
namespace {

// Wraps the text of one change, or of several separated by commas, in an otherwise valid manifest,
// so that an error can only come from the changes. The text is inserted as it is, without quoting.
std::string manifest_with_change(std::string_view change) {
    return "{\"version\":2,\"generated_at\":\"unix:1\",\"source_path\":\"/s\",\"baseline_path\":\"/"
           "b\",\"changes\":[" +
           std::string(change) + "]}";
}

// The reader's message without its position; positions are covered by the reader's own tests.
std::string read_error(std::string_view document) {
    auto result = parse_update_pack_manifest(document);
    if (result.has_value())
        return "(no error)";
    const std::string text = result.error().display();
    // When the message has no position, find returns npos and substr keeps the whole text.
    return text.substr(0, text.find(" at line "));
}

// Runs a table of documents through the reader, then checks the values of three accepted ones,
// because the table only sees whether reading failed and with which message.
TEST(UpdatePackManifest, ReadingChanges) {
    struct Case {
        std::string_view name;
        std::string document;
        std::string_view error; // empty: the manifest reads
    };
    // Several cases rest on how the reader counts and orders. When several required members are
    // missing, the first in declared order is named, hence `kind`. In array form the length
    // reported is the index of the first missing member without a default: nine elements lack
    // index 9, while seven lack delivery at index 7, which is defaulted, and fail at download_url,
    // index 8. Keys are case-sensitive, so "Kind" counts as an unknown member and `kind` as
    // missing. 4294967296 is 2^32, one more than a uint32_t holds.
    const Case cases[] = {
        {"delivery absent reads as bundled",
         manifest_with_change("{\"kind\":\"added\",\"file_name\":\"a.jar\",\"mod_id\":\"a\"}"), ""},
        {"delivery null",
         manifest_with_change(
             "{\"kind\":\"added\",\"file_name\":\"a.jar\",\"mod_id\":\"a\",\"delivery\":null}"),
         "JSON error: expected value"},
        {"delivery with a capital letter",
         manifest_with_change(
             "{\"kind\":\"added\",\"file_name\":\"a.jar\",\"mod_id\":\"a\",\"delivery\":\"Bundled\"}"),
         "JSON error: unknown variant `Bundled`, expected `bundled` or `download`"},
        {"unknown kind",
         manifest_with_change("{\"kind\":\"moved\",\"file_name\":\"a.jar\",\"mod_id\":\"a\"}"),
         "JSON error: unknown variant `moved`, expected one of `added`, `removed`, `updated`, `replaced`"},
        {"kind and file name missing", manifest_with_change("{\"mod_id\":\"a\"}"),
         "JSON error: missing field `kind`"},
        {"mod id missing", manifest_with_change("{\"kind\":\"added\",\"file_name\":\"a.jar\"}"),
         "JSON error: missing field `mod_id`"},
        {"kind spelled with a capital",
         manifest_with_change("{\"Kind\":\"added\",\"file_name\":\"a.jar\",\"mod_id\":\"a\"}"),
         "JSON error: missing field `kind`"},
        {"change that is a string", manifest_with_change("\"x\""),
         "JSON error: invalid type: string \"x\", expected struct ModDeltaEntry"},
        {"array form with ten members",
         manifest_with_change("[\"updated\",\"a.jar\",\"a\",\"/s/a.jar\",\"/b/"
                              "a.jar\",null,null,\"download\",\"https://x\",\"modrinth\"]"),
         ""},
        {"array form with nine members",
         manifest_with_change("[\"updated\",\"a.jar\",\"a\",null,null,null,null,\"bundled\",null]"),
         "JSON error: invalid length 9, expected struct ModDeltaEntry with 10 elements"},
        {"array form with seven members skips the defaulted delivery",
         manifest_with_change("[\"updated\",\"a.jar\",\"a\",null,null,null,null]"),
         "JSON error: invalid length 8, expected struct ModDeltaEntry with 10 elements"},
        {"version twice", "{\"version\":2,\"version\":2}", "JSON error: duplicate field `version`"},
        {"baseline path missing",
         "{\"version\":2,\"generated_at\":\"g\",\"source_path\":\"s\",\"changes\":[]}",
         "JSON error: missing field `baseline_path`"},
        {"changes missing",
         "{\"version\":2,\"generated_at\":\"g\",\"source_path\":\"s\",\"baseline_path\":\"b\"}",
         "JSON error: missing field `changes`"},
        {"version negative", "{\"version\":-1}", "JSON error: invalid value: integer `-1`, expected u32"},
        {"version too large", "{\"version\":4294967296}",
         "JSON error: invalid value: integer `4294967296`, expected u32"},
        {"other order and extra member",
         "{\"comment\":{\"a\":[1]},\"changes\":[],\"baseline_path\":\"b\",\"source_path\":\"s\",\"generated_"
         "at\":\"g\",\"version\":7}",
         ""},
        {"array form of the manifest", "[2,\"g\",\"s\",\"b\",[]]", ""},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure message, since all cases share one EXPECT_EQ.
        SCOPED_TRACE(c.name);
        // An empty expected error is turned into the text read_error returns for a document that
        // parses.
        EXPECT_EQ(read_error(c.document), c.error.empty() ? "(no error)" : c.error);
    }

    const auto bundled = parse_update_pack_manifest(
        manifest_with_change("{\"kind\":\"added\",\"file_name\":\"a.jar\",\"mod_id\":\"a\"}"));
    EXPECT_EQ(bundled->changes.at(0).delivery, Delivery::Bundled);
    // An enumeration word may also come as an object with that word as its key and null as its
    // value; this must give the same enumerator as the plain string.
    const auto download = parse_update_pack_manifest(manifest_with_change(
        "{\"kind\":\"added\",\"file_name\":\"a.jar\",\"mod_id\":\"a\",\"delivery\":{\"download\":null}}"));
    EXPECT_EQ(download->changes.at(0).delivery, Delivery::Download);
    // The members stand in reverse order here, and the version differs from the default of 2, so a
    // 7 can only come from the document.
    const auto version_seven =
        parse_update_pack_manifest("{\"changes\":[],\"baseline_path\":\"b\",\"source_path\":\"s\","
                                   "\"generated_at\":\"g\",\"version\":7}");
    EXPECT_EQ(version_seven->version, 7u);
}

// A manifest of millions of changes is refused at the first change past the limit, not built.
TEST(UpdatePackManifest, HoldsAtMostTheChangeLimit) {
    // Builds the inner text of the list with commas between the changes and no brackets, which
    // manifest_with_change supplies.
    const auto changes = [](size_t count) {
        std::string list;
        for (size_t index = 0; index < count; ++index)
            list +=
                std::string(index == 0 ? "" : ",") + R"({"kind":"removed","file_name":"a.jar","mod_id":"a"})";
        return list;
    };
    // The limit itself is allowed: when the last change is reached, the record holds one fewer
    // than the limit.
    const auto at_limit = parse_update_pack_manifest(manifest_with_change(changes(manifest_change_limit)));
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().display();
    EXPECT_EQ(at_limit->changes.size(), manifest_change_limit);

    const std::string over = manifest_with_change(changes(manifest_change_limit + 1));
    const auto refused = parse_update_pack_manifest(over);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().kind(), CoreErrorKind::Json);
    // The number is spelled out in this message, so it has to be edited together with
    // manifest_change_limit.
    EXPECT_EQ(read_error(over), "JSON error: more than 10000 changes, more than an update pack holds");
}

// Checks the pretty form byte by byte, then that reading and writing again changes nothing.
TEST(UpdatePackManifest, WrittenFormReadsBackAndDropsNulls) {
    UpdatePackManifest manifest;
    manifest.generated_at = "unix:1700000000";
    manifest.source_path = "C:\\Users\\é\\pack";
    manifest.baseline_path = "C:\\base.zip";
    // The values are given by position, so they follow the member order of ModDeltaEntry; a member
    // inserted in the struct shifts them. The two entries leave out different optional members, so
    // that between them each one is absent at least once.
    ModDeltaEntry added{ChangeKind::Added,
                        "a.jar",
                        "a",
                        "/s/a.jar",
                        std::nullopt,
                        std::nullopt,
                        std::string(64, 'f'),
                        Delivery::Download,
                        "https://cdn/a.jar",
                        "modrinth"};
    ModDeltaEntry removed{ChangeKind::Removed, "old.jar",    "unknown",         std::nullopt, "/b/old.jar",
                          std::nullopt,        std::nullopt, Delivery::Bundled, std::nullopt, std::nullopt};
    manifest.changes = {added, removed};
    const std::string written = write_update_pack_manifest_json(manifest);
    // The first change shows no target_path or previous_file_name, the second goes from mod_id
    // straight to target_path, and both show delivery. The text ends at the closing brace, without
    // a line feed.
    EXPECT_EQ(written,
              "{\n  \"version\": 2,\n  \"generated_at\": \"unix:1700000000\",\n  \"source_path\": "
              "\"C:\\\\Users\\\\\xC3\xA9\\\\pack\",\n"
              "  \"baseline_path\": \"C:\\\\base.zip\",\n  \"changes\": [\n    {\n      \"kind\": "
              "\"added\",\n      \"file_name\": \"a.jar\",\n"
              "      \"mod_id\": \"a\",\n      \"source_path\": \"/s/a.jar\",\n      \"sha256\": \"" +
                  std::string(64, 'f') +
                  "\",\n      \"delivery\": \"download\",\n      \"download_url\": \"https://cdn/a.jar\",\n"
                  "      \"download_provider\": \"modrinth\"\n    },\n    {\n      \"kind\": \"removed\",\n  "
                  "    \"file_name\": \"old.jar\",\n"
                  "      \"mod_id\": \"unknown\",\n      \"target_path\": \"/b/old.jar\",\n      "
                  "\"delivery\": \"bundled\"\n    }\n  ]\n}");
    const auto read_back = parse_update_pack_manifest(written);
    ASSERT_TRUE(read_back.has_value());
    EXPECT_EQ(*read_back, manifest);
    EXPECT_EQ(write_update_pack_manifest_json(*read_back), written);

    // A null in the input counts as absent, so the key disappears on the next write.
    const auto with_null_sha = parse_update_pack_manifest(manifest_with_change(
        "{\"kind\":\"added\",\"file_name\":\"a.jar\",\"mod_id\":\"a\",\"sha256\":null}"));
    ASSERT_TRUE(with_null_sha.has_value());
    EXPECT_EQ(write_update_pack_manifest_json(*with_null_sha).find("sha256"), std::string::npos);

    // Empty strings are still written, unlike absent optionals; the version comes from the
    // struct's default, and an empty list stays on one line as [].
    UpdatePackManifest empty;
    empty.generated_at = "g";
    EXPECT_EQ(write_update_pack_manifest_json(empty),
              "{\n  \"version\": 2,\n  \"generated_at\": \"g\",\n  \"source_path\": \"\",\n  "
              "\"baseline_path\": \"\",\n  \"changes\": []\n}");
}

// Covers both input forms of the baseline and the label, whose absence has to survive as null.
TEST(ReleaseBaseline, ReadAndWrite) {
    const auto without_label =
        parse_release_baseline("{\"version\":1,\"saved_at\":\"unix:2\",\"source_path\":\"/p\",\"mods\":[]}");
    ASSERT_TRUE(without_label.has_value());
    EXPECT_FALSE(without_label->label.has_value());
    EXPECT_EQ(write_release_baseline_json(*without_label),
              "{\n  \"version\": 1,\n  \"saved_at\": \"unix:2\",\n  \"label\": null,\n  \"source_path\": "
              "\"/p\",\n  \"mods\": []\n}");

    // The baseline is an array here, so the label is its third element. The mods mix an object and
    // an array, which shows that the form is chosen for each record separately.
    const auto labelled = parse_release_baseline(
        "[1,\"unix:3\",\"first "
        "release\",\"/"
        "p\",[{\"file_name\":\"a.jar\",\"mod_id\":\"a\",\"sha256\":\"ab\"},[\"b.jar\",\"b\",\"cd\"]]]");
    ASSERT_TRUE(labelled.has_value()) << labelled.error().display();
    EXPECT_EQ(labelled->label, "first release");
    // Stops the test before the index below if the list has another size.
    ASSERT_EQ(labelled->mods.size(), 2u);
    EXPECT_EQ(labelled->mods[1].sha256, "cd");
    const std::string written = write_release_baseline_json(*labelled);
    // Input in array form is written as objects, so the form of the source is not kept.
    EXPECT_EQ(written, "{\n  \"version\": 1,\n  \"saved_at\": \"unix:3\",\n  \"label\": \"first release\",\n "
                       " \"source_path\": \"/p\",\n"
                       "  \"mods\": [\n    {\n      \"file_name\": \"a.jar\",\n      \"mod_id\": \"a\",\n    "
                       "  \"sha256\": \"ab\"\n    },\n"
                       "    {\n      \"file_name\": \"b.jar\",\n      \"mod_id\": \"b\",\n      \"sha256\": "
                       "\"cd\"\n    }\n  ]\n}");
    EXPECT_EQ(*parse_release_baseline(written), *labelled);

    const auto short_mod = parse_release_baseline(
        "{\"version\":1,\"saved_at\":\"s\",\"source_path\":\"/p\",\"mods\":[[\"a.jar\",\"a\"]]}");
    ASSERT_TRUE(short_mod.is_error());
    // The position is checked in full here. Column 68, counted from 1, is the bracket that closes
    // the inner array, where the reader finds that the third element is missing.
    EXPECT_EQ(short_mod.error().display(), "JSON error: invalid length 2, expected struct ReleaseBaselineMod "
                                           "with 3 elements at line 1 column 68");
}

// Fixes the compact form of the progress, import, download and export records, with optional
// members both present and absent.
TEST(SyncReplies, CompactForms) {
    ImportProgress apply{"apply", 0, 3, std::nullopt};
    ImportProgress download{"download", 1, 3, "a.jar"};
    ExportResult result;
    result.output_path = "/out";
    result.manifest.generated_at = "g";
    result.files_written = 2;
    result.files_overwritten = {"/out/mods/a.jar"};
    // A copy that differs in zip_path alone, so the two export cases show exactly what that member
    // adds.
    ExportResult zipped = result;
    zipped.zip_path = "/out.zip";
    // The two sides differ, so writing one in place of the other would be noticed.
    PackDelta delta{"/s", PackSide::Server, "/t", PackSide::Client, {}};
    struct Case {
        std::string_view name;
        std::string json;
        std::string_view expected;
    };
    // The preview's counts are 1, 2 and 3 for the same reason: equal numbers would hide two
    // swapped members. The import result fills only two lists, and the others must still appear as
    // [].
    const Case cases[] = {
        {"progress without file name", json::to_compact_json(apply),
         "{\"phase\":\"apply\",\"current\":0,\"total\":3}"},
        {"progress with file name", json::to_compact_json(download),
         "{\"phase\":\"download\",\"current\":1,\"total\":3,\"file_name\":\"a.jar\"}"},
        {"import result", json::to_compact_json(ImportResult{true, {"a"}, {}, {}, {}, {"e"}, {}}),
         "{\"dry_run\":true,\"copied\":[\"a\"],\"overwritten\":[],\"removed\":[],\"skipped\":[],\"errors\":["
         "\"e\"],\"downloaded\":[]}"},
        {"download result", json::to_compact_json(DownloadResult{"/c/x.zip", true}),
         "{\"local_path\":\"/c/x.zip\",\"from_cache\":true}"},
        {"export preview", json::to_compact_json(ExportPreview{delta, 1, 2, 3}),
         "{\"delta\":{\"source_path\":\"/s\",\"source_kind\":\"server\",\"target_path\":\"/"
         "t\",\"target_kind\":\"client\",\"changes\":[]},"
         "\"bundled_files\":1,\"modrinth_files\":2,\"curseforge_files\":3}"},
        {"export result without zip", json::to_compact_json(result),
         "{\"output_path\":\"/"
         "out\",\"manifest\":{\"version\":2,\"generated_at\":\"g\",\"source_path\":\"\",\"baseline_path\":"
         "\"\","
         "\"changes\":[]},\"files_written\":2,\"files_overwritten\":[\"/out/mods/"
         "a.jar\"],\"dry_run\":false,\"bundled_files\":0,"
         "\"modrinth_files\":0,\"curseforge_files\":0}"},
        {"export result with zip", json::to_compact_json(zipped),
         "{\"output_path\":\"/"
         "out\",\"manifest\":{\"version\":2,\"generated_at\":\"g\",\"source_path\":\"\",\"baseline_path\":"
         "\"\","
         "\"changes\":[]},\"files_written\":2,\"files_overwritten\":[\"/out/mods/"
         "a.jar\"],\"dry_run\":false,\"zip_path\":\"/out.zip\","
         "\"bundled_files\":0,\"modrinth_files\":0,\"curseforge_files\":0}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares text, not parsed values, so member order counts as well.
        EXPECT_EQ(c.json, c.expected);
    }
}

} // namespace
} // namespace kiv::model
