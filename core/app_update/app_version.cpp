/*
 * Turns version text into up to three numbers and decides whether one version is newer than
 * another. Text that cannot be read yields no value, and the comparison then answers false.
 */
#include "core/app_update/app_version.h"

#include <array>

#include "core/base/text.h"

namespace kiv::app_update {

namespace {

// The unsigned integer syntax the version pieces follow: decimal digits with an optional
// leading "+", nothing else, and no value beyond 32 bits.
std::optional<uint32_t> parse_piece(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+')
        piece.remove_prefix(1);
    if (piece.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (const char character : piece) {
        if (character < '0' || character > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(character - '0');
        // Checking after every digit keeps the next multiplication by ten within 64 bits, however
        // long the piece is.
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

} // namespace

std::optional<AppVersion> parse_app_version(std::string_view text) {
    text = trim_white_space(text);
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    // Drops any suffix, so "v1.4.0-beta" reads as 1.4.0 and ranks equal to the plain "1.4.0".
    text = text.substr(0, text.find_first_of(" +-"));

    // Pieces left out stay zero, so "1.4" becomes 1.4.0; a fourth piece is ignored, not rejected.
    std::array<uint32_t, 3> numbers{};
    size_t piece_index = 0;
    size_t start = 0;
    while (piece_index < numbers.size()) {
        const size_t dot = text.find('.', start);
        const auto number =
            parse_piece(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        // One bad piece rejects the whole text, including the empty one in "1..2".
        if (!number)
            return std::nullopt;
        numbers[piece_index++] = *number;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return AppVersion{numbers[0], numbers[1], numbers[2]};
}

bool is_newer_version(std::string_view latest, std::string_view current) {
    const auto latest_version = parse_app_version(latest);
    const auto current_version = parse_app_version(current);
    return latest_version && current_version && *latest_version > *current_version;
}

} // namespace kiv::app_update
