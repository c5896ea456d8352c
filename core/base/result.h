/*
 * Carries success or failure through return values, so a failure must be looked at or passed on.
 * The general template keeps a two-way variant, and the void form keeps just an optional error.
 * Callers test the state first, since the accessors assert it. TRY relies on both forms offering
 * is_error, release_error and release_value under the same names.
 */
#pragma once

// Result<T> holds either a value or a CoreError; Result<void> holds nothing or an error.
// TRY(expr) unwraps a Result inside a function that itself returns a Result, passing the
// error up unchanged.

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "core/base/core_error.h"

namespace kiv {

template <typename T> class [[nodiscard]] Result {
public:
    // Both constructors are implicit so that a function can return a plain value or a CoreError
    // directly. The index names the variant's alternative outright, which is what has_value and
    // is_error later test.
    Result(T value) : m_storage(std::in_place_index<0>, std::move(value)) {}
    Result(CoreError error) : m_storage(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return m_storage.index() == 0; }
    bool is_error() const { return m_storage.index() == 1; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(m_storage);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(m_storage);
    }
    T&& value() && {
        assert(has_value());
        // This gives a reference into the expiring Result, so it must be used or moved from before
        // that Result is destroyed.
        return std::get<0>(std::move(m_storage));
    }
    // Returns by value, so the result outlives this object; TRY needs that because its Result is a
    // local of the statement expression. The Result still reports a value afterwards, but a
    // moved-from one.
    T release_value() { return std::move(value()); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const CoreError& error() const& {
        assert(is_error());
        return std::get<1>(m_storage);
    }
    CoreError release_error() {
        assert(is_error());
        return std::get<1>(std::move(m_storage));
    }

    // Copies the held value and leaves the Result unchanged; the fallback is built by the caller
    // even when it is not needed.
    T value_or(T fallback) const& { return has_value() ? value() : std::move(fallback); }

private:
    std::variant<T, CoreError> m_storage;
};

template <> class [[nodiscard]] Result<void> {
public:
    // A default-constructed Result means success, so a void operation can end with an empty pair
    // of braces.
    Result() = default;
    Result(CoreError error) : m_error(std::move(error)) {}

    bool has_value() const { return !m_error.has_value(); }
    bool is_error() const { return m_error.has_value(); }
    explicit operator bool() const { return has_value(); }

    void value() const { assert(has_value()); }
    // Does nothing, but gives TRY a last expression of type void for operations without a value.
    void release_value() const {}
    const CoreError& error() const& {
        assert(is_error());
        return *m_error;
    }
    CoreError release_error() {
        assert(is_error());
        return std::move(*m_error);
    }

private:
    std::optional<CoreError> m_error;
};

} // namespace kiv

// Statement expression (GNU C++): evaluates to the value, or returns the error from the caller.
#define TRY(expression)                                                                                      \
    ({                                                                                                       \
        auto _kiv_try_result = (expression);                                                                 \
        if (_kiv_try_result.is_error())                                                                      \
            return _kiv_try_result.release_error();                                                          \
        _kiv_try_result.release_value();                                                                     \
    })
