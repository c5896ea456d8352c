/*
 * Builds JSON text by appending to one string, from single calls or by walking a Value tree. Every
 * key and value first passes through before_value, which adds the comma and, in pretty layout, the
 * line break and indent. A stack with one entry per open container records whether it has content
 * yet, and a flag marks a key waiting for its value. Begin and end calls must pair up, and each
 * key must be followed by one value.
 */
#include "core/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/json/internal/number_text.h"

namespace kiv::json {

namespace {

// Whether any of the bytes of `word` (eight or four) must be escaped: a control byte (below
// 0x20), '"' or '\\'. Each test sets a byte's high bit where the byte is below the bound (the known
// form "(x - n) & ~x & 0x80", exact for whether any byte is, which is all that is asked here).
template <typename Word> bool word_needs_escape(Word word) {
    // All bits set divided by 0xFF leaves 1 in each byte, so multiplying by a byte repeats it:
    // 0x01010101 * 0x22 is 0x22222222.
    constexpr Word ones = static_cast<Word>(~Word{0}) / 0xFF;
    constexpr Word highs = ones * 0x80;
    // The & ~bytes drops bytes of 0x80 and above, so UTF-8 text is not flagged. A borrow can
    // disturb a higher byte, but it starts only at a byte truly below the bound.
    const auto below = [](Word bytes, Word bound) -> Word { return (bytes - ones * bound) & ~bytes; };
    const Word quote = word ^ (ones * '"');
    const Word backslash = word ^ (ones * '\\');
    return ((below(word, 0x20) | below(quote, 1) | below(backslash, 1)) & highs) != 0;
}

// Whether any byte of `text` must be escaped, looked at eight bytes at a time (four, or one, for
// shorter texts), the last word overlapping the one before it.
bool needs_escape(std::string_view text) {
    const char* bytes = text.data();
    const size_t size = text.size();
    if (size >= 8) {
        uint64_t word;
        // The strict < leaves the last eight bytes to the read after the loop: 20 bytes are read
        // at 0, 8 and 12.
        for (size_t index = 0; index + 8 < size; index += 8) {
            std::memcpy(&word, bytes + index, sizeof word);
            if (word_needs_escape(word))
                return true;
        }
        std::memcpy(&word, bytes + size - 8, sizeof word);
        return word_needs_escape(word);
    }
    if (size >= 4) {
        uint32_t first, last;
        std::memcpy(&first, bytes, sizeof first);
        std::memcpy(&last, bytes + size - 4, sizeof last);
        return word_needs_escape(first) || word_needs_escape(last);
    }
    for (const char byte : text) {
        const auto value = static_cast<unsigned char>(byte);
        if (value < 0x20 || value == '"' || value == '\\')
            return true;
    }
    return false;
}

} // namespace

void append_json_string(std::string& sink, std::string_view text) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    // Most text needs no escape, and goes in whole.
    if (!needs_escape(text)) {
        sink += '"';
        sink.append(text);
        sink += '"';
        return;
    }
    sink += '"';
    size_t segment = 0;
    size_t index = 0;
    while (index < text.size()) {
        const auto byte = static_cast<unsigned char>(text[index++]);
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            continue;
        // index is already past the escaped byte, so the pending run ends at index - 1. In a"b the
        // quote leaves index at 2: one byte is copied and the next run starts at 2.
        sink.append(text.data() + segment, index - 1 - segment);
        segment = index;
        switch (byte) {
        case '"': sink += "\\\""; break;
        case '\\': sink += "\\\\"; break;
        case '\b': sink += "\\b"; break;
        case '\t': sink += "\\t"; break;
        case '\n': sink += "\\n"; break;
        case '\f': sink += "\\f"; break;
        case '\r': sink += "\\r"; break;
        default:
            sink += "\\u00";
            sink += hex_digits[byte >> 4];
            sink += hex_digits[byte & 0xF];
        }
    }
    sink.append(text.data() + segment, text.size() - segment);
    sink += '"';
}

std::string format_double(double value) { return internal::format_double_for_writing(value); }

void Writer::new_line() {
    m_text += '\n';
    m_text.append(2 * m_levels.size(), ' ');
}

void Writer::before_value() {
    // The key already wrote the comma and indent for this member, so its value adds neither.
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_levels.empty())
        return;
    Level& level = m_levels.back();
    if (!level.empty)
        m_text += ',';
    level.empty = false;
    if (m_layout == Layout::Pretty)
        new_line();
}

void Writer::open(char bracket) {
    before_value();
    m_text += bracket;
    m_levels.push_back(Level{});
}

void Writer::close(char bracket) {
    const bool empty = m_levels.back().empty;
    // Popping before the line break indents the closing bracket like the line that opened it. An
    // empty container stays on one line, as {} or [].
    m_levels.pop_back();
    if (!empty && m_layout == Layout::Pretty)
        new_line();
    m_text += bracket;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
    before_value();
    append_json_string(m_text, name);
    m_text += m_layout == Layout::Pretty ? ": " : ":";
    m_after_key = true;
}

// The name is copied without escaping, so its text must hold no byte that needs it.
void Writer::name_key(Name name) {
    before_value();
    m_text += '"';
    m_text.append(name.text());
    m_text.append(m_layout == Layout::Pretty ? "\": " : "\":");
    m_after_key = true;
}

void Writer::string(std::string_view text) {
    before_value();
    append_json_string(m_text, text);
}

void Writer::boolean(bool value) {
    before_value();
    m_text += value ? "true" : "false";
}

void Writer::unsigned_number(uint64_t value) {
    before_value();
    // The longest value, 18446744073709551615, has 20 digits, so to_chars always has room.
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    m_text.append(buffer, end);
}

void Writer::signed_number(int64_t value) {
    before_value();
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    m_text.append(buffer, end);
}

void Writer::double_number(double value) {
    before_value();
    // JSON has no text for NaN or the infinities.
    m_text += std::isfinite(value) ? internal::format_double_for_writing(value) : "null";
}

void Writer::null() {
    before_value();
    m_text += "null";
}

// The text goes in as it stands and counts as one item, so several values must bring the commas
// between them, as in 1,2.
void Writer::compact_values(std::string_view text) {
    before_value();
    m_text += text;
}

void write_json(Writer& writer, std::string_view text) { writer.string(text); }
void write_json(Writer& writer, const std::string& text) { writer.string(text); }
// Without this overload a pointer would convert to bool, a built-in conversion that wins over
// building a string_view.
void write_json(Writer& writer, const char* text) { writer.string(text); }
void write_json(Writer& writer, bool value) { writer.boolean(value); }
void write_json(Writer& writer, uint16_t value) { writer.unsigned_number(value); }
void write_json(Writer& writer, uint32_t value) { writer.unsigned_number(value); }
void write_json(Writer& writer, uint64_t value) { writer.unsigned_number(value); }
void write_json(Writer& writer, int64_t value) { writer.signed_number(value); }
void write_json(Writer& writer, double value) { writer.double_number(value); }

// Recurses for each nested container, so stack use grows with depth. The kind is the variant's
// index, so the accessor picked in each case never returns null.
void write_json(Writer& writer, const Value& value) {
    switch (value.kind()) {
    case Value::Kind::Null: writer.null(); return;
    case Value::Kind::Boolean: writer.boolean(*value.if_boolean()); return;
    case Value::Kind::Unsigned: writer.unsigned_number(*value.if_unsigned()); return;
    case Value::Kind::Signed: writer.signed_number(*value.if_signed()); return;
    case Value::Kind::Double: writer.double_number(*value.if_double()); return;
    case Value::Kind::String: writer.string(*value.if_string()); return;
    case Value::Kind::Array:
        writer.begin_array();
        for (const Value& element : *value.if_array())
            write_json(writer, element);
        writer.end_array();
        return;
    case Value::Kind::Object:
        writer.begin_object();
        for (const auto& [name, member] : *value.if_object()) {
            writer.key(name);
            write_json(writer, member);
        }
        writer.end_object();
        return;
    }
}

} // namespace kiv::json
