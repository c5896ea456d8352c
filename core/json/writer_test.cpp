/*
 * Compares whole output texts of the JSON writer, byte for byte, in the pretty and the compact
 * layout. The values come from a small record with its own write_json, from maps and json::Value
 * trees built by hand, and from documents parsed by the reader. A change in spacing, key order,
 * escaping or number form therefore fails here.
 */
#include "core/json/writer.h"

#include <gtest/gtest.h>

#include <map>

#include "core/json/reader.h"

namespace kiv::json {
namespace {

struct Named {
    std::string name;
    std::vector<std::string> mods;
    std::optional<std::string> label;
    std::optional<std::string> comment;
};

// to_json is a template defined earlier and finds this overload by its argument's type at
// instantiation, so it has to stand in the same namespace as Named.
void write_json(Writer& writer, const Named& named) {
    writer.begin_object();
    writer.member("name", named.name);
    writer.member("mods", named.mods);
    writer.member("label", named.label);
    writer.member_if_present("comment", named.comment);
    writer.end_object();
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
    struct Case {
        std::string_view name;
        Named record;
        std::string_view pretty;
        std::string_view compact;
    };
    const Case cases[] = {
        {"empty list and null",
         {"a", {}, std::nullopt, std::nullopt},
         "{\n  \"name\": \"a\",\n  \"mods\": [],\n  \"label\": null\n}",
         "{\"name\":\"a\",\"mods\":[],\"label\":null}"},
        {"list and present optionals",
         {"b", {"x", "y"}, "l", "c"},
         "{\n  \"name\": \"b\",\n  \"mods\": [\n    \"x\",\n    \"y\"\n  ],\n  \"label\": \"l\",\n  "
         "\"comment\": \"c\"\n}",
         "{\"name\":\"b\",\"mods\":[\"x\",\"y\"],\"label\":\"l\",\"comment\":\"c\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_pretty_json(c.record), c.pretty);
        EXPECT_EQ(to_compact_json(c.record), c.compact);
    }
}

TEST(JsonWriter, NestedContainersInPrettyForm) {
    Value::Object inner;
    // Keys go in as z then a but come out sorted. The array is three levels deep, so its elements
    // get six spaces, and the empty object stays {}.
    inner["z"] = Value(Value::Array{Value(uint64_t{1}), Value(Value::Object{})});
    inner["a"] = Value(Value::Array{});
    Value::Object outer;
    outer["settings"] = Value(std::move(inner));
    outer["b"] = Value(true);
    EXPECT_EQ(to_pretty_json(Value(outer)), "{\n  \"b\": true,\n  \"settings\": {\n    \"a\": [],\n    "
                                            "\"z\": [\n      1,\n      {}\n    ]\n  }\n}");
    EXPECT_EQ(to_compact_json(Value(outer)), "{\"b\":true,\"settings\":{\"a\":[],\"z\":[1,{}]}}");
}

TEST(JsonWriter, StringEscapes) {
    const std::string text = std::string("q\" b\\ t\t \x01 \x1f \b\f\n\r / \x7f \xC3\xA9", 24);
    EXPECT_EQ(to_compact_json(text), "\"q\\\" b\\\\ t\\t \\u0001 \\u001f \\b\\f\\n\\r / \x7f \xC3\xA9\"");
}

// Names made at run time (a document's keys, a map's) are escaped as texts are, in both layouts;
// the names the code spells go in as they stand.
TEST(JsonWriter, KeysMadeAtRunTimeAreEscaped) {
    Value::Object object;
    object["a\"b\\c\n"] = Value(true);
    EXPECT_EQ(to_compact_json(Value(object)), "{\"a\\\"b\\\\c\\n\":true}");
    EXPECT_EQ(to_pretty_json(Value(object)), "{\n  \"a\\\"b\\\\c\\n\": true\n}");
    // The map orders its keys by byte, so \x01 comes out before the tab key although it is listed
    // second.
    const std::map<std::string, int64_t> counts{{"tab\there", -1}, {"\x01", 2}};
    EXPECT_EQ(to_compact_json(counts), "{\"\\u0001\":2,\"tab\\there\":-1}");
}

// Text is passed over in words of eight bytes, the last word of a long text overlapping the one
// before it: a byte to escape is found at every place of texts of every length up to three words,
// beside bytes at the edges of the ranges (space, DEL, bytes above 0x7f) that stay as they are.
TEST(JsonWriter, StringEscapesAtEveryPlaceOfALongText) {
    const std::pair<char, std::string_view> escapes[] = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x00', "\\u0000"}, {'\x1f', "\\u001f"},
    };
    // The bytes ! and # stand next to the quote, [ and ] next to the backslash. With nine bytes
    // against words of eight the filler shifts by one place per word: ] is at index 8, the start
    // of the second word.
    const std::string filler = " ~\x7f\x80\xff!#[]";
    // At length 11, for example, the words cover bytes 0 to 7 and then 3 to 10; bytes 3 to 7 are
    // looked at twice but must be written once.
    for (size_t length = 1; length <= 24; ++length) {
        std::string plain;
        for (size_t index = 0; index < length; ++index)
            plain += filler[index % filler.size()];
        EXPECT_EQ(to_compact_json(plain), "\"" + plain + "\"");
        for (const auto& [byte, escaped] : escapes) {
            for (size_t place = 0; place < length; ++place) {
                SCOPED_TRACE(testing::Message()
                             << "byte " << int(byte) << " at " << place << " of " << length);
                std::string text = plain;
                text[place] = byte;
                EXPECT_EQ(to_compact_json(text), "\"" + plain.substr(0, place) + std::string(escaped) +
                                                     plain.substr(place + 1) + "\"");
            }
        }
    }
}

TEST(JsonWriter, Numbers) {
    struct Case {
        std::string_view name;
        Value value;
        std::string_view expected;
    };
    // Whole doubles keep .0, which tells them from integers. 1e15 has sixteen digits before the
    // point and stays plain; 1e16 would have seventeen and takes the exponent form. 0.1 + 0.2 is a
    // different double from 0.3, so it needs seventeen digits.
    const Case cases[] = {
        {"unsigned", Value(UINT64_MAX), "18446744073709551615"},
        {"signed", Value(INT64_MIN), "-9223372036854775808"},
        {"whole double", Value(1.0), "1.0"},
        {"negative zero", Value(-0.0), "-0.0"},
        {"zero", Value(0.0), "0.0"},
        {"sixteen digits stay plain", Value(1e15), "1000000000000000.0"},
        {"exponent beyond sixteen digits", Value(1e16), "1e16"},
        {"mantissa with exponent", Value(1.5e300), "1.5e300"},
        {"small fraction", Value(0.001234), "0.001234"},
        {"tiny value", Value(1e-7), "1e-7"},
        {"shortest round trip", Value(0.1 + 0.2), "0.30000000000000004"},
        {"fraction", Value(-12.5), "-12.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_compact_json(c.value), c.expected);
    }
}

TEST(JsonWriter, GenericDocumentsRoundTripWithSortedKeys) {
    const std::string document =
        "{\"zeta\":[1,-2,2.5,\"\\u00e9\",null,false],\"alpha\":{\"b\":1e16,\"a\":-0.0},\"mid\":\"x\"}";
    const Value value = *parse_json_value(document);
    const std::string compact = to_compact_json(value);
    EXPECT_EQ(
        compact,
        "{\"alpha\":{\"a\":-0.0,\"b\":1e16},\"mid\":\"x\",\"zeta\":[1,-2,2.5,\"\xC3\xA9\",null,false]}");
    // The first writing has changed the key order and the escape, so the second is compared with
    // the first output and not with the document.
    EXPECT_EQ(to_compact_json(*parse_json_value(compact)), compact);
    const std::string pretty = to_pretty_json(value);
    EXPECT_EQ(to_pretty_json(*parse_json_value(pretty)), pretty);
    EXPECT_NE(pretty.back(), '\n');
}

} // namespace
} // namespace kiv::json
