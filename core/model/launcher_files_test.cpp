/*
 * Checks the readers of minecraftinstance.json and of fabric.mod.json / quilt.mod.json against
 * literal documents. Accepted documents are compared with expected records, where an absent member
 * and a present but empty one count as different. Refused documents are compared by error text,
 * which message_of first strips of its position. The last test sends each document through both
 * parse_fabric_mod_json and parse_fabric_mod_extras, since the two must agree on quilt_loader and
 * provides. The tests share no state, so they can run in any order.
 */
#include "core/model/launcher_files.h"

#include <gtest/gtest.h>

namespace kiv::model {
namespace {

// Cuts the position off an error's text so that the tables below need no line and column. A text
// without " at line " comes back whole, because find then gives npos and substr runs to the end.
std::string message_of(const CoreError& error) {
    const std::string text = error.display();
    return text.substr(0, text.find(" at line "));
}

TEST(MinecraftInstanceFile, Reading) {
    struct Case {
        std::string_view name;
        std::string_view document;
        MinecraftInstance expected;
    };
    // The expected records are filled by position: mod_folder_path, base_mod_loader, game_version,
    // name. The array form of the document uses the same order, so reordering the struct's members
    // would break both. Keys are matched by exact case: `GameVersion` is skipped as unknown and
    // leaves game_version absent.
    const Case cases[] = {
        {"empty object", "{}", {}},
        {"array of four nulls", "[null,null,null,null]", {}},
        {"array form", "[\"mods\",null,\"1.20.1\",\"Pack\"]", {"mods", std::nullopt, "1.20.1", "Pack"}},
        {"null name is absent, empty name is present",
         "{\"name\":null,\"gameVersion\":\"\"}",
         {std::nullopt, std::nullopt, "", std::nullopt}},
        {"empty loader object is present",
         "{\"baseModLoader\":{}}",
         {std::nullopt, BaseModLoader{}, std::nullopt, std::nullopt}},
        {"unknown members skipped whatever they hold",
         "{\"installedAddons\":[{\"a\":[1,{\"b\":null}]}],\"GameVersion\":\"x\",\"baseModLoader\":{\"name\":"
         "\"forge-47.2.0\","
         "\"forgeVersion\":\"47.2.0\",\"type\":1},\"name\":\"P\"}",
         {std::nullopt, BaseModLoader{"forge-47.2.0", "47.2.0"}, std::nullopt, "P"}},
        {"loader in array form",
         "{\"baseModLoader\":[\"fabric-0.15.0\",null]}",
         {std::nullopt, BaseModLoader{"fabric-0.15.0", std::nullopt}, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = parse_minecraft_instance(c.document);
        // The assertion must come before the dereference below. When it fails it leaves the whole
        // test, so later cases are not run.
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(*result, c.expected);
    }
}

TEST(MinecraftInstanceFile, Failures) {
    // The number 1.20 is reported as `1.2` because the message shows the parsed value, not the
    // source text. The array form needs its full length, so three elements fail where four nulls
    // are accepted. A repeated key fails even when both values are equal.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"{\"gameVersion\":1.20}", "JSON error: invalid type: floating point `1.2`, expected a string"},
        {"{\"baseModLoader\":\"forge-47.2.0\"}",
         "JSON error: invalid type: string \"forge-47.2.0\", expected struct BaseModLoader"},
        {"[\"mods\",null,\"1.20.1\"]",
         "JSON error: invalid length 3, expected struct MinecraftInstance with 4 elements"},
        {"{\"baseModLoader\":[\"x\"]}",
         "JSON error: invalid length 1, expected struct BaseModLoader with 2 elements"},
        {"\"x\"", "JSON error: invalid type: string \"x\", expected struct MinecraftInstance"},
        {"{\"name\":\"a\",\"name\":\"a\"}", "JSON error: duplicate field `name`"},
    };
    for (const auto& [document, expected] : cases) {
        SCOPED_TRACE(document);
        const auto result = parse_minecraft_instance(document);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(message_of(result.error()), expected);
    }
}

TEST(FabricModJsonFile, Reading) {
    // `ID` and the `depends` nested in `custom` are there to be ignored: neither may fill or clash
    // with the real members. `b` is given twice inside `depends`, which is allowed in a dependency
    // map although a repeated record member is an error.
    const auto file = parse_fabric_mod_json(
        "{\"schemaVersion\":1,\"id\":\"sodium\",\"ID\":\"other\",\"version\":\"0.5\",\"environment\":"
        "\"client\","
        "\"depends\":{\"b\":\"*\",\"a\":\">=1\",\"b\":\"1.0\"},\"suggests\":{\"c\":3,\"d\":[\">=1\",\"<2\"]},"
        "\"custom\":{\"depends\":{\"x\":\"y\"}}}");
    ASSERT_TRUE(file.has_value()) << file.error().display();
    EXPECT_EQ(file->id, "sodium");
    EXPECT_FALSE(file->name.has_value());
    ASSERT_TRUE(file->depends.has_value());
    // Three pairs were given but `b` is repeated, so two keys remain: `a`, first by byte order
    // though second in the document, and `b` with its later value "1.0".
    ASSERT_EQ(file->depends->size(), 2u);
    EXPECT_EQ(file->depends->begin()->first, "a");
    EXPECT_EQ(file->depends->at("b"), json::Value("1.0"));
    // The value stays a JSON number and is not turned into text. The uint64_t matters, as it
    // selects the kind of number the expected Value holds.
    EXPECT_EQ(file->suggests->at("c"), json::Value(uint64_t{3}));
    EXPECT_FALSE(file->quilt_loader.has_value());

    // `depends` is a list here, which would fail the file at the top level. Inside `quilt_loader`
    // it is an unknown member, so it is skipped.
    const auto quilt = parse_fabric_mod_json("{\"schema_version\":1,\"quilt_loader\":{\"group\":\"g\",\"id\":"
                                             "\"qmod\",\"version\":\"2.0\",\"depends\":[\"x\"]}}");
    ASSERT_TRUE(quilt.has_value());
    // Comparing the whole record also proves that the other seven members stayed absent.
    FabricModJson only_quilt;
    only_quilt.quilt_loader = QuiltLoader{"qmod", "2.0"};
    EXPECT_EQ(*quilt, only_quilt);

    const auto odd_quilt = parse_fabric_mod_json("{\"quilt_loader\":{\"id\":5}}");
    ASSERT_TRUE(odd_quilt.has_value());
    EXPECT_EQ(odd_quilt->quilt_loader, std::nullopt);

    // An empty map is present, unlike a missing `depends`, which leaves the optional empty.
    const auto empty_depends = parse_fabric_mod_json("{\"depends\":{}}");
    ASSERT_TRUE(empty_depends->depends.has_value());
    EXPECT_TRUE(empty_depends->depends->empty());

    EXPECT_EQ(*parse_fabric_mod_json("{\"other\":1}"), FabricModJson{});
    // The array form goes by position: id, version, name, environment, depends, suggests. The
    // second element is therefore the version.
    EXPECT_EQ(parse_fabric_mod_json("[\"a\",\"1\",null,null,null,null]")->version, "1");

    // Real jars hold raw line feeds in their descriptions; the tolerant reader accepts them.
    const std::string_view raw = "{\"id\":\"m\",\"description\":\"line one\nline two\"}";
    // The \n in the literal above is a real line feed byte inside the JSON string, not a JSON
    // escape, so the default mode refuses it.
    EXPECT_TRUE(parse_fabric_mod_json(raw).is_error());
    EXPECT_EQ(parse_fabric_mod_json(raw, json::ControlCharacters::Allow)->id, "m");
}

TEST(FabricModJsonFile, Failures) {
    // The array form fails differently on each side of six elements: five give the length error,
    // while a seventh is met after the record is complete and is reported as trailing characters.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"{\"depends\":[\"a\"]}", "JSON error: invalid type: sequence, expected a map"},
        {"{\"id\":\"a\",\"id\":\"a\"}", "JSON error: duplicate field `id`"},
        {"[\"a\",\"1\",null,null,null]",
         "JSON error: invalid length 5, expected struct FabricModJson with 6 elements"},
        {"[\"a\",\"1\",null,null,null,null,{}]", "JSON error: trailing characters"},
        {"{\"id\":7}", "JSON error: invalid type: integer `7`, expected a string"},
        {"true", "JSON error: invalid type: boolean `true`, expected struct FabricModJson"},
    };
    for (const auto& [document, expected] : cases) {
        SCOPED_TRACE(document);
        const auto result = parse_fabric_mod_json(document);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(message_of(result.error()), expected);
    }
}

// quilt_loader and provides are not members of the file format: they are read the way skipped
// members are, so no value of theirs fails the file, and the first value of the right shape counts.
TEST(FabricModJsonFile, QuiltLoaderAndProvidesReadLikeSkippedMembers) {
    // 500 nested lists, valid in syntax, to show that skipping a value does not fail on its depth.
    const std::string deep = std::string(500, '[') + std::string(500, ']');
    // The document is an owning string because some cases are joined from pieces at run time; a
    // string_view would be left pointing at a destroyed temporary.
    struct Case {
        std::string_view name;
        std::string document;
        std::optional<QuiltLoader> quilt_loader;
        std::optional<std::vector<std::string>> provides;
    };
    // Here the first fitting value wins, the opposite of a dependency map. With `quilt_loader`
    // given as id 5, then "second", then "third", the first does not fit, the second is taken and
    // the third is ignored. 1e400 is beyond the range of a double and must still be skipped
    // without an error.
    const Case cases[] = {
        {"provides", R"({"id":"cloth-config","provides":["cloth-config2"]})", std::nullopt,
         std::vector<std::string>{"cloth-config2"}},
        {"repeated quilt_loader: the first that fits",
         R"({"quilt_loader":{"id":5},"quilt_loader":{"id":"second","version":"2"},"quilt_loader":{"id":"third"}})",
         QuiltLoader{"second", "2"}, std::nullopt},
        {"repeated quilt_loader of the right shape: the first",
         R"({"quilt_loader":{"id":"first"},"quilt_loader":{"id":"second"}})",
         QuiltLoader{"first", std::nullopt}, std::nullopt},
        {"quilt_loader with members out of range and deeply nested",
         R"({"quilt_loader":{"id":"q","intermediate_mappings":1e400,"metadata":)" + deep + R"(}})",
         QuiltLoader{"q", std::nullopt}, std::nullopt},
        {"quilt_loader that is no object", R"({"quilt_loader":)" + deep + R"(,"provides":1e400})",
         std::nullopt, std::nullopt},
        {"quilt_loader with a repeated id does not fit", R"({"quilt_loader":{"id":"a","id":"b"}})",
         std::nullopt, std::nullopt},
        {"provides with a non-text entry does not fit, a later list does",
         R"({"provides":["a",1],"provides":["b"]})", std::nullopt, std::vector<std::string>{"b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = parse_fabric_mod_json(c.document);
        ASSERT_TRUE(file.has_value()) << file.error().display();
        EXPECT_EQ(file->quilt_loader, c.quilt_loader);
        EXPECT_EQ(file->provides, c.provides);
        const auto extras = parse_fabric_mod_extras(c.document);
        ASSERT_TRUE(extras.has_value()) << extras.error().display();
        EXPECT_EQ(extras->quilt_loader, c.quilt_loader);
        EXPECT_EQ(extras->provides, c.provides);
        // The first case does hold an `id`, so this shows that the extras reader leaves the file
        // members alone even when the document has them.
        EXPECT_FALSE(extras->id.has_value());
    }

    // Their syntax is still checked, as that of every skipped member.
    EXPECT_TRUE(parse_fabric_mod_json(R"({"quilt_loader":{"id":"q",}})").is_error());
    // The array form has the six file members only.
    EXPECT_EQ(parse_fabric_mod_json(R"(["a",null,null,null,null,null])")->quilt_loader, std::nullopt);
}

} // namespace
} // namespace kiv::model
