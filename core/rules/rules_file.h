#pragma once

// The records of the data directory's rules/rules.json and their reader. A rule names where it
// applies (Minecraft versions, loaders), a condition over the instance's jars and the finding it
// raises. Reading is all or nothing: one malformed rule makes the whole file unreadable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.h"

namespace kiv::json {
class Reader;
}

namespace kiv::rules {

// One condition below the top of a tree. When `all` is not empty it alone decides; otherwise
// `duplicate`, `mod` with `version`, or `jar_pattern` do (see the rules engine).
struct RuleConditionLeaf {
    std::vector<RuleConditionLeaf> all;
    std::optional<std::string> mod;
    std::optional<std::string> version;
    std::optional<std::string> jar_pattern; // the JSON key is "jarPattern"
    std::optional<bool> duplicate;

    bool operator==(const RuleConditionLeaf&) const = default;
};

// The top-level form {"all": [...]}: only its list of leaves is kept.
struct RuleConditionAll {
    std::vector<RuleConditionLeaf> all;

    bool operator==(const RuleConditionAll&) const = default;
};

// The value of a rule's `when`: the All form or a single leaf.
using RuleCondition = std::variant<RuleConditionAll, RuleConditionLeaf>;

struct RuleFix {
    std::string action;
    std::optional<std::string> mod;
    std::optional<std::string> note;

    bool operator==(const RuleFix&) const = default;
};

struct RuleDefinition {
    std::string id;
    std::string type;
    std::string severity;
    std::string confidence;
    std::vector<std::string> minecraft_versions;
    std::vector<std::string> loaders;
    std::string title;
    std::string explanation;
    RuleCondition when;
    std::optional<RuleFix> fix;
};

struct RulesFile {
    std::uint32_t version = 0;
    std::vector<RuleDefinition> rules;
};

// The whole content of rules/rules.json. Failures are CoreError::json with the reader's
// message and position; every fault of shape inside a `when` value gives the one message
// "data did not match any variant of untagged enum RuleCondition".
Result<RulesFile> parse_rules_file(std::string_view bytes);

// Record readers, found by argument-dependent lookup from the JSON reader.
Result<void> read_json(json::Reader& reader, RuleFix& fix);
Result<void> read_json(json::Reader& reader, RuleDefinition& rule);
Result<void> read_json(json::Reader& reader, RulesFile& file);

// Reads the value of `when` at the reader's position.
Result<RuleCondition> deserialize_rule_condition(json::Reader& reader);

} // namespace kiv::rules
