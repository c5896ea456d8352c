/*
 * Checks the readers of the CurseForge fingerprint reply, the Modrinth version-files reply and the
 * Fabric installer list, along with the helpers that turn the parsed data into links or a chosen
 * installer. The main concern is which faults stay local and which fail the whole reply: an
 * unusable match or an unrelated file is passed over, while broken syntax or a fault in the file
 * that was taken is an error. Most failures are compared without their position; a few compare the
 * full text, to prove that positions count from the start of the reply.
 */
#include "core/model/lookup_replies.h"

#include <gtest/gtest.h>

namespace kiv::model {
namespace {

// Drops the position from an error's text, so a table entry need not change when its document is
// laid out differently. A text without a position is returned whole.
std::string message_of(const CoreError& error) {
    const std::string text = error.display();
    return text.substr(0, text.find(" at line "));
}

TEST(FingerprintReply, Reading) {
    struct Case {
        std::string_view name;
        std::string_view document;
        std::string_view error; // empty: reads
        std::map<uint32_t, std::string> links;
    };
    // 4294967296 is one more than a uint32_t can hold and -1 is below its range, so both matches
    // are dropped. [3,["c"]] is the array form of a match: id 3 and a file with only its download
    // link, filed under 3 for want of a fingerprint. 3000000000 fits only because the fingerprint
    // is unsigned. The trailing comma in the last case fails the reply because an element's syntax
    // is checked before it is tried as a match.
    const Case cases[] = {
        {"no matches", "{\"data\":{\"exactMatches\":[]}}", "", {}},
        {"without data", "{}", "JSON error: missing field `data`", {}},
        {"data without matches", "{\"data\":{}}", "JSON error: missing field `exactMatches`", {}},
        {"matches not a list",
         "{\"data\":{\"exactMatches\":{}}}",
         "JSON error: invalid type: map, expected a sequence",
         {}},
        {"later match for the same id wins",
         "{\"data\":{\"exactMatches\":[{\"id\":7,\"file\":{\"downloadUrl\":\"a\"}},{\"id\":7,\"file\":{"
         "\"downloadUrl\":\"b\"}}]}}",
         "",
         {{7, "b"}}},
        // A match that cannot be used gives no link but leaves the others alone.
        {"null download link drops only that match",
         "{\"data\":{\"exactMatches\":[{\"id\":1,\"file\":{\"downloadUrl\":null}},{\"id\":2,\"file\":{"
         "\"downloadUrl\":\"https://x/2\"}}]}}",
         "",
         {{2, "https://x/2"}}},
        {"id out of range drops only that match",
         "{\"data\":{\"exactMatches\":[{\"id\":4294967296,\"file\":{\"downloadUrl\":\"a\"}},{\"id\":-1,"
         "\"file\":{\"downloadUrl\":\"b\"}},"
         "[3,[\"c\"]]]}}",
         "",
         {{3, "c"}}},
        {"fingerprint of the file preferred over the id",
         "{\"data\":{\"isCacheBuilt\":true,\"exactMatches\":[{\"id\":238222,\"file\":{\"id\":5,"
         "\"fileFingerprint\":3000000000,"
         "\"downloadUrl\":\"https://edge/f.jar\"},\"latestFiles\":[]}],\"exactFingerprints\":[3000000000]}}",
         "",
         {{3000000000u, "https://edge/f.jar"}}},
        {"broken syntax inside a match still fails",
         "{\"data\":{\"exactMatches\":[{\"id\":1,}]}}",
         "JSON error: key must be a string",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_fingerprint_response(c.document);
        // An expected error ends the case here, since there is no value for the link check below
        // to read.
        if (!c.error.empty()) {
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(message_of(result.error()), c.error);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().display();
        // Compares the link table rather than the matches, so a dropped match shows as a missing
        // key and, for a repeated id, the table holds just the later link.
        EXPECT_EQ(fingerprint_download_links(*result), c.links);
    }
}

TEST(ModrinthReply, Reading) {
    const auto empty = parse_modrinth_version_files("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    // `aa` is a file record itself, recognised by having no `files` list. `bb` is a version whose
    // first file has hash zz and whose second has bb, so the second is taken although the first is
    // marked primary. `cc` has one file without any hash, so nothing can match.
    const auto files = parse_modrinth_version_files(
        "{\"aa\":{\"url\":\"https://cdn/"
        "a.jar\",\"filename\":\"a.jar\",\"hashes\":{\"sha256\":\"ABC\",\"sha512\":\"aa\"}},"
        "\"bb\":{\"id\":\"v1\",\"files\":[{\"url\":\"u1\",\"filename\":\"f1\",\"hashes\":{\"sha512\":\"zz\"},"
        "\"primary\":true},"
        "{\"url\":\"u2\",\"filename\":\"f2\",\"hashes\":{\"sha512\":\"bb\"},\"primary\":false}]},"
        "\"cc\":{\"files\":[{\"url\":\"u3\",\"filename\":\"f3\",\"hashes\":{},\"primary\":true}]}}");
    ASSERT_TRUE(files.has_value()) << files.error().display();
    // The digest keeps its upper case; the reader stores it as given.
    EXPECT_EQ(files->at("aa").hashes.at("sha256"), "ABC");
    EXPECT_EQ(files->at("bb").url, "u2");
    // A version none of whose files has the requested SHA-512 links nothing, not its primary file.
    EXPECT_FALSE(files->contains("cc"));

    // None of these objects has a `files` list, so each is read as a file record, where url,
    // filename and hashes are all required. The first lacks both url and hashes, and the url is
    // the one reported.
    const std::pair<std::string_view, std::string_view> failures[] = {
        {"{\"a\":{\"filename\":\"f\"}}", "JSON error: missing field `url`"},
        {"{\"a\":{\"url\":\"u\",\"hashes\":{}}}", "JSON error: missing field `filename`"},
        {"{\"a\":{\"url\":\"u\",\"filename\":\"f\"}}", "JSON error: missing field `hashes`"},
        {"{\"a\":{\"url\":\"u\",\"filename\":\"f\",\"hashes\":{\"sha1\":1}}}",
         "JSON error: invalid type: integer `1`, expected a string"},
        {"[]", "JSON error: invalid type: sequence, expected a map"},
    };
    for (const auto& [document, expected] : failures) {
        SCOPED_TRACE(document);
        auto result = parse_modrinth_version_files(document);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(message_of(result.error()), expected);
    }
    // Messages of a file record are placed in the whole reply.
    EXPECT_EQ(parse_modrinth_version_files("{\"a\":{\"url\":\"u\",\"filename\":\"f\"}}").error().display(),
              "JSON error: missing field `hashes` at line 1 column 31");
}

// The service's version objects carry many members this reader does not use; they are skipped
// like unknown members, so a number out of range or a deep nesting there does not fail the
// reply, while the file that is taken is read with the record rules.
TEST(ModrinthReply, VersionObjectsLinkOnlyTheFileWithTheRequestedHash) {
    // Valid but 500 levels deep, for members that must be skipped without a depth error.
    const std::string deep = std::string(500, '[') + std::string(500, ']');
    struct Case {
        std::string_view name;
        std::string document;
        std::optional<std::string> url; // none: no entry for the hash "h"
    };
    // A file is taken when its `sha512` equals the key "h"; the same text under `sha1` is ignored.
    // In the list with 7 and {"url":5}, neither has a matching hash, so neither is read as a full
    // record and their wrong shapes do no harm. In the last case the first "h" stores a file, then
    // the second, with its empty list, removes that entry again.
    const Case cases[] = {
        {"sources jar as primary, no matching file",
         R"({"h":{"files":[{"url":"https://cdn/mod-sources.jar","filename":"mod-sources.jar","hashes":{"sha512":"other"},"primary":true}]}})",
         std::nullopt},
        {"empty file list", R"({"h":{"id":"v","files":[]}})", std::nullopt},
        {"the hash under another algorithm does not count",
         R"({"h":{"files":[{"url":"u","filename":"f","hashes":{"sha1":"h"}}]}})", std::nullopt},
        {"the matching file after a primary one",
         R"({"h":{"files":[{"url":"primary","filename":"p","hashes":{"sha512":"x"},"primary":true},)"
         R"({"url":"match","filename":"m","hashes":{"sha512":"h"}}]}})",
         "match"},
        {"unknown members out of range and deeply nested",
         R"({"h":{"downloads":1e400,"changelog":)" + deep + R"(,"files":[{"size":1e400,"extra":)" + deep +
             R"(,"url":"match","filename":"m","hashes":{"sha512":"h"}}]}})",
         "match"},
        {"a file of another shape beside the match",
         R"({"h":{"files":[7,{"url":5},{"url":"match","filename":"m","hashes":{"sha512":"h"}}]}})", "match"},
        {"the later value of a repeated hash wins",
         R"({"h":{"url":"first","filename":"f","hashes":{}},"h":{"files":[]}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto files = parse_modrinth_version_files(c.document);
        ASSERT_TRUE(files.has_value()) << files.error().display();
        if (c.url) {
            // Must stop the test before at(), which throws for a missing key.
            ASSERT_TRUE(files->contains("h"));
            EXPECT_EQ(files->at("h").url, *c.url);
        } else {
            EXPECT_FALSE(files->contains("h"));
        }
    }

    // The chosen file is a record like any other: its faults fail the reply, placed in the whole reply.
    const auto broken =
        parse_modrinth_version_files(R"({"h":{"files":[{"url":"u","hashes":{"sha512":"h"}}]}})");
    ASSERT_TRUE(broken.is_error());
    // Column 50 is the closing brace of the chosen file, counted from the start of the reply. The
    // file is read a second time from its offset in the full text, not from a cut-out piece, which
    // is what keeps this position right.
    EXPECT_EQ(broken.error().display(), "JSON error: missing field `filename` at line 1 column 50");
    // Syntax is checked everywhere, skipped members included.
    const auto bad_syntax = parse_modrinth_version_files(R"({"h":{"extra":[1,],"files":[]}})");
    // The empty `files` list would be accepted, so the error can only come from the trailing comma
    // in the skipped member.
    ASSERT_TRUE(bad_syntax.is_error());
}

TEST(FabricInstallerList, ReadingAndChoosing) {
    // The first entry gives no `stable`, which then counts as false, so the choice passes over it
    // to the later stable one.
    const auto entries = parse_installer_entries(
        "[{\"version\":\"1.0.1\",\"url\":\"x\"},{\"version\":\"1.0.0\",\"stable\":true}]");
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(choose_installer(*entries)->version, "1.0.0");
    // ["0.8"] is the array form with `stable` left out, which is allowed because that member has a
    // default. Neither entry is stable, so the first in the list is chosen.
    const auto unstable = parse_installer_entries("[{\"version\":\"0.9\"},[\"0.8\"]]");
    ASSERT_TRUE(unstable.has_value());
    EXPECT_EQ(choose_installer(*unstable)->version, "0.9");
    EXPECT_FALSE(choose_installer({}).has_value());

    // A missing `stable` falls back to false, but an explicit null is an error. Unlike the
    // CurseForge matches, one bad entry fails the whole list.
    const std::pair<std::string_view, std::string_view> failures[] = {
        {"[{\"version\":\"1\",\"stable\":null}]", "JSON error: invalid type: null, expected a boolean"},
        {"{\"version\":\"1\"}", "JSON error: invalid type: map, expected a sequence"},
        {"[{\"stable\":true}]", "JSON error: missing field `version`"},
    };
    for (const auto& [document, expected] : failures) {
        SCOPED_TRACE(document);
        auto result = parse_installer_entries(document);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(message_of(result.error()), expected);
    }
}

} // namespace
} // namespace kiv::model
