/*
 * Turns rules into findings by testing their conditions against the enabled jars of an instance.
 * An evaluation first indexes the jars, then takes the rules in order through the version and
 * loader filters, the condition tree and the choice of affected jars; a rule that fails at one of
 * these steps yields nothing. Compiled patterns come from a PatternCache, which callers may share
 * between evaluations. The index and the id sets hold pointers and views into the instance and the
 * rules, so both must stay unchanged while an evaluation runs.
 */
#include "core/rules/rules_engine.h"

#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/platform/files.h"
#include "core/rules/data_dir.h"
#include "core/rules/jar_pattern.h"
#include "core/rules/version.h"

namespace kiv::rules {
namespace {

using model::InstanceInfo;
using model::ModInfo;

// The enabled jars of an instance with an index by mod id, built once per evaluation so that
// each test is a look-up rather than a walk over every jar.
class EnabledJars {
public:
    // Keeps pointers to the given mods and views of their ids, so the vector must outlive this
    // object and not be modified.
    explicit EnabledJars(const std::vector<ModInfo>& mods) {
        for (const auto& mod : mods) {
            if (mod.disabled)
                continue;
            m_jars.push_back(&mod);
            // An id seen before keeps its entry, so the first enabled jar stays the one whose
            // version counts. The count starts at 0 because the next line raises it for new and
            // known ids alike: two sodium jars give 2.
            auto [entry, inserted] = m_by_id.try_emplace(mod.mod_id, IdEntry{&mod, 0});
            ++entry->second.count;
        }
    }

    const std::vector<const ModInfo*>& jars() const { return m_jars; }

    const ModInfo* first_with_id(std::string_view id) const {
        const auto found = m_by_id.find(id);
        return found == m_by_id.end() ? nullptr : found->second.first;
    }

    size_t count_with_id(std::string_view id) const {
        const auto found = m_by_id.find(id);
        return found == m_by_id.end() ? 0 : found->second.count;
    }

private:
    struct IdEntry {
        const ModInfo* first;
        size_t count;
    };
    std::vector<const ModInfo*> m_jars;
    std::unordered_map<std::string_view, IdEntry> m_by_id;
};

// The state of one evaluation: its own index of the jars, and a reference to a cache that may
// outlive it and serve other threads.
struct Evaluation {
    EnabledJars jars;
    PatternCache& patterns;
};

// Declared ahead because holds and all_hold call each other for nested conditions.
bool holds(const RuleConditionLeaf& leaf, Evaluation& evaluation);

// Stops at the first leaf that fails. An empty list holds, which is how a rule with an empty
// top-level "all" gets through.
bool all_hold(const std::vector<RuleConditionLeaf>& leaves, Evaluation& evaluation) {
    for (const auto& leaf : leaves) {
        if (!holds(leaf, evaluation))
            return false;
    }
    return true;
}

// One test decides a leaf, in the order nested all, duplicate, jarPattern, mod; fields belonging
// to a later test are then ignored. A leaf with both a jarPattern and a mod is therefore judged by
// the pattern alone.
bool holds(const RuleConditionLeaf& leaf, Evaluation& evaluation) {
    // An empty nested list counts as absent, so a leaf with nothing set ends up false below,
    // unlike an empty top-level "all".
    if (!leaf.all.empty())
        return all_hold(leaf.all, evaluation);
    if (leaf.duplicate == true)
        return leaf.mod && evaluation.jars.count_with_id(*leaf.mod) >= 2;
    if (!leaf.jar_pattern) {
        if (!leaf.mod)
            return false;
        // Only the first enabled jar with the id is compared: with sodium 0.5.8 before sodium
        // 0.6.0, the range ">=0.6" is false.
        const ModInfo* first = evaluation.jars.first_with_id(*leaf.mod);
        if (!first)
            return false;
        return !leaf.version || version_matches_range(*leaf.version, first->version);
    }
    const JarPattern* pattern = evaluation.patterns.get(*leaf.jar_pattern);
    if (!pattern)
        return false;
    for (const ModInfo* jar : evaluation.jars.jars()) {
        if (pattern->found_in(jar->file_name))
            return true;
    }
    return false;
}

bool condition_holds(const RuleCondition& condition, Evaluation& evaluation) {
    if (const auto* all = std::get_if<RuleConditionAll>(&condition))
        return all_hold(all->all, evaluation);
    return holds(std::get<RuleConditionLeaf>(condition), evaluation);
}

// Gathers ids from the whole tree, including the mod of a leaf whose nested all decides its truth.
// The views point into the rule.
void collect_mod_ids(const RuleConditionLeaf& leaf, std::unordered_set<std::string_view>& ids) {
    if (leaf.mod)
        ids.insert(*leaf.mod);
    for (const auto& child : leaf.all)
        collect_mod_ids(child, ids);
}

// Does not test the condition itself. Only the first pattern of the tree is tried; if it is broken
// or finds nothing, the jars are chosen by id. Either way the result is in the instance's jar
// order, not in the order the rule names them.
std::vector<ModInfo> affected_mods(const RuleDefinition& rule, Evaluation& evaluation) {
    std::vector<ModInfo> affected;
    if (const auto pattern_text = first_jar_pattern(rule.when)) {
        if (const JarPattern* pattern = evaluation.patterns.get(*pattern_text)) {
            for (const ModInfo* jar : evaluation.jars.jars()) {
                if (pattern->found_in(jar->file_name))
                    affected.push_back(*jar);
            }
            if (!affected.empty())
                return affected;
        }
    }
    std::unordered_set<std::string_view> ids;
    if (const auto* all = std::get_if<RuleConditionAll>(&rule.when)) {
        for (const auto& leaf : all->all)
            collect_mod_ids(leaf, ids);
    } else {
        collect_mod_ids(std::get<RuleConditionLeaf>(rule.when), ids);
    }
    // The fix may name a mod that the condition leaves out, and that jar is then reported as well.
    if (rule.fix && rule.fix->mod)
        ids.insert(*rule.fix->mod);
    if (ids.empty())
        return affected;
    for (const ModInfo* jar : evaluation.jars.jars()) {
        if (ids.contains(jar->mod_id))
            affected.push_back(*jar);
    }
    return affected;
}

// Lower-cases the way the full Unicode mapping does for the words we compare with: ASCII
// letters, plus the Kelvin sign U+212A, the only other character whose lower case is ASCII
// ("k"). Every other character keeps bytes that cannot equal an ASCII word.
bool lower_case_equals(std::string_view text, std::string_view word) {
    std::string lowered;
    lowered.reserve(text.size());
    for (size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (c >= 'A' && c <= 'Z') {
            lowered += static_cast<char>(c - 'A' + 'a');
        } else if (text.substr(index, 3) == "\xE2\x84\xAA") {
            lowered += 'k';
            // The Kelvin sign takes three bytes; the loop's own step covers the third.
            index += 2;
        } else {
            lowered += c;
        }
    }
    return lowered == word;
}

// An unknown or empty word falls to the lowest level instead of failing, and so it does in
// confidence_of.
model::Severity severity_of(std::string_view word) {
    if (lower_case_equals(word, "warning"))
        return model::Severity::Warning;
    if (lower_case_equals(word, "blocking"))
        return model::Severity::Blocking;
    return model::Severity::Info;
}

model::Confidence confidence_of(std::string_view word) {
    if (lower_case_equals(word, "medium"))
        return model::Confidence::Medium;
    if (lower_case_equals(word, "high"))
        return model::Confidence::High;
    return model::Confidence::Low;
}

model::SuggestedAction action_of(const RuleFix& fix, const RuleCondition& condition) {
    model::SuggestedAction action;
    action.id = fix.action;
    action.action_type = fix.action;
    if (fix.action == "keep-newer-duplicate")
        action.label = "Keep newest duplicate only";
    else if (fix.action == "disable-mod")
        action.label = "Disable " + fix.mod.value_or("");
    else
        action.label = fix.action;
    // Without a mod the action carries no payload, so the fix's note is dropped too. With one, an
    // absent note is written as an explicit null, while an absent pattern leaves its key out.
    if (fix.mod) {
        json::Value::Object payload;
        payload.emplace("modId", json::Value(*fix.mod));
        payload.emplace("note", fix.note ? json::Value(*fix.note) : json::Value(nullptr));
        if (auto pattern = first_jar_pattern(condition))
            payload.emplace("jarPattern", json::Value(std::move(*pattern)));
        action.payload = json::Value(std::move(payload));
    }
    return action;
}

// An empty list or "*" admits everything; otherwise the match is exact and by case, so "1.20" does
// not admit "1.20.1".
bool applies_to(const std::vector<std::string>& entries, std::string_view value) {
    if (entries.empty())
        return true;
    for (const auto& entry : entries) {
        if (entry == "*" || entry == value)
            return true;
    }
    return false;
}

} // namespace

Result<RulesFile> load_rules(const std::filesystem::path& data_dir) {
    const auto path = data_dir / "rules" / "rules.json";
    auto content = read_data_file(path);
    if (!content)
        return CoreError::other(fmt::format("Failed to read rules at {}: {}", platform::path_to_text(path),
                                            content.error().text()));
    return parse_rules_file(*content);
}

std::optional<std::string> first_jar_pattern(const RuleConditionLeaf& leaf) {
    if (leaf.jar_pattern)
        return leaf.jar_pattern;
    for (const auto& child : leaf.all) {
        if (auto found = first_jar_pattern(child))
            return found;
    }
    return std::nullopt;
}

std::optional<std::string> first_jar_pattern(const RuleCondition& condition) {
    if (const auto* leaf = std::get_if<RuleConditionLeaf>(&condition))
        return first_jar_pattern(*leaf);
    for (const auto& leaf : std::get<RuleConditionAll>(condition).all) {
        if (auto found = first_jar_pattern(leaf))
            return found;
    }
    return std::nullopt;
}

bool eval_condition(const RuleConditionLeaf& leaf, const InstanceInfo& instance) {
    // Declared before the evaluation, which keeps a reference to it.
    PatternCache patterns;
    Evaluation evaluation{EnabledJars(instance.mods), patterns};
    return holds(leaf, evaluation);
}

std::vector<ModInfo> rule_affected_mods(const RuleDefinition& rule, const std::vector<ModInfo>& mods) {
    PatternCache patterns;
    Evaluation evaluation{EnabledJars(mods), patterns};
    return affected_mods(rule, evaluation);
}

std::vector<model::Finding> evaluate_rules(const RulesFile& rules, const InstanceInfo& instance) {
    PatternCache patterns;
    return evaluate_rules(rules, instance, patterns);
}

std::vector<model::Finding> evaluate_rules(const RulesFile& rules, const InstanceInfo& instance,
                                           PatternCache& patterns) {
    Evaluation evaluation{EnabledJars(instance.mods), patterns};
    const std::string_view loader_name = model::json_word(instance.loader.loader_type);
    std::vector<model::Finding> findings;
    for (const auto& rule : rules.rules) {
        if (!applies_to(rule.minecraft_versions, instance.minecraft_version))
            continue;
        if (!applies_to(rule.loaders, loader_name))
            continue;
        if (!condition_holds(rule.when, evaluation))
            continue;
        // A condition can hold without pointing at a jar, for example an empty "all" with no fix;
        // such a rule gives no finding.
        std::vector<ModInfo> affected = affected_mods(rule, evaluation);
        if (affected.empty())
            continue;
        model::Finding finding;
        finding.id = rule.id;
        finding.severity = severity_of(rule.severity);
        finding.confidence = confidence_of(rule.confidence);
        finding.title = rule.title;
        finding.explanation = rule.explanation;
        finding.affected_mods = std::move(affected);
        if (rule.fix)
            finding.suggested_actions.push_back(action_of(*rule.fix, rule.when));
        finding.sources = {"rule"};
        finding.rule_id = rule.id;
        findings.push_back(std::move(finding));
    }
    return findings;
}

const JarPattern* PatternCache::get(std::string_view text) {
    // The lock is held through compilation, so two threads asking for the same text compile it
    // once. The pointer stays good after unlocking because map entries do not move when others are
    // added and none are removed here.
    std::lock_guard lock(m_mutex);
    auto found = m_patterns.find(text);
    if (found == m_patterns.end())
        found = m_patterns.emplace(std::string(text), JarPattern::compile(text)).first;
    return found->second ? &*found->second : nullptr;
}

} // namespace kiv::rules
