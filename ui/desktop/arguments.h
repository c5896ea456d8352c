#pragma once

// Reading a command's arguments out of the argument object the page sent, by kind: text,
// optional text, boolean, 16- and 32-bit unsigned numbers and records. A refused argument is
// the error "invalid args `key` for command `name`: reason", with the reason in the JSON
// reader's words ("missing required key", "invalid type: …, expected …", "invalid value: …").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace kiv::desktop {

// How a JSON value is named in a refusal: "string \"x\"", "integer `1`", "floating point `1.5`",
// "boolean `true`", "null", "sequence", "map".
std::string describe_unexpected(const json::Value& value);

class Arguments {
public:
    Arguments(std::string_view command, json::Value args) : m_command(command), m_args(std::move(args)) {}

    Result<std::string> text(std::string_view key) const;
    // A missing key and null both mean none.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::uint16_t> u16(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;

    // A record read with its own keys, as an object or as an array of at most `member_count`
    // members in declaration order.
    template <typename T> Result<T> record(std::string_view key, std::size_t member_count) const {
        const auto* value = m_args.find(key);
        if (value == nullptr)
            return missing(key);
        // The argument is already a parsed value, so a long array is a length error rather
        // than the document reader's "trailing characters". The reader meets the members first
        // and only then the surplus, so a bad member is reported before the length.
        if (const auto* array = value->if_array(); array != nullptr && array->size() > member_count) {
            TRY(read_record<T>(key, json::Value::Array(array->begin(), array->begin() + member_count)));
            return refused(key, "invalid length " + std::to_string(array->size()) +
                                    ", expected fewer elements in array");
        }
        return read_record<T>(key, *value);
    }

    // The raw value under the key, or null when it is missing.
    const json::Value* find(std::string_view key) const { return m_args.find(key); }

    CoreError refused(std::string_view key, std::string_view reason) const;
    CoreError missing(std::string_view key) const;

private:
    template <typename T> Result<T> read_record(std::string_view key, const json::Value& value) const {
        const std::string text = json::to_compact_json(value);
        json::Reader reader(text);
        T target{};
        using json::read_json; // records declare theirs next to their type
        if (auto read = read_json(reader, target); read.is_error())
            return refused(key, without_position(read.error())).rewording(read.error());
        return target;
    }

    // The reader's message without its " at line L column C": an argument has no position.
    static const std::string& without_position(const CoreError& error);
    template <typename Number>
    Result<Number> unsigned_number(std::string_view key, std::string_view expected) const;

    std::string m_command;
    json::Value m_args;
};

} // namespace kiv::desktop
