#include "core/rules/jar_pattern.h"

#include <re2/re2.h>

namespace kiv::rules {

JarPattern::JarPattern(std::unique_ptr<re2::RE2> expression) : m_expression(std::move(expression)) {}
JarPattern::JarPattern(JarPattern&&) noexcept = default;
JarPattern& JarPattern::operator=(JarPattern&&) noexcept = default;
JarPattern::~JarPattern() = default;

std::optional<JarPattern> JarPattern::compile(std::string_view pattern) {
    re2::RE2::Options options;
    // A pattern that does not compile is an expected outcome (the leaf is false), so RE2 must
    // not write its own complaint to the standard error stream.
    options.set_log_errors(false);
    auto expression = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!expression->ok())
        return std::nullopt;
    return JarPattern(std::move(expression));
}

bool JarPattern::found_in(std::string_view file_name) const {
    return re2::RE2::PartialMatch(re2::StringPiece(file_name.data(), file_name.size()), *m_expression);
}

} // namespace kiv::rules
