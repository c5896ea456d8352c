#pragma once

// The strict JSON pull reader: one complete buffer holding exactly one document, read into
// declared records (object or array form), lists, maps, enumerations, texts, booleans,
// unsigned integers and generic Values. Failures are CoreError::json with the reader's
// message followed by " at line L column C", and with the same account as its JsonFailure
// (message, position, and the fault where a caller words it its own way).
//
// A record reader is a few lines. The target's members are preset to their defaults, then
// read_record fills them:
//
//     enum class Delivery { Bundled, Download };
//     Result<void> read_json(json::Reader& reader, Delivery& delivery) {
//         static constexpr std::array<std::string_view, 2> words = {"bundled", "download"};
//         return json::read_enumeration(reader, delivery, words);
//     }
//     Result<void> read_json(json::Reader& reader, Change& change) {
//         return reader.read_record("Change", {
//             json::required("kind", change.kind),             // missing -> "missing field `kind`"
//             json::optional("sha256", change.sha256),         // std::optional; null or absent -> none
//             json::defaulted("delivery", change.delivery),    // absent keeps the preset value
//             json::required("files", change.files),           // std::vector<T>, std::map<std::string, T>
//         });
//     }
//     Result<Change> change = json::parse_json<Change>(bytes);
//
// read_json overloads are found by argument-dependent lookup, so records and enumerations of
// any namespace plug in by declaring read_json(json::Reader&, T&) next to the type.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/result.h"
#include "core/json/value.h"

namespace kiv::json {

// Whether raw bytes below 0x20 are accepted inside strings. Mod jars' fabric.mod.json files
// often hold raw line feeds inside strings, so jar metadata is read with Allow; every other
// document is read strictly.
enum class ControlCharacters { Refuse, Allow };

// Whether a record may also be given as an array of its members in declaration order.
enum class RecordForms { ObjectOrArray, ObjectOnly };

// How a record member may be given:
//   Required  must be present; null is refused unless the member is a generic Value.
//   Optional  (a std::optional target) null or absent gives none; the array form must still
//             hold the element (null allowed).
//   Defaulted may be absent in both forms (the target keeps its preset value); null is refused
//             unless the target is a std::optional.
enum class Presence { Required, Optional, Defaulted };

// What the next value looks like, without consuming it.
enum class Token { Null, Boolean, Number, String, Array, Object, End, Other };

class Reader;

// One member of a record, as read_record takes it. Made by required / optional / defaulted /
// custom below; it points at the target, which must outlive the read_record call.
struct Member {
    std::string_view key;
    Presence presence = Presence::Required;
    Result<void> (*read)(Reader&, void*) = nullptr;
    void* target = nullptr;
    // A second key that feeds the same member; a second occurrence of either key fails with
    // "duplicate field" naming `key`.
    std::string_view alias;

    Member also_as(std::string_view alias_key) const {
        Member copy = *this;
        copy.alias = alias_key;
        return copy;
    }
};

class Reader {
public:
    explicit Reader(std::string_view document, ControlCharacters control = ControlCharacters::Refuse)
        : m_input(document), m_control(control) {}

    // Primitive reads, each at a position where a value is due.
    Result<std::string> read_string();
    Result<bool> read_bool();
    Result<uint16_t> read_u16();
    Result<uint32_t> read_u32();
    Result<uint64_t> read_u64();
    Result<Value> read_value();
    // Consumes a null when one comes next; false (and nothing consumed) otherwise.
    Result<bool> read_null_if_present();
    // Skips one well-formed value of any depth; skipped values do not count towards the
    // nesting limit.
    Result<void> skip_value();

    // Reads an enumeration word given as a JSON string or as {"word": null}; returns the index
    // of the word in `words` (declaration order).
    Result<size_t> read_variant(std::span<const std::string_view> words);

    // Reads a record in object form (or array form unless forms says ObjectOnly) into the
    // members' targets. `name` is the record's name as messages quote it ("struct {name}").
    Result<void> read_record(std::string_view name, std::initializer_list<Member> members,
                             RecordForms forms = RecordForms::ObjectOrArray);
    Result<void> read_record(std::string_view name, std::span<const Member> members,
                             RecordForms forms = RecordForms::ObjectOrArray);

    // Lists and maps: `read_element(Reader&)` / `read_entry(Reader&, std::string key)` read one
    // element or value each and return Result<void>. A map key met twice is handed over twice;
    // the map readers below keep the last value.
    template <typename ElementReader> Result<void> read_list(ElementReader&& read_element);
    template <typename EntryReader> Result<void> read_map(EntryReader&& read_entry);

    // After the top-level value: only whitespace may follow ("trailing characters").
    Result<void> finish();

    // Looks at the next value (after whitespace) without consuming it.
    Token peek();
    // Consumes the value at the current position and returns "invalid type: {found}, expected
    // {expected}" positioned as the reader positions it; syntax errors inside the value win.
    CoreError invalid_type(std::string_view expected);
    // An error with the reader's own position: one past the last consumed byte.
    CoreError error_here(std::string_view message) const;

    size_t offset() const { return m_offset; }
    std::string_view input() const { return m_input; }
    // A second reader over the same document from `offset` on, with the same options and depth:
    // for reading one value twice (first as a Value to look at its shape, then as a record), with
    // the second read's messages still placed in the whole document.
    Reader fork_at(size_t offset) const {
        Reader fork(m_input, m_control);
        fork.m_offset = offset;
        fork.m_remaining_depth = m_remaining_depth;
        return fork;
    }

    // Internal building blocks shared by the templates above; not for record readers.
    Result<void> begin_sequence(std::string_view expected);
    Result<bool> next_element(bool& first);
    Result<void> end_sequence();
    Result<void> begin_mapping(std::string_view expected);
    Result<std::optional<std::string>> next_map_key(bool& first);
    Result<void> end_mapping();

private:
    friend struct ReaderInternals;

    std::string_view m_input;
    size_t m_offset = 0;
    ControlCharacters m_control;
    int m_remaining_depth = 128;
    std::string m_scratch;
};

// Reads one whole document as T (via read_json) and checks that nothing but whitespace follows.
template <typename T>
Result<T> parse_json(std::string_view document, ControlCharacters control = ControlCharacters::Refuse);

// The generic document reader.
Result<Value> parse_json_value(std::string_view document,
                               ControlCharacters control = ControlCharacters::Refuse);

// read_json for the value types the reader knows. Records and enumerations add their own.
Result<void> read_json(Reader& reader, std::string& target);
Result<void> read_json(Reader& reader, bool& target);
Result<void> read_json(Reader& reader, uint16_t& target);
Result<void> read_json(Reader& reader, uint32_t& target);
Result<void> read_json(Reader& reader, uint64_t& target);
Result<void> read_json(Reader& reader, Value& target);
template <typename T> Result<void> read_json(Reader& reader, std::optional<T>& target);
template <typename T> Result<void> read_json(Reader& reader, std::vector<T>& target);
template <typename T, typename Compare>
Result<void> read_json(Reader& reader, std::map<std::string, T, Compare>& target);

// Reads an enumeration whose values are 0..N-1 in the order of `words`.
template <typename Enumeration, size_t N>
Result<void> read_enumeration(Reader& reader, Enumeration& target,
                              const std::array<std::string_view, N>& words) {
    const size_t index = TRY(reader.read_variant(std::span<const std::string_view>(words)));
    target = static_cast<Enumeration>(index);
    return {};
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the accepted words in messages.
std::string describe_words(std::span<const std::string_view> words);

// ---- Member makers ------------------------------------------------------------------------

namespace internal {
template <typename T> Result<void> read_into(Reader& reader, void* target) {
    return read_json(reader, *static_cast<T*>(target));
}
template <typename F> Result<void> call_reader(Reader& reader, void* function) {
    return (*static_cast<F*>(function))(reader);
}
} // namespace internal

template <typename T> Member required(std::string_view key, T& target) {
    return Member{key, Presence::Required, &internal::read_into<T>, &target, {}};
}
template <typename T> Member optional(std::string_view key, std::optional<T>& target) {
    return Member{key, Presence::Optional, &internal::read_into<std::optional<T>>, &target, {}};
}
template <typename T> Member defaulted(std::string_view key, T& target) {
    return Member{key, Presence::Defaulted, &internal::read_into<T>, &target, {}};
}
// A member read by a callable `Result<void>(Reader&)`; the callable may be a temporary lambda
// inside the read_record call expression.
template <typename F> Member custom(std::string_view key, Presence presence, F&& read) {
    using Function = std::remove_reference_t<F>;
    return Member{key,
                  presence,
                  &internal::call_reader<Function>,
                  const_cast<void*>(static_cast<const void*>(&read)),
                  {}};
}

// ---- Template definitions -----------------------------------------------------------------

template <typename ElementReader> Result<void> Reader::read_list(ElementReader&& read_element) {
    TRY(begin_sequence("a sequence"));
    bool first = true;
    while (TRY(next_element(first)))
        TRY(read_element(*this));
    return end_sequence();
}

template <typename EntryReader> Result<void> Reader::read_map(EntryReader&& read_entry) {
    TRY(begin_mapping("a map"));
    bool first = true;
    while (true) {
        std::optional<std::string> key = TRY(next_map_key(first));
        if (!key)
            break;
        TRY(read_entry(*this, std::move(*key)));
    }
    return end_mapping();
}

template <typename T> Result<void> read_json(Reader& reader, std::optional<T>& target) {
    if (TRY(reader.read_null_if_present())) {
        target.reset();
        return {};
    }
    T value{};
    TRY(read_json(reader, value));
    target = std::move(value);
    return {};
}

template <typename T> Result<void> read_json(Reader& reader, std::vector<T>& target) {
    target.clear();
    return reader.read_list([&](Reader& inner) -> Result<void> {
        T element{};
        TRY(read_json(inner, element));
        target.push_back(std::move(element));
        return {};
    });
}

template <typename T, typename Compare>
Result<void> read_json(Reader& reader, std::map<std::string, T, Compare>& target) {
    target.clear();
    return reader.read_map([&](Reader& inner, std::string key) -> Result<void> {
        T value{};
        TRY(read_json(inner, value));
        target.insert_or_assign(std::move(key), std::move(value));
        return {};
    });
}

template <typename T> Result<T> parse_json(std::string_view document, ControlCharacters control) {
    Reader reader(document, control);
    T value{};
    TRY(read_json(reader, value));
    TRY(reader.finish());
    return value;
}

} // namespace kiv::json
