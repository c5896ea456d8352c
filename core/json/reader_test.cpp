/*
 * Exercises the pull reader by parsing short documents into generic values, maps, enumerations and
 * small local records, then comparing the results or the exact error text. The records plug in
 * through read_json overloads in this namespace, where the templates find them by
 * argument-dependent lookup, and parse_json calls the overload and then finish. Most tests are
 * tables of documents with expected messages, so wording, line and column are all pinned. A column
 * counts bytes consumed on the current line, and a consumed line feed starts the next line at
 * column 0. Later tests cover fault details, aliases, custom members, skipped values and tolerated
 * control characters.
 */
#include "core/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/json/writer.h"

namespace kiv::json {
namespace {

// Small records shaped like the system's own: required, optional and defaulted members,
// an enumeration, a list and a map.
enum class Mode { Fast, Slow, Off };

// read_variant returns the index of the matched word, and read_enumeration casts that index
// straight to Mode. The words must therefore stand in enumerator order: "slow" is index 1 and
// becomes Mode::Slow.
Result<void> read_json(Reader& reader, Mode& mode) {
    static constexpr std::array<std::string_view, 3> words = {"fast", "slow", "off"};
    return read_enumeration(reader, mode, words);
}

// Has two words where Mode has three, so the unknown-variant message takes its "`left` or `right`"
// form instead of "one of ...".
enum class Side { Left, Right };

Result<void> read_json(Reader& reader, Side& side) {
    static constexpr std::array<std::string_view, 2> words = {"left", "right"};
    return read_enumeration(reader, side, words);
}

// The smallest record with a required and an optional member. It serves as the list element of
// Outer and, on its own, as the target of the skipping and fault tests.
struct Inner {
    std::string name;
    std::optional<std::string> note;
};

// The order here is also the array form: ["b","n"] fills name and then note. The array needs both
// elements, while the object form may leave note out.
Result<void> read_json(Reader& reader, Inner& inner) {
    return reader.read_record("Inner", {required("name", inner.name), optional("note", inner.note)});
}

// Mixes the three kinds of presence in one record. Side sits between label and items so that the
// array form can be cut off right before a defaulted member, and tail is an optional member in the
// last place.
struct Outer {
    uint32_t version = 0;
    std::string title;
    std::optional<std::string> label;
    Side side = Side::Left;
    std::vector<Inner> items;
    std::optional<std::string> tail;
};

// This order decides three things: which missing field is named first, which array element feeds
// which member, and the length reported for a short array. Moving or adding a member changes the
// expected texts, such as "with 6 elements".
Result<void> read_json(Reader& reader, Outer& outer) {
    return reader.read_record("Outer", {
                                           required("version", outer.version),
                                           required("title", outer.title),
                                           optional("label", outer.label),
                                           defaulted("side", outer.side),
                                           required("items", outer.items),
                                           optional("tail", outer.tail),
                                       });
}

// A record of one member, needed for the singular wording "with 1 element" in the length message.
struct Single {
    uint16_t port = 0;
};

Result<void> read_json(Reader& reader, Single& single) {
    return reader.read_record("Single", {required("port", single.port)});
}

struct Numbers {
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    uint16_t u16 = 0;
    bool flag = false;
};

// All members are defaulted, so a document may name just the one under test without a
// missing-field error for the others.
Result<void> read_json(Reader& reader, Numbers& numbers) {
    return reader.read_record("Numbers", {
                                             defaulted("u32", numbers.u32),
                                             defaulted("u64", numbers.u64),
                                             defaulted("u16", numbers.u16),
                                             defaulted("flag", numbers.flag),
                                         });
}

// Has one member that accepts two key spellings, for the alias rules.
struct Feedish {
    std::string slug;
    std::optional<std::string> published_at;
};

// also_as returns a changed copy of the member instead of altering it, so its result has to be
// what goes into the list. Either key fills published_at, and messages name the main key.
Result<void> read_json(Reader& reader, Feedish& feed) {
    return reader.read_record("Feedish",
                              {
                                  required("slug", feed.slug),
                                  optional("published_at", feed.published_at).also_as("publishedAt"),
                              });
}

std::string error_text(const CoreError& error) { return error.display(); }

// Folds success and failure into one string, so a document that unexpectedly reads shows up as
// "(no error)" in the comparison instead of touching an error that is not there.
template <typename T>
std::string parse_error(std::string_view document, ControlCharacters control = ControlCharacters::Refuse) {
    auto result = parse_json<T>(document, control);
    if (result.has_value())
        return "(no error)";
    return error_text(result.error());
}

// The views are built from string literals, whose length ends at the first zero byte. A raw NUL in
// a document would cut it short, so the tables write it as a JSON escape.
struct ErrorCase {
    std::string_view name;
    std::string_view document;
    std::string_view expected;
};

TEST(JsonReader, SyntaxMessagesAndPositions) {
    const ErrorCase cases[] = {
        {"empty buffer", "", "JSON error: EOF while parsing a value at line 1 column 0"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "JSON error: expected value at line 1 column 1"},
        {"trailing characters", "{} x", "JSON error: trailing characters at line 1 column 4"},
        {"trailing comma in object", "{\"a\":1,}", "JSON error: trailing comma at line 1 column 8"},
        {"trailing comma in list", "[1,]", "JSON error: trailing comma at line 1 column 4"},
        {"EOF in object", "{\"a\":1", "JSON error: EOF while parsing an object at line 1 column 6"},
        {"EOF in list", "[1, 2", "JSON error: EOF while parsing a list at line 1 column 5"},
        {"EOF in string", "\"abc", "JSON error: EOF while parsing a string at line 1 column 4"},
        {"EOF after colon", "{\"a\":", "JSON error: EOF while parsing a value at line 1 column 5"},
        {"key not a string", "{1:2}", "JSON error: key must be a string at line 1 column 2"},
        {"missing colon", "{\"a\" 1}", "JSON error: expected `:` at line 1 column 6"},
        {"missing comma in object", "{\"a\":1 \"b\":2}",
         "JSON error: expected `,` or `}` at line 1 column 8"},
        {"missing comma in list", "[1 2]", "JSON error: expected `,` or `]` at line 1 column 4"},
        {"bad ident", "[tru]", "JSON error: expected ident at line 1 column 5"},
        {"not a value", "[#]", "JSON error: expected value at line 1 column 2"},
        {"invalid escape", "\"a\\x\"", "JSON error: invalid escape at line 1 column 4"},
        {"bad hex digits", "\"\\u12G4\"", "JSON error: invalid escape at line 1 column 7"},
        {"short hex escape", "\"\\u12", "JSON error: EOF while parsing a string at line 1 column 5"},
        {"lone trailing surrogate", "\"\\uDC00\"",
         "JSON error: lone leading surrogate in hex escape at line 1 column 7"},
        {"leading surrogate then text", "\"\\uD800x\"",
         "JSON error: unexpected end of hex escape at line 1 column 8"},
        {"leading surrogate then other escape", "\"\\uD800\\n\"",
         "JSON error: unexpected end of hex escape at line 1 column 9"},
        {"leading surrogate then non-surrogate", "\"\\uD800\\u0041\"",
         "JSON error: lone leading surrogate in hex escape at line 1 column 13"},
        {"raw control character", "[\"a\x01\"]",
         "JSON error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"raw line feed counts as a new line", "[\"a\nb\"]",
         "JSON error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"invalid UTF-8", "[\"a\xFF\"]", "JSON error: invalid unicode code point at line 1 column 5"},
        {"encoded surrogate", "[\"\xED\xA0\x80\"]",
         "JSON error: invalid unicode code point at line 1 column 6"},
        {"leading zero", "[01]", "JSON error: invalid number at line 1 column 3"},
        {"minus without digits", "[-x]", "JSON error: invalid number at line 1 column 3"},
        {"fraction without digits", "[1.x]", "JSON error: invalid number at line 1 column 4"},
        {"exponent without digits", "[1ex]", "JSON error: invalid number at line 1 column 4"},
        {"number at end of input", "1.", "JSON error: EOF while parsing a value at line 1 column 2"},
        {"number out of range", "[1e400]", "JSON error: number out of range at line 1 column 6"},
        // An exponent too large for 32 bits is refused at the digit that overflows.
        {"exponent overflow", "[1e99999999999]", "JSON error: number out of range at line 1 column 13"},
        {"zero with a huge exponent", "[0e99999999999, 1e-99999999999]", "(reads)"},
        {"minus at end of input", "-", "JSON error: EOF while parsing a value at line 1 column 1"},
        {"minus at end of a list", "[-", "JSON error: EOF while parsing a value at line 1 column 2"},
        {"exponent mark at end of input", "1e", "JSON error: EOF while parsing a value at line 1 column 2"},
        {"exponent sign at end of input", "[1E+", "JSON error: EOF while parsing a value at line 1 column 4"},
        {"fraction point at end of a list", "[1.",
         "JSON error: EOF while parsing a value at line 1 column 3"},
        {"whitespace only", " \n", "JSON error: EOF while parsing a value at line 2 column 0"},
        {"second line position", "{\n  \"a\": tru\n}", "JSON error: expected ident at line 3 column 0"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure's output. The checks in the loop are EXPECTs, so one
        // wrong row does not hide the rows after it.
        SCOPED_TRACE(c.name);
        auto result = parse_json_value(c.document);
        // A document that parses yields "(reads)", which lets rows that must succeed share the
        // table with rows that must fail.
        EXPECT_EQ(result.has_value() ? "(reads)" : error_text(result.error()), c.expected);
    }
}

// Checks what a Value holds after parsing: the winner among duplicate keys, decoded escapes, and
// the kind chosen for each number.
TEST(JsonReader, GenericValues) {
    const Value parsed = *parse_json_value(" {\"b\": [1, -2, 1.5, 18446744073709551616, -0, 1e3, true, "
                                           "null], \"a\": {\"x\": \"\\u00e9\\ud83d\\ude00\"},"
                                           " \"b\": \"last wins\"} \n");
    const Value::Object* object = parsed.if_object();
    ASSERT_NE(object, nullptr);
    // The document has three members but two distinct keys. The second "b" replaces the list held
    // by the first, and "a" comes first although it was written later.
    ASSERT_EQ(object->size(), 2u);
    EXPECT_EQ(object->begin()->first, "a");
    EXPECT_EQ(*parsed.find("b"), Value("last wins"));
    EXPECT_EQ(*parsed.find("a")->find("x")->if_string(), "\xC3\xA9\xF0\x9F\x98\x80");

    // The elements sit on both sides of the limits where the number kind changes. Whole numbers
    // stay integers as long as they fit 64 bits, unsigned for positive and signed for negative
    // ones; beyond that they become doubles.
    const Value numbers = *parse_json_value("[1, -2, 1.5, 18446744073709551615, 18446744073709551616, -0, "
                                            "-9223372036854775808, -9223372036854775809, 1e3, 1e-400]");
    const Value::Array& array = *numbers.if_array();
    EXPECT_EQ(array[0], Value(uint64_t{1}));
    EXPECT_EQ(array[1], Value(int64_t{-2}));
    EXPECT_EQ(array[2], Value(1.5));
    EXPECT_EQ(array[3], Value(UINT64_MAX));
    // 18446744073709551616 is one more than UINT64_MAX, so it falls back to a double. The kind is
    // checked instead of the value because the conversion to double is the point here.
    EXPECT_EQ(array[4].kind(), Value::Kind::Double);
    // Minus zero has no integer form that keeps its sign, so it is held as a double, and signbit
    // on the next line proves the sign survived. Comparing with 0.0 would not show it, since -0.0
    // equals 0.0.
    EXPECT_EQ(array[5].kind(), Value::Kind::Double);
    EXPECT_TRUE(std::signbit(*array[5].if_double()));
    EXPECT_EQ(array[6], Value(INT64_MIN));
    // One below INT64_MIN, which no longer fits a signed 64-bit integer.
    EXPECT_EQ(array[7].kind(), Value::Kind::Double);
    // An exponent makes a double even when the number is whole.
    EXPECT_EQ(array[8], Value(1000.0));
    // 1e-400 is too small for a double and becomes zero without an error, unlike 1e400, which is
    // refused as out of range.
    EXPECT_EQ(array[9], Value(0.0));
}

// The reader starts with a depth of 128 and refuses the container that would use it up, so 127
// nested levels read and 128 do not. The error comes at the 128th opening bracket, hence column
// 128, before any closing bracket is seen.
TEST(JsonReader, NestingLimit) {
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(parse_json_value(nested(127)).has_value());
    auto too_deep = parse_json_value(nested(128));
    ASSERT_TRUE(too_deep.is_error());
    EXPECT_EQ(error_text(too_deep.error()), "JSON error: recursion limit exceeded at line 1 column 128");

    // Values that no member reads are skipped without counting their depth.
    const std::string skipped = "{\"name\":\"a\",\"deep\":" + nested(500) + "}";
    EXPECT_TRUE(parse_json<Inner>(skipped).has_value());
    // Every level that is read counts: the map is level 1, so the 127th array is level 128.
    using Map = std::map<std::string, Value>;
    // The prefix before the first bracket takes 5 bytes, so the 127th bracket ends at column 5 +
    // 127 = 132. The same 127 arrays read fine when no map surrounds them.
    const std::string read_deep = "{\"a\":" + nested(127) + "}";
    EXPECT_EQ(parse_error<Map>(read_deep), "JSON error: recursion limit exceeded at line 1 column 132");
    EXPECT_TRUE(parse_json<Map>("{\"a\":" + nested(126) + "}").has_value());
}

// Positions follow from when each check can be made. A missing member is known only once the
// object has closed, while a duplicate is refused right after its key, before its value. A scalar
// of the wrong type is reported past its end, but a list or map is reported in front of its
// opening bracket: for "items":{} that is column 33, just past the colon. In the array form,
// [1,"t",null] gives length 4, because side may be absent and counts as filled, and items at index
// 4 is the first element that cannot be left out.
TEST(JsonReader, RecordMessages) {
    const ErrorCase cases[] = {
        {"not a record", "\"x\"",
         "JSON error: invalid type: string \"x\", expected struct Outer at line 1 column 3"},
        {"null record", "null", "JSON error: invalid type: null, expected struct Outer at line 1 column 4"},
        {"first missing in declaration order", "{\"items\":[]}",
         "JSON error: missing field `version` at line 1 column 12"},
        {"second missing", "{\"version\":1,\"items\":[]}",
         "JSON error: missing field `title` at line 1 column 24"},
        {"duplicate even when equal", "{\"version\":1,\"version\":1}",
         "JSON error: duplicate field `version` at line 1 column 22"},
        {"key differing in case is unknown", "{\"Version\":1,\"title\":\"t\",\"items\":[]}",
         "JSON error: missing field `version` at line 1 column 36"},
        {"text given a number", "{\"version\":1,\"title\":5}",
         "JSON error: invalid type: integer `5`, expected a string at line 1 column 22"},
        {"text given null", "{\"version\":1,\"title\":null}",
         "JSON error: invalid type: null, expected a string at line 1 column 25"},
        {"list given a map", "{\"version\":1,\"title\":\"t\",\"items\":{}}",
         "JSON error: invalid type: map, expected a sequence at line 1 column 33"},
        {"element of wrong type", "{\"version\":1,\"title\":\"t\",\"items\":[\"x\"]}",
         "JSON error: invalid type: string \"x\", expected struct Inner at line 1 column 37"},
        {"nested missing member", "{\"version\":1,\"title\":\"t\",\"items\":[{}]}",
         "JSON error: missing field `name` at line 1 column 36"},
        {"enumeration null", "{\"version\":1,\"title\":\"t\",\"side\":null,\"items\":[]}",
         "JSON error: expected value at line 1 column 33"},
        {"unknown variant, two words", "{\"version\":1,\"title\":\"t\",\"side\":\"Left\",\"items\":[]}",
         "JSON error: unknown variant `Left`, expected `left` or `right` at line 1 column 38"},
        {"unit variant with a value", "{\"side\":{\"left\":1}}",
         "JSON error: invalid type: integer `1`, expected unit at line 1 column 17"},
        {"unit variant with a second member", "{\"side\":{\"left\":null,\"x\":null}}",
         "JSON error: expected value at line 1 column 20"},
        {"array too short", "[1,\"t\"]",
         "JSON error: invalid length 2, expected struct Outer with 6 elements at line 1 column 7"},
        {"defaulted member filled, next one missing", "[1,\"t\",null]",
         "JSON error: invalid length 4, expected struct Outer with 6 elements at line 1 column 12"},
        {"optional member may not be left off the array", "[1,\"t\",null,\"left\",[]]",
         "JSON error: invalid length 5, expected struct Outer with 6 elements at line 1 column 22"},
        {"surplus array element", "[1,\"t\",null,\"left\",[],null,7]",
         "JSON error: trailing characters at line 1 column 28"},
        {"trailing comma in array form", "[1,\"t\",null,\"left\",[],null,]",
         "JSON error: trailing comma at line 1 column 28"},
        {"raw control character refused", "{\"version\":1,\"title\":\"a\nb\",\"items\":[]}",
         "JSON error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_error<Outer>(c.document), c.expected);
    }
    // Uses a record other than Outer, so it stands outside the table.
    EXPECT_EQ(parse_error<Single>("[]"),
              "JSON error: invalid length 0, expected struct Single with 1 element at line 1 column 2");
}

// Covers successful reads in both forms, including members out of order, an unknown member that is
// skipped, and list elements that mix the object and array forms.
TEST(JsonReader, RecordForms) {
    const auto object = parse_json<Outer>(
        "{\"extra\":{\"deep\":[1,{\"x\":null}]},\"items\":[{\"name\":\"a\",\"note\":null},[\"b\",\"n\"]],"
        "\"title\":\"t\",\"version\":4294967295,\"label\":\"l\",\"side\":{\"right\":null}}");
    // Stops the test on failure, since the lines below dereference the result. The streamed text
    // shows the reader's message when that happens.
    ASSERT_TRUE(object.has_value()) << object.error().display();
    EXPECT_EQ(object->version, 4294967295u);
    EXPECT_EQ(object->label, "l");
    EXPECT_EQ(object->side, Side::Right);
    ASSERT_EQ(object->items.size(), 2u);
    // A null note gives none, just as the absent tail does further down.
    EXPECT_FALSE(object->items[0].note.has_value());
    EXPECT_EQ(object->items[1].name, "b");
    EXPECT_EQ(object->items[1].note, "n");
    EXPECT_FALSE(object->tail.has_value());

    // The elements match the order in which Outer lists its members to read_record. Null stands in
    // for label, because an optional member keeps its place in an array.
    const auto array = parse_json<Outer>("[2, \"t\", null, \"right\", [], \"end\"]");
    ASSERT_TRUE(array.has_value()) << array.error().display();
    EXPECT_EQ(array->side, Side::Right);
    EXPECT_EQ(array->tail, "end");

    const auto defaulted_side = parse_json<Outer>("{\"version\":1,\"title\":\"t\",\"items\":[]}");
    ASSERT_TRUE(defaulted_side.has_value());
    // parse_json value-initialises the record first, so a member that is absent keeps the
    // initialiser from the struct, here Side::Left.
    EXPECT_EQ(defaulted_side->side, Side::Left);

    // Raw control characters are kept when the reader tolerates them.
    const auto tolerant =
        parse_json<Outer>("{\"version\":1,\"title\":\"a\nb\\tc\",\"items\":[]}", ControlCharacters::Allow);
    ASSERT_TRUE(tolerant.has_value());
    // The raw line feed and the escaped tab both end up as real characters in the text; tolerance
    // does not switch off escape decoding.
    EXPECT_EQ(tolerant->title, "a\nb\tc");
}

// The error carries the reader's account beside its text: the message, the position and, for
// the faults a caller words its own way, which fault it is.
TEST(JsonReader, FailuresCarryMessagePositionAndFault) {
    using Fault = JsonFailure::Fault;
    // Record and length default to empty and zero, so only the short-array row has to name them.
    // The other rows thereby check that the reader leaves both unset for other faults.
    struct Case {
        std::string_view name;
        std::string_view document;
        Fault fault;
        std::string_view message;
        size_t line;
        size_t column;
        std::string_view record = "";
        size_t length = 0;
    };
    const Case cases[] = {
        {"text after the document", "{\"name\":\"a\"} x", Fault::TrailingCharacters, "trailing characters", 1,
         14},
        {"a record array one too long", "[\"a\",null,1]", Fault::TrailingCharacters, "trailing characters", 1,
         11},
        {"a short record array", "[\n]", Fault::ShortRecord,
         "invalid length 0, expected struct Inner with 2 elements", 2, 1, "Inner", 0},
        {"a syntax error", "{\"name\" 1}", Fault::Other, "expected `:`", 1, 9},
        {"a missing member", "{}", Fault::Other, "missing field `name`", 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = parse_json<Inner>(c.document);
        ASSERT_TRUE(read.is_error());
        const JsonFailure* failure = read.error().json_failure();
        // The pointer is null for errors that did not come from JSON, as the last check of this
        // test shows, so it has to be tested before the fields are read.
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->fault, c.fault);
        EXPECT_EQ(failure->message, c.message);
        EXPECT_EQ(failure->line, c.line);
        EXPECT_EQ(failure->column, c.column);
        EXPECT_EQ(failure->record, c.record);
        EXPECT_EQ(failure->length, c.length);
        // text() is the message and position alone, whereas display() in the other tables also
        // puts "JSON error: " in front.
        EXPECT_EQ(read.error().text(), std::string(c.message) + " at line " + std::to_string(c.line) +
                                           " column " + std::to_string(c.column));
    }
    EXPECT_EQ(CoreError::io("x").json_failure(), nullptr);
}

// Separates two refusals. A whole number outside the target's range is an invalid value, such as
// 4294967296 for u32. A number held as a double is an invalid type, even when it is whole, such as
// 1.0 or 1e3. For that reason 18446744073709551616 is reported as a floating point type error for
// u64: it no longer fits an integer and has already become a double.
TEST(JsonReader, UnsignedMembers) {
    const ErrorCase cases[] = {
        {"u32 maximum", "{\"u32\":4294967295}", ""},
        {"u32 above maximum", "{\"u32\":4294967296}",
         "JSON error: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {"u32 negative", "{\"u32\":-1}",
         "JSON error: invalid value: integer `-1`, expected u32 at line 1 column 9"},
        {"u32 fraction", "{\"u32\":1.0}",
         "JSON error: invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
        {"u32 minus zero", "{\"u32\":-0}",
         "JSON error: invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
        {"u32 exponent", "{\"u32\":1e3}",
         "JSON error: invalid type: floating point `1000.0`, expected u32 at line 1 column 10"},
        // Floating point numbers in messages take the writer's shortest layout, exponent included.
        {"u32 big exponent", "{\"u32\":1e16}",
         "JSON error: invalid type: floating point `1e16`, expected u32 at line 1 column 11"},
        {"u32 small exponent", "{\"u32\":1.5e-7}",
         "JSON error: invalid type: floating point `1.5e-7`, expected u32 at line 1 column 13"},
        {"u64 maximum", "{\"u64\":18446744073709551615}", ""},
        {"u64 above maximum", "{\"u64\":18446744073709551616}",
         "JSON error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column "
         "27"},
        {"u16 above maximum", "{\"u16\":65536}",
         "JSON error: invalid value: integer `65536`, expected u16 at line 1 column 12"},
        {"u16 given a string", "{\"u16\":\"8\\\"0\"}",
         "JSON error: invalid type: string \"8\\\"0\", expected u16 at line 1 column 13"},
        {"u16 given a list", "{\"u16\":[1]}",
         "JSON error: invalid type: sequence, expected u16 at line 1 column 7"},
        {"boolean given null", "{\"flag\":null}",
         "JSON error: invalid type: null, expected a boolean at line 1 column 12"},
        {"boolean given a number", "{\"flag\":0.5}",
         "JSON error: invalid type: floating point `0.5`, expected a boolean at line 1 column 11"},
        {"boolean true", "{\"flag\":true}", ""},
        // C1 control characters are escaped like the ASCII ones when a text is quoted.
        {"u16 given a string with control characters", "{\"u16\":\"a\\u0085\\u007f\\u0000\"}",
         "JSON error: invalid type: string \"a\\u{85}\\u{7f}\\0\", expected u16 at line 1 column 28"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = parse_error<Numbers>(c.document);
        // An empty expectation stands for a successful read. These rows check only that the value
        // is accepted, not which number is stored.
        EXPECT_EQ(error, c.expected.empty() ? "(no error)" : c.expected);
    }
}

// An enumeration word may be a string or the single key of an object with a null value. Anything
// else is refused at its first byte with "expected value", not with an invalid-type message.
TEST(JsonReader, EnumerationForms) {
    struct Case {
        std::string_view name;
        std::string_view document;
        std::optional<Mode> expected;
        std::string_view error;
    };
    // An unknown word is reported right after its closing quote. In the object form that is before
    // the colon, so the value behind the key is not examined: {"Fast" ends at column 7.
    const Case cases[] = {
        {"string form", "\"slow\"", Mode::Slow, ""},
        {"object form", "{\"off\": null}", Mode::Off, ""},
        {"unknown word lists all", "\"moved\"", std::nullopt,
         "JSON error: unknown variant `moved`, expected one of `fast`, `slow`, `off` at line 1 column 7"},
        {"case matters", "{\"Fast\":null}", std::nullopt,
         "JSON error: unknown variant `Fast`, expected one of `fast`, `slow`, `off` at line 1 column 7"},
        {"number", "3", std::nullopt, "JSON error: expected value at line 1 column 1"},
        {"list", "[\"fast\"]", std::nullopt, "JSON error: expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_json<Mode>(c.document);
        // An empty optional marks a row that must fail, and only then is the error column of the
        // table compared.
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(*result, *c.expected);
        } else {
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(result.error().display(), c.error);
        }
    }
}

// Maps accept a repeated key and overwrite the earlier value, whereas records refuse a repeated
// member.
TEST(JsonReader, MapsKeepTheLastValue) {
    using Map = std::map<std::string, Value>;
    const auto map = parse_json<Map>("{\"b\":\"*\",\"a\":\">=1\",\"b\":\"1.0\"}");
    ASSERT_TRUE(map.has_value());
    ASSERT_EQ(map->size(), 2u);
    // std::map orders its keys, so "a" is first although the document starts with "b".
    EXPECT_EQ(map->begin()->first, "a");
    EXPECT_EQ(map->at("b"), Value("1.0"));
    // Column 0 means that nothing was consumed: the list is refused in front of its bracket.
    EXPECT_EQ(parse_error<Map>("[\"a\"]"),
              "JSON error: invalid type: sequence, expected a map at line 1 column 0");
    using TextMap = std::map<std::string, std::string>;
    EXPECT_EQ(parse_error<TextMap>("{\"a\":3}"),
              "JSON error: invalid type: integer `3`, expected a string at line 1 column 6");
}

// Both spellings share one member, so they also share its duplicate check. A null under the first
// key already counts as an occurrence, and the second key is refused at column 34, before its
// value is read.
TEST(JsonReader, AliasFeedsOneMember) {
    const auto aliased = parse_json<Feedish>("{\"slug\":\"s\",\"publishedAt\":\"2024\"}");
    ASSERT_TRUE(aliased.has_value());
    EXPECT_EQ(aliased->published_at, "2024");
    EXPECT_EQ(parse_error<Feedish>("{\"published_at\":null,\"publishedAt\":\"x\"}"),
              "JSON error: duplicate field `published_at` at line 1 column 34");
    // The alias leads to the same typed read as the main key, so a wrong type gives the usual
    // message.
    EXPECT_EQ(parse_error<Feedish>("{\"publishedAt\":1}"),
              "JSON error: invalid type: integer `1`, expected a string at line 1 column 16");
}

// Calls read_record on a Reader directly, without parse_json, so finish is not run and only the
// record itself is under test.
TEST(JsonReader, CustomMembersAndObjectOnlyRecords) {
    std::string seen;
    // The reader keeps a view of this text, so the string is a named variable that lives as long
    // as the reader.
    const std::string document = "{\"when\":{\"all\":[1]}}";
    // A callable member receives this same reader, so what it consumes moves the position that
    // later messages report.
    Reader reader(document);
    auto result = reader.read_record(
        "Rule",
        {custom("when", Presence::Required,
                [&](Reader& inner) -> Result<void> {
                    // Takes the whole inner object off the reader before failing. The error made
                    // two lines below is then placed at column 19, just past the inner closing
                    // brace and before the outer one.
                    Value value = TRY(inner.read_value());
                    seen = to_compact_json(value);
                    return inner.error_here("data did not match any variant of untagged enum RuleCondition");
                })},
        RecordForms::ObjectOnly);
    ASSERT_TRUE(result.is_error());
    // Proves that the callable ran and saw the complete value, not just that some error came back.
    EXPECT_EQ(seen, "{\"all\":[1]}");
    EXPECT_EQ(
        result.error().display(),
        "JSON error: data did not match any variant of untagged enum RuleCondition at line 1 column 19");

    // In the default forms [1] would fill the single member by position. ObjectOnly turns it away
    // before the bracket is consumed, hence column 0.
    Reader array_reader("[1]");
    uint32_t number = 0;
    auto refused = array_reader.read_record("All", {required("all", number)}, RecordForms::ObjectOnly);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().display(),
              "JSON error: invalid type: sequence, expected struct All at line 1 column 0");
}

} // namespace
} // namespace kiv::json

namespace kiv::json {
namespace {

// Inner has no member x, so its value goes through the skipping path. That path checks syntax but
// words some faults differently: the trailing comma in [1,] gives "expected value" at the bracket,
// where a list that is read gives "trailing comma". Numbers are not converted, so 1e400 passes
// here although it is out of range for a generic value. Rows that must succeed also hold name,
// because skipping x does not excuse a missing required member.
TEST(JsonReader, SkippedValuesAreCheckedButNotBuilt) {
    // Carries the control-character setting per row, because the setting applies to skipped
    // strings as well: the same raw tab is refused in one row and accepted in the next.
    struct Case {
        std::string_view name;
        std::string_view document;
        ControlCharacters control;
        std::string_view expected; // empty: reads
    };
    const Case cases[] = {
        {"nested unknown member", "{\"x\":{\"a\":[1,{\"b\":null}],\"c\":\"\\u00e9\"},\"name\":\"n\"}",
         ControlCharacters::Refuse, ""},
        {"whitespace around everything", " \t\r\n{ \"name\" : \"n\" , \"x\" : [ ] } \n \n",
         ControlCharacters::Refuse, ""},
        {"trailing comma in skipped list", "{\"x\":[1,],\"name\":\"n\"}", ControlCharacters::Refuse,
         "JSON error: expected value at line 1 column 9"},
        {"missing colon in skipped object", "{\"x\":{\"a\" 1},\"name\":\"n\"}", ControlCharacters::Refuse,
         "JSON error: expected `:` at line 1 column 11"},
        {"bad escape in skipped string", "{\"x\":\"\\q\",\"name\":\"n\"}", ControlCharacters::Refuse,
         "JSON error: invalid escape at line 1 column 8"},
        {"unclosed skipped list", "{\"x\":[1", ControlCharacters::Refuse,
         "JSON error: EOF while parsing a list at line 1 column 7"},
        {"raw control character in skipped string", "{\"x\":\"a\tb\",\"name\":\"n\"}",
         ControlCharacters::Refuse,
         "JSON error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {"tolerated raw control character in skipped string", "{\"x\":\"a\tb\",\"name\":\"n\"}",
         ControlCharacters::Allow, ""},
        {"key must be a string in skipped object", "{\"x\":{1:2},\"name\":\"n\"}", ControlCharacters::Refuse,
         "JSON error: key must be a string at line 1 column 7"},
        // A skipped number is only checked for its syntax: well-formed JSON, whatever its size.
        {"skipped number beyond the double range", "{\"x\":[1e400,-1e99999999999],\"name\":\"n\"}",
         ControlCharacters::Refuse, ""},
        {"skipped number cut off by the end of input", "{\"x\":-", ControlCharacters::Refuse,
         "JSON error: EOF while parsing a value at line 1 column 6"},
        {"skipped exponent cut off by the end of input", "{\"x\":[2e", ControlCharacters::Refuse,
         "JSON error: EOF while parsing a value at line 1 column 8"},
        {"skipped number without digits", "{\"x\":-a}", ControlCharacters::Refuse,
         "JSON error: invalid number at line 1 column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = parse_error<Inner>(c.document, c.control);
        EXPECT_EQ(error, c.expected.empty() ? "(no error)" : c.expected);
    }
}

// Reads the same document under both settings. It holds a line feed and the byte 0x1F, the highest
// value that counts as a control character.
TEST(JsonReader, TolerantGenericValues) {
    const auto strict = parse_json_value("[\"a\nb\", \"\x1f\"]");
    ASSERT_TRUE(strict.is_error());
    const auto tolerant = parse_json_value("[\"a\nb\", \"\x1f\"]", ControlCharacters::Allow);
    ASSERT_TRUE(tolerant.has_value());
    EXPECT_EQ(*tolerant->if_array()->at(0).if_string(), "a\nb");
    // Tolerance covers raw bytes only; escapes and UTF-8 are still checked.
    EXPECT_EQ(parse_json_value("[\"\\x\"]", ControlCharacters::Allow).error().display(),
              "JSON error: invalid escape at line 1 column 4");
    // 0xC3 opens a two-byte UTF-8 sequence, but the closing quote follows instead of a
    // continuation byte. The fault is reported past that quote, at column 4.
    EXPECT_EQ(parse_json_value("[\"\xC3\"]", ControlCharacters::Allow).error().display(),
              "JSON error: invalid unicode code point at line 1 column 4");
}

} // namespace
} // namespace kiv::json
