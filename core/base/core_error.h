#pragma once

// CoreError is the one error of the core library. Every fallible operation returns Result<T>;
// the shell never looks at the kind, it shows display() to the user verbatim. Io, Json, Toml
// and Zip carry the text of the facility that failed; InvalidInstance and Other carry a
// sentence the core wrote.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

enum class CoreErrorKind { Io, Json, Toml, Zip, InvalidInstance, Other };

// What the JSON reader met where it stopped, kept beside its text for the callers that word some
// of its failures their own way (the shell's command arguments), so that none of them takes the
// text apart.
struct JsonFailure {
    enum class Fault {
        Other,
        // "trailing characters": more where a value, a list or the document has ended.
        TrailingCharacters,
        // "invalid length N, expected struct R with M elements": a record's array form too short.
        ShortRecord,
    };
    Fault fault = Fault::Other;
    // The reader's message without its position.
    std::string message;
    size_t line = 0;
    size_t column = 0;
    // ShortRecord: the record's name and the number of elements its array holds.
    std::string record;
    size_t length = 0;
};

class CoreError {
public:
    // An operating-system error: strerror(code) without trailing white space, then " (os error N)".
    static CoreError from_errno(int code);
    // An I/O error raised by our own reading code, with its fixed text.
    static CoreError io(std::string text);
    // As io, keeping the system's error code of the failure the text tells of.
    static CoreError io(std::string text, std::optional<int> os_code);
    static CoreError json(std::string text);
    // The JSON reader's failure: the text is its message followed by " at line L column C".
    static CoreError json(JsonFailure failure);
    static CoreError toml(std::string text);
    static CoreError zip(std::string text);
    static CoreError invalid_instance(std::string text);
    static CoreError other(std::string text);

    CoreErrorKind kind() const { return m_kind; }
    // The carried text without the kind's prefix.
    const std::string& text() const { return m_text; }
    // The operating system's error code, for Io errors that came from the system.
    std::optional<int> os_code() const { return m_os_code; }
    // The JSON reader's account of the failure, for its errors and those that reword one; null
    // for every other.
    const JsonFailure* json_failure() const { return m_json_failure.get(); }
    // This error, carrying the reader's account of `cause` (when it has one): for an error whose
    // text rewords a reader's failure.
    CoreError rewording(const CoreError& cause) && {
        m_json_failure = cause.m_json_failure;
        return std::move(*this);
    }
    bool is_not_found() const;

    // The prefix of the kind followed by the text: what the user sees.
    std::string display() const;

private:
    CoreError(CoreErrorKind kind, std::string text, std::optional<int> os_code = std::nullopt)
        : m_kind(kind), m_text(std::move(text)), m_os_code(os_code) {}

    CoreErrorKind m_kind;
    std::string m_text;
    std::optional<int> m_os_code;
    std::shared_ptr<const JsonFailure> m_json_failure;
};

// Appends the display text to a sink. Kept as a free function because callers stream errors
// into texts they are building.
void core_error_display(const CoreError& error, std::string& sink);

// The system's message for an errno value, as the I/O error text shows it.
std::string os_error_text(int code);

} // namespace kiv
