/*
 * Checks the file digest against known values and the hash lookup against a local fake of the
 * service. Each lookup test sets what the fake will answer, calls the lookup with the fake's
 * address, and then reads the returned map or error, and in two tests the requests the fake
 * recorded. The fake has to stay alive for as long as its address is used, which one test breaks
 * on purpose to get a failed connection.
 */
#include "core/sync/modrinth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/sync/internal/lookup_request.h"
#include "core/sync/test_lookup_services.h"
#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using test_lookups::FakeLookups;
using test_pack::ScratchFolder;

TEST(ModrinthLookup, Sha512OfFiles) {
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string_view expected;
    };
    // FIPS 180-4 example values.
    const Case cases[] = {
        {"empty", "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b"
         "931bd47417a81a538327af927da3e"},
        {"abc", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454"
         "d4423643ce80e2a9ac94fa54ca49f"},
        {"one million a (many read pieces)", std::string(1000000, 'a'),
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb0"
         "09c5c2c49aa2e4eadb217ad8cc09b"},
    };
    ScratchFolder folder("sha512");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is overwritten for each case, so the digest has to follow the bytes and
        // not the path.
        test_pack::write_file(folder / "mod.jar", c.bytes);
        const auto digest = sha512_of_file(folder / "mod.jar");
        ASSERT_TRUE(digest.has_value()) << digest.error().display();
        EXPECT_EQ(*digest, c.expected);
    }
    const auto missing = sha512_of_file(folder / "missing.jar");
    ASSERT_TRUE(missing.is_error());
    // The error keeps its not-found nature as well as its text, so a caller can tell a missing jar
    // from one that cannot be read.
    EXPECT_TRUE(missing.error().is_not_found());
    EXPECT_EQ(missing.error().display(), "IO error: No such file or directory (os error 2)");

    // A pipe named like a jar is refused at once instead of waiting for a writer that never comes.
    ASSERT_EQ(::mkfifo((folder / "pipe.jar").c_str(), 0600), 0);
    const auto pipe = sha512_of_file(folder / "pipe.jar");
    ASSERT_TRUE(pipe.is_error());
    EXPECT_EQ(pipe.error().display(), "IO error: not a regular file");
}

TEST(ModrinthLookup, PostsTheHashesAndReadsTheFilesOfTheReply) {
    FakeLookups services;
    // Each entry is a hash with the url and, optionally, the SHA-256 the service reports for the
    // file.
    services.modrinth_files = {{"aa11", {"https://cdn.modrinth.example/a.jar", "ABCDEF"}},
                               {"bb22", {"https://cdn.modrinth.example/b.jar", std::nullopt}}};

    // The service does not know "cc33": it is sent with the others but simply has no entry in the
    // result, and that is not an error.
    const auto files = modrinth_lookup_hashes({"aa11", "bb22", "cc33"}, services.services().modrinth_api);
    ASSERT_TRUE(files.has_value()) << files.error().display();
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ(files->at("aa11").url, "https://cdn.modrinth.example/a.jar");
    // The digest comes back in the case the service used, here upper case, so a comparison with a
    // lower-case digest has to allow for that.
    EXPECT_EQ(files->at("aa11").hashes.at("sha256"), "ABCDEF");
    EXPECT_EQ(files->at("bb22").url, "https://cdn.modrinth.example/b.jar");
    EXPECT_FALSE(files->at("bb22").hashes.contains("sha256"));

    const auto requests = services.modrinth_requests();
    // Three hashes travel in one request, in the order they were given.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v2/version_files");
    EXPECT_EQ(requests[0].body, R"({"algorithm":"sha512","hashes":["aa11","bb22","cc33"]})");
    EXPECT_EQ(requests[0].content_type, "application/json");
    EXPECT_EQ(requests[0].user_agent, "KIV/1.4.0 (Orvane; ferrowick)");
    EXPECT_FALSE(requests[0].api_key.has_value());
}

// A version whose files hold none with the jar's SHA-512 (here only its sources jar) gives no
// link, so the jar is carried; members the lookup does not use may hold any well-formed JSON.
TEST(ModrinthLookup, OnlyTheFileWithTheJarsHashIsLinked) {
    FakeLookups services;
    // The only file of "aa11" has the digest "ffff", so it does not match its key. The file of
    // "bb22" matches and is taken although it is not marked primary: the hash decides, not the
    // flag. The 1e400 values are valid JSON but too large for a double, and must not make the
    // reply fail.
    services.modrinth_body =
        R"({"aa11":{"id":"v1","files":[{"url":"https://cdn.modrinth.example/a-sources.jar",)"
        R"("filename":"a-sources.jar","hashes":{"sha512":"ffff"},"primary":true}]},)"
        R"("bb22":{"id":"v2","downloads":1e400,"files":[{"url":"https://cdn.modrinth.example/b.jar",)"
        R"("filename":"b.jar","size":1e400,"hashes":{"sha512":"bb22"},"primary":false}]}})";
    const auto files = modrinth_lookup_hashes({"aa11", "bb22"}, services.services().modrinth_api);
    ASSERT_TRUE(files.has_value()) << files.error().display();
    EXPECT_FALSE(files->contains("aa11"));
    ASSERT_TRUE(files->contains("bb22"));
    EXPECT_EQ(files->at("bb22").url, "https://cdn.modrinth.example/b.jar");
}

TEST(ModrinthLookup, FailuresAreMessages) {
    struct Case {
        std::string_view name;
        int status;
        std::optional<std::string> body;
        std::string_view message;
    };
    // A refusal shows status and body, so an empty body leaves the message ending in a colon and a
    // space. The three replies with status 200 share one text, whether the JSON is malformed, of
    // the wrong shape or too long. The last body is two bytes over the limit for one hash: the
    // braces plus as many spaces as the limit allows.
    const Case cases[] = {
        {"rate limited", 429, "slow down", "Modrinth lookup failed (429 Too Many Requests): slow down"},
        {"unknown status", 599, "", "Modrinth lookup failed (599 <unknown status code>): "},
        {"not JSON", 200, "<html>", "Invalid Modrinth response: error decoding response body"},
        {"not a map", 200, "[]", "Invalid Modrinth response: error decoding response body"},
        // Well-formed, but longer than any reply about one hash can be: not read on.
        {"reply longer than its limit", 200, "{" + std::string(internal::lookup_reply_limit(1), ' ') + "}",
         "Invalid Modrinth response: error decoding response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLookups services;
        services.modrinth_status = c.status;
        services.modrinth_body = c.body;
        const auto files = modrinth_lookup_hashes({"aa11"}, services.services().modrinth_api);
        ASSERT_TRUE(files.is_error());
        EXPECT_EQ(files.error().kind(), CoreErrorKind::Other);
        EXPECT_EQ(files.error().display(), c.message);
    }

    // Outlives the fake it is taken from: once the inner block ends, nothing answers at this
    // address any more.
    std::string api;
    {
        FakeLookups stopped;
        api = stopped.services().modrinth_api;
    }
    const auto unreachable = modrinth_lookup_hashes({"aa11"}, api);
    ASSERT_TRUE(unreachable.is_error());
    // Only the start is compared, because the rest describes the connection failure and can differ
    // between systems.
    EXPECT_TRUE(unreachable.error().text().starts_with("Modrinth lookup failed: "))
        << unreachable.error().text();
}

TEST(ModrinthLookup, NoHashesNoRequest) {
    FakeLookups services;
    const auto files = modrinth_lookup_hashes({}, services.services().modrinth_api);
    ASSERT_TRUE(files.has_value());
    EXPECT_TRUE(files->empty());
    // The empty result alone would not prove it, since the fake could have answered with an empty
    // map; the empty request record does.
    EXPECT_TRUE(services.modrinth_requests().empty());
}

} // namespace
} // namespace kiv::sync
