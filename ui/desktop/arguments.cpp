/*
 * Looks up one key in a command's argument object, checks the kind of the value found and returns
 * it converted, or an error naming the key and the command. The typed readers share one pattern:
 * find the value, handle its absence, test its kind, then refuse what is left with
 * describe_unexpected filling in the reason. Nothing is coerced between kinds, so the text "80" is
 * no number and 1 is no boolean.
 */
#include "ui/desktop/arguments.h"

#include <limits>

namespace kiv::desktop {

std::string describe_unexpected(const json::Value& value) {
    using Kind = json::Value::Kind;
    switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Boolean: return std::string("boolean `") + (*value.if_boolean() ? "true" : "false") + "`";
    case Kind::Unsigned: return "integer `" + std::to_string(*value.if_unsigned()) + "`";
    case Kind::Signed: return "integer `" + std::to_string(*value.if_signed()) + "`";
    case Kind::Double: return "floating point `" + json::format_double(*value.if_double()) + "`";
    case Kind::String: {
        std::string quoted;
        // Writes the surrounding quotes and the escapes, so a line break in the page's text cannot
        // break up the error line.
        json::append_json_string(quoted, *value.if_string());
        return "string " + quoted;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    }
    return "value";
}

CoreError Arguments::refused(std::string_view key, std::string_view reason) const {
    return CoreError::other("invalid args `" + std::string(key) + "` for command `" + m_command +
                            "`: " + std::string(reason));
}

CoreError Arguments::missing(std::string_view key) const {
    return refused(key, "command " + m_command + " missing required key " + std::string(key));
}

// Returns a reference into the error, so the result must not be kept longer than the error itself.
// An error without JSON details gives its plain text.
const std::string& Arguments::without_position(const CoreError& error) {
    const JsonFailure* failure = error.json_failure();
    return failure != nullptr ? failure->message : error.text();
}

Result<std::string> Arguments::text(std::string_view key) const {
    const auto* value = m_args.find(key);
    if (value == nullptr)
        return missing(key);
    if (const auto* text = value->if_string())
        return *text;
    return refused(key, "invalid type: " + describe_unexpected(*value) + ", expected a string");
}

Result<std::optional<std::string>> Arguments::optional_text(std::string_view key) const {
    const auto* value = m_args.find(key);
    // Empty text is not treated as none; it comes back as a present, empty value.
    if (value == nullptr || value->is_null())
        return std::optional<std::string>();
    if (const auto* text = value->if_string())
        return std::optional<std::string>(*text);
    return refused(key, "invalid type: " + describe_unexpected(*value) + ", expected a string");
}

Result<bool> Arguments::boolean(std::string_view key) const {
    const auto* value = m_args.find(key);
    if (value == nullptr)
        return missing(key);
    if (const auto* flag = value->if_boolean())
        return *flag;
    return refused(key, "invalid type: " + describe_unexpected(*value) + ", expected a boolean");
}

template <typename Number>
Result<Number> Arguments::unsigned_number(std::string_view key, std::string_view expected) const {
    const auto* value = m_args.find(key);
    if (value == nullptr)
        return missing(key);
    if (const auto* number = value->if_unsigned()) {
        // Checked before the cast, which would otherwise wrap: 65536 as a 16-bit number would
        // become 0.
        if (*number <= std::numeric_limits<Number>::max())
            return static_cast<Number>(*number);
        return refused(key, "invalid value: " + describe_unexpected(*value) + ", expected " +
                                std::string(expected));
    }
    // A negative integer is the right type with an unusable value, so -1 is an "invalid value".
    // Text, null and fractions fall through to "invalid type" below.
    if (value->if_signed() != nullptr)
        return refused(key, "invalid value: " + describe_unexpected(*value) + ", expected " +
                                std::string(expected));
    return refused(key,
                   "invalid type: " + describe_unexpected(*value) + ", expected " + std::string(expected));
}

// The template is defined in this source file, so these two wrappers are where its instances come
// from; another width needs its own wrapper here.
Result<std::uint16_t> Arguments::u16(std::string_view key) const {
    return unsigned_number<std::uint16_t>(key, "u16");
}

Result<std::uint32_t> Arguments::u32(std::string_view key) const {
    return unsigned_number<std::uint32_t>(key, "u32");
}

} // namespace kiv::desktop
