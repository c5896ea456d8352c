#pragma once

// Mod version texts as the diagnosis compares them: free-form versions cut down to three
// parts, strict major.minor.patch versions, semantic-version requirements ("^1.2", ">=1.0, <2",
// "~0.5", "1.*") and the ordering used to keep the newest of several jars of one mod.
// Nothing here fails: a text that does not parse simply never matches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::rules {

struct StrictVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    friend auto operator<=>(const StrictVersion&, const StrictVersion&) = default;
};

enum class RangeOperator { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

// One comparator of a requirement. Missing minor or patch parts (or wildcards in their place)
// are absent. A pre-release tag is kept as text only to know that one was given: the versions
// we test never carry one, so it only matters that a tagged bound sorts below its numbers.
struct RangeComparator {
    RangeOperator op = RangeOperator::Caret;
    std::uint64_t major = 0;
    std::optional<std::uint64_t> minor;
    std::optional<std::uint64_t> patch;
    std::string pre_release;
};

// An empty comparator list is the lone wildcard "*", which every version satisfies.
struct VersionRange {
    std::vector<RangeComparator> comparators;
};

// Cuts at the first '+', then at the first '-', and makes exactly three dot-separated parts:
// "0.5.8+mc1.20.1" -> "0.5.8", "1.20" -> "1.20.0", "1.2.3.4" -> "1.2.3", "" -> ".0.0".
std::string normalize_version(std::string_view text);

// Exactly three dot-separated decimal parts without leading zeros, blanks or signs.
std::optional<StrictVersion> parse_strict_version(std::string_view text);

// Comma-separated comparators; blanks (spaces only) are allowed around operators and commas.
std::optional<VersionRange> parse_version_range(std::string_view text);

bool version_satisfies(const VersionRange& range, const StrictVersion& version);

// The version is normalised first, the range is used as written. A text of either kind that
// does not parse gives false.
bool version_matches_range(std::string_view range, std::string_view version);

enum class VersionOrder { Less, Equal, Greater };

// Parsed versions compare numerically and beat unparsed texts; two unparsed texts compare
// by their bytes.
VersionOrder compare_mod_versions(std::string_view a, std::string_view b);

} // namespace kiv::rules
