#include "core/modfile/nested.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/archive/memory_budget.h"
#include "core/modfile/mod.h"
#include "core/modfile/test_jar.h"

namespace kiv::modfile {
namespace {

namespace fs = std::filesystem;
using test_jar::Entry;
using test_jar::zip_bytes;

Entry inner(std::string name, std::vector<Entry> entries) {
    return Entry{std::move(name), zip_bytes(entries), 0};
}

TEST(NestedJars, CollectsInnerIdsPerJar) {
    struct Case {
        std::string_view name;
        std::vector<Entry> entries;
        std::optional<NestedIdSet> expected; // none: the jar fails
    };
    const Case cases[] = {
        {"no inner jars", {{"fabric.mod.json", R"({"id": "outer"})"}}, NestedIdSet{}},
        {"one inner fabric jar",
         {inner("META-INF/jars/fabric-api-base.jar", {{"fabric.mod.json", R"({"id": "fabric-api-base"})"}})},
         NestedIdSet{"fabric-api-base"}},
        {"deeper names count, quilt id used when fabric has none",
         {inner("META-INF/jars/libs/a.jar", {{"fabric.mod.json", R"({"name": "no id"})"},
                                             {"quilt.mod.json", R"({"id": "from-quilt"})"}})},
         NestedIdSet{"from-quilt"}},
        {"id that is not a string adds nothing",
         {inner("META-INF/jars/n.jar", {{"fabric.mod.json", R"({"id": 5})"}})},
         NestedIdSet{}},
        {"a Quilt library's id under quilt_loader",
         {inner("META-INF/jars/qlib.jar",
                {{"quilt.mod.json",
                  R"({"schema_version": 1, "quilt_loader": {"id": "qlib", "version": "1.0"}})"}})},
         NestedIdSet{"qlib"}},
        {"quilt_loader in a fabric.mod.json without a top-level id, repeated",
         {inner("META-INF/jars/q2.jar",
                {{"fabric.mod.json", R"({"quilt_loader": 1, "quilt_loader": {"id": "q2"}})"}})},
         NestedIdSet{"q2"}},
        {"ids an inner jar provides",
         {inner("META-INF/jars/cloth.jar",
                {{"fabric.mod.json",
                  R"({"id": "cloth-config", "provides": ["cloth-config2", "cloth_config"]})"}})},
         NestedIdSet{"cloth-config", "cloth-config2", "cloth_config"}},
        {"raw control characters are accepted, as the loader does",
         {inner("META-INF/jars/nl.jar",
                {{"fabric.mod.json", "{\"id\": \"nl\", \"description\": \"a\nb\"}"}})},
         NestedIdSet{"nl"}},
        {"other names are not inner jars",
         {inner("META-INF/jars/readme.txt", {{"fabric.mod.json", R"({"id": "x"})"}}),
          inner("META-INF/JARS/a.jar", {{"fabric.mod.json", R"({"id": "y"})"}}),
          inner("jars/b.jar", {{"fabric.mod.json", R"({"id": "z"})"}})},
         NestedIdSet{}},
        {"inner metadata that is not JSON fails the whole jar",
         {inner("META-INF/jars/a.jar", {{"fabric.mod.json", R"({"id": "good"})"}}),
          inner("META-INF/jars/b.jar", {{"fabric.mod.json", "{not json"}})},
         std::nullopt},
        {"an encrypted entry anywhere fails the whole jar",
         {inner("META-INF/jars/a.jar", {{"fabric.mod.json", R"({"id": "good"})"}}),
          {"secret.txt", "x", 8, 0x0801}},
         std::nullopt},
        {"an inner jar that is no zip fails the whole jar",
         {{"META-INF/jars/bad.jar", "not a zip", 0}},
         std::nullopt},
        {"an inner jar with a bad CRC fails the whole jar",
         {{"META-INF/jars/crc.jar", zip_bytes({{"fabric.mod.json", R"({"id": "c"})"}}), 0, 0x0800,
           0xdeadbeefu}},
         std::nullopt},
        {"inner jars inside inner jars are not examined",
         {inner("META-INF/jars/outer.jar",
                {inner("META-INF/jars/deep.jar", {{"fabric.mod.json", R"({"id": "deep"})"}})})},
         NestedIdSet{}},
    };
    const test_support::ScratchFolder scratch("nested");
    const auto folder = scratch.path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path jar = folder / "outer.jar";
        test_jar::write_jar(jar, c.entries);
        auto ids = nested_jar_mod_ids(jar);
        if (!c.expected) {
            EXPECT_TRUE(ids.is_error());
            continue;
        }
        ASSERT_TRUE(ids.has_value()) << ids.error().display();
        EXPECT_EQ(*ids, *c.expected);
    }
}

// Inner jars whose metadata files are large: one outer jar may inflate 256 MiB for its inner
// jars in all, so a small jar holding many of them cannot keep a scan busy for minutes.
TEST(NestedJars, InnerJarsShareOneInflateBudget) {
    const std::string padding((16 << 20) - 64, ' '); // just under the metadata cap
    const std::string padded_inner = zip_bytes({{"fabric.mod.json", R"({"id": "padded"})" + padding}});
    struct Case {
        std::string_view name;
        size_t inner_jars;
        bool fails;
    };
    const Case cases[] = {
        {"within the budget", 4, false},
        {"past the budget", 20, true},
    };
    const test_support::ScratchFolder scratch("nested-budget");
    const auto folder = scratch.path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Entry> entries;
        for (size_t index = 0; index < c.inner_jars; ++index)
            entries.push_back(
                Entry{"META-INF/jars/padded-" + std::to_string(index) + ".jar", padded_inner, 0});
        const fs::path jar = folder / "outer.jar";
        test_jar::write_jar(jar, entries);
        auto ids = nested_jar_mod_ids(jar);
        if (c.fails) {
            ASSERT_TRUE(ids.is_error());
            EXPECT_EQ(ids.error().display(),
                      "IO error: the inner jars inflate to more than the 268435456 bytes allowed");
        } else {
            ASSERT_TRUE(ids.has_value()) << ids.error().display();
            EXPECT_EQ(*ids, NestedIdSet{"padded"});
        }
    }
}

// What a jar's reading holds at once is charged to its account: the inner jar being read and the
// room its metadata may take to parse (64 bytes for each byte of text), beside the directories.
TEST(NestedJars, InnerJarsAreChargedToTheReadingsAccount) {
    const archive::MemoryBudget::Sizes sizes{.share = 64 << 10, .shares = 2, .large_share = 256 << 10};
    const std::string id_only = R"({"id": "lib"})";
    struct Case {
        std::string_view name;
        std::string inner_jar;
        std::string expected;
    };
    const Case cases[] = {
        {"a small inner jar", zip_bytes({{"fabric.mod.json", id_only}}), "lib"},
        {"an inner jar larger than the reading may hold",
         zip_bytes({{"fabric.mod.json", id_only}, {"padding.bin", std::string(320 << 10, 'x'), 0}}),
         "IO error: reading the archive needs more than the 327680 bytes of memory allowed at once"},
        {"inner metadata whose parse may take more",
         zip_bytes({{"fabric.mod.json", R"({"id": "lib", "x": ")" + std::string(5 << 10, 'x') + R"("})"}}),
         "IO error: reading the archive needs more than the 327680 bytes of memory allowed at once"},
    };
    const test_support::ScratchFolder scratch("nested-memory");
    const auto folder = scratch.path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path jar = folder / "outer.jar";
        test_jar::write_jar(jar, {{"META-INF/jars/lib.jar", c.inner_jar, 0}});
        archive::MemoryBudget budget(sizes);
        archive::MemoryAccount account(budget);
        auto ids = nested_jar_mod_ids(jar, &account);
        EXPECT_EQ(ids ? *ids->begin() : ids.error().display(), c.expected);
        // Without an account (a jar read on its own) nothing is charged.
        EXPECT_EQ(nested_jar_mod_ids(jar).value(), NestedIdSet{"lib"});
    }
}

// The budget of a whole listing: once a jar cannot start, no later jar starts, while the jars
// already started may still take what is left; shared by many workers, it never gives out more
// than it holds.
TEST(NestedJars, OneBudgetForTheInnerJarsOfAllJars) {
    NestedInflationBudget budget(100);
    EXPECT_TRUE(budget.take_start(60).has_value());
    ASSERT_TRUE(budget.take_start(50).is_error());
    EXPECT_EQ(budget.take_start(50).error().display(),
              "IO error: the nested jars of all the jars inflate to more than the 100 bytes allowed");
    EXPECT_TRUE(budget.take_start(10).is_error()); // it would fit, but the budget is spent
    EXPECT_TRUE(budget.take_more(30).has_value());
    EXPECT_TRUE(budget.take_more(20).is_error());

    NestedInflationBudget shared(1000);
    std::atomic<int> started{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 8; ++worker)
        workers.emplace_back([&] {
            for (int jar = 0; jar < 100; ++jar)
                if (shared.take_start(7).has_value())
                    ++started;
        });
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(started.load(), 1000 / 7);
}

TEST(NestedJars, UnionOverJarsIgnoresFailedOnes) {
    const test_support::ScratchFolder scratch("nested-union");
    const auto folder = scratch.path();
    test_jar::write_jar(folder / "a.jar",
                        {inner("META-INF/jars/x.jar", {{"fabric.mod.json", R"({"id": "shared"})"}}),
                         inner("META-INF/jars/y.jar", {{"fabric.mod.json", R"({"id": "only-a"})"}})});
    test_jar::write_jar(folder / "b.jar",
                        {inner("META-INF/jars/x.jar", {{"fabric.mod.json", R"({"id": "shared"})"}})});
    test_jar::write_jar(folder / "c.jar",
                        {inner("META-INF/jars/ok.jar", {{"fabric.mod.json", R"({"id": "lost"})"}}),
                         {"META-INF/jars/bad.jar", "not a zip", 0}});
    test_jar::write_file(folder / "d.jar", "not a zip");
    const NestedIdSet ids = collect_nested_mod_ids(
        {folder / "a.jar", folder / "b.jar", folder / "c.jar", folder / "d.jar", folder / "missing.jar"});
    EXPECT_EQ(ids, (NestedIdSet{"shared", "only-a"}));

    std::vector<model::ModInfo> mods(2);
    mods[0].file_path = (folder / "b.jar").string();
    mods[1].file_path = (folder / "d.jar").string();
    EXPECT_EQ(collect_nested_mod_ids(mods), (NestedIdSet{"shared"}));
}

// list_mod_jars can gather the nested ids while each jar is open for its metadata. That reading
// must give what the separate collection over the listed mods gives: failed jars add nothing,
// jars left out of the list add nothing, and disabled jars count only when they are listed.
TEST(NestedJars, GatheredWhileListingAsByTheSeparateCollection) {
    const test_support::ScratchFolder scratch("nested-listing");
    const auto mods = scratch.path() / "mods";
    const auto meta = [](std::string_view id) { return Entry{"fabric.mod.json", test_jar::fabric_json(id)}; };
    test_jar::write_jar(mods / "a.jar", {meta("a"), inner("META-INF/jars/x.jar", {meta("shared")}),
                                         inner("META-INF/jars/y.jar", {meta("only-a")})});
    test_jar::write_jar(mods / "b.jar", {meta("b"), inner("META-INF/jars/x.jar", {meta("shared")})});
    // Listed, but one inner jar is no zip: none of this jar's ids count.
    test_jar::write_jar(mods / "c-bad-inner.jar", {meta("c"),
                                                   inner("META-INF/jars/ok.jar", {meta("lost-c")}),
                                                   {"META-INF/jars/bad.jar", "not a zip", 0}});
    // Listed, but an encrypted entry elsewhere in the jar fails its nested reading.
    test_jar::write_jar(
        mods / "d-encrypted.jar",
        {meta("d"), inner("META-INF/jars/ok.jar", {meta("lost-d")}), {"secret.txt", "x", 8, 0x0801}});
    // Unreadable metadata leaves the jar out of the list, so its inner ids do not count either.
    test_jar::write_jar(mods / "e-unreadable.jar", {{"fabric.mod.json", "{not json"},
                                                    inner("META-INF/jars/ok.jar", {meta("unlisted")})});
    test_jar::write_file(mods / "f-no-zip.jar", "not a zip");
    // A jar without metadata is listed as unknown, and its inner jars count.
    test_jar::write_jar(mods / "g-no-metadata.jar", {inner("META-INF/jars/lib.jar", {meta("from-unknown")})});
    test_jar::write_jar(mods / "disabled" / "h.jar",
                        {meta("h"), inner("META-INF/jars/z.jar", {meta("from-disabled")})});
    // A name that is no UTF-8: the mod's file_path text is mended and names no file, so the
    // separate collection cannot open it, and the gathered set must not count it either.
    test_jar::write_jar(mods / "i-bad-\xff-name.jar",
                        {meta("i"), inner("META-INF/jars/w.jar", {meta("mended-path")})});

    struct Case {
        std::string_view name;
        IncludeDisabled include;
        NestedIdSet expected;
    };
    const Case cases[] = {
        {"enabled jars", IncludeDisabled::No, {"shared", "only-a", "from-unknown"}},
        {"with disabled jars", IncludeDisabled::Yes, {"shared", "only-a", "from-unknown", "from-disabled"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ModJarListing two_pass = list_mod_jars(mods, c.include);
        const ModJarListing one_pass = list_mod_jars(mods, c.include, NestedIds::Collect);
        EXPECT_TRUE(two_pass.nested_ids.empty());
        EXPECT_EQ(one_pass.mods, two_pass.mods);
        ASSERT_EQ(one_pass.unreadable.size(), two_pass.unreadable.size());
        for (size_t index = 0; index < one_pass.unreadable.size(); ++index) {
            EXPECT_EQ(one_pass.unreadable[index].path, two_pass.unreadable[index].path);
            EXPECT_EQ(one_pass.unreadable[index].error, two_pass.unreadable[index].error);
        }
        EXPECT_EQ(collect_nested_mod_ids(two_pass.mods), c.expected);
        EXPECT_EQ(one_pass.nested_ids, c.expected);
    }
}

// The ids a listed jar's own metadata provides are installed like its own id: the listing
// gathers them with the nested ids, also for a jar whose inner jars cannot be examined.
TEST(NestedJars, GatheredWhileListingWithTheIdsTheJarsProvide) {
    const test_support::ScratchFolder scratch("nested-provides");
    const auto mods = scratch.path() / "mods";
    test_jar::write_jar(mods / "cloth.jar",
                        {{"fabric.mod.json", R"({"id": "cloth-config", "provides": ["cloth-config2"]})"}});
    test_jar::write_jar(mods / "bad-inner.jar", {{"fabric.mod.json", R"({"id": "p", "provides": ["p-api"]})"},
                                                 {"META-INF/jars/bad.jar", "not a zip", 0}});
    test_jar::write_jar(mods / "disabled" / "off.jar",
                        {{"fabric.mod.json", R"({"id": "off", "provides": ["off-api"]})"}});

    EXPECT_EQ(list_mod_jars(mods, IncludeDisabled::No, NestedIds::Collect).nested_ids,
              (NestedIdSet{"cloth-config2", "p-api"}));
    EXPECT_EQ(list_mod_jars(mods, IncludeDisabled::Yes, NestedIds::Collect).nested_ids,
              (NestedIdSet{"cloth-config2", "p-api", "off-api"}));
    EXPECT_TRUE(list_mod_jars(mods, IncludeDisabled::No).nested_ids.empty());
}

} // namespace
} // namespace kiv::modfile
