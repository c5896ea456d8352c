#pragma once

// A rule's jarPattern compiled once: Perl-like syntax without look-around or back-references,
// searched anywhere in a jar's file name (anchored only by the pattern's own ^ and $). Matching
// runs in time linear in the file name, whatever the pattern.

#include <memory>
#include <optional>
#include <string_view>

namespace re2 {
class RE2;
}

namespace kiv::rules {

class JarPattern {
public:
    // None when the pattern does not compile (an unbalanced parenthesis, a back-reference, a
    // look-around, or a pattern too large for the matcher's memory budget).
    static std::optional<JarPattern> compile(std::string_view pattern);

    JarPattern(JarPattern&&) noexcept;
    JarPattern& operator=(JarPattern&&) noexcept;
    ~JarPattern();

    bool found_in(std::string_view file_name) const;

private:
    explicit JarPattern(std::unique_ptr<re2::RE2> expression);
    std::unique_ptr<re2::RE2> m_expression;
};

} // namespace kiv::rules
