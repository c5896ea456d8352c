#include "core/json/internal/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kiv::json::internal {

namespace {

// The value as digits d1..dn and a decimal exponent point such that the magnitude is
// 0.d1..dn * 10^point.
struct ShortestDigits {
    bool negative = false;
    std::string digits;
    int point = 0;
};

ShortestDigits shortest_digits(double value) {
    ShortestDigits result;
    result.negative = std::signbit(value);
    char buffer[64];
    // std::to_chars without a precision gives the shortest text that reads back exactly.
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    (void)error;
    const std::string_view text(buffer, static_cast<size_t>(end - buffer));
    const size_t exponent_at = text.find('e');
    for (size_t index = 0; index < exponent_at; ++index)
        if (text[index] != '.')
            result.digits += text[index];
    const int exponent = std::atoi(std::string(text.substr(exponent_at + 1)).c_str());
    result.point = exponent + 1;
    return result;
}

} // namespace

std::string format_double_for_writing(double value) {
    if (value == 0)
        return std::signbit(value) ? "-0.0" : "0.0";
    const ShortestDigits shortest = shortest_digits(value);
    const int length = static_cast<int>(shortest.digits.size());
    const int point = shortest.point;
    const int last_digit_exponent = point - length;
    std::string text = shortest.negative ? "-" : "";
    if (last_digit_exponent >= 0 && point <= 16) {
        text += shortest.digits;
        text.append(static_cast<size_t>(point - length), '0');
        text += ".0";
    } else if (point > 0 && point <= 16) {
        text += shortest.digits.substr(0, static_cast<size_t>(point));
        text += '.';
        text += shortest.digits.substr(static_cast<size_t>(point));
    } else if (point > -5 && point <= 0) {
        text += "0.";
        text.append(static_cast<size_t>(-point), '0');
        text += shortest.digits;
    } else {
        text += shortest.digits[0];
        if (length > 1) {
            text += '.';
            text += shortest.digits.substr(1);
        }
        text += 'e';
        text += std::to_string(point - 1);
    }
    return text;
}

} // namespace kiv::json::internal
