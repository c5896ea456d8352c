/*
 * Feeds small JSON texts through the argument readers and compares the outcome, value or refusal,
 * with exact text. Most of the work is done by tables: parse builds the argument object, read
 * picks the reader for the case, and outcome turns either result into one comparable string.
 * Records are tested with a local type that brings its own read_json, and the last test covers the
 * compact JSON writer by itself. Since whole messages are compared, rewording a refusal means
 * changing the expectations here too.
 */
#include "ui/desktop/arguments.h"

#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace kiv::desktop {
namespace {

// The text must be valid JSON: the value is released without looking for an error first.
json::Value parse(std::string_view text) { return json::parse_json_value(text).release_value(); }

// The outcome of one read, as text: "ok:<value>" or the refusal text.
template <typename T> std::string outcome(const Result<T>& result) {
    if (result.is_error())
        return result.error().display();
    // The optional case needs its own branch to keep none apart from empty text: the first gives
    // "ok:none", the second "ok:".
    if constexpr (std::is_same_v<T, std::optional<std::string>>)
        return result.value() ? "ok:" + *result.value() : "ok:none";
    else if constexpr (std::is_same_v<T, std::string>)
        return "ok:" + result.value();
    else if constexpr (std::is_same_v<T, bool>)
        return result.value() ? "ok:true" : "ok:false";
    else
        return "ok:" + std::to_string(result.value());
}

// Names the reader a table row calls, since the readers return different types and could not share
// one column otherwise.
enum class Kind { Text, OptionalText, Boolean, U16, U32 };

std::string read(Kind kind, const json::Value& args) {
    // The command name appears in each expected refusal below, so changing it here breaks those
    // texts.
    const Arguments arguments("generate_server_cmd", args);
    switch (kind) {
    case Kind::Text: return outcome(arguments.text("v"));
    case Kind::OptionalText: return outcome(arguments.optional_text("v"));
    case Kind::Boolean: return outcome(arguments.boolean("v"));
    case Kind::U16: return outcome(arguments.u16("v"));
    case Kind::U32: return outcome(arguments.u32("v"));
    }
    // Reached only by a value outside the enumeration; the empty text matches no expected outcome,
    // as those start with "ok:" or "invalid args".
    return {};
}

TEST(Arguments, EachKindWithGoodAndBadValues) {
    const std::string prefix = "invalid args `v` for command `generate_server_cmd`: ";
    // The command name occurs twice in this message, once from the common prefix and once from the
    // reason.
    const std::string missing = prefix + "command generate_server_cmd missing required key v";
    struct Case {
        std::string_view name;
        Kind kind;
        std::string_view args;
        std::string expected;
    };
    // The number rows sit on both sides of each limit: 65535 fits 16 bits and 65536 does not.
    // 25565.0 is refused although it is whole, because the fraction or exponent in the text makes
    // it a floating point value, and the message shows 1e3 as 1000.0.
    const Case cases[] = {
        {"text", Kind::Text, R"({"v":"C:\\mods"})", "ok:C:\\mods"},
        {"text empty", Kind::Text, R"({"v":""})", "ok:"},
        {"text missing", Kind::Text, R"({})", missing},
        {"text null", Kind::Text, R"({"v":null})", prefix + "invalid type: null, expected a string"},
        {"text number", Kind::Text, R"({"v":5})", prefix + "invalid type: integer `5`, expected a string"},
        {"text boolean", Kind::Text, R"({"v":true})",
         prefix + "invalid type: boolean `true`, expected a string"},
        {"text array", Kind::Text, R"({"v":["a"]})", prefix + "invalid type: sequence, expected a string"},
        {"text object", Kind::Text, R"({"v":{}})", prefix + "invalid type: map, expected a string"},
        {"optional given", Kind::OptionalText, R"({"v":"x"})", "ok:x"},
        {"optional empty text is not none", Kind::OptionalText, R"({"v":""})", "ok:"},
        {"optional null", Kind::OptionalText, R"({"v":null})", "ok:none"},
        {"optional missing", Kind::OptionalText, R"({})", "ok:none"},
        {"optional number", Kind::OptionalText, R"({"v":1})",
         prefix + "invalid type: integer `1`, expected a string"},
        {"boolean true", Kind::Boolean, R"({"v":true})", "ok:true"},
        {"boolean false", Kind::Boolean, R"({"v":false})", "ok:false"},
        {"boolean missing", Kind::Boolean, R"({})", missing},
        {"boolean as string", Kind::Boolean, R"({"v":"true"})",
         prefix + "invalid type: string \"true\", expected a boolean"},
        {"boolean as 1", Kind::Boolean, R"({"v":1})",
         prefix + "invalid type: integer `1`, expected a boolean"},
        {"boolean null", Kind::Boolean, R"({"v":null})", prefix + "invalid type: null, expected a boolean"},
        {"u16 top", Kind::U16, R"({"v":65535})", "ok:65535"},
        {"u16 zero", Kind::U16, R"({"v":0})", "ok:0"},
        {"u16 above", Kind::U16, R"({"v":65536})", prefix + "invalid value: integer `65536`, expected u16"},
        {"u16 negative", Kind::U16, R"({"v":-1})", prefix + "invalid value: integer `-1`, expected u16"},
        {"u16 fraction", Kind::U16, R"({"v":25565.5})",
         prefix + "invalid type: floating point `25565.5`, expected u16"},
        {"u16 whole fraction", Kind::U16, R"({"v":25565.0})",
         prefix + "invalid type: floating point `25565.0`, expected u16"},
        {"u16 exponent", Kind::U16, R"({"v":1e3})",
         prefix + "invalid type: floating point `1000.0`, expected u16"},
        {"u16 string", Kind::U16, R"({"v":"80"})", prefix + "invalid type: string \"80\", expected u16"},
        {"u16 missing", Kind::U16, R"({})", missing},
        {"u32 top", Kind::U32, R"({"v":4294967295})", "ok:4294967295"},
        {"u32 above", Kind::U32, R"({"v":4294967296})",
         prefix + "invalid value: integer `4294967296`, expected u32"},
        {"u32 negative", Kind::U32, R"({"v":-2048})",
         prefix + "invalid value: integer `-2048`, expected u32"},
        {"u32 null", Kind::U32, R"({"v":null})", prefix + "invalid type: null, expected u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.kind, parse(c.args)), c.expected);
    }
}

// The value holds a quote and a line break, and the refusal must show both as escapes, keeping the
// message on one line.
TEST(Arguments, StringsInRefusalsAreEscaped) {
    const Arguments arguments("scan_instance_cmd", parse(R"({"includeDisabled":"a\"b\n"})"));
    EXPECT_EQ(
        arguments.boolean("includeDisabled").error().display(),
        "invalid args `includeDisabled` for command `scan_instance_cmd`: invalid type: string \"a\\\"b\\n\", "
        "expected a boolean");
}

struct Settings {
    std::optional<std::string> curseforge_api_key;
};

// Arguments::record finds this function through the namespace of Settings, so it has to stay in
// the same namespace as the type. Declared elsewhere, it would not be considered.
Result<void> read_json(json::Reader& reader, Settings& settings) {
    // A defaulted member may be absent, which leaves the optional empty. That is why {} and []
    // both read as none, while the unknown key "other" is passed over.
    return reader.read_record("AppSettings",
                              {json::defaulted("curseforge_api_key", settings.curseforge_api_key)});
}

TEST(Arguments, RecordsAsObjectOrArray) {
    const std::string prefix = "invalid args `settings` for command `save_app_settings_cmd`: ";
    struct Case {
        std::string_view name, args;
        std::string expected;
    };
    // As an array, the members are taken by position, so ["k"] fills the key. Two elements against
    // a member count of 1 give the length error, which is reported after the first element has
    // been read successfully.
    const Case cases[] = {
        {"object", R"({"settings":{"curseforge_api_key":"k","other":1}})", "ok:k"},
        {"object without the key", R"({"settings":{}})", "ok:none"},
        {"array of one", R"({"settings":["k"]})", "ok:k"},
        {"empty array", R"({"settings":[]})", "ok:none"},
        {"missing", R"({})", prefix + "command save_app_settings_cmd missing required key settings"},
        {"array too long", R"({"settings":["a","b"]})",
         prefix + "invalid length 2, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Arguments arguments("save_app_settings_cmd", parse(c.args));
        // The count has to match the number of members read_json lists; a larger one would let a
        // surplus element through to the document reader and change the error.
        auto settings = arguments.record<Settings>("settings", 1);
        if (settings.is_error())
            EXPECT_EQ(settings.error().display(), c.expected);
        else
            EXPECT_EQ("ok:" + settings.value().curseforge_api_key.value_or("none"), c.expected);
    }
    const Arguments wrong("save_app_settings_cmd", parse(R"({"settings":5})"));
    const auto refused = wrong.record<Settings>("settings", 1);
    // Stops here on an unexpected success, because the checks below read the error.
    ASSERT_TRUE(refused.is_error());
    // Only the start is compared, leaving open how the record reader words what it expected.
    EXPECT_TRUE(refused.error().display().starts_with(prefix + "invalid type: integer `5`"))
        << refused.error().display();
    // The record is read from text made on the spot, so a line and column would point at nothing
    // the page sent.
    EXPECT_EQ(refused.error().display().find(" at line "), std::string::npos);
}

// Pins down the writer's choice where JSON allows several spellings: short escapes where they
// exist, lower-case hex for other controls, and non-ASCII text written as it is.
TEST(ReplyEncoding, EscapesOnlyWhatJsonNeeds) {
    struct Case {
        std::string_view name, text, expected;
    };
    // The nul row gives its length explicitly, since a view built from the literal alone would end
    // at the first zero byte and be empty. Markup passes through unchanged: the writer escapes for
    // JSON, not for HTML.
    const Case cases[] = {
        {"plain", "abc", R"("abc")"},
        {"quote and reverse solidus", "a\"b\\c", R"("a\"b\\c")"},
        {"solidus unescaped", "C:/mods/x.jar", R"("C:/mods/x.jar")"},
        {"line break", "a\nb", R"("a\nb")"},
        {"named controls", "\b\t\f\r", R"("\b\t\f\r")"},
        {"other control in lower-case hex", "\x1f", R"("\u001f")"},
        {"nul", std::string_view("\0", 1), R"("\u0000")"},
        {"non-ASCII unescaped", "Caf\u00e9 \u2014 \U0001F600", "\"Caf\u00e9 \u2014 \U0001F600\""},
        {"script-looking text stays data", "</script><script>alert(1)</script>",
         R"("</script><script>alert(1)</script>")"},
        {"line separator unescaped", "\u2028", "\"\u2028\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copying from the view keeps its length, so the zero byte reaches the writer.
        EXPECT_EQ(json::to_compact_json(std::string(c.text)), c.expected);
    }
}

} // namespace
} // namespace kiv::desktop
