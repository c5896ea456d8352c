/*
 * Reads version and requirement texts into numbers, then decides whether a version meets a
 * requirement or which of two versions is higher. The take_ helpers eat a prefix of a string_view
 * passed by reference, so the order of their calls is the grammar itself. parse_version_range
 * builds its comparators with them, and version_satisfies puts each one to comparator_holds, which
 * picks the matching rule for its operator. Versions pass through normalize_version before
 * parse_strict_version, so the rules see three plain numbers and no tags.
 */
#include "core/rules/version.h"

namespace kiv::rules {
namespace {

// The requirement syntax follows the semantic-version requirements that mod metadata uses
// (Cargo-style: commas between comparators, a bare version means caret). Blanks are spaces
// only; a tab or any other character where a comparator should end makes the text malformed.
void skip_spaces(std::string_view& text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
}

// A plain range test does not depend on the locale, and a negative char is simply not a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of digits without a leading zero that fits 64 bits. Consumes it on success.
std::optional<std::uint64_t> take_number(std::string_view& text) {
    std::size_t length = 0;
    std::uint64_t value = 0;
    while (length < text.size() && is_digit(text[length])) {
        // After at least one digit the value can only be 0 if the first digit was 0, so "0" passes
        // and "01" or "00" stops at its second digit.
        if (length > 0 && value == 0)
            return std::nullopt; // leading zero
        const std::uint64_t digit = static_cast<std::uint64_t>(text[length] - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a last digit 5 still fits, while a 6 lowers the limit
        // to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt; // overflow
        value = value * 10 + digit;
        ++length;
    }
    if (length == 0)
        return std::nullopt;
    // The view moves only here, so a failed call leaves the text as it was.
    text.remove_prefix(length);
    return value;
}

bool take_char(std::string_view& text, char c) {
    // The empty check has to come first, since front() on an empty view is undefined.
    if (text.empty() || text.front() != c)
        return false;
    text.remove_prefix(1);
    return true;
}

bool take_wildcard(std::string_view& text) {
    if (text.empty() || (text.front() != '*' && text.front() != 'x' && text.front() != 'X'))
        return false;
    text.remove_prefix(1);
    return true;
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers of [0-9A-Za-z-]; none may be empty. In a pre-release tag a purely
// numeric identifier may not have a leading zero; a build tag allows it.
enum class TagKind { PreRelease, Build };

// Walks with an index and moves the view only at the end, so a refused tag consumes nothing. The
// tag stops at the first character that fits neither an identifier nor a dot, and the caller deals
// with it: "rc.1+build.5" gives "rc.1" and leaves "+build.5".
std::optional<std::string_view> take_tag(std::string_view& text, TagKind kind) {
    std::size_t position = 0;
    while (true) {
        const std::size_t segment_start = position;
        bool has_non_digit = false;
        while (position < text.size() && is_identifier_char(text[position])) {
            has_non_digit = has_non_digit || !is_digit(text[position]);
            ++position;
        }
        const std::size_t segment_length = position - segment_start;
        // Catches an empty tag, a doubled dot and a trailing dot alike, because the loop starts a
        // new segment after each dot.
        if (segment_length == 0)
            return std::nullopt;
        // "01" is refused, "0" passes by its length and "0a" passes because of its letter.
        if (kind == TagKind::PreRelease && segment_length > 1 && !has_non_digit && text[segment_start] == '0')
            return std::nullopt;
        if (position < text.size() && text[position] == '.') {
            ++position;
            continue;
        }
        break;
    }
    const std::string_view tag = text.substr(0, position);
    text.remove_prefix(position);
    return tag;
}

// The flag separates a written "^" from a missing operator, as both return Caret. Two-character
// operators must be adjacent: "> =1" gives Greater, and the '=' left behind then fails as a major
// number.
RangeOperator take_operator(std::string_view& text, bool& explicit_operator) {
    explicit_operator = true;
    if (take_char(text, '='))
        return RangeOperator::Exact;
    if (take_char(text, '>'))
        return take_char(text, '=') ? RangeOperator::GreaterEq : RangeOperator::Greater;
    if (take_char(text, '<'))
        return take_char(text, '=') ? RangeOperator::LessEq : RangeOperator::Less;
    if (take_char(text, '~'))
        return RangeOperator::Tilde;
    if (take_char(text, '^'))
        return RangeOperator::Caret;
    explicit_operator = false;
    return RangeOperator::Caret;
}

// One comparator, followed by optional spaces. A wildcard in the minor or patch place turns
// a comparator without operator into a wildcard comparator; with an operator the wildcard
// just leaves that part open (">=1.*" is ">=1").
std::optional<RangeComparator> take_comparator(std::string_view& text) {
    RangeComparator comparator;
    bool explicit_operator = false;
    comparator.op = take_operator(text, explicit_operator);
    skip_spaces(text);

    // The major part must be a number, so ">=*" fails here. A lone "*" never gets this far,
    // because parse_version_range takes it first.
    const auto major = take_number(text);
    if (!major)
        return std::nullopt;
    comparator.major = *major;

    bool minor_is_wildcard = false;
    if (take_char(text, '.')) {
        if (take_wildcard(text)) {
            // The minor stays absent; the flag lets "1.*.*" through but refuses a number after the
            // wildcard.
            minor_is_wildcard = true;
            if (!explicit_operator)
                comparator.op = RangeOperator::Wildcard;
        } else {
            const auto minor = take_number(text);
            if (!minor)
                return std::nullopt;
            comparator.minor = *minor;
        }
        if (take_char(text, '.')) {
            if (take_wildcard(text)) {
                if (!explicit_operator)
                    comparator.op = RangeOperator::Wildcard;
            } else if (minor_is_wildcard) {
                return std::nullopt; // "1.*.3"
            } else {
                const auto patch = take_number(text);
                if (!patch)
                    return std::nullopt;
                comparator.patch = *patch;
            }
        }
    }

    // A tag is read only after three numbers. In ">=1.2-beta" the '-' stays in the text, and
    // parse_version_range refuses it for not being a comma.
    if (comparator.patch && take_char(text, '-')) {
        const auto tag = take_tag(text, TagKind::PreRelease);
        if (!tag)
            return std::nullopt;
        comparator.pre_release = std::string(*tag);
    }
    // The build tag is checked for its form and then dropped, so it has no influence on matching.
    if (comparator.patch && take_char(text, '+')) {
        if (!take_tag(text, TagKind::Build))
            return std::nullopt;
    }
    skip_spaces(text);
    return comparator;
}

// How a version without pre-release compares with the comparator's pre-release tag: equal
// when the comparator has none, otherwise always above it.
bool pre_equal(const RangeComparator& c) { return c.pre_release.empty(); }
bool pre_greater(const RangeComparator& c) { return !c.pre_release.empty(); }

// An absent part matches any value, so "=1.2" holds for 1.2.0 and 1.2.7. A tagged bound never
// equals a plain version, even with the same three numbers.
bool matches_exact(const RangeComparator& c, const StrictVersion& v) {
    if (v.major != c.major)
        return false;
    if (c.minor && v.minor != *c.minor)
        return false;
    if (c.patch && v.patch != *c.patch)
        return false;
    return pre_equal(c);
}

// The first differing part decides. A bound that ends early treats everything under it as equal,
// not greater: ">1.2" refuses 1.2.9 and accepts 1.3.0.
bool matches_greater(const RangeComparator& c, const StrictVersion& v) {
    if (v.major != c.major)
        return v.major > c.major;
    if (!c.minor)
        return false;
    if (v.minor != *c.minor)
        return v.minor > *c.minor;
    if (!c.patch)
        return false;
    if (v.patch != *c.patch)
        return v.patch > *c.patch;
    return pre_greater(c);
}

// Mirrors matches_greater: "<1.2" accepts 1.1.9 but refuses 1.2.0, since no 1.2 version counts as
// below the bound.
bool matches_less(const RangeComparator& c, const StrictVersion& v) {
    if (v.major != c.major)
        return v.major < c.major;
    if (!c.minor)
        return false;
    if (v.minor != *c.minor)
        return v.minor < *c.minor;
    if (!c.patch)
        return false;
    if (v.patch != *c.patch)
        return v.patch < *c.patch;
    return false; // a version without tag is never below the same numbers
}

bool matches_tilde(const RangeComparator& c, const StrictVersion& v) {
    if (v.major != c.major)
        return false;
    if (c.minor && v.minor != *c.minor)
        return false;
    if (c.patch && v.patch != *c.patch)
        return v.patch > *c.patch;
    // Reached with an equal patch or none given. A tag on the bound changes nothing, because the
    // plain version sorts above it.
    return true;
}

bool matches_caret(const RangeComparator& c, const StrictVersion& v) {
    if (v.major != c.major)
        return false;
    if (!c.minor)
        return true;
    const std::uint64_t minor = *c.minor;
    // Without a patch, "^1.2" accepts 1.2.0 and 1.9.0, while "^0.2" stays within 0.2 and "^0.0"
    // within 0.0.
    if (!c.patch)
        return c.major > 0 ? v.minor >= minor : v.minor == minor;
    const std::uint64_t patch = *c.patch;
    // A higher minor settles it before the patch is looked at, so "^1.2.3" accepts 1.9.0.
    if (c.major > 0) {
        if (v.minor != minor)
            return v.minor > minor;
        if (v.patch != patch)
            return v.patch > patch;
    } else if (minor > 0) {
        // With major 0 the minor is fixed: "^0.2.3" accepts 0.2.9 and refuses 0.3.0.
        if (v.minor != minor)
            return false;
        if (v.patch != patch)
            return v.patch > patch;
    } else if (v.minor != minor || v.patch != patch) {
        // With major and minor both 0 the patch is fixed too, so "^0.0.3" accepts 0.0.3 alone.
        return false;
    }
    return true;
}

bool comparator_holds(const RangeComparator& c, const StrictVersion& v) {
    switch (c.op) {
    case RangeOperator::Exact:
    case RangeOperator::Wildcard: return matches_exact(c, v);
    case RangeOperator::Greater: return matches_greater(c, v);
    // Both halves are needed. For ">=1.2" the exact test covers 1.2.9 and the greater test 1.3.0;
    // for ">=6.0.0-beta.3" the exact test refuses 6.0.0 and the greater test accepts it.
    case RangeOperator::GreaterEq: return matches_exact(c, v) || matches_greater(c, v);
    case RangeOperator::Less: return matches_less(c, v);
    case RangeOperator::LessEq: return matches_exact(c, v) || matches_less(c, v);
    case RangeOperator::Tilde: return matches_tilde(c, v);
    case RangeOperator::Caret: return matches_caret(c, v);
    }
    return false;
}

} // namespace

std::string normalize_version(std::string_view text) {
    // Without a '+', find gives npos and substr keeps the whole text; the next cut works the same
    // way.
    text = text.substr(0, text.find('+'));
    text = text.substr(0, text.find('-'));
    std::vector<std::string_view> pieces;
    // Stops at three pieces, which drops a fourth part. At least one piece is stored even for an
    // empty text, so pieces[0] below exists.
    while (pieces.size() < 3) {
        const std::size_t dot = text.find('.');
        pieces.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    std::string normalised(pieces[0]);
    for (std::size_t index = 1; index < 3; ++index) {
        normalised += '.';
        // Only a missing piece becomes "0"; an empty one stays empty. "1." splits into "1" and "",
        // giving "1..0", which parse_strict_version then refuses.
        normalised += index < pieces.size() ? pieces[index] : std::string_view("0");
    }
    return normalised;
}

std::optional<StrictVersion> parse_strict_version(std::string_view text) {
    StrictVersion version;
    const auto major = take_number(text);
    if (!major || !take_char(text, '.'))
        return std::nullopt;
    const auto minor = take_number(text);
    if (!minor || !take_char(text, '.'))
        return std::nullopt;
    const auto patch = take_number(text);
    if (!patch || !text.empty())
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::optional<VersionRange> parse_version_range(std::string_view text) {
    skip_spaces(text);
    {
        std::string_view rest = text;
        if (take_wildcard(rest)) {
            skip_spaces(rest);
            if (rest.empty())
                return VersionRange{};
            return std::nullopt; // a lone wildcard must be the whole requirement
        }
    }
    // An empty or blank text also arrives here and fails for want of a major number, so a range
    // returned from this loop holds at least one comparator.
    VersionRange range;
    while (true) {
        auto comparator = take_comparator(text);
        if (!comparator)
            return std::nullopt;
        range.comparators.push_back(std::move(*comparator));
        if (text.empty())
            return range;
        // take_comparator has already eaten trailing spaces, so ">=1.0 <2.0" fails here on the
        // '<'.
        if (!take_char(text, ','))
            return std::nullopt;
        // take_comparator does not skip spaces before an operator, so it is done here. A trailing
        // comma fails on the next round, which finds no number.
        skip_spaces(text);
    }
}

bool version_satisfies(const VersionRange& range, const StrictVersion& version) {
    for (const auto& comparator : range.comparators) {
        if (!comparator_holds(comparator, version))
            return false;
    }
    return true;
}

bool version_matches_range(std::string_view range, std::string_view version) {
    // The normalised string dies with this statement, but the parsed version holds only numbers.
    const auto parsed_version = parse_strict_version(normalize_version(version));
    // The version must parse whatever the range says, so even "*" does not match "unknown".
    if (!parsed_version)
        return false;
    const auto parsed_range = parse_version_range(range);
    if (!parsed_range)
        return false;
    return version_satisfies(*parsed_range, *parsed_version);
}

VersionOrder compare_mod_versions(std::string_view a, std::string_view b) {
    const auto parsed_a = parse_strict_version(normalize_version(a));
    const auto parsed_b = parse_strict_version(normalize_version(b));
    if (parsed_a && parsed_b) {
        // Different texts can be equal here: "1.2+fabric" and "1.2.0-beta" both become 1.2.0.
        if (*parsed_a == *parsed_b)
            return VersionOrder::Equal;
        return *parsed_a < *parsed_b ? VersionOrder::Less : VersionOrder::Greater;
    }
    if (parsed_a)
        return VersionOrder::Greater;
    if (parsed_b)
        return VersionOrder::Less;
    // Compares the texts as given, not their normalised forms, so two unparsed texts that differ
    // only in a tag still get an order.
    const int order = a.compare(b);
    if (order == 0)
        return VersionOrder::Equal;
    return order < 0 ? VersionOrder::Less : VersionOrder::Greater;
}

} // namespace kiv::rules
