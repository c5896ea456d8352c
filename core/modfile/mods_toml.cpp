#include "core/modfile/mods_toml.h"

// toml++ is a heavy header; this is the only file of the project that includes it. Debian ships
// the library compiled (libtomlplusplus3), so its package flags select the non-header-only form.
#include <toml++/toml.h>

#include <fmt/format.h>

#include <span>
#include <vector>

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

bool is_date_time(const toml::node& node) { return node.is_date() || node.is_time() || node.is_date_time(); }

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

template <typename Record> struct Member {
    std::string_view key;
    Result<void> (*read)(Record& record, const toml::node& value);
};

template <typename Record> struct RecordShape {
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

// Two kinds of input are kept away from the TOML library, which does not survive them.
//
// Nesting: every dotted part of a key and every inline table or array opens one more level, and
// the library builds and frees those levels by recursion, so a key of a hundred thousand parts (a
// file of a few hundred kilobytes) would run the thread out of stack. The library's own limit of
// 256 nested values counts inline tables and arrays only, so keys and inline tables together still
// reached some 65,000 levels. Real files nest a handful of levels; here the whole depth counts.
// The scan is a light lexer: strings and comments are stepped over, the parts of a key are counted
// on top of the levels open around it, and a run of dots is ended by anything that ends a key
// (`=`, a line end, brackets, braces and commas), so dots in values never add up.
//
// Characters: TOML 1.0 allows characters beyond ASCII only in strings and comments. The library
// looks up such a character met anywhere else in generated tables that reach undefined behaviour
// for whole ranges of them (U+00A1 to U+0499 and U+FB26 to U+FEFE among them), so a file holding
// one is refused before parsing; it is no valid TOML in any case. A byte order mark may open the
// file, as the library skips it.
constexpr size_t max_nesting_depth = 256;

// Where the string that opens just before `from` ends: one past its closing quotes. A one-line
// string that meets a line end stops there; the parser reports it. A multi-line string may end in
// up to five quotes, of which the first one or two belong to its text: the string closes after
// the last of them, or the quotes left over would be taken to open a string of their own.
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
            size_t end = at + closer.size();
            while (multi_line && end < text.size() && end - at < 5 && text[end] == closer[0])
                ++end;
            return end;
        }
        ++at;
    }
    return text.size();
}

// The character that starts at `at` (a byte >= 0x80), as the error message names it.
std::string describe_character(std::string_view text, size_t at) {
    const auto byte = [&](size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(at);
    const size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    if (length == 1 || at + length > text.size())
        return fmt::format("byte 0x{:02X}", lead);
    uint32_t code_point = lead & (0x7f >> length);
    for (size_t index = 1; index < length; ++index) {
        if ((byte(at + index) & 0xc0) != 0x80)
            return fmt::format("byte 0x{:02X}", lead);
        code_point = (code_point << 6) | (byte(at + index) & 0x3f);
    }
    return fmt::format("character U+{:04X}", code_point);
}

Result<void> check_before_parsing(std::string_view text) {
    // The levels open at the current point, the key parts of the key being read on top of them,
    // and the parts of the key whose value (perhaps an inline table) follows its `=`.
    std::vector<size_t> enclosing;
    size_t depth = 0;
    size_t key_parts = 0;
    size_t assigned_parts = 0;
    size_t line = 1;
    size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const auto too_deep = [&] {
        return CoreError::toml(
            fmt::format("key nested deeper than {} levels at line {}", max_nesting_depth, line));
    };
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
        if (static_cast<unsigned char>(c) >= 0x80)
            return CoreError::toml(fmt::format("{} at line {} is allowed only in strings and comments",
                                               describe_character(text, at), line));
        switch (c) {
        case '.':
            if (depth + ++key_parts >= max_nesting_depth)
                return too_deep();
            break;
        case '=':
            assigned_parts = key_parts;
            key_parts = 0;
            break;
        case '[':
        case '{':
            enclosing.push_back(depth);
            depth += assigned_parts + 1;
            key_parts = assigned_parts = 0;
            if (depth >= max_nesting_depth)
                return too_deep();
            break;
        case ']':
        case '}':
            if (!enclosing.empty()) {
                depth = enclosing.back();
                enclosing.pop_back();
            }
            key_parts = assigned_parts = 0;
            break;
        case '\n':
            ++line;
            key_parts = assigned_parts = 0;
            break;
        case ',': key_parts = assigned_parts = 0; break;
        default: break;
        }
        ++at;
    }
    return {};
}

} // namespace

Result<ModsToml> parse_mods_toml(std::string_view text) {
    TRY(check_before_parsing(text));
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
