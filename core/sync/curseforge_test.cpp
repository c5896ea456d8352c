/*
 * Checks the fingerprint against published and fixed values, and the lookup against local HTTP
 * servers that record what they receive. The hash is tested first on its own, then together with
 * the filter through real files. The lookup tests cover the choice of key, the exact request,
 * replies that yield no links, redirects and an unreachable server. Tests that send requests to a
 * running server first clear the key variable, so a key set on the developer's machine cannot
 * change the outcome.
 */
#include "core/sync/curseforge.h"

#include <gtest/gtest.h>

#include "core/sync/internal/lookup_request.h"
#include "core/sync/test_lookup_services.h"
#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using test_lookups::CurseForgeKeyEnvironment;
using test_lookups::FakeLookups;
using test_pack::ScratchFolder;

// SMHasher's verification of a 32-bit hash: hash the keys {}, {0}, {0,1}, ... {0..254} with seeds
// 256 down to 1, then hash the 256 results (little-endian) with seed 0. The published value for
// MurmurHash2 is 0x27864C1E.
TEST(CurseForgeFingerprint, MurmurHash2PassesTheSmhasherVerification) {
    // Holds the bytes 0 to length - 1 at the start of each round, so the first round hashes an
    // empty key.
    std::string key;
    std::string results;
    for (int length = 0; length < 256; ++length) {
        // The seed falls as the key grows: length 0 uses 256 and length 255 uses 1.
        const uint32_t hash = murmur_hash2(key, uint32_t(256 - length));
        // Writes the low byte first by hand, so the result does not depend on the host. After 256
        // rounds there are 1024 bytes to hash.
        for (int shift = 0; shift < 32; shift += 8)
            results += char((hash >> shift) & 0xff);
        // Appended only after hashing; doing it earlier would make each key one byte too long for
        // its seed.
        key += char(length);
    }
    EXPECT_EQ(murmur_hash2(results, 0), 0x27864C1Eu);
}

TEST(CurseForgeFingerprint, SeedOneOverTheFilteredBytes) {
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string_view filtered;
        uint32_t fingerprint;
    };
    // The rows of up to four kept bytes reach each tail length and one full block. "a b\tc\r\nd"
    // must give the same number as "abcd", because both leave the same four bytes. Zero bytes
    // still hash to 1540447798, since the seed is mixed even without input. The two rows that call
    // murmur_hash2 for their expected value test the filter and the seed, not the hash itself.
    const Case cases[] = {
        {"empty", "", "", 1540447798u},
        {"only white space hashes zero bytes", " \t\r\n \n", "", 1540447798u},
        {"one byte tail", "a", "a", 626045324u},
        {"two byte tail", "ab", "ab", 1692487918u},
        {"three byte tail", "abc", "abc", 1621425345u},
        {"one block", "abcd", "abcd", 3376380438u},
        {"white space anywhere is dropped", "a b\tc\r\nd", "abcd", 3376380438u},
        {"other control bytes stay", std::string("ab\x0b\x0c", 4), std::string_view("ab\x0b\x0c", 4),
         murmur_hash2(std::string_view("ab\x0b\x0c", 4), 1)},
        {"blocks and tail", "hello world", "helloworld", murmur_hash2("helloworld", 1)},
    };
    ScratchFolder folder("fingerprint");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fingerprint_byte_filter(c.bytes), c.filtered);
        const fs::path jar = folder / "mod.jar";
        // The same file is rewritten for each row, so the fingerprint also passes through reading
        // from disk.
        test_pack::write_file(jar, c.bytes);
        const auto fingerprint = curseforge_fingerprint(jar);
        ASSERT_TRUE(fingerprint.has_value()) << fingerprint.error().display();
        EXPECT_EQ(*fingerprint, c.fingerprint);
    }
    // The hash alone keeps the space, unlike the filtered "helloworld" above.
    EXPECT_EQ(murmur_hash2("hello world", 1), 2213174766u);

    // An unreadable file has to be an error, as the empty row shows that a fingerprint for no
    // bytes is a valid number.
    const auto missing = curseforge_fingerprint(folder / "missing.jar");
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().kind(), CoreErrorKind::Io);
}

TEST(CurseForgeLookup, KeyFromTheCallerElseTheEnvironment) {
    struct Case {
        std::string_view name;
        std::optional<std::string> caller;
        std::optional<std::string> environment;
        std::optional<std::string> expected;
    };
    // The blank caller key contains a no-break space, so trimming has to know more than ASCII
    // white space. The byte 0xff never occurs in valid UTF-8, which makes the last environment key
    // unusable.
    const Case cases[] = {
        {"caller's key trimmed", "  key-1\t", "env-key", "key-1"},
        {"no caller key: environment", std::nullopt, " env-key ", "env-key"},
        {"blank caller key: environment", " \u00a0 ", "env-key", "env-key"},
        {"blank everywhere", "   ", "  ", std::nullopt},
        {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt},
        {"environment not UTF-8", std::nullopt, "key\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be in place before the key is resolved in the next line, and lasts for this row
        // only.
        CurseForgeKeyEnvironment environment(c.environment);
        EXPECT_EQ(curseforge_lookup_key(c.caller), c.expected);
    }
}

TEST(CurseForgeLookup, PostsEveryFingerprintWithTheKeyAndFilesLinksByFingerprint) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    FakeLookups services;
    // 4000000000 is above 2147483647, the largest signed 32-bit value, so a signed conversion in
    // the request or the reply would show. Fingerprint 8 is asked for but has no link here, and
    // must be missing from the result.
    services.curseforge_links = {{7, "https://cdn.example/seven.jar"},
                                 {4000000000u, "https://cdn.example/big.jar"}};

    // The blanks around the key must be gone in the header, which is checked at the end.
    const auto links = curseforge_lookup_fingerprints({7, 8, 4000000000u}, " secret-key ",
                                                      services.services().curseforge_api);
    ASSERT_TRUE(links.has_value()) << links.error().display();
    EXPECT_EQ(*links, (std::map<uint32_t, std::string>{{7, "https://cdn.example/seven.jar"},
                                                       {4000000000u, "https://cdn.example/big.jar"}}));

    const auto requests = services.curseforge_requests();
    // Three fingerprints share one request. The assertion also guards the index 0 used below.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/fingerprints/432");
    EXPECT_EQ(requests[0].body, R"({"fingerprints":[7,8,4000000000]})");
    EXPECT_EQ(requests[0].content_type, "application/json");
    EXPECT_EQ(requests[0].user_agent, "KIV/1.5.0 (Orvane; ferrowick)");
    EXPECT_EQ(requests[0].api_key, "secret-key");
}

TEST(CurseForgeLookup, RefusalsAndUnreadableRepliesMeanNoLinks) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    struct Case {
        std::string_view name;
        int status;
        // When set, replaces the reply the fake server would build from its links.
        std::optional<std::string> body;
        std::map<uint32_t, std::string> expected;
    };
    // The last row's JSON is well formed, and the spaces behind it would not spoil it. Their
    // number alone equals the limit for two fingerprints, so the reply is over the limit and is
    // dropped although it holds a usable link. In the row with an empty link only fingerprint 7 is
    // lost, and 8 is still returned.
    const Case cases[] = {
        {"wrong key", 403, std::nullopt, {}},
        {"server error", 500, std::nullopt, {}},
        {"not JSON", 200, "<html>", {}},
        {"no data member", 200, R"({"exactMatches":[]})", {}},
        {"no matches", 200, R"({"data":{"exactMatches":[]}})", {}},
        {"a match without a link is skipped",
         200,
         R"({"data":{"exactMatches":[{"id":1,"file":{"fileFingerprint":7,"downloadUrl":""}},)"
         R"({"id":2,"file":{"fileFingerprint":8,"downloadUrl":"https://cdn.example/8.jar"}}]}})",
         {{8, "https://cdn.example/8.jar"}}},
        {"reply longer than two fingerprints' answers can be",
         200,
         R"({"data":{"exactMatches":[{"id":2,"file":{"fileFingerprint":8,"downloadUrl":"https://cdn.example/8.jar"}}]}})" +
             std::string(internal::lookup_reply_limit(2), ' '),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row starts the request count at zero.
        FakeLookups services;
        services.curseforge_links = {{7, "https://cdn.example/7.jar"}};
        services.curseforge_status = c.status;
        services.curseforge_body = c.body;
        // Two fingerprints are sent because the overlong row is measured against the limit for
        // two.
        const auto links = curseforge_lookup_fingerprints({7, 8}, "key", services.services().curseforge_api);
        // Even a status of 403 or 500 has to come back as a value and not as an error.
        ASSERT_TRUE(links.has_value()) << links.error().display();
        EXPECT_EQ(*links, c.expected);
        // A refusal is not tried again.
        EXPECT_EQ(services.curseforge_requests().size(), 1u);
    }
}

TEST(CurseForgeLookup, NoRequestWithoutFingerprintsOrKey) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    FakeLookups services;
    // A link is on offer, so an empty result below can only come from the request not being made.
    services.curseforge_links = {{7, "https://cdn.example/7.jar"}};
    const auto api = services.services().curseforge_api;

    const auto no_fingerprints = curseforge_lookup_fingerprints({}, "key", api);
    ASSERT_TRUE(no_fingerprints.has_value());
    EXPECT_TRUE(no_fingerprints->empty());
    const auto blank_key = curseforge_lookup_fingerprints({7}, "  ", api);
    ASSERT_TRUE(blank_key.has_value());
    EXPECT_TRUE(blank_key->empty());
    const auto no_key = curseforge_lookup_fingerprints({7}, std::nullopt, api);
    ASSERT_TRUE(no_key.has_value());
    EXPECT_TRUE(no_key->empty());
    // Checked once after all three calls, so it covers each of them.
    EXPECT_TRUE(services.curseforge_requests().empty());

    // The same call as before now succeeds, which shows that only the key was missing.
    CurseForgeKeyEnvironment environment_key("env-secret");
    const auto from_environment = curseforge_lookup_fingerprints({7}, std::nullopt, api);
    ASSERT_TRUE(from_environment.has_value());
    EXPECT_EQ(from_environment->size(), 1u);
    ASSERT_EQ(services.curseforge_requests().size(), 1u);
    EXPECT_EQ(services.curseforge_requests()[0].api_key, "env-secret");
}

// The key is meant for the lookup's own server: a redirect to another server (here another
// port) is followed without it, one within the server keeps it.
TEST(CurseForgeLookup, RedirectToAnotherServerGoesWithoutTheKey) {
    // Two servers on different ports are needed: the first only redirects, and the second records
    // what reaches it.
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    FakeLookups elsewhere;
    elsewhere.curseforge_links = {{7, "https://cdn.example/7.jar"}};
    http::testing::LoopbackServer api;
    std::optional<std::string> key_at_origin;
    api.server().Post("/v1/fingerprints/432", [&](const httplib::Request&, httplib::Response& response) {
        // Status 307 makes the client repeat the POST with its body, where a 302 could turn it
        // into a GET. The body check below depends on this.
        response.set_redirect(elsewhere.services().curseforge_api + "/fingerprints/432", 307);
    });
    api.server().Post("/same/v1/fingerprints/432", [&](const httplib::Request&, httplib::Response& response) {
        // A location without a host stays on the same server, so the key may go along.
        response.set_redirect("/kept", 307);
    });
    api.server().Post("/kept", [&](const httplib::Request& request, httplib::Response& response) {
        key_at_origin = request.get_header_value("x-api-key");
        response.set_content(R"({"data":{"exactMatches":[]}})", "application/json");
    });
    // The routes are registered before the server starts to answer.
    api.start();

    const auto links = curseforge_lookup_fingerprints({7}, "very-secret-key", api.url("/v1"));
    ASSERT_TRUE(links.has_value()) << links.error().display();
    const auto requests = elsewhere.curseforge_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"fingerprints":[7]})");
    // The redirected request arrives with its body but without any key header.
    EXPECT_EQ(requests[0].api_key, std::nullopt);

    const auto same = curseforge_lookup_fingerprints({7}, "very-secret-key", api.url("/same/v1"));
    ASSERT_TRUE(same.has_value()) << same.error().display();
    // The handler stores the header it received, so this also proves that the redirect within the
    // server was followed.
    EXPECT_EQ(key_at_origin, "very-secret-key");
}

TEST(CurseForgeLookup, UnreachableServiceFailsWithoutShowingTheKey) {
    std::string api;
    {
        // The fake server lives only in this block. Its address is kept after it has gone, so
        // nothing should answer there when the lookup runs.
        FakeLookups stopped;
        api = stopped.services().curseforge_api;
    }
    const auto links = curseforge_lookup_fingerprints({7}, "very-secret-key", api);
    ASSERT_TRUE(links.is_error());
    // With no response at all the lookup has to fail, unlike a refusal, which gives an empty map.
    EXPECT_EQ(links.error().kind(), CoreErrorKind::Other);
    EXPECT_TRUE(links.error().text().starts_with("CurseForge lookup failed: ")) << links.error().text();
    // The message may be shown or logged, so the key must not appear anywhere in it.
    EXPECT_EQ(links.error().text().find("very-secret-key"), std::string::npos);
}

} // namespace
} // namespace kiv::sync
