#include "core/model/lookup_replies.h"

#include <gtest/gtest.h>

namespace kiv::model {
namespace {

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
    const Case cases[] = {
        {"no matches", "{\"data\":{\"exactMatches\":[]}}", "", {}},
        {"without data", "{}", "JSON error: missing field `data`", {}},
        {"data without matches", "{\"data\":{}}", "JSON error: missing field `exactMatches`", {}},
        {"matches not a list", "{\"data\":{\"exactMatches\":{}}}", "JSON error: invalid type: map, expected a sequence", {}},
        {"later match for the same id wins",
         "{\"data\":{\"exactMatches\":[{\"id\":7,\"file\":{\"downloadUrl\":\"a\"}},{\"id\":7,\"file\":{\"downloadUrl\":\"b\"}}]}}", "",
         {{7, "b"}}},
        // A match that cannot be used gives no link but leaves the others alone.
        {"null download link drops only that match",
         "{\"data\":{\"exactMatches\":[{\"id\":1,\"file\":{\"downloadUrl\":null}},{\"id\":2,\"file\":{\"downloadUrl\":\"https://x/2\"}}]}}",
         "",
         {{2, "https://x/2"}}},
        {"id out of range drops only that match",
         "{\"data\":{\"exactMatches\":[{\"id\":4294967296,\"file\":{\"downloadUrl\":\"a\"}},{\"id\":-1,\"file\":{\"downloadUrl\":\"b\"}},"
         "[3,[\"c\"]]]}}",
         "",
         {{3, "c"}}},
        {"fingerprint of the file preferred over the id",
         "{\"data\":{\"isCacheBuilt\":true,\"exactMatches\":[{\"id\":238222,\"file\":{\"id\":5,\"fileFingerprint\":3000000000,"
         "\"downloadUrl\":\"https://edge/f.jar\"},\"latestFiles\":[]}],\"exactFingerprints\":[3000000000]}}",
         "",
         {{3000000000u, "https://edge/f.jar"}}},
        {"broken syntax inside a match still fails", "{\"data\":{\"exactMatches\":[{\"id\":1,}]}}", "JSON error: key must be a string", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_fingerprint_response(c.document);
        if (!c.error.empty()) {
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(message_of(result.error()), c.error);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(fingerprint_download_links(*result), c.links);
    }
}

TEST(ModrinthReply, Reading) {
    const auto empty = parse_modrinth_version_files("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    const auto files = parse_modrinth_version_files(
        "{\"aa\":{\"url\":\"https://cdn/a.jar\",\"filename\":\"a.jar\",\"hashes\":{\"sha256\":\"ABC\",\"sha512\":\"aa\"}},"
        "\"bb\":{\"id\":\"v1\",\"files\":[{\"url\":\"u1\",\"filename\":\"f1\",\"hashes\":{\"sha512\":\"zz\"},\"primary\":true},"
        "{\"url\":\"u2\",\"filename\":\"f2\",\"hashes\":{\"sha512\":\"bb\"},\"primary\":false}]},"
        "\"cc\":{\"files\":[{\"url\":\"u3\",\"filename\":\"f3\",\"hashes\":{},\"primary\":true}]}}");
    ASSERT_TRUE(files.has_value()) << files.error().display();
    EXPECT_EQ(files->at("aa").hashes.at("sha256"), "ABC");
    EXPECT_EQ(files->at("bb").url, "u2");
    EXPECT_EQ(files->at("cc").filename, "f3");

    const std::pair<std::string_view, std::string_view> failures[] = {
        {"{\"a\":{\"filename\":\"f\"}}", "JSON error: missing field `url`"},
        {"{\"a\":{\"url\":\"u\",\"hashes\":{}}}", "JSON error: missing field `filename`"},
        {"{\"a\":{\"url\":\"u\",\"filename\":\"f\"}}", "JSON error: missing field `hashes`"},
        {"{\"a\":{\"url\":\"u\",\"filename\":\"f\",\"hashes\":{\"sha1\":1}}}", "JSON error: invalid type: integer `1`, expected a string"},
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

TEST(FabricInstallerList, ReadingAndChoosing) {
    const auto entries = parse_installer_entries("[{\"version\":\"1.0.1\",\"url\":\"x\"},{\"version\":\"1.0.0\",\"stable\":true}]");
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(choose_installer(*entries)->version, "1.0.0");
    const auto unstable = parse_installer_entries("[{\"version\":\"0.9\"},[\"0.8\"]]");
    ASSERT_TRUE(unstable.has_value());
    EXPECT_EQ(choose_installer(*unstable)->version, "0.9");
    EXPECT_FALSE(choose_installer({}).has_value());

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
