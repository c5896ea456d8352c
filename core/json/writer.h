#pragma once

// The JSON writer: the pretty form of the files the core writes (two-space indent, ": " after
// keys, "[]" and "{}" for empty containers, no final line feed) and the compact form of the
// replies to the UI (no whitespace at all). Records write their members in declaration order:
//
//     void write_json(json::Writer& writer, const Change& change) {
//         writer.begin_object();
//         writer.member("kind", change.kind);                  // via write_json(Writer&, Kind)
//         writer.member_if_present("sha256", change.sha256);   // left out when absent
//         writer.member("label", change.label);                // std::optional: null when absent
//         writer.end_object();
//     }
//     std::string file = json::to_pretty_json(change);
//     std::string reply = json::to_compact_json(change);
//
// Documents assembled ad hoc are built as a json::Value, whose objects hold sorted keys.
// Doubles use the shortest text that reads back as the same double ("1.0", "-0.0", "1e16").

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace kiv::json {

enum class Layout { Pretty, Compact };

// A member's name as the code spells it, a literal: checked as the program is compiled (a name
// that would need an escape does not compile), so that it goes into the text as it stands. Names
// made at run time (a map's keys) go through key(), which escapes them.
class Name {
public:
    template <size_t size> consteval Name(const char (&text)[size]) : m_text(text, size - 1) {
        for (const char character : m_text)
            if (character == '"' || character == '\\' || static_cast<unsigned char>(character) < 0x20)
                throw "a member's name must need no escape";
    }

    std::string_view text() const { return m_text; }

private:
    std::string_view m_text;
};

class Writer {
public:
    explicit Writer(Layout layout) : m_layout(layout) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Inside an object: the key of the next value.
    void key(std::string_view name);

    void string(std::string_view text);
    void boolean(bool value);
    void unsigned_number(uint64_t value);
    void signed_number(int64_t value);
    void double_number(double value); // non-finite values are written as null
    void null();
    // Values written already in the compact layout (to_compact_json), one or more separated by
    // commas, put in as they stand: inside an array, each such piece takes the place of as many
    // values.
    void compact_values(std::string_view text);
    // Room for `bytes` more of text, so that a text put together from large pieces is not copied
    // as it grows.
    void reserve(size_t bytes) { m_text.reserve(m_text.size() + bytes); }

    Layout layout() const { return m_layout; }

    template <typename T> void member(Name name, const T& value);
    template <typename T> void member_if_present(Name name, const std::optional<T>& value);

    const std::string& text() const { return m_text; }
    std::string take() { return std::move(m_text); }

private:
    void name_key(Name name);
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void new_line();

    struct Level {
        bool empty = true;
    };

    Layout m_layout;
    std::string m_text;
    std::vector<Level> m_levels;
    bool m_after_key = false;
};

// Escapes text as a JSON string (with the quotes) onto sink.
void append_json_string(std::string& sink, std::string_view text);
// The shortest text that reads back as the same double, in the writer's layout.
std::string format_double(double value);

void write_json(Writer& writer, std::string_view text);
void write_json(Writer& writer, const std::string& text);
void write_json(Writer& writer, const char* text);
void write_json(Writer& writer, bool value);
void write_json(Writer& writer, uint16_t value);
void write_json(Writer& writer, uint32_t value);
void write_json(Writer& writer, uint64_t value);
void write_json(Writer& writer, int64_t value);
void write_json(Writer& writer, double value);
void write_json(Writer& writer, const Value& value);
template <typename T> void write_json(Writer& writer, const std::optional<T>& value);
template <typename T> void write_json(Writer& writer, const std::vector<T>& values);
template <typename T, typename Compare>
void write_json(Writer& writer, const std::map<std::string, T, Compare>& values);

template <typename T> std::string to_json(const T& value, Layout layout) {
    Writer writer(layout);
    write_json(writer, value);
    return writer.take();
}
template <typename T> std::string to_pretty_json(const T& value) { return to_json(value, Layout::Pretty); }
template <typename T> std::string to_compact_json(const T& value) { return to_json(value, Layout::Compact); }

// ---- Template definitions -----------------------------------------------------------------

template <typename T> void Writer::member(Name name, const T& value) {
    name_key(name);
    write_json(*this, value);
}

template <typename T> void Writer::member_if_present(Name name, const std::optional<T>& value) {
    if (value)
        member(name, *value);
}

template <typename T> void write_json(Writer& writer, const std::optional<T>& value) {
    if (value)
        write_json(writer, *value);
    else
        writer.null();
}

template <typename T> void write_json(Writer& writer, const std::vector<T>& values) {
    writer.begin_array();
    for (const T& value : values)
        write_json(writer, value);
    writer.end_array();
}

template <typename T, typename Compare>
void write_json(Writer& writer, const std::map<std::string, T, Compare>& values) {
    writer.begin_object();
    for (const auto& [name, value] : values) {
        writer.key(name);
        write_json(writer, value);
    }
    writer.end_object();
}

} // namespace kiv::json
