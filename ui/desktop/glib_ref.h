#pragma once

// One owner for every GLib, GTK and WebKit object the shell holds, so that nothing is given back
// by hand: `Ref` holds one reference (or one allocation) and gives it back exactly once, with
// the object's own release function, when it is reset, assigned over or destroyed.

#include <glib-object.h>

#include <utility>

namespace kiv::desktop {

// Move-only, so a reference has one owner at a time. `release` is g_object_unref for a
// GObject; reference-counted values and plain allocations name their own (g_bytes_unref,
// g_error_free, g_free, …).
template <typename T, auto release = g_object_unref> class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller holds (a new object, or one just ref'd).
    explicit Ref(T* pointer) : m_pointer(pointer) {}
    Ref(Ref&& other) noexcept : m_pointer(std::exchange(other.m_pointer, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            m_pointer = std::exchange(other.m_pointer, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }

    T* get() const { return m_pointer; }
    explicit operator bool() const { return m_pointer != nullptr; }
    void reset() {
        if (T* pointer = std::exchange(m_pointer, nullptr))
            release(pointer);
    }
    // For a function that fills an out-parameter (a GError**): the owner must be empty.
    T** out() { return &m_pointer; }

private:
    T* m_pointer = nullptr;
};

using ErrorRef = Ref<GError, g_error_free>;
using BytesRef = Ref<GBytes, g_bytes_unref>;
using TextRef = Ref<char, g_free>;

} // namespace kiv::desktop
