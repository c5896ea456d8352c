#pragma once

// One blocking HTTP/1.1 client over libcurl. Each call site builds its own Client with a total
// timeout and an optional User-Agent, sends one request to an explicit http:// or https:// link
// and gets the final response after redirects (http and https only), with TLS checked against
// the compiled-in root authorities. Headers that carry a credential go to the link's own origin
// only. Also: the standard status texts ("404 Not Found") and the step that reads a body as JSON.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace kiv::http {

enum class Method { Get, Post };

struct Header {
    std::string name;
    std::string value;
};

struct ClientOptions {
    // The limit on the whole exchange: connection, redirects and the complete body.
    std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
    // Sent as the User-Agent header when present; when absent no User-Agent header is sent.
    std::optional<std::string> user_agent;
};

// What send() keeps of a reply body unless the request says otherwise: far above the replies of
// the services the core asks, and a bound on what a body that never ends can take.
inline constexpr std::uint64_t default_body_limit = 16ull << 20;

struct Request {
    Method method = Method::Get;
    // Must begin with http:// or https:// (the scheme in any letter case); a link without one
    // is refused rather than guessed, as libcurl would guess plain http.
    std::string url;
    // Sent as given, after the client's own headers (a header named here replaces the client's).
    std::vector<Header> headers;
    // The body of a POST, sent as is; give its Content-Type in `headers`.
    std::string body;
    // When present, the header "Range: bytes=<start>-" is sent. Whether the server honoured it is
    // the caller's judgement of the status (206 or 200).
    std::optional<std::uint64_t> range_start;
    // Sent like `headers`, but only to the origin (scheme, host and port) of `url`: a redirect to
    // another origin is followed without them, and one back to the origin sends them again. For
    // credentials such as an API key, which must not reach whoever a server redirects to.
    std::vector<Header> origin_headers;
    // The most send() accepts of the reply body. A longer body (announced by Content-Length or
    // found while it arrives) stops the transfer: the response keeps its status and headers and
    // says so in `body_error`. send_streaming() leaves the bound to its sink.
    std::uint64_t max_body_bytes = default_body_limit;
};

// The final response (after redirects). A failure while receiving the body after the status
// line arrived does not make send() fail: the status and headers stay, `body` holds what had
// arrived, and `body_error` says what went wrong, so callers can tell "could not send" from
// "could not read the body".
struct Response {
    int status = 0;
    // The headers of the final response, names as the server wrote them.
    std::vector<Header> headers;
    std::string body;
    std::optional<std::string> body_error;

    bool is_success() const { return status >= 200 && status <= 299; }
    // The first header of that name, compared ignoring ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    // The body as UTF-8 text, invalid sequences replaced by U+FFFD.
    std::string body_text() const;
};

// Streaming receipt of a body. `on_head` is called once with the final response (status and
// headers, empty body) before any body byte, also when the body is empty; it may refuse the
// transfer by returning an error, which send_streaming() then returns. `on_body` receives the
// body in pieces of at most 65,536 bytes; an error it returns stops the transfer and is returned.
struct BodySink {
    std::function<Result<void>(const Response& head)> on_head;
    std::function<Result<void>(std::string_view piece)> on_body;
};

// How send_streaming() ended when it did not fail before the head.
struct StreamOutcome {
    int status = 0;
    // Set when the transfer broke off while the body was being received (not by the sink).
    std::optional<std::string> body_error;
};

class Client {
public:
    // Fails only when libcurl cannot give a handle; the error's text is the reason alone, so
    // callers put their own prefix ("HTTP client error: ") before it.
    static Result<Client> create(ClientOptions options);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Sends the request and reads the whole body, up to the request's max_body_bytes. The error
    // (kind Other, text from curl_error_text) means no response head arrived: a link without
    // http:// or https://, name resolution, connection, TLS, a refused redirect, too many
    // redirects, or the timeout before the head.
    Result<Response> send(const Request& request);

    // As send(), with the body handed to the sink instead of being collected. A sink error is
    // returned unchanged; a transport failure before the head is an error as with send(); a
    // failure during the body is reported in StreamOutcome::body_error.
    Result<StreamOutcome> send_streaming(const Request& request, const BodySink& sink);

private:
    struct Handle;
    explicit Client(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> m_handle;
};

// A response's Content-Length as a number; none when the header is absent or not plain digits.
std::optional<std::uint64_t> content_length(const Response& head);

// The code, a space and its standard reason phrase ("404 Not Found", "416 Range Not
// Satisfiable"), or the code followed by " <unknown status code>".
std::string status_text(int status);

// The text every body that fails to decode as the expected JSON reports, whatever the
// reader said: "error decoding response body".
inline constexpr std::string_view decoding_error_text = "error decoding response body";

// Reads a response body with one of the model's JSON readers. Any failure of the reader comes
// back as CoreError::other(decoding_error_text), without the reader's message or position.
template <typename T, typename Parser> Result<T> decode_json_body(std::string_view body, Parser&& parse) {
    Result<T> parsed = parse(body);
    if (parsed.is_error())
        return CoreError::other(std::string(decoding_error_text));
    return parsed;
}

} // namespace kiv::http
