#pragma once

// Small text helpers shared by every area: UTF-8 validity and lossy conversion, trimming of
// Unicode white space, and the "unix:<seconds>" time stamps the core writes.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kiv {

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value (below 0x110000, no surrogate) to `sink`.
void append_utf8(std::string& sink, uint32_t scalar);

// Replaces every invalid UTF-8 sequence with U+FFFD, one replacement per maximal invalid
// prefix (the convention of the Unicode standard, chapter 3, "U+FFFD substitution").
std::string lossy_utf8(std::string_view bytes);

// Trims Unicode White_Space characters (ASCII white space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends, or one end.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// "unix:" followed by whole seconds since 1970; 0 for a time before 1970.
std::string unix_timestamp(std::chrono::system_clock::time_point time);
std::string unix_timestamp_now();

// The parts one after another, in one allocation: for texts made in bulk (a finding's id, title
// and explanation for each of thousands of mods), where a format string costs several times more.
std::string concat(std::initializer_list<std::string_view> parts);

// The text as a single-quoted PowerShell literal for the scripts the core writes. Every
// single-quote character is doubled, including the typographic ones (U+2018, U+2019, U+201A,
// U+201B), which PowerShell's tokenizer also takes as quotes; inside such a literal nothing else
// is special ($, `, ").
std::string powershell_literal(std::string_view text);

// A text template filled in: every "@key@" whose key `values` names becomes its value. One pass
// over the template, so a value is never searched for keys itself; an "@" that starts no known
// key stays as it stands.
struct TemplateValue {
    std::string_view key;
    std::string_view value;
};
std::string fill_template(std::string_view text, std::initializer_list<TemplateValue> values);

std::string to_ascii_lower(std::string_view text);

} // namespace kiv
