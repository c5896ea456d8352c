#include "core/json/reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/json/internal/number_text.h"

namespace kiv::json {

namespace {

bool is_whitespace(unsigned char byte) { return byte == ' ' || byte == '\n' || byte == '\t' || byte == '\r'; }
bool is_digit(int byte) { return byte >= '0' && byte <= '9'; }

int hex_value(unsigned char byte) {
    if (byte >= '0' && byte <= '9')
        return byte - '0';
    if (byte >= 'a' && byte <= 'f')
        return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F')
        return byte - 'A' + 10;
    return -1;
}

// The text of a string as reader messages quote it: in double quotes, with quotes,
// backslashes and control characters escaped. The text is valid UTF-8 here, so the C1
// controls U+0080..U+009F are the two-byte sequences C2 80..C2 9F.
std::string quoted_for_message(std::string_view text) {
    std::string quoted = "\"";
    for (size_t index = 0; index < text.size(); ++index) {
        const auto byte = static_cast<unsigned char>(text[index]);
        switch (byte) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        case 0: quoted += "\\0"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                quoted += fmt::format("\\u{{{:x}}}", byte);
            } else if (byte == 0xC2 && index + 1 < text.size() &&
                       static_cast<unsigned char>(text[index + 1]) <= 0x9F) {
                quoted += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[index + 1]));
                ++index;
            } else {
                quoted += static_cast<char>(byte);
            }
        }
    }
    quoted += '"';
    return quoted;
}

struct Number {
    enum class Kind { Unsigned, Signed, Double } kind = Kind::Unsigned;
    uint64_t unsigned_value = 0;
    int64_t signed_value = 0;
    double double_value = 0;

    std::string describe() const {
        switch (kind) {
        case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value);
        case Kind::Signed: return fmt::format("integer `{}`", signed_value);
        case Kind::Double: break;
        }
        // The same shortest layout as the writer's: "1.0", "-0.0", "1e16", "1.5e-7".
        return fmt::format("floating point `{}`", internal::format_double_for_writing(double_value));
    }
};

enum class StringMode { Decode, Skip };
enum class NumberMode { Decode, Skip };

} // namespace

// The private steps of the reader. Positions follow one rule: an error is reported one past
// the byte at which reading stopped, capped at the input's length.
struct ReaderInternals {
    Reader& r;

    size_t size() const { return r.m_input.size(); }
    bool at_end() const { return r.m_offset >= size(); }
    unsigned char byte_at(size_t offset) const { return static_cast<unsigned char>(r.m_input[offset]); }

    // Skips whitespace; returns the next byte, or -1 at the end.
    int peek() {
        while (r.m_offset < size() && is_whitespace(byte_at(r.m_offset)))
            ++r.m_offset;
        return r.m_offset < size() ? byte_at(r.m_offset) : -1;
    }
    int peek_raw() const { return r.m_offset < size() ? byte_at(r.m_offset) : -1; }

    CoreError failure_at(size_t position, JsonFailure failure) const {
        const std::string_view before = r.m_input.substr(0, position);
        failure.line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
        const size_t last_line_feed = before.rfind('\n');
        failure.column = last_line_feed == std::string_view::npos ? position : position - last_line_feed - 1;
        return CoreError::json(std::move(failure));
    }
    CoreError error_at(size_t position, std::string_view message,
                       JsonFailure::Fault fault = JsonFailure::Fault::Other) const {
        JsonFailure failure;
        failure.fault = fault;
        failure.message = message;
        return failure_at(position, std::move(failure));
    }
    // At the reader's position (one past the last consumed byte).
    CoreError error(std::string_view message) const { return error_at(r.m_offset, message); }
    // One past the byte the reader is looking at.
    CoreError peek_error(std::string_view message,
                         JsonFailure::Fault fault = JsonFailure::Fault::Other) const {
        return error_at(std::min(r.m_offset + 1, size()), message, fault);
    }
    // More where a value, a list or the document has ended.
    CoreError trailing_characters() const {
        return peek_error("trailing characters", JsonFailure::Fault::TrailingCharacters);
    }

    Result<void> enter() {
        if (--r.m_remaining_depth == 0)
            return peek_error("recursion limit exceeded");
        return {};
    }
    void leave() { ++r.m_remaining_depth; }

    // After the first letter of true, false or null was consumed.
    Result<void> parse_ident(std::string_view rest) {
        for (const char expected : rest) {
            if (at_end())
                return error("EOF while parsing a value");
            const char next = r.m_input[r.m_offset++];
            if (next != expected)
                return error("expected ident");
        }
        return {};
    }

    Result<uint16_t> decode_hex_escape() {
        if (size() - r.m_offset < 4) {
            r.m_offset = size();
            return error("EOF while parsing a string");
        }
        int value = 0;
        bool valid = true;
        for (size_t index = 0; index < 4; ++index) {
            const int digit = hex_value(byte_at(r.m_offset + index));
            valid = valid && digit >= 0;
            value = value * 16 + std::max(digit, 0);
        }
        r.m_offset += 4;
        if (!valid)
            return error("invalid escape");
        return static_cast<uint16_t>(value);
    }

    // After the backslash of an escape.
    Result<void> parse_escape(std::string& sink, StringMode mode) {
        if (at_end())
            return error("EOF while parsing a string");
        const char escape = r.m_input[r.m_offset++];
        switch (escape) {
        case '"': sink += '"'; return {};
        case '\\': sink += '\\'; return {};
        case '/': sink += '/'; return {};
        case 'b': sink += '\b'; return {};
        case 'f': sink += '\f'; return {};
        case 'n': sink += '\n'; return {};
        case 'r': sink += '\r'; return {};
        case 't': sink += '\t'; return {};
        case 'u': break;
        default: return error("invalid escape");
        }
        uint16_t unit = TRY(decode_hex_escape());
        if (mode == StringMode::Skip)
            return {};
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return error("lone leading surrogate in hex escape");
        if (unit < 0xD800 || unit > 0xDBFF) {
            append_utf8(sink, unit);
            return {};
        }
        // A leading surrogate must be followed by an escaped trailing one.
        if (at_end())
            return error("EOF while parsing a string");
        if (r.m_input[r.m_offset] != '\\') {
            ++r.m_offset;
            return error("unexpected end of hex escape");
        }
        ++r.m_offset;
        if (at_end())
            return error("EOF while parsing a string");
        if (r.m_input[r.m_offset] != 'u') {
            ++r.m_offset;
            return error("unexpected end of hex escape");
        }
        ++r.m_offset;
        const uint16_t trailing = TRY(decode_hex_escape());
        if (trailing < 0xDC00 || trailing > 0xDFFF)
            return error("lone leading surrogate in hex escape");
        append_utf8(sink, 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(trailing) - 0xDC00));
        return {};
    }

    // After the opening quote. Decode mode fills sink and checks UTF-8; Skip mode only checks
    // the syntax, as for values that no member reads.
    Result<void> parse_string(std::string& sink, StringMode mode) {
        sink.clear();
        const size_t start = r.m_offset;
        const bool allow_control = r.m_control == ControlCharacters::Allow;
        const char* data = r.m_input.data();
        size_t segment = r.m_offset;
        // Most strings are ASCII; only a string with a high byte needs the UTF-8 check.
        unsigned char high_bits = 0;
        while (true) {
            size_t offset = r.m_offset;
            const size_t end = size();
            while (offset < end) {
                const auto byte = static_cast<unsigned char>(data[offset]);
                if (byte == '"' || byte == '\\' || (byte < 0x20 && !allow_control))
                    break;
                high_bits |= byte;
                ++offset;
            }
            r.m_offset = offset;
            if (offset == end)
                return error("EOF while parsing a string");
            const auto byte = static_cast<unsigned char>(data[offset]);
            if (mode == StringMode::Decode)
                sink.append(data + segment, offset - segment);
            ++r.m_offset;
            if (byte == '"') {
                if (mode == StringMode::Decode && (high_bits & 0x80) != 0 &&
                    !is_valid_utf8(r.m_input.substr(start, offset - start)))
                    return error("invalid unicode code point");
                return {};
            }
            if (byte != '\\')
                return error("control character (\\u0000-\\u001F) found while parsing a string");
            TRY(parse_escape(sink, mode));
            segment = r.m_offset;
        }
    }

    // At '-' or a digit. Skip mode only checks the syntax: a skipped number is well-formed
    // JSON whatever its size, so its value is never computed or range-checked.
    Result<Number> parse_number(NumberMode mode = NumberMode::Decode) {
        const size_t start = r.m_offset;
        const bool negative = byte_at(r.m_offset) == '-';
        if (negative)
            ++r.m_offset;
        if (at_end())
            return error("EOF while parsing a value");
        const unsigned char first = byte_at(r.m_offset++);
        uint64_t significand = 0;
        bool too_long = false;
        if (first == '0') {
            if (is_digit(peek_raw()))
                return peek_error("invalid number");
        } else if (first >= '1' && first <= '9') {
            significand = first - '0';
            while (is_digit(peek_raw())) {
                const uint64_t digit = byte_at(r.m_offset) - '0';
                if (!too_long && significand > (UINT64_MAX - digit) / 10)
                    too_long = true;
                if (!too_long)
                    significand = significand * 10 + digit;
                ++r.m_offset;
            }
        } else {
            return error("invalid number");
        }
        bool is_float = too_long;
        if (peek_raw() == '.') {
            ++r.m_offset;
            if (!is_digit(peek_raw()))
                return peek_error(at_end() ? "EOF while parsing a value" : "invalid number");
            while (is_digit(peek_raw()))
                ++r.m_offset;
            is_float = true;
        }
        if (peek_raw() == 'e' || peek_raw() == 'E') {
            const size_t mantissa_end = r.m_offset;
            ++r.m_offset;
            bool negative_exponent = false;
            if (peek_raw() == '+' || peek_raw() == '-')
                negative_exponent = byte_at(r.m_offset++) == '-';
            if (at_end())
                return error("EOF while parsing a value");
            const unsigned char first_digit = byte_at(r.m_offset++);
            if (!is_digit(first_digit))
                return error("invalid number");
            // An exponent beyond 32 bits ends the number at the digit that overflows: a
            // non-zero mantissa then cannot be a finite double, zero or a negative exponent
            // gives (signed) zero.
            int64_t exponent = first_digit - '0';
            bool exponent_overflow = false;
            while (is_digit(peek_raw())) {
                const int64_t digit = byte_at(r.m_offset++) - '0';
                if (!exponent_overflow && exponent * 10 + digit > INT32_MAX) {
                    exponent_overflow = true;
                    const std::string_view mantissa = r.m_input.substr(start, mantissa_end - start);
                    const bool zero_mantissa = mantissa.find_first_of("123456789") == std::string_view::npos;
                    if (mode == NumberMode::Decode && !zero_mantissa && !negative_exponent)
                        return error("number out of range");
                }
                if (!exponent_overflow)
                    exponent = exponent * 10 + digit;
            }
            is_float = true;
        }
        if (mode == NumberMode::Skip)
            return Number{};
        Number number;
        if (!is_float) {
            if (!negative) {
                number.kind = Number::Kind::Unsigned;
                number.unsigned_value = significand;
                return number;
            }
            if (significand != 0 && significand <= uint64_t{1} << 63) {
                number.kind = Number::Kind::Signed;
                number.signed_value =
                    significand == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(significand);
                return number;
            }
            // "-0" and negative integers below the signed range are doubles.
        }
        number.kind = Number::Kind::Double;
        const char* text_begin = r.m_input.data() + start;
        const char* text_end = r.m_input.data() + r.m_offset;
        const auto [end, status] = std::from_chars(text_begin, text_end, number.double_value);
        if (status == std::errc::result_out_of_range || end != text_end) {
            // from_chars leaves the value alone out of range; strtod tells overflow (infinite)
            // from underflow (zero or subnormal), which reads as that tiny value.
            const std::string copy(text_begin, text_end);
            number.double_value = std::strtod(copy.c_str(), nullptr);
            if (std::isinf(number.double_value))
                return error("number out of range");
        }
        return number;
    }

    // Reads and checks the syntax of one value of any depth without building it.
    Result<void> skip_value() {
        std::vector<char> frames;
        while (true) {
            const int next = peek();
            if (next < 0)
                return peek_error("EOF while parsing a value");
            bool opened = false;
            switch (next) {
            case 'n':
                ++r.m_offset;
                TRY(parse_ident("ull"));
                break;
            case 't':
                ++r.m_offset;
                TRY(parse_ident("rue"));
                break;
            case 'f':
                ++r.m_offset;
                TRY(parse_ident("alse"));
                break;
            case '"':
                ++r.m_offset;
                TRY(parse_string(r.m_scratch, StringMode::Skip));
                break;
            case '[':
            case '{':
                ++r.m_offset;
                frames.push_back(static_cast<char>(next));
                opened = true;
                break;
            default:
                if (next == '-' || is_digit(next)) {
                    TRY(skip_number());
                    break;
                }
                return peek_error("expected value");
            }
            // After a value, or right after an opening bracket: close frames, or find the
            // place of the next value.
            bool accept_comma = !opened;
            while (true) {
                if (frames.empty())
                    return {};
                const char frame = frames.back();
                const int after = peek();
                if (after < 0)
                    return peek_error(frame == '[' ? "EOF while parsing a list"
                                                   : "EOF while parsing an object");
                if ((after == ']' && frame == '[') || (after == '}' && frame == '{')) {
                    ++r.m_offset;
                    frames.pop_back();
                    accept_comma = true;
                    continue;
                }
                if (accept_comma) {
                    if (after != ',')
                        return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                    ++r.m_offset;
                }
                break;
            }
            if (frames.back() == '{') {
                const int quote = peek();
                if (quote < 0)
                    return peek_error("EOF while parsing an object");
                if (quote != '"')
                    return peek_error("key must be a string");
                ++r.m_offset;
                TRY(parse_string(r.m_scratch, StringMode::Skip));
                TRY(parse_colon());
            }
        }
    }

    Result<void> skip_number() {
        (void)TRY(parse_number(NumberMode::Skip));
        return {};
    }

    Result<void> parse_colon() {
        const int next = peek();
        if (next == ':') {
            ++r.m_offset;
            return {};
        }
        if (next < 0)
            return error("EOF while parsing an object");
        return peek_error("expected `:`");
    }

    // The next key of an object, or false at its closing brace (not consumed).
    Result<bool> next_key(bool& first, std::string& key) {
        int next = peek();
        if (next < 0)
            return peek_error("EOF while parsing an object");
        if (next == '}')
            return false;
        if (next == ',' && !first) {
            ++r.m_offset;
            next = peek();
        } else if (first) {
            first = false;
        } else {
            return peek_error("expected `,` or `}`");
        }
        if (next == '"') {
            ++r.m_offset;
            TRY(parse_string(key, StringMode::Decode));
            return true;
        }
        if (next == '}')
            return peek_error("trailing comma");
        if (next < 0)
            return peek_error("EOF while parsing a value");
        return peek_error("key must be a string");
    }

    Result<Value> read_value() {
        const int next = peek();
        if (next < 0)
            return peek_error("EOF while parsing a value");
        switch (next) {
        case 'n':
            ++r.m_offset;
            TRY(parse_ident("ull"));
            return Value();
        case 't':
            ++r.m_offset;
            TRY(parse_ident("rue"));
            return Value(true);
        case 'f':
            ++r.m_offset;
            TRY(parse_ident("alse"));
            return Value(false);
        case '"': {
            ++r.m_offset;
            std::string text;
            TRY(parse_string(text, StringMode::Decode));
            return Value(std::move(text));
        }
        case '[': {
            TRY(enter());
            ++r.m_offset;
            Value::Array elements;
            bool first = true;
            while (TRY(r.next_element(first)))
                elements.push_back(TRY(read_value()));
            TRY(r.end_sequence());
            return Value(std::move(elements));
        }
        case '{': {
            TRY(enter());
            ++r.m_offset;
            Value::Object members;
            bool first = true;
            std::string key;
            while (TRY(next_key(first, key))) {
                TRY(parse_colon());
                Value member = TRY(read_value());
                members.insert_or_assign(key, std::move(member));
            }
            TRY(r.end_mapping());
            return Value(std::move(members));
        }
        default: break;
        }
        if (next == '-' || is_digit(next)) {
            const Number number = TRY(parse_number());
            switch (number.kind) {
            case Number::Kind::Unsigned: return Value(number.unsigned_value);
            case Number::Kind::Signed: return Value(number.signed_value);
            case Number::Kind::Double: return Value(number.double_value);
            }
        }
        return peek_error("expected value");
    }

    Result<uint64_t> read_unsigned(uint64_t maximum, std::string_view name) {
        const int next = peek();
        if (next < 0)
            return peek_error("EOF while parsing a value");
        if (next != '-' && !is_digit(next))
            return r.invalid_type(name);
        const Number number = TRY(parse_number());
        if (number.kind == Number::Kind::Double)
            return error(fmt::format("invalid type: {}, expected {}", number.describe(), name));
        if (number.kind == Number::Kind::Signed || number.unsigned_value > maximum)
            return error(fmt::format("invalid value: {}, expected {}", number.describe(), name));
        return number.unsigned_value;
    }

    Result<void> read_record_object(std::string_view name, std::span<const Member> members) {
        TRY(enter());
        ++r.m_offset;
        std::vector<char> seen(members.size(), 0);
        bool first = true;
        std::string key;
        while (TRY(next_key(first, key))) {
            size_t index = 0;
            while (index < members.size() && members[index].key != key &&
                   (members[index].alias.empty() || members[index].alias != key))
                ++index;
            if (index < members.size() && seen[index]) {
                peek();
                return error(fmt::format("duplicate field `{}`", members[index].key));
            }
            TRY(parse_colon());
            if (index == members.size()) {
                TRY(skip_value());
                continue;
            }
            seen[index] = 1;
            TRY(members[index].read(r, members[index].target));
        }
        TRY(r.end_mapping());
        (void)name;
        for (size_t index = 0; index < members.size(); ++index)
            if (!seen[index] && members[index].presence == Presence::Required)
                return error(fmt::format("missing field `{}`", members[index].key));
        return {};
    }

    Result<void> read_record_array(std::string_view name, std::span<const Member> members) {
        TRY(enter());
        ++r.m_offset;
        bool first = true;
        for (size_t index = 0; index < members.size(); ++index) {
            if (TRY(r.next_element(first))) {
                TRY(members[index].read(r, members[index].target));
                continue;
            }
            if (members[index].presence == Presence::Defaulted)
                continue;
            TRY(r.end_sequence());
            JsonFailure failure;
            failure.fault = JsonFailure::Fault::ShortRecord;
            failure.message = fmt::format("invalid length {}, expected struct {} with {} element{}", index,
                                          name, members.size(), members.size() == 1 ? "" : "s");
            failure.record = name;
            failure.length = index;
            return failure_at(r.m_offset, std::move(failure));
        }
        return r.end_sequence();
    }
};

// ---- Reader -------------------------------------------------------------------------------

Token Reader::peek() {
    const int next = ReaderInternals{*this}.peek();
    switch (next) {
    case -1: return Token::End;
    case 'n': return Token::Null;
    case 't':
    case 'f': return Token::Boolean;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    default: return next == '-' || is_digit(next) ? Token::Number : Token::Other;
    }
}

CoreError Reader::error_here(std::string_view message) const {
    return ReaderInternals{const_cast<Reader&>(*this)}.error(message);
}

CoreError Reader::invalid_type(std::string_view expected) {
    ReaderInternals in{*this};
    const int next = in.peek();
    std::string found;
    switch (next) {
    case -1: return in.peek_error("EOF while parsing a value");
    case 'n': {
        ++m_offset;
        if (auto ident = in.parse_ident("ull"); ident.is_error())
            return ident.release_error();
        found = "null";
        break;
    }
    case 't':
    case 'f': {
        ++m_offset;
        if (auto ident = in.parse_ident(next == 't' ? "rue" : "alse"); ident.is_error())
            return ident.release_error();
        found = next == 't' ? "boolean `true`" : "boolean `false`";
        break;
    }
    case '"': {
        ++m_offset;
        std::string text;
        if (auto parsed = in.parse_string(text, StringMode::Decode); parsed.is_error())
            return parsed.release_error();
        found = "string " + quoted_for_message(text);
        break;
    }
    case '[': return in.error(fmt::format("invalid type: sequence, expected {}", expected));
    case '{': return in.error(fmt::format("invalid type: map, expected {}", expected));
    default:
        if (next == '-' || is_digit(next)) {
            auto number = in.parse_number();
            if (number.is_error())
                return number.release_error();
            found = number->describe();
            break;
        }
        return in.peek_error("expected value");
    }
    return in.error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Result<std::string> Reader::read_string() {
    ReaderInternals in{*this};
    const int next = in.peek();
    if (next < 0)
        return in.peek_error("EOF while parsing a value");
    if (next != '"')
        return invalid_type("a string");
    ++m_offset;
    std::string text;
    TRY(in.parse_string(text, StringMode::Decode));
    return text;
}

Result<bool> Reader::read_bool() {
    ReaderInternals in{*this};
    const int next = in.peek();
    if (next < 0)
        return in.peek_error("EOF while parsing a value");
    if (next == 't' || next == 'f') {
        ++m_offset;
        TRY(in.parse_ident(next == 't' ? "rue" : "alse"));
        return next == 't';
    }
    return invalid_type("a boolean");
}

Result<uint16_t> Reader::read_u16() {
    return static_cast<uint16_t>(TRY(ReaderInternals{*this}.read_unsigned(UINT16_MAX, "u16")));
}
Result<uint32_t> Reader::read_u32() {
    return static_cast<uint32_t>(TRY(ReaderInternals{*this}.read_unsigned(UINT32_MAX, "u32")));
}
Result<uint64_t> Reader::read_u64() { return ReaderInternals{*this}.read_unsigned(UINT64_MAX, "u64"); }
Result<Value> Reader::read_value() { return ReaderInternals{*this}.read_value(); }
Result<void> Reader::skip_value() { return ReaderInternals{*this}.skip_value(); }

Result<bool> Reader::read_null_if_present() {
    ReaderInternals in{*this};
    const int next = in.peek();
    if (next < 0)
        return in.peek_error("EOF while parsing a value");
    if (next != 'n')
        return false;
    ++m_offset;
    TRY(in.parse_ident("ull"));
    return true;
}

std::string describe_words(std::span<const std::string_view> words) {
    if (words.empty())
        return "there are no variants";
    if (words.size() == 1)
        return fmt::format("`{}`", words[0]);
    if (words.size() == 2)
        return fmt::format("`{}` or `{}`", words[0], words[1]);
    std::string text = "one of ";
    for (size_t index = 0; index < words.size(); ++index) {
        if (index > 0)
            text += ", ";
        text += fmt::format("`{}`", words[index]);
    }
    return text;
}

Result<size_t> Reader::read_variant(std::span<const std::string_view> words) {
    ReaderInternals in{*this};
    const auto match_word = [&](const std::string& word) -> Result<size_t> {
        for (size_t index = 0; index < words.size(); ++index)
            if (words[index] == word)
                return index;
        return in.error(fmt::format("unknown variant `{}`, expected {}", word, describe_words(words)));
    };
    const int next = in.peek();
    if (next < 0)
        return in.peek_error("EOF while parsing a value");
    if (next == '"') {
        ++m_offset;
        TRY(in.parse_string(m_scratch, StringMode::Decode));
        return match_word(m_scratch);
    }
    if (next != '{')
        return in.peek_error("expected value");
    // The one-member object form {"word": null}.
    TRY(in.enter());
    ++m_offset;
    const int key = in.peek();
    if (key < 0)
        return in.peek_error("EOF while parsing a value");
    if (key != '"')
        return invalid_type("variant identifier");
    ++m_offset;
    std::string word;
    TRY(in.parse_string(word, StringMode::Decode));
    const size_t index = TRY(match_word(word));
    TRY(in.parse_colon());
    const int value = in.peek();
    if (value < 0)
        return in.peek_error("EOF while parsing a value");
    if (value != 'n')
        return invalid_type("unit");
    ++m_offset;
    TRY(in.parse_ident("ull"));
    const int close = in.peek();
    if (close < 0)
        return in.error("EOF while parsing an object");
    if (close != '}')
        return in.error("expected value");
    ++m_offset;
    in.leave();
    return index;
}

Result<void> Reader::read_record(std::string_view name, std::initializer_list<Member> members,
                                 RecordForms forms) {
    return read_record(name, std::span<const Member>(members.begin(), members.size()), forms);
}

Result<void> Reader::read_record(std::string_view name, std::span<const Member> members, RecordForms forms) {
    ReaderInternals in{*this};
    const int next = in.peek();
    if (next < 0)
        return in.peek_error("EOF while parsing a value");
    if (next == '{')
        return in.read_record_object(name, members);
    if (next == '[' && forms == RecordForms::ObjectOrArray)
        return in.read_record_array(name, members);
    return invalid_type(fmt::format("struct {}", name));
}

Result<void> Reader::finish() {
    ReaderInternals in{*this};
    if (in.peek() >= 0)
        return in.trailing_characters();
    return {};
}

Result<void> Reader::begin_sequence(std::string_view expected) {
    ReaderInternals in{*this};
    const int next = in.peek();
    if (next < 0)
        return in.peek_error("EOF while parsing a value");
    if (next != '[')
        return invalid_type(expected);
    TRY(in.enter());
    ++m_offset;
    return {};
}

Result<bool> Reader::next_element(bool& first) {
    ReaderInternals in{*this};
    int next = in.peek();
    if (next < 0)
        return in.peek_error("EOF while parsing a list");
    if (next == ']')
        return false;
    if (next == ',' && !first) {
        ++m_offset;
        next = in.peek();
        if (next < 0)
            return in.peek_error("EOF while parsing a value");
        if (next == ']')
            return in.peek_error("trailing comma");
        return true;
    }
    if (!first)
        return in.peek_error("expected `,` or `]`");
    first = false;
    return true;
}

Result<void> Reader::end_sequence() {
    ReaderInternals in{*this};
    const int next = in.peek();
    if (next == ']') {
        ++m_offset;
        in.leave();
        return {};
    }
    if (next < 0)
        return in.peek_error("EOF while parsing a list");
    if (next == ',') {
        ++m_offset;
        return in.peek() == ']' ? in.peek_error("trailing comma") : in.trailing_characters();
    }
    return in.trailing_characters();
}

Result<void> Reader::begin_mapping(std::string_view expected) {
    ReaderInternals in{*this};
    const int next = in.peek();
    if (next < 0)
        return in.peek_error("EOF while parsing a value");
    if (next != '{')
        return invalid_type(expected);
    TRY(in.enter());
    ++m_offset;
    return {};
}

Result<std::optional<std::string>> Reader::next_map_key(bool& first) {
    ReaderInternals in{*this};
    std::string key;
    if (!TRY(in.next_key(first, key)))
        return std::optional<std::string>();
    TRY(in.parse_colon());
    return std::optional<std::string>(std::move(key));
}

Result<void> Reader::end_mapping() {
    ReaderInternals in{*this};
    const int next = in.peek();
    if (next == '}') {
        ++m_offset;
        in.leave();
        return {};
    }
    if (next < 0)
        return in.peek_error("EOF while parsing an object");
    return next == ',' ? in.peek_error("trailing comma") : in.trailing_characters();
}

// ---- Free functions -----------------------------------------------------------------------

Result<Value> parse_json_value(std::string_view document, ControlCharacters control) {
    Reader reader(document, control);
    Result<Value> value = reader.read_value();
    if (value.has_value())
        TRY(reader.finish());
    return value;
}

Result<void> read_json(Reader& reader, std::string& target) {
    target = TRY(reader.read_string());
    return {};
}
Result<void> read_json(Reader& reader, bool& target) {
    target = TRY(reader.read_bool());
    return {};
}
Result<void> read_json(Reader& reader, uint16_t& target) {
    target = TRY(reader.read_u16());
    return {};
}
Result<void> read_json(Reader& reader, uint32_t& target) {
    target = TRY(reader.read_u32());
    return {};
}
Result<void> read_json(Reader& reader, uint64_t& target) {
    target = TRY(reader.read_u64());
    return {};
}
Result<void> read_json(Reader& reader, Value& target) {
    target = TRY(reader.read_value());
    return {};
}

} // namespace kiv::json
