#include "core/modfile/mods_toml.h"

// toml++ is a heavy header; this is the only file of the project that includes it. Debian ships
// the library compiled (libtomlplusplus3), so its package flags select the non-header-only form.
#include <toml++/toml.h>

#include <fmt/format.h>

#include <span>

namespace kiv::modfile {

namespace {

// The record layer: the same rules for every record of the file. A record is read from a table
// (keys matched exactly, unknown keys skipped whole), from an inline array holding its members
// in declaration order, or from a date-time, which gives a record with every member absent.

std::string position_suffix(const toml::node& node) {
    const auto& begin = node.source().begin;
    if (begin.line == 0)
        return {};
    return fmt::format(" at line {} column {}", begin.line, begin.column);
}

std::string escaped_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// What was found, in the words of the error messages.
std::string describe(const toml::node& node) {
    if (const auto* text = node.as_string())
        return "string " + escaped_text(text->get());
    if (const auto* integer = node.as_integer())
        return fmt::format("integer `{}`", integer->get());
    if (const auto* number = node.as_floating_point())
        return fmt::format("floating point `{}`", number->get());
    if (const auto* boolean = node.as_boolean())
        return fmt::format("boolean `{}`", boolean->get());
    if (node.is_array())
        return "sequence";
    if (node.is_table())
        return "map";
    return "datetime";
}

bool is_date_time(const toml::node& node) {
    return node.is_date() || node.is_time() || node.is_date_time();
}

CoreError invalid_type(const toml::node& node, std::string_view expected) {
    return CoreError::toml(
        fmt::format("invalid type: {}, expected {}{}", describe(node), expected, position_suffix(node)));
}

Result<std::string> read_text(const toml::node& node) {
    if (const auto* text = node.as_string())
        return text->get();
    return invalid_type(node, "a string");
}

Result<bool> read_boolean(const toml::node& node) {
    if (const auto* boolean = node.as_boolean())
        return boolean->get();
    return invalid_type(node, "a boolean");
}

template <typename Record>
struct Member {
    std::string_view key;
    Result<void> (*read)(Record& record, const toml::node& value);
};

template <typename Record>
struct RecordShape {
    std::string_view name;
    // The array form must hold at least this many elements; members after them are defaulted.
    size_t minimum_elements;
    std::span<const Member<Record>> members;
};

template <typename Record>
Result<Record> read_record(const toml::node& node, const RecordShape<Record>& shape) {
    Record record{};
    if (const auto* table = node.as_table()) {
        for (const auto& [key, value] : *table) {
            for (const auto& member : shape.members) {
                if (member.key == key.str()) {
                    TRY(member.read(record, value));
                    break;
                }
            }
        }
        return record;
    }
    if (const auto* array = node.as_array()) {
        if (array->size() < shape.minimum_elements)
            return CoreError::toml(fmt::format("invalid length {}, expected struct {} with {} elements{}",
                                               array->size(), shape.name, shape.members.size(),
                                               position_suffix(node)));
        const size_t count = std::min(array->size(), shape.members.size());
        for (size_t index = 0; index < count; ++index)
            TRY(shape.members[index].read(record, *array->get(index)));
        return record;
    }
    if (is_date_time(node))
        return record;
    return invalid_type(node, fmt::format("struct {}", shape.name));
}

template <typename Record>
Result<std::vector<Record>> read_record_list(const toml::node& node, const RecordShape<Record>& shape) {
    const auto* array = node.as_array();
    if (array == nullptr)
        return invalid_type(node, "a sequence");
    std::vector<Record> records;
    records.reserve(array->size());
    for (const auto& element : *array)
        records.push_back(TRY(read_record(element, shape)));
    return records;
}

template <typename Record, std::optional<std::string> Record::*field>
Result<void> text_member(Record& record, const toml::node& value) {
    record.*field = TRY(read_text(value));
    return {};
}

const Member<ForgeDependency> dependency_members[] = {
    {"modId", text_member<ForgeDependency, &ForgeDependency::mod_id>},
    {"versionRange", text_member<ForgeDependency, &ForgeDependency::version_range>},
    {"mandatory",
     [](ForgeDependency& record, const toml::node& value) -> Result<void> {
         record.mandatory = TRY(read_boolean(value));
         return {};
     }},
    {"ordering", text_member<ForgeDependency, &ForgeDependency::ordering>},
};
const RecordShape<ForgeDependency> dependency_shape{"ForgeDependency", 4, dependency_members};

const Member<ForgeModEntry> entry_members[] = {
    {"modId", text_member<ForgeModEntry, &ForgeModEntry::mod_id>},
    {"version", text_member<ForgeModEntry, &ForgeModEntry::version>},
    {"displayName", text_member<ForgeModEntry, &ForgeModEntry::display_name>},
    {"dependencies",
     [](ForgeModEntry& record, const toml::node& value) -> Result<void> {
         record.dependencies = TRY(read_record_list(value, dependency_shape));
         return {};
     }},
};
const RecordShape<ForgeModEntry> entry_shape{"ForgeModEntry", 3, entry_members};

const Member<ModsToml> file_members[] = {
    {"modLoader", text_member<ModsToml, &ModsToml::mod_loader>},
    {"mods",
     [](ModsToml& record, const toml::node& value) -> Result<void> {
         record.mods = TRY(read_record_list(value, entry_shape));
         return {};
     }},
};
const RecordShape<ModsToml> file_shape{"ModsToml", 0, file_members};

// Every dotted part of a key opens one more table, and the TOML library builds and frees those
// tables by recursion, so a key of a hundred thousand parts (a file of a few hundred kilobytes)
// would run the thread out of stack. Real files nest a handful of levels. The scan is a light
// lexer: strings and comments are stepped over, and a run of dots is ended by anything that
// ends a key (`=`, a line end, brackets, braces and commas), so dots in values never add up.
constexpr size_t max_key_parts = 256;

// Where the string that opens just before `from` ends: one past its closing quotes. A one-line
// string that meets a line end stops there; the parser reports it.
size_t string_end(std::string_view text, size_t from, std::string_view closer, bool escapes, size_t& line) {
    const bool multi_line = closer.size() == 3;
    size_t at = from;
    while (at < text.size()) {
        if (text[at] == '\n') {
            if (!multi_line)
                return at;
            ++line;
        } else if (escapes && text[at] == '\\') {
            ++at; // the escaped character, which may be a line end, is stepped over below
            if (at < text.size() && text[at] == '\n')
                ++line;
        } else if (text.substr(at, closer.size()) == closer) {
            return at + closer.size();
        }
        ++at;
    }
    return text.size();
}

Result<void> check_key_depth(std::string_view text) {
    size_t dots = 0;
    size_t line = 1;
    size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '#') {
            const size_t line_end = text.find('\n', at);
            at = line_end == std::string_view::npos ? text.size() : line_end;
            continue;
        }
        if (c == '"' || c == '\'') {
            const std::string_view triple = c == '"' ? "\"\"\"" : "\'\'\'";
            const bool multi_line = text.substr(at, 3) == triple;
            const std::string_view closer = multi_line ? triple : triple.substr(0, 1);
            at = string_end(text, at + closer.size(), closer, c == '"', line);
            continue;
        }
        switch (c) {
        case '.':
            if (++dots >= max_key_parts)
                return CoreError::toml(fmt::format("key nested deeper than {} levels at line {}", max_key_parts, line));
            break;
        case '\n':
            ++line;
            dots = 0;
            break;
        case '=':
        case '[':
        case ']':
        case '{':
        case '}':
        case ',':
            dots = 0;
            break;
        default:
            break;
        }
        ++at;
    }
    return {};
}

} // namespace

Result<ModsToml> parse_mods_toml(std::string_view text) {
    TRY(check_key_depth(text));
    // The packaged library is built with exceptions, so its parser reports syntax errors by
    // throwing; the exception is turned into an error value here and goes no further.
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        const auto& begin = error.source().begin;
        return CoreError::toml(
            fmt::format("{} at line {} column {}", error.description(), begin.line, begin.column));
    }
    return read_record(root, file_shape);
}

} // namespace kiv::modfile
