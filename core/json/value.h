#pragma once

// Value is a generic JSON value: null, boolean, number, text, array or object. Numbers keep
// their kind as read (unsigned 64-bit for non-negative integers that fit, signed 64-bit for
// negative integers that fit, double otherwise); objects are ordered by key in ascending byte
// order, so a document assembled as a Value is written with sorted keys.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv::json {

class Value {
public:
    using Array = std::vector<Value>;
    // std::less<> lets callers look members up with a string_view.
    using Object = std::map<std::string, Value, std::less<>>;
    enum class Kind { Null, Boolean, Unsigned, Signed, Double, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool value) : m_data(value) {}
    Value(uint64_t value) : m_data(value) {}
    Value(int64_t value) : m_data(value) {}
    Value(int value) : m_data(value < 0 ? Data(int64_t{value}) : Data(uint64_t(value))) {}
    Value(unsigned value) : m_data(uint64_t{value}) {}
    Value(double value) : m_data(value) {}
    Value(std::string value) : m_data(std::move(value)) {}
    Value(std::string_view value) : m_data(std::string(value)) {}
    Value(const char* value) : m_data(std::string(value)) {}
    Value(Array value) : m_data(std::move(value)) {}
    Value(Object value) : m_data(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(m_data.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // Each accessor returns nullptr when the value has another kind.
    const bool* if_boolean() const { return std::get_if<bool>(&m_data); }
    const uint64_t* if_unsigned() const { return std::get_if<uint64_t>(&m_data); }
    const int64_t* if_signed() const { return std::get_if<int64_t>(&m_data); }
    const double* if_double() const { return std::get_if<double>(&m_data); }
    const std::string* if_string() const { return std::get_if<std::string>(&m_data); }
    const Array* if_array() const { return std::get_if<Array>(&m_data); }
    const Object* if_object() const { return std::get_if<Object>(&m_data); }
    Array* if_array() { return std::get_if<Array>(&m_data); }
    Object* if_object() { return std::get_if<Object>(&m_data); }

    // The member under key of an object, or nullptr (also when this is not an object).
    const Value* find(std::string_view key) const;

    bool operator==(const Value& other) const = default;

private:
    using Data = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object>;
    Data m_data;
};

} // namespace kiv::json
