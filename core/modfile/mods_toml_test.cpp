/*
 * Runs parse_mods_toml over tables of small TOML texts, where each row names itself and states the
 * outcome it must have. The first two tests are about what the record layer and the TOML library
 * make of a text: the records read, or the error given. The last two are aimed at the scan that
 * runs before the library, its nesting count and its search for characters beyond ASCII. Rows
 * share no state, so a row can be added or moved freely. Each loop checks which side of the result
 * is present before it reads the value or the error.
 */
#include "core/modfile/mods_toml.h"

#include <gtest/gtest.h>

namespace kiv::modfile {
namespace {

// Passing `{}` for a text argument gives an absent member, not an empty string, so entry({}, {},
// {}) is the record expected when no known key was found.
ForgeModEntry entry(std::optional<std::string> id, std::optional<std::string> version,
                    std::optional<std::string> name, std::vector<ForgeDependency> dependencies = {}) {
    // The braces fill the members by position, in declaration order. Version and display name have
    // the same type, so swapping them in the struct would still compile and only show up as
    // failing rows.
    return ForgeModEntry{std::move(id), std::move(version), std::move(name), std::move(dependencies)};
}

// Unknown keys are skipped at every level. The typical file shows the consequence: its
// `dependencies.create` tables hang from the root, where `dependencies` is no member, so the
// expected entry has no dependencies at all.
TEST(ModsToml, ReadsMembersAndSkipsEverythingElse) {
    struct Case {
        std::string_view name;
        // A view is enough here because the rows are string literals, which outlive the table.
        std::string_view text;
        ModsToml expected;
    };
    // The array-form rows depend on the order of the member tables. With five elements, `id`,
    // `1.0`, `Name`, the dependency list and 42, four members are read by position and 42 is
    // ignored. With three elements the minimum for an entry is just met and the dependencies stay
    // empty.
    const Case cases[] = {
        {"empty text", "", {}},
        {"only comments", "# nothing here\n  # still nothing\n", {}},
        {"typical file with root-level dependency tables",
         R"toml(modLoader = "javafml"
loaderVersion = "[47,)"
license = "MIT"
[[mods]]
modId = "create"
version = "0.5.1"
displayName = "Create"
[[dependencies.create]]
modId = "forge"
mandatory = true
versionRange = "[47,)"
)toml",
         {"javafml", std::vector{entry("create", "0.5.1", "Create")}}},
        {"dependencies under the entry in file order, mandatory left absent",
         R"toml([[mods]]
modId = "a"
[[mods.dependencies]]
modId = "forge"
mandatory = false
ordering = "NONE"
[[mods.dependencies]]
modId = "minecraft"
versionRange = "[1.20.1]"
)toml",
         {std::nullopt, std::vector{entry("a", std::nullopt, std::nullopt,
                                          {{"forge", std::nullopt, false, "NONE"},
                                           {"minecraft", "[1.20.1]", std::nullopt, std::nullopt}})}}},
        {"two entries kept in order",
         "[[mods]]\nmodId = \"a\"\n[[mods]]\nmodId = \"b\"\n",
         {std::nullopt, std::vector{entry("a", {}, {}), entry("b", {}, {})}}},
        {"empty inline array is a present empty list",
         "mods = []\n",
         {std::nullopt, std::vector<ForgeModEntry>{}}},
        {"keys differing in case are not members",
         "ModLoader = \"javafml\"\n[[mods]]\nmodid = \"x\"\nModId = \"y\"\n",
         {std::nullopt, std::vector{entry({}, {}, {})}}},
        {"date-time element of mods is an entry with every member absent",
         "mods = [1979-05-27T07:32:00Z]\n",
         {std::nullopt, std::vector{entry({}, {}, {})}}},
        {"inline array of three strings",
         "mods = [[\"id\", \"1.0\", \"Name\"]]\n",
         {std::nullopt, std::vector{entry("id", "1.0", "Name")}}},
        {"inline array with dependencies and extra elements",
         "mods = [[\"id\", \"1.0\", \"Name\", [[\"dep\", \"[1,)\", true, \"AFTER\"]], 42]]\n",
         {std::nullopt, std::vector{entry("id", "1.0", "Name", {{"dep", "[1,)", true, "AFTER"}})}}},
        {"inline tables are records",
         "mods = [{ modId = \"x\", version = \"${file.jarVersion}\" }]\n",
         {std::nullopt, std::vector{entry("x", "${file.jarVersion}", {})}}},
        {"literal and multi-line strings are decoded",
         "modLoader = '''\nlow\\code'''\n[[mods]]\nmodId = \"\\u00e9\"\n",
         {"low\\code", std::vector{entry("\u00e9", {}, {})}}},
        {"unknown keys of every kind never fail",
         R"toml(number = 3
when = 2020-01-01
nested = { deep = { deeper = [1, [2, [3]]] } }
[[other]]
x = 1
[[mods]]
modId = "m"
extra = { a = 1 }
[mods.table]
b = 2
)toml",
         {std::nullopt, std::vector{entry("m", {}, {})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_mods_toml(c.text);
        // Must be a fatal check, since the next line dereferences the result. A failure also ends
        // the test, leaving the later rows unchecked.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
        // Compares whole records, including which members are absent. `mods = []` must therefore
        // give a present, empty list; an absent `mods` would not be equal to it.
        EXPECT_EQ(*parsed, c.expected);
    }
}

// The same value can be refused in one place and accepted in another: a date-time is an error for
// a text member, while as an element of `mods` it yields an entry with nothing set.
TEST(ModsToml, RefusesWrongKindsShortArraysAndSyntaxErrors) {
    struct Case {
        std::string_view name;
        std::string_view text;
        // Only a part of the message is given, because the full text also carries a position and,
        // for syntax errors, the library's own wording.
        std::string_view message_part;
    };
    // In the length messages the first number is what was found and the last is the full member
    // count, not the minimum. Two strings for an entry fail against a minimum of 3, yet the
    // message speaks of 4 elements.
    const Case cases[] = {
        {"mandatory written as a string", "[[mods]]\n[[mods.dependencies]]\nmandatory = \"true\"\n",
         "expected a boolean"},
        {"modId written as an integer", "[[mods]]\nmodId = 3\n",
         "invalid type: integer `3`, expected a string"},
        {"text member written as a date-time", "modLoader = 2020-01-01\n", "expected a string"},
        {"mods as a single table", "[mods]\nmodId = \"x\"\n", "expected a sequence"},
        {"mods as an inline table", "mods = { modId = \"x\" }\n", "expected a sequence"},
        {"a string standing for an entry", "mods = [\"x\"]\n", "expected struct ForgeModEntry"},
        {"a number standing for a dependency", "mods = [{ dependencies = [1] }]\n",
         "expected struct ForgeDependency"},
        {"entry array of two strings", "mods = [[\"a\", \"b\"]]\n",
         "invalid length 2, expected struct ForgeModEntry with 4 elements"},
        {"dependency array of three elements", "mods = [[\"a\", \"b\", \"c\", [[\"d\", \"e\", true]]]]\n",
         "invalid length 3, expected struct ForgeDependency with 4 elements"},
        {"element of the wrong type in an array form", "mods = [[\"a\", 1, \"c\"]]\n", "expected a string"},
        {"key standing twice in one table", "[[mods]]\nmodId = \"a\"\nmodId = \"b\"\n", "line 3"},
        {"syntax error", "modLoader = \n", "line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_mods_toml(c.text);
        ASSERT_TRUE(parsed.is_error());
        EXPECT_EQ(parsed.error().kind(), CoreErrorKind::Toml);
        EXPECT_NE(parsed.error().text().find(c.message_part), std::string::npos) << parsed.error().text();
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test; a match further on gives npos.
        EXPECT_EQ(parsed.error().display().rfind("TOML error: ", 0), 0u);
    }
}

// Dotted keys nest tables. A hostile file of a few hundred kilobytes can nest them a hundred
// thousand levels deep, which the TOML library would build and free by recursion until the
// stack runs out; such keys are refused before parsing. Dots that are not key separators (in
// strings, comments and numbers) never count.
TEST(ModsToml, RefusesKeysNestedTooDeep) {
    // The count is the number of dots added when the part is `.a`: "a" followed by 255 of them is
    // a key of 256 parts.
    auto repeated = [](std::string_view part, size_t count) {
        std::string out;
        for (size_t index = 0; index < count; ++index)
            out += part;
        return out;
    };
    // Far more than the limit of 256, so a row fails if the scan counts even one of these runs as
    // key separators.
    const std::string dots = repeated(".", 5000);
    struct Case {
        std::string_view name;
        // Owns its text, unlike the views in the tests above: the rows are concatenated at run
        // time, and a view would outlive the temporary it points to.
        std::string text;
        bool refused;
    };
    // A key alone is refused at its 256th dot, so 255 dots pass. For inline tables under long
    // keys, 200 dots and the opening brace make 201 open levels, and the 55th dot of the inner key
    // reaches 256. With bare braces or brackets the 256th one is refused.
    const Case cases[] = {
        {"table header of 100000 parts", "[a" + repeated(".a", 100000) + "]\nx = 1\n", true},
        {"array-of-tables header of 100000 parts", "[[a" + repeated(".a", 100000) + "]]\n", true},
        {"dotted key of 100000 parts", "a" + repeated(".a", 100000) + " = 1\n", true},
        {"dotted key inside an inline table", "x = { a" + repeated(" . \"a\"", 100000) + " = 1 }\n", true},
        {"just past the limit", "a" + repeated(".a", 256) + " = 1\n", true},
        {"at the limit", "a" + repeated(".a", 255) + " = 1\n", false},
        // Each inline table opens a level beyond the parts of its key, and the total counts.
        {"inline tables under long keys",
         "a" + repeated(".a", 200) + " = { b" + repeated(".b", 100) + " = 1 }\n", true},
        {"inline tables 300 deep", "x = " + repeated("{ a = ", 300) + "1" + repeated(" }", 300) + "\n", true},
        {"arrays 300 deep", "x = " + repeated("[", 300) + repeated("]", 300) + "\n", true},
        // Up to two quotes before the closing three belong to a multi-line string's text; a
        // key after it is still counted.
        {"deep key after a multi-line string closed by four quotes",
         "x = [ \"\"\"a\"\"\"\", { a" + repeated(".a", 100000) + " = 1 } ]\n", true},
        {"deep key after a multi-line string closed by five quotes",
         "x = [ \"\"\"a\"\"\"\"\", { a" + repeated(".a", 100000) + " = 1 } ]\n", true},
        {"deep key after a literal multi-line string closed by five quotes",
         "x = [ \'\'\'a\'\'\'\'\', { a" + repeated(".a", 100000) + " = 1 } ]\n", true},
        {"multi-line strings ending in quotes of their own",
         "x = \"\"\"a\"\"\"\"\ny = \'\'\'b\'\'\'\'\'\nz = \"\"\"\"\"\"\n", false},
        {"shallow tables and arrays", "x = { a.b = { c = [[1], [2, { d = 3 }]] } }\n[t.u]\nv.w = [1.5]\n",
         false},
        {"dots in strings, comments and numbers",
         "# " + dots + "\n" + "a = \"" + dots + "\"\nb = '" + dots + "'\nc = \"\"\"\n" + dots + "\n\\\"\"\"" +
             dots + "\"\"\"\nd = '''\n" + dots +
             "\n'''\ne = [1.5, 2.5, 3.5]\nf = 1979-05-27T07:32:00.999Z\n" +
             "[[mods]]\nmodId = \"m\"\ndescription = \"\"\"\n" + dots + "\n\"\"\"\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_mods_toml(c.text);
        if (c.refused) {
            ASSERT_TRUE(parsed.is_error());
            // The line number is fixed, so a refused row must go past the limit on its first line.
            EXPECT_EQ(parsed.error().display(), "TOML error: key nested deeper than 256 levels at line 1");
        } else {
            // The streamed message is evaluated only when the check fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(parsed.has_value()) << parsed.error().display();
        }
    }
}

// TOML 1.0 allows characters beyond ASCII only in strings and comments; the library cannot be
// trusted with them anywhere else, so such a file is refused before it is parsed.
TEST(ModsToml, RefusesCharactersOutsideStringsAndComments) {
    struct Case {
        std::string_view name;
        std::string text;
        std::string_view display; // empty: parsed
    };
    // The expected names follow from decoding the bytes: EF B0 A6 gives 0xF, 0x30 and 0x26, joined
    // six bits at a time into U+FC26. The lone FF would need four bytes but only two remain, so it
    // is reported as a byte.
    const Case cases[] = {
        {"U+FC26 after a key", "modLoader\xEF\xB0\xA6 = \"javafml\"\n",
         "TOML error: character U+FC26 at line 1 is allowed only in strings and comments"},
        {"U+FEFE after a key on a later line",
         "modLoader = \"javafml\"\n[[mods]]\nmodId\xEF\xBB\xBE = \"a\"\n",
         "TOML error: character U+FEFE at line 3 is allowed only in strings and comments"},
        {"U+00E9 after a value", "modLoader = \"javafml\" \xC3\xA9\n",
         "TOML error: character U+00E9 at line 1 is allowed only in strings and comments"},
        {"a byte that starts no character", "modLoader = 1\xFF\n",
         "TOML error: byte 0xFF at line 1 is allowed only in strings and comments"},
        {"in strings, comments and after a byte order mark",
         "\xEF\xBB\xBF# caf\xC3\xA9 \xEF\xB0\xA6\nmodLoader = \"javafml\" # \xEF\xBB\xBE\n[[mods]]\n"
         "modId = \"\xEF\xB0\xA6\"\ndisplayName = '''\n\xC3\xA9\xEF\xBB\xBE'''\n\"\xC3\xA9\" = 1\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_mods_toml(c.text);
        if (c.display.empty()) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
            ASSERT_TRUE(parsed->mods.has_value());
            // The same character that is refused after a key in the first row must come through
            // unchanged inside a string.
            EXPECT_EQ(parsed->mods->front().mod_id, "\xEF\xB0\xA6");
        } else {
            ASSERT_TRUE(parsed.is_error());
            EXPECT_EQ(parsed.error().display(), c.display);
        }
    }
}

} // namespace
} // namespace kiv::modfile
