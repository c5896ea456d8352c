/*
 * Builds errors tagged with a kind and turns them into the text a user reads. The named
 * constructors all go through one private constructor; those given an errno value or a JSON
 * failure also compose the text and keep the structured cause beside it. The kind's prefix is not
 * stored but added on display, so text() stays bare.
 */
#include "core/base/core_error.h"

#include <cerrno>
#include <cstring>

#include "core/base/text.h"

namespace kiv {

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    // The message may live in the local buffer, so the trimmed view is copied into a string of its
    // own before the function returns.
    std::string text(trim_white_space_end(message));
    text += " (os error ";
    text += std::to_string(code);
    text += ")";
    return text;
}

CoreError CoreError::from_errno(int code) { return CoreError(CoreErrorKind::Io, os_error_text(code), code); }
CoreError CoreError::io(std::string text) { return CoreError(CoreErrorKind::Io, std::move(text)); }
CoreError CoreError::io(std::string text, std::optional<int> os_code) {
    return CoreError(CoreErrorKind::Io, std::move(text), os_code);
}
CoreError CoreError::json(std::string text) { return CoreError(CoreErrorKind::Json, std::move(text)); }
CoreError CoreError::json(JsonFailure failure) {
    CoreError error(CoreErrorKind::Json, failure.message + " at line " + std::to_string(failure.line) +
                                             " column " + std::to_string(failure.column));
    // Copies of the error share this one immutable record.
    error.m_json_failure = std::make_shared<const JsonFailure>(std::move(failure));
    return error;
}
CoreError CoreError::toml(std::string text) { return CoreError(CoreErrorKind::Toml, std::move(text)); }
CoreError CoreError::zip(std::string text) { return CoreError(CoreErrorKind::Zip, std::move(text)); }
CoreError CoreError::invalid_instance(std::string text) {
    return CoreError(CoreErrorKind::InvalidInstance, std::move(text));
}
CoreError CoreError::other(std::string text) { return CoreError(CoreErrorKind::Other, std::move(text)); }

// An empty m_os_code compares unequal to ENOENT, so an Io error made from text alone does not
// count as not found, whatever its text says.
bool CoreError::is_not_found() const { return m_kind == CoreErrorKind::Io && m_os_code == ENOENT; }

void core_error_display(const CoreError& error, std::string& sink) {
    switch (error.kind()) {
    case CoreErrorKind::Io: sink += "IO error: "; break;
    case CoreErrorKind::Json: sink += "JSON error: "; break;
    case CoreErrorKind::Toml: sink += "TOML error: "; break;
    case CoreErrorKind::Zip: sink += "Zip error: "; break;
    case CoreErrorKind::InvalidInstance: sink += "Invalid instance: "; break;
    case CoreErrorKind::Other: break;
    }
    sink += error.text();
}

std::string CoreError::display() const {
    std::string text;
    core_error_display(*this, text);
    return text;
}

} // namespace kiv
