/*
 * Runs the delivery decision on real files in scratch folders, with FakeLookups answering for both
 * services and recording what it was asked. Small helpers build the changes and compare the
 * outcome, while the expected digests come from the single-file functions or from fixed values.
 * The first tests cover the choice between Modrinth, CurseForge and bundling, including failed
 * lookups. The later ones check the values themselves, their order, and how many bytes are read to
 * get them. Where the key matters, the environment is set up first, because an absent key falls
 * back to it.
 */
#include "core/sync/delivery.h"

#include <gtest/gtest.h>

#include "core/platform/files.h"
#include "core/sync/test_lookup_services.h"
#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using model::ChangeKind;
using model::Delivery;
using model::ModDeltaEntry;
using test_lookups::CurseForgeKeyEnvironment;
using test_lookups::FakeLookups;
using test_pack::ScratchFolder;

// A change whose jar lies at `jar` (written with `bytes` unless none are given).
ModDeltaEntry jar_change(ChangeKind kind, const fs::path& jar, std::optional<std::string> bytes,
                         std::optional<std::string> sha256 = std::nullopt) {
    // Without `bytes` nothing is written and the change has no SHA-256, which gives a change whose
    // path leads to no file. With them, the digest of the written file is used unless the caller
    // names another.
    ModDeltaEntry change;
    change.kind = kind;
    change.file_name = platform::file_name_text(jar);
    change.mod_id = "mod";
    change.source_path = platform::path_to_text(jar);
    if (bytes) {
        const std::string digest = test_pack::write_file(jar, *bytes);
        change.sha256 = sha256.value_or(digest);
    }
    return change;
}

// Has a target path but no source path. Two calls with the same name give equal changes, so a test
// can compare a removal after the decision with a fresh one.
ModDeltaEntry removal(std::string file_name) {
    ModDeltaEntry change;
    change.kind = ChangeKind::Removed;
    change.file_name = std::move(file_name);
    change.mod_id = "old";
    // The parameter has been moved from by now, so the name is read back from the change.
    change.target_path = "/baseline/mods/" + change.file_name;
    return change;
}

// Both helpers need a jar that exists: value() is taken without a check, so they cannot be used
// for the missing ones.
std::string sha512(const fs::path& jar) { return sha512_of_file(jar).value(); }
uint32_t fingerprint(const fs::path& jar) { return curseforge_fingerprint(jar).value(); }

// An empty `url` or `provider` means that the change must have none, not that the field is left
// unchecked.
struct Expected {
    Delivery delivery;
    std::optional<std::string> url;
    std::optional<std::string> provider;
};

void expect_delivery(const ModDeltaEntry& change, const Expected& expected) {
    // Names the jar in a failure message, since the checks below are shared by many changes.
    SCOPED_TRACE(change.file_name);
    EXPECT_EQ(change.delivery, expected.delivery);
    EXPECT_EQ(change.download_url, expected.url);
    EXPECT_EQ(change.download_provider, expected.provider);
}

TEST(DeliveryDecision, WithoutPreferenceEveryJarIsCarriedAndNothingIsAsked) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    ScratchFolder folder("delivery-off");
    FakeLookups services;
    std::vector<ModDeltaEntry> changes = {
        jar_change(ChangeKind::Added, folder / "a.jar", "a"),
        jar_change(ChangeKind::Replaced, folder / "b.jar", "b"),
        removal("c.jar"),
    };
    // A stale link on a carried change is cleared; a removal is left exactly as it came.
    changes[1].delivery = Delivery::Download;
    changes[1].download_url = "https://stale.example/b.jar";
    changes[1].download_provider = "modrinth";
    changes[2].delivery = Delivery::Download;
    // Compared as a whole later, so a change to any compared field of the removal would show, not
    // only one to its delivery.
    const ModDeltaEntry removal_before = changes[2];
    // Modrinth would have a link for a.jar, so its being bundled can only come from the
    // preference.
    services.modrinth_files = {{sha512(folder / "a.jar"), {"https://m.example/a.jar", std::nullopt}}};

    const DeliveryCounts counts =
        decide_delivery(changes, PreferDownloadLinks::No, "key", services.services());
    // Two bundled files are a.jar and b.jar; the removal is not counted.
    EXPECT_EQ(counts, (DeliveryCounts{2, 0, 0}));
    expect_delivery(changes[0], {Delivery::Bundled, std::nullopt, std::nullopt});
    expect_delivery(changes[1], {Delivery::Bundled, std::nullopt, std::nullopt});
    EXPECT_EQ(changes[2], removal_before);
    EXPECT_TRUE(services.modrinth_requests().empty());
    EXPECT_TRUE(services.curseforge_requests().empty());
}

TEST(DeliveryDecision, ModrinthFirstThenCurseForgeElseCarried) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    ScratchFolder folder("delivery-on");
    const fs::path jars = folder.path();
    // Each entry stands for one route through the decision, and the checks below refer to them by
    // index. The copy has the same bytes as the first jar, so the two share both lookup values.
    std::vector<ModDeltaEntry> changes = {
        jar_change(ChangeKind::Added, jars / "modrinth.jar", "modrinth bytes"),
        jar_change(ChangeKind::Updated, jars / "both.jar", "both bytes"),
        jar_change(ChangeKind::Replaced, jars / "sha-differs.jar", "differs bytes"),
        jar_change(ChangeKind::Added, jars / "curseforge.jar", "curseforge bytes"),
        jar_change(ChangeKind::Added, jars / "unknown.jar", "unknown bytes"),
        jar_change(ChangeKind::Added, jars / "no-sha.jar", "no sha bytes"),
        jar_change(ChangeKind::Added, jars / "gone.jar", std::nullopt, "0000"),
        removal("removed.jar"),
        jar_change(ChangeKind::Added, jars / "copy-of-modrinth.jar", "modrinth bytes"),
        jar_change(ChangeKind::Added, jars / "no-path.jar", std::nullopt),
    };
    // With its own SHA-256 gone, no-sha.jar has nothing to hold against the digest Modrinth lists,
    // so that link must be accepted.
    changes[5].sha256.reset();
    // Without a source path there is no jar to digest, so this change can only end up bundled.
    changes[9].source_path.reset();

    FakeLookups services;
    const std::string modrinth_sha256 = *changes[0].sha256;
    // An upper-case copy of the true digest: the link is accepted only if the comparison ignores
    // the case of the hex digits.
    std::string upper_sha256 = modrinth_sha256;
    for (char& byte : upper_sha256)
        byte = char(std::toupper(static_cast<unsigned char>(byte)));
    // both.jar lists no SHA-256 and so matches. sha-differs.jar lists one that is not its own, so
    // its Modrinth link must be passed over even though the SHA-512 was found.
    services.modrinth_files = {
        {sha512(jars / "modrinth.jar"), {"https://m.example/modrinth.jar", upper_sha256}},
        {sha512(jars / "both.jar"), {"https://m.example/both.jar", std::nullopt}},
        {sha512(jars / "sha-differs.jar"), {"https://m.example/differs.jar", std::string(64, 'f')}},
        {sha512(jars / "no-sha.jar"), {"https://m.example/no-sha.jar", std::string(64, 'e')}},
    };
    // both.jar is known here too, which shows that Modrinth wins. sha-differs.jar shows the
    // fallback after a rejected Modrinth file.
    services.curseforge_links = {
        {fingerprint(jars / "both.jar"), "https://cf.example/both.jar"},
        {fingerprint(jars / "sha-differs.jar"), "https://cf.example/differs.jar"},
        {fingerprint(jars / "curseforge.jar"), "https://cf.example/curseforge.jar"},
    };

    const DeliveryCounts counts =
        decide_delivery(changes, PreferDownloadLinks::Yes, "cf-key", services.services());
    // Modrinth serves modrinth, both, no-sha and the copy (4); CurseForge serves sha-differs and
    // curseforge (2); unknown, gone and no-path are bundled (3). That makes 9 of the 10 changes,
    // the removal being left out.
    EXPECT_EQ(counts, (DeliveryCounts{.bundled_files = 3, .modrinth_files = 4, .curseforge_files = 2}));
    expect_delivery(changes[0], {Delivery::Download, "https://m.example/modrinth.jar", "modrinth"});
    expect_delivery(changes[1], {Delivery::Download, "https://m.example/both.jar", "modrinth"});
    expect_delivery(changes[2], {Delivery::Download, "https://cf.example/differs.jar", "curseforge"});
    expect_delivery(changes[3], {Delivery::Download, "https://cf.example/curseforge.jar", "curseforge"});
    expect_delivery(changes[4], {Delivery::Bundled, std::nullopt, std::nullopt});
    expect_delivery(changes[5], {Delivery::Download, "https://m.example/no-sha.jar", "modrinth"});
    // gone.jar has a path but no file: the failed read costs it both lookups and does not stop the
    // decision for the others.
    expect_delivery(changes[6], {Delivery::Bundled, std::nullopt, std::nullopt});
    EXPECT_EQ(changes[7], removal("removed.jar"));
    expect_delivery(changes[8], {Delivery::Download, "https://m.example/modrinth.jar", "modrinth"});
    expect_delivery(changes[9], {Delivery::Bundled, std::nullopt, std::nullopt});

    // One request per service, each value once (the copy shares its jar's), the gone jar absent.
    std::set<std::string> hashes;
    // Sets again, so that the expected values are distinct and sorted just as the decision sends
    // them.
    std::set<uint32_t> fingerprints;
    for (const char* name :
         {"modrinth.jar", "both.jar", "sha-differs.jar", "curseforge.jar", "unknown.jar", "no-sha.jar"}) {
        hashes.insert(sha512(jars / name));
        fingerprints.insert(fingerprint(jars / name));
    }
    std::string hashes_json;
    // The first hash gets only its opening quote, each later one a comma before it, which builds
    // the inside of a JSON array.
    for (const std::string& hash : collect_hashes(hashes))
        hashes_json += (hashes_json.empty() ? "\"" : ",\"") + hash + "\"";
    std::string fingerprints_json;
    for (const uint32_t value : collect_fingerprints(fingerprints))
        fingerprints_json += (fingerprints_json.empty() ? "" : ",") + std::to_string(value);
    const auto modrinth_requests = services.modrinth_requests();
    // Must hold before the first request is looked at, hence ASSERT rather than EXPECT.
    ASSERT_EQ(modrinth_requests.size(), 1u);
    // The whole body is compared as text, which works only because the hashes are sent in a fixed
    // order.
    EXPECT_EQ(modrinth_requests[0].body, R"({"algorithm":"sha512","hashes":[)" + hashes_json + "]}");
    const auto curseforge_requests = services.curseforge_requests();
    ASSERT_EQ(curseforge_requests.size(), 1u);
    EXPECT_EQ(curseforge_requests[0].body, R"({"fingerprints":[)" + fingerprints_json + "]}");
    EXPECT_EQ(curseforge_requests[0].api_key, "cf-key");
}

TEST(DeliveryDecision, AFailedLookupIsOneThatFoundNothing) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    std::string stopped_api;
    {
        // Lives only inside this block. Its address is kept after it is gone, for the case in
        // which Modrinth cannot be reached.
        FakeLookups stopped;
        stopped_api = stopped.services().modrinth_api;
    }
    // `expected` lists bundled, Modrinth and CurseForge files in that order. `curseforge_requests`
    // tells a service that refused (1) from one that was never asked for want of a key (0), which
    // the counts alone cannot do.
    struct Case {
        std::string_view name;
        int modrinth_status;
        std::optional<std::string> modrinth_body;
        bool modrinth_unreachable;
        int curseforge_status;
        std::optional<std::string> key;
        DeliveryCounts expected;
        size_t curseforge_requests;
    };
    // Modrinth knows only one.jar and CurseForge knows both. So with Modrinth failing and a good
    // key both links come from CurseForge, {0, 0, 2}; with Modrinth working and a blank key
    // one.jar is linked and two.jar bundled, {1, 1, 0}.
    const Case cases[] = {
        {"both refuse", 429, std::nullopt, false, 403, "wrong-key", {2, 0, 0}, 1},
        {"Modrinth unreachable, CurseForge links both", 200, std::nullopt, true, 200, "key", {0, 0, 2}, 1},
        {"Modrinth garbage, CurseForge links both", 200, "{\"x\":1}", false, 200, "key", {0, 0, 2}, 1},
        {"Modrinth refuses, no CurseForge key", 500, std::nullopt, false, 200, std::nullopt, {2, 0, 0}, 0},
        {"blank CurseForge key is no key", 200, std::nullopt, false, 200, "   ", {1, 1, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder("delivery-failures");
        std::vector<ModDeltaEntry> changes = {jar_change(ChangeKind::Added, folder / "one.jar", "one"),
                                              jar_change(ChangeKind::Added, folder / "two.jar", "two")};
        // Made anew for each case, so the recorded requests start from none.
        FakeLookups services;
        services.modrinth_files = {{sha512(folder / "one.jar"), {"https://m.example/one.jar", std::nullopt}}};
        services.modrinth_status = c.modrinth_status;
        services.modrinth_body = c.modrinth_body;
        services.curseforge_links = {{fingerprint(folder / "one.jar"), "https://cf.example/one.jar"},
                                     {fingerprint(folder / "two.jar"), "https://cf.example/two.jar"}};
        services.curseforge_status = c.curseforge_status;
        // A copy, so that only the Modrinth address is swapped below and CurseForge requests still
        // reach the running fake.
        LookupServices endpoints = services.services();
        if (c.modrinth_unreachable)
            endpoints.modrinth_api = stopped_api;

        EXPECT_EQ(decide_delivery(changes, PreferDownloadLinks::Yes, c.key, endpoints), c.expected);
        EXPECT_EQ(services.curseforge_requests().size(), c.curseforge_requests);
        for (const ModDeltaEntry& change : changes) {
            // A failed lookup must not leave a link behind on a change that travels in the pack.
            if (change.delivery == Delivery::Bundled) {
                EXPECT_FALSE(change.download_url.has_value());
            }
        }
    }
}

// A jar of every size (twelve of 1 MiB, one of none), each with different bytes.
std::vector<ModDeltaEntry> changed_jars(const fs::path& folder, uint64_t& total) {
    std::vector<ModDeltaEntry> changes;
    // Set here rather than added to, so the caller's earlier value does not count. It ends at the
    // bytes of the twelve filled jars, 12 MiB; the empty one adds nothing.
    total = 0;
    for (int index = 0; index < 12; ++index) {
        std::string bytes(1 << 20, '\0');
        // The factor index + 3 sets the jars apart: byte 1 is 3 in the first jar and 4 in the
        // second. The at / 977 term shifts the pattern slowly, so that it does not simply repeat
        // every 256 bytes.
        for (size_t at = 0; at < bytes.size(); ++at)
            bytes[at] = static_cast<char>((at * (index + 3) + at / 977) % 256);
        changes.push_back(
            jar_change(ChangeKind::Added, folder / ("jar-" + std::to_string(index) + ".jar"), bytes));
        total += bytes.size();
    }
    // A jar of no bytes still has a digest and a fingerprint, so it must not be taken for one that
    // could not be read.
    changes.push_back(jar_change(ChangeKind::Added, folder / "empty.jar", ""));
    return changes;
}

// The values of every jar come back in the order of the jars, as each jar alone gives them; a
// jar that cannot be read has neither.
TEST(DeliveryDecision, LookupValuesComeInTheOrderOfTheJars) {
    ScratchFolder folder("delivery-values");
    uint64_t total = 0;
    std::vector<fs::path> jars;
    for (const ModDeltaEntry& change : changed_jars(folder.path(), total))
        jars.emplace_back(*change.source_path);
    // Put last, so that the loop below can stop one short of the end and leave it to the two final
    // checks.
    jars.push_back(folder / "missing.jar");
    const std::vector<LookupValues> values = lookup_values_of_jars(jars);
    // The loop indexes `values` by the position in `jars`, so a shorter result has to end the test
    // here.
    ASSERT_EQ(values.size(), jars.size());
    for (size_t index = 0; index + 1 < jars.size(); ++index) {
        SCOPED_TRACE(jars[index].filename().string());
        // Each jar has different bytes, so two results that changed places in the parallel read
        // would fail here.
        EXPECT_EQ(values[index].sha512, sha512(jars[index]));
        EXPECT_EQ(values[index].fingerprint, fingerprint(jars[index]));
    }
    EXPECT_FALSE(values.back().sha512);
    EXPECT_FALSE(values.back().fingerprint);
}

// The values of one read are those of the published algorithms, whichever road reads the jar:
// the delivery decision's own read, or the plan's read that gives the SHA-256 with them. The
// digests were computed apart (Python's hashlib and a MurmurHash2 written from its description).
TEST(DeliveryDecision, OneReadGivesThePublishedDigestsAndFingerprint) {
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string_view sha256;
        std::string_view sha512;
        uint32_t fingerprint;
    };
    // The pattern includes white space, which the fingerprint skips: byte 111 is (777 + 0) % 256 =
    // 9, a tab. This tests the filtering over a long input as well as the digests.
    std::string across_pieces(700001, '\0');
    for (size_t at = 0; at < across_pieces.size(); ++at)
        across_pieces[at] = static_cast<char>((at * 7 + at / 251) % 256);
    // The empty and the white-space-only jar share a fingerprint but not their SHA values, since
    // only the fingerprint drops white space. "abcdefg" is one four-byte block of MurmurHash2 with
    // three bytes left over, which takes the hash through its tail step.
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b"
         "9"
         "31bd47417a81a538327af927da3e",
         1540447798u},
        {"white space only", " \t\r\n \n", "cba02621d1254fd18dd30658feabf34682e47e6deb8bbfe407427098618b88a4",
         "80912623a957723c31f8fef0885c5e9d044d7d6971321d0772e79878d4b991678330296d8e72cdd594961e6df2c6dfe467"
         "0bd0bcd5e172a2f0da5b111b5c8655",
         1540447798u},
        {"text with white space", "hello world\r\n\tfabric mod\n",
         "906c24cd935c386fa43d1e9badae4a595f810f0fa06e527b558cde0a8967fb75",
         "6c74abdfedfbbf6947157593b9a6ae14706c680ca0d0aca9a201dd02292587c853f5ecdcce4010761cf640980e13411c04"
         "b64c9db877e91b33b875fa51caf546",
         1408526256u},
        {"three tail bytes", "abcdefg", "7d1a54127b222502f5b79b5fb0803061152a44f92b37e23c6527baf665d4da9a",
         "d716a4188569b68ab1b6dfac178e570114cdf0ea3a1cc0e31486c3e41241bc6a76424e8c37ab26f096fc85ef9886c8cb63"
         "4187f4fddff645fb099f1ff54c6b8c",
         184182053u},
        {"700001 bytes across read pieces", across_pieces,
         "a927aa57aaa15f6d49a48b170a33e34771585bcd5180b8eb157520b6e5805f45",
         "2e920da83d82981748a18b551e5fc43f9fff41dc50b5a0b0b697c1d249ef6e47ca01ba2cdf37e97144a6271fd9906d141f"
         "3f4dfba32ef4f75bd038deb6a32024",
         13693362u},
    };
    ScratchFolder folder("delivery-published");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path jar = folder / (std::string(c.name) + ".jar");
        test_pack::write_file(jar, c.bytes);
        // The delivery decision's own road, here with a list of a single jar.
        const LookupValues values = lookup_values_of_jars({jar}).at(0);
        EXPECT_EQ(values.sha512, std::string(c.sha512));
        EXPECT_EQ(values.fingerprint, c.fingerprint);
        // The fingerprint is also taken from the file alone and from the bytes in memory, so that
        // the separate ways to get it cannot drift apart.
        EXPECT_EQ(curseforge_fingerprint(jar).value(), c.fingerprint);
        EXPECT_EQ(curseforge_fingerprint_of(c.bytes), c.fingerprint);

        // Asks for the lookup values along with the SHA-256. The delivery decision consults known
        // digests only when they were gathered this way.
        KnownDigests known(KnownDigests::Values::WithLookupValues, std::chrono::nanoseconds(0));
        Inventory inventory{{jar.filename().string(), jar, "unknown", {}}};
        // One call fills both places checked below: the SHA-256 in the inventory entry, and all
        // three values in `known`.
        ASSERT_TRUE(digest_inventories({InventoryToDigest{&inventory, &known}}).has_value());
        EXPECT_EQ(inventory[0].sha256, c.sha256);
        const std::optional<JarDigests> kept = known.find(jar);
        // `kept` is dereferenced in the lines that follow, so an absent entry must end the test.
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->sha256, c.sha256);
        EXPECT_EQ(kept->sha512, std::string(c.sha512));
        EXPECT_EQ(kept->fingerprint, c.fingerprint);
    }
}

// The lookup reads each jar once for both of its values, however many there are.
TEST(DeliveryDecision, EachJarIsReadOnceForBothLookups) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    ScratchFolder folder("delivery-reads");
    uint64_t total = 0;
    std::vector<ModDeltaEntry> changes = changed_jars(folder.path(), total);
    FakeLookups services;
    // Taken after the jars are written and before the decision, so the difference covers little
    // besides the decision's own reads.
    const auto before = test_pack::process_io();
    if (!before)
        GTEST_SKIP() << "the system does not count this process's reads";
    const DeliveryCounts counts =
        decide_delivery(changes, PreferDownloadLinks::Yes, "key", services.services());
    const auto after = test_pack::process_io();
    // The fake services are given no files or links, so all 13 jars end up bundled. Each was still
    // looked up, which is what the read count needs.
    EXPECT_EQ(counts.bundled_files, changes.size());
    // For 12 MiB of jars the limit is 15 MiB, while reading each jar twice would take 24 MiB. The
    // quarter on top leaves room for whatever else the process reads meanwhile, such as the
    // replies of the services.
    EXPECT_LT(after->read - before->read, total + total / 4) << "read for " << total << " bytes of jars";
}

} // namespace
} // namespace kiv::sync
