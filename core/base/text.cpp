/*
 * Checks, decodes and reshapes UTF-8 text held as raw bytes. One validator decides where a
 * sequence ends or fails; the validity check, the lossy conversion and, through the decoder, the
 * trimming all advance by the length it reports. Trimming returns views into the caller's bytes,
 * so those must outlive the result, while the other text functions build new strings or append to
 * one. The quoting and template functions scan left to right and never rescan what they have
 * written.
 */
#include "core/base/text.h"

#include <array>

namespace kiv {

namespace {

// Length of the valid UTF-8 sequence at the start of bytes, or 0 when it is not valid.
// On failure, *invalid_length receives the length of the maximal invalid prefix (at least 1).
size_t valid_sequence_length(std::string_view bytes, size_t* invalid_length) {
    // The first byte is read unconditionally, so bytes must not be empty. The cast matters where
    // char is signed: 0xC3 would otherwise compare as a negative number.
    const auto byte = [&](size_t index) { return static_cast<unsigned char>(bytes[index]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    // Bounds for the second byte only; some lead bytes narrow them below, while later bytes always
    // span 0x80 to 0xBF.
    unsigned char low = 0x80, high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which have a
    // one-byte form.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // A smaller second byte would encode a value below 0x800, which fits in two bytes.
        if (lead == 0xE0)
            low = 0xA0;
        // Second bytes from 0xA0 up would encode the surrogates U+D800 to U+DFFF.
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // A smaller second byte would encode a value below 0x10000, which fits in three bytes.
        if (lead == 0xF0)
            low = 0x90;
        // A larger second byte would go past U+10FFFF, the last scalar.
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        *invalid_length = 1;
        return 0;
    }
    for (size_t index = 1; index < length; ++index) {
        if (index >= bytes.size()) {
            *invalid_length = index;
            // The input ended early: for E2 82 the loop stops at index 2, so both bytes count as
            // one invalid prefix.
            return 0;
        }
        const unsigned char continuation = byte(index);
        const unsigned char min = index == 1 ? low : 0x80;
        const unsigned char max = index == 1 ? high : 0xBF;
        if (continuation < min || continuation > max) {
            *invalid_length = index;
            // The offending byte is not counted, since it may start a valid sequence. For ED A0 80
            // the length is 1, and A0 and 80 are then judged on their own.
            return 0;
        }
    }
    return length;
}

// Decodes one UTF-8 scalar starting at bytes[index] (the text is known to be valid UTF-8 up
// to the point where decoding stops); returns its length, or 0 when invalid.
size_t decode_scalar(std::string_view bytes, size_t index, char32_t* scalar) {
    size_t invalid = 0;
    const size_t length = valid_sequence_length(bytes.substr(index), &invalid);
    if (length == 0)
        return 0;
    const auto byte = [&](size_t offset) { return static_cast<unsigned char>(bytes[index + offset]); };
    switch (length) {
    case 1: *scalar = byte(0); break;
    // The masks strip the marker bits: C2 A0 gives 0x02 << 6 | 0x20, which is 0xA0.
    case 2: *scalar = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
    case 3: *scalar = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
    default:
        *scalar =
            ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
    return length;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

// The range is not checked here; the caller must pass a scalar value as the header states.
void append_utf8(std::string& sink, uint32_t scalar) {
    if (scalar < 0x80) {
        sink += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        sink += static_cast<char>(0xC0 | (scalar >> 6));
        sink += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        // For 0xFFFD the three bytes come out as EF, BF and BD: the top 4 bits, the middle 6 and
        // the low 6.
        sink += static_cast<char>(0xE0 | (scalar >> 12));
        sink += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        sink += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        sink += static_cast<char>(0xF0 | (scalar >> 18));
        sink += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        sink += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        sink += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    size_t index = 0;
    while (index < bytes.size()) {
        size_t invalid = 0;
        const size_t length = valid_sequence_length(bytes.substr(index), &invalid);
        if (length == 0)
            return false;
        index += length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // A starting size only: an invalid prefix of one byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    size_t index = 0;
    while (index < bytes.size()) {
        size_t invalid = 0;
        const size_t length = valid_sequence_length(bytes.substr(index), &invalid);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // On failure invalid is at least 1, so the loop always moves forward.
            index += invalid;
        } else {
            out.append(bytes.substr(index, length));
            index += length;
        }
    }
    return out;
}

std::string_view trim_white_space_start(std::string_view text) {
    size_t index = 0;
    while (index < text.size()) {
        char32_t scalar = 0;
        const size_t length = decode_scalar(text, index, &scalar);
        // Invalid bytes stop the trimming and stay in the text.
        if (length == 0 || !is_unicode_white_space(scalar))
            break;
        index += length;
    }
    return text.substr(index);
}

std::string_view trim_white_space_end(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        // Step back over continuation bytes to the start of the last scalar.
        size_t start = end - 1;
        // Goes back at most four bytes, the longest UTF-8 sequence, so a long run of stray
        // continuation bytes is not walked through.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        char32_t scalar = 0;
        const size_t length = decode_scalar(text, start, &scalar);
        // The decoded sequence must reach exactly to end. A stray continuation byte after a
        // complete character makes the lengths differ, and trimming stops there.
        if (length != end - start || !is_unicode_white_space(scalar))
            break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    return trim_white_space_end(trim_white_space_start(text));
}

std::string unix_timestamp(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    // duration_cast truncates toward zero, so 1.9 s gives 1; negative counts become 0.
    return "unix:" + std::to_string(seconds < 0 ? 0 : seconds);
}

std::string unix_timestamp_now() { return unix_timestamp(std::chrono::system_clock::now()); }

std::string concat(std::initializer_list<std::string_view> parts) {
    size_t size = 0;
    for (const std::string_view part : parts)
        size += part.size();
    std::string text;
    text.reserve(size);
    for (const std::string_view part : parts)
        text += part;
    return text;
}

std::string powershell_literal(std::string_view text) {
    // The UTF-8 forms of the left, right, low-9 and high-reversed-9 single quotation marks.
    static constexpr std::array<std::string_view, 4> typographic_single_quotes = {"\u2018", "\u2019",
                                                                                  "\u201a", "\u201b"};
    std::string literal = "'";
    size_t position = 0;
    while (position < text.size()) {
        // Inside the literal a doubled quote stands for one, so it's becomes 'it''s'.
        if (text[position] == '\'') {
            literal += "''";
            ++position;
            continue;
        }
        bool matched = false;
        for (const std::string_view quote : typographic_single_quotes) {
            // Each of these quotes takes three bytes, so the whole sequence is compared and
            // doubled, not a single byte. Near the end substr returns fewer bytes, which simply do
            // not match.
            if (text.substr(position, quote.size()) == quote) {
                literal += quote;
                literal += quote;
                position += quote.size();
                matched = true;
                break;
            }
        }
        // Other characters are copied byte by byte. This cannot start a false match inside a
        // character, because the quotes begin with a lead byte, not a continuation byte.
        if (!matched)
            literal += text[position++];
    }
    literal += "'";
    return literal;
}

std::string fill_template(std::string_view text, std::initializer_list<TemplateValue> values) {
    std::string filled;
    filled.reserve(text.size());
    size_t position = 0;
    while (position < text.size()) {
        const size_t at = text.find('@', position);
        if (at == std::string_view::npos)
            break;
        filled.append(text.substr(position, at - position));
        // The key would lie between the two signs. If values names a key twice, the last entry
        // wins, as the search does not stop at the first match.
        const size_t end = text.find('@', at + 1);
        const TemplateValue* match = nullptr;
        if (end != std::string_view::npos)
            for (const TemplateValue& value : values)
                if (text.substr(at + 1, end - at - 1) == value.key)
                    match = &value;
        if (match == nullptr) {
            filled += '@';
            // Skips only the opening sign, because the closing one may open a real key: in "a@b
            // @first@" the text "b " is no key, yet @first@ is still found.
            position = at + 1;
            continue;
        }
        filled.append(match->value);
        position = end + 1;
    }
    // Adds what follows the last sign, or the whole text when it has none.
    filled.append(text.substr(position));
    return filled;
}

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    // Bytes from 0x80 up are untouched, so UTF-8 sequences survive, and the outcome does not
    // depend on the locale.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

} // namespace kiv
