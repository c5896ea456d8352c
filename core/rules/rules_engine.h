#pragma once

// The rules engine: loads rules/rules.json from the data directory and turns each rule whose
// versions, loaders and condition hold into one finding about the enabled jars it names.
// Evaluation never fails: a pattern that does not compile or a version that does not parse
// just makes its test false.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/model/scan_records.h"
#include "core/rules/jar_pattern.h"
#include "core/rules/rules_file.h"

namespace kiv::rules {

// Reads the data directory's rules/rules.json whole. A read failure is Other "Failed to read
// rules at {path}: {cause}"; a malformed file is the reader's Json error.
Result<RulesFile> load_rules(const std::filesystem::path& data_dir);

// The rules' jarPatterns, each compiled when first asked for; a pattern that does not compile is
// remembered as such. Shared by evaluations on several threads: a compiled pattern is matched by
// any number of them at once, and keeps what its matcher learns from one scan to the next.
class PatternCache {
public:
    // The pattern compiled, or null when it does not compile; valid while the cache lives.
    const JarPattern* get(std::string_view text);

private:
    std::mutex m_mutex;
    std::map<std::string, std::optional<JarPattern>, std::less<>> m_patterns;
};

// At most one finding per rule, in file order.
std::vector<model::Finding> evaluate_rules(const RulesFile& rules, const model::InstanceInfo& instance);

// The same, with the patterns compiled by earlier evaluations of the same rules.
std::vector<model::Finding> evaluate_rules(const RulesFile& rules, const model::InstanceInfo& instance,
                                           PatternCache& patterns);

// The truth of one leaf over the instance's enabled jars.
bool eval_condition(const RuleConditionLeaf& leaf, const model::InstanceInfo& instance);

// The first jarPattern of a tree, depth first, a leaf's own before its children's.
std::optional<std::string> first_jar_pattern(const RuleConditionLeaf& leaf);
std::optional<std::string> first_jar_pattern(const RuleCondition& condition);

// The enabled jars a firing rule reports: those matching its first pattern when that finds
// any, else those whose id the condition tree or the fix names.
std::vector<model::ModInfo> rule_affected_mods(const RuleDefinition& rule,
                                               const std::vector<model::ModInfo>& mods);

} // namespace kiv::rules
