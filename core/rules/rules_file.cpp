#include "core/rules/rules_file.h"

#include <utility>

#include <fmt/format.h>

#include "core/json/reader.h"

namespace kiv::rules {
namespace {

constexpr std::string_view condition_mismatch =
    "data did not match any variant of untagged enum RuleCondition";

// A condition is first read whole, whatever its shape, and only then matched against the two
// forms: that way syntax errors keep their own message and position, while every fault of
// shape gives the one mismatch message. Objects keep repeated keys so that a member given
// twice can be refused.
struct RawNode {
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;
    std::vector<RawNode> items;
    std::vector<std::pair<std::string, RawNode>> members;
};

// Recursion is bounded by the reader's nesting limit: every array or object opened here counts
// towards it, so a hostile file fails with "recursion limit exceeded" long before the stack is
// at risk.
Result<RawNode> read_raw(json::Reader& reader) {
    RawNode node;
    switch (reader.peek()) {
    case json::Token::Object: {
        node.kind = RawNode::Kind::Object;
        TRY(reader.begin_mapping("a map"));
        bool first = true;
        while (true) {
            std::optional<std::string> key = TRY(reader.next_map_key(first));
            if (!key)
                break;
            RawNode child = TRY(read_raw(reader));
            node.members.emplace_back(std::move(*key), std::move(child));
        }
        TRY(reader.end_mapping());
        return node;
    }
    case json::Token::Array: {
        node.kind = RawNode::Kind::Array;
        TRY(reader.begin_sequence("a sequence"));
        bool first = true;
        while (TRY(reader.next_element(first))) {
            RawNode child = TRY(read_raw(reader));
            node.items.push_back(std::move(child));
        }
        TRY(reader.end_sequence());
        return node;
    }
    case json::Token::String:
        node.kind = RawNode::Kind::String;
        node.text = TRY(reader.read_string());
        return node;
    case json::Token::Boolean:
        node.kind = RawNode::Kind::Boolean;
        node.boolean = TRY(reader.read_bool());
        return node;
    case json::Token::Null: TRY(reader.read_null_if_present()); return node;
    default:
        // Numbers, and anything that cannot start a value: the generic reader gives the
        // number's range check or the syntax message.
        TRY(reader.read_value());
        node.kind = RawNode::Kind::Number;
        return node;
    }
}

bool read_optional_text(const RawNode& node, std::optional<std::string>& target) {
    if (node.kind == RawNode::Kind::Null) {
        target.reset();
        return true;
    }
    if (node.kind != RawNode::Kind::String)
        return false;
    target = node.text;
    return true;
}

bool read_optional_flag(const RawNode& node, std::optional<bool>& target) {
    if (node.kind == RawNode::Kind::Null) {
        target.reset();
        return true;
    }
    if (node.kind != RawNode::Kind::Boolean)
        return false;
    target = node.boolean;
    return true;
}

std::optional<RuleConditionLeaf> leaf_from(const RawNode& node);

bool read_leaf_list(const RawNode& node, std::vector<RuleConditionLeaf>& target) {
    if (node.kind != RawNode::Kind::Array)
        return false;
    target.clear();
    for (const auto& item : node.items) {
        auto leaf = leaf_from(item);
        if (!leaf)
            return false;
        target.push_back(std::move(*leaf));
    }
    return true;
}

std::optional<RuleConditionLeaf> leaf_from(const RawNode& node) {
    RuleConditionLeaf leaf;
    if (node.kind == RawNode::Kind::Object) {
        bool seen_all = false, seen_mod = false, seen_version = false, seen_pattern = false,
             seen_duplicate = false;
        auto first_time = [](bool& seen) {
            if (seen)
                return false;
            seen = true;
            return true;
        };
        for (const auto& [key, value] : node.members) {
            bool ok = true;
            if (key == "all")
                ok = first_time(seen_all) && read_leaf_list(value, leaf.all);
            else if (key == "mod")
                ok = first_time(seen_mod) && read_optional_text(value, leaf.mod);
            else if (key == "version")
                ok = first_time(seen_version) && read_optional_text(value, leaf.version);
            else if (key == "jarPattern")
                ok = first_time(seen_pattern) && read_optional_text(value, leaf.jar_pattern);
            else if (key == "duplicate")
                ok = first_time(seen_duplicate) && read_optional_flag(value, leaf.duplicate);
            if (!ok)
                return std::nullopt;
        }
        return leaf;
    }
    if (node.kind == RawNode::Kind::Array) {
        // Positional form: [all, mod, version, jarPattern, duplicate], shorter at the end.
        const auto& items = node.items;
        if (items.size() > 5)
            return std::nullopt;
        if (items.size() > 0 && !read_leaf_list(items[0], leaf.all))
            return std::nullopt;
        if (items.size() > 1 && !read_optional_text(items[1], leaf.mod))
            return std::nullopt;
        if (items.size() > 2 && !read_optional_text(items[2], leaf.version))
            return std::nullopt;
        if (items.size() > 3 && !read_optional_text(items[3], leaf.jar_pattern))
            return std::nullopt;
        if (items.size() > 4 && !read_optional_flag(items[4], leaf.duplicate))
            return std::nullopt;
        return leaf;
    }
    return std::nullopt;
}

// The All form: an object with exactly one member "all" holding leaves; its other members
// are passed over. Never an array.
std::optional<RuleConditionAll> all_from(const RawNode& node) {
    if (node.kind != RawNode::Kind::Object)
        return std::nullopt;
    const RawNode* list = nullptr;
    for (const auto& [key, value] : node.members) {
        if (key != "all")
            continue;
        if (list)
            return std::nullopt;
        list = &value;
    }
    if (!list)
        return std::nullopt;
    RuleConditionAll condition;
    if (!read_leaf_list(*list, condition.all))
        return std::nullopt;
    return condition;
}

// The mismatch message carries no position of its own. The rule reports it where its reading
// gives up: after the white space that follows the `when` value, and after the rule's closing
// bracket when that comes next. Nothing is consumed; the error ends the read anyway.
CoreError condition_mismatch_error(const json::Reader& reader) {
    const std::string_view input = reader.input();
    std::size_t position = reader.offset();
    while (position < input.size() && (input[position] == ' ' || input[position] == '\t' ||
                                       input[position] == '\n' || input[position] == '\r'))
        ++position;
    if (position < input.size() && (input[position] == '}' || input[position] == ']'))
        ++position;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t index = 0; index < position; ++index) {
        if (input[index] == '\n') {
            ++line;
            line_start = index + 1;
        }
    }
    return CoreError::json(
        fmt::format("{} at line {} column {}", condition_mismatch, line, position - line_start));
}

} // namespace

Result<RuleCondition> deserialize_rule_condition(json::Reader& reader) {
    const RawNode node = TRY(read_raw(reader));
    if (auto all = all_from(node))
        return RuleCondition(std::move(*all));
    if (auto leaf = leaf_from(node))
        return RuleCondition(std::move(*leaf));
    return condition_mismatch_error(reader);
}

Result<void> read_json(json::Reader& reader, RuleFix& fix) {
    return reader.read_record("RuleFix", {
                                             json::required("action", fix.action),
                                             json::defaulted("mod", fix.mod),
                                             json::defaulted("note", fix.note),
                                         });
}

Result<void> read_json(json::Reader& reader, RuleDefinition& rule) {
    auto read_when = [&rule](json::Reader& inner) -> Result<void> {
        rule.when = TRY(deserialize_rule_condition(inner));
        return {};
    };
    return reader.read_record("RuleDefinition",
                              {
                                  json::required("id", rule.id),
                                  json::required("type", rule.type),
                                  json::required("severity", rule.severity),
                                  json::required("confidence", rule.confidence),
                                  json::defaulted("minecraft_versions", rule.minecraft_versions),
                                  json::defaulted("loaders", rule.loaders),
                                  json::required("title", rule.title),
                                  json::required("explanation", rule.explanation),
                                  json::custom("when", json::Presence::Required, read_when),
                                  json::defaulted("fix", rule.fix),
                              });
}

Result<void> read_json(json::Reader& reader, RulesFile& file) {
    return reader.read_record("RulesFile", {
                                               json::required("version", file.version),
                                               json::required("rules", file.rules),
                                           });
}

Result<RulesFile> parse_rules_file(std::string_view bytes) { return json::parse_json<RulesFile>(bytes); }

} // namespace kiv::rules
