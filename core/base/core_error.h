#pragma once

// CoreError is the one error of the core library. Every fallible operation returns Result<T>;
// the shell never looks at the kind, it shows display() to the user verbatim. Io, Json, Toml
// and Zip carry the text of the facility that failed; InvalidInstance and Other carry a
// sentence the core wrote.

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

enum class CoreErrorKind { Io, Json, Toml, Zip, InvalidInstance, Other };

class CoreError {
public:
    // An operating-system error: strerror(code) without trailing white space, then " (os error N)".
    static CoreError from_errno(int code);
    // An I/O error raised by our own reading code, with its fixed text.
    static CoreError io(std::string text);
    // As io, keeping the system's error code of the failure the text tells of.
    static CoreError io(std::string text, std::optional<int> os_code);
    static CoreError json(std::string text);
    static CoreError toml(std::string text);
    static CoreError zip(std::string text);
    static CoreError invalid_instance(std::string text);
    static CoreError other(std::string text);

    CoreErrorKind kind() const { return m_kind; }
    // The carried text without the kind's prefix.
    const std::string& text() const { return m_text; }
    // The operating system's error code, for Io errors that came from the system.
    std::optional<int> os_code() const { return m_os_code; }
    bool is_not_found() const;

    // The prefix of the kind followed by the text: what the user sees.
    std::string display() const;

private:
    CoreError(CoreErrorKind kind, std::string text, std::optional<int> os_code = std::nullopt)
        : m_kind(kind), m_text(std::move(text)), m_os_code(os_code) {}

    CoreErrorKind m_kind;
    std::string m_text;
    std::optional<int> m_os_code;
};

// Appends the display text to a sink. Kept as a free function because callers stream errors
// into texts they are building.
void core_error_display(const CoreError& error, std::string& sink);

// The system's message for an errno value, as the I/O error text shows it.
std::string os_error_text(int code);

} // namespace kiv
