#include "core/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/base/text.h"
#include "core/http/internal/root_certificates.h"

namespace kiv::http {

namespace {

// libcurl hands the write callback at most this many bytes at a time (CURLOPT_BUFFERSIZE).
constexpr long read_size = 65536;
// Enough for every real service; a longer chain is more likely a loop.
constexpr long max_redirects = 10;
// Only these schemes may be fetched, at the start and at every redirect.
constexpr const char* allowed_protocols = "http,https";
constexpr std::string_view only_http_text = "only http and https links can be fetched";
constexpr std::string_view refused_redirect_text = "redirect to a scheme other than http or https refused";

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// curl_global_init is not thread-safe in older libcurl and must run before any handle exists.
bool ensure_curl_initialised() {
    static std::once_flag once;
    static bool initialised = false;
    std::call_once(once, [] { initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return initialised;
}

// What curl_error_text needs beyond the code.
struct CurlFailure {
    CURLcode code = CURLE_OK;
    std::string detail; // libcurl's error buffer, often naming host, port or limit
    long redirects_followed = 0;
};

// The one place where libcurl's codes become our texts.
std::string curl_error_text(const CurlFailure& failure) {
    switch (failure.code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        // The same code also reports a server answering in a form libcurl refuses (HTTP/0.9).
        if (failure.detail.starts_with("Protocol ")) {
            if (failure.redirects_followed > 0 || failure.detail.find("redirect") != std::string::npos)
                return std::string(refused_redirect_text);
            return std::string(only_http_text);
        }
        break;
    case CURLE_TOO_MANY_REDIRECTS:
        return "too many redirects (more than " + std::to_string(max_redirects) + ")";
    case CURLE_OPERATION_TIMEDOUT:
        return "operation timed out" + (failure.detail.empty() ? std::string() : " (" + failure.detail + ")");
    default: break;
    }
    std::string text = curl_easy_strerror(failure.code);
    if (!failure.detail.empty() && failure.detail != text)
        text += ": " + failure.detail;
    return text;
}

std::string_view trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

// The collected state of one exchange (one request and its answer), shared with libcurl's
// callbacks. libcurl is not asked to follow redirects: the client follows them itself, so that
// it can decide per target which headers go along.
struct Transfer {
    const BodySink* sink = nullptr;
    Response head; // the header block being received
    bool head_reported = false;
    std::optional<std::string> location; // a non-empty Location header of the block
    // Set when a finished block was a redirect (3xx with a Location): its body is not the
    // response's, and the client sends the next request to the location.
    std::optional<std::string> redirect_to;
    std::optional<CoreError> sink_error;

    // Called at the blank line that ends a header block. Informational (1xx) blocks and
    // redirects are not the final response, unless the transfer ended with that block
    // (FinalBlock::Yes).
    enum class FinalBlock { No, Yes };
    bool finish_block(FinalBlock final_block = FinalBlock::No) {
        const int status = head.status;
        if (final_block == FinalBlock::No) {
            if (status >= 100 && status <= 199)
                return true;
            if (status >= 300 && status <= 399 && location) {
                redirect_to = location;
                return true;
            }
        }
        head_reported = true;
        if (sink->on_head) {
            Result<void> accepted = sink->on_head(head);
            if (accepted.is_error()) {
                sink_error = accepted.release_error();
                return false;
            }
        }
        return true;
    }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (transfer.head_reported)
        return length; // trailers of a chunked body
    const std::string_view line = trim_line_end(std::string_view(data, length));
    if (line.starts_with("HTTP/")) {
        transfer.head = Response{};
        transfer.location.reset();
        transfer.redirect_to.reset();
        const size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            int status = 0;
            for (size_t index = space + 1; index < line.size() && line[index] >= '0' && line[index] <= '9';
                 ++index)
                status = status * 10 + (line[index] - '0');
            transfer.head.status = status;
        }
        return length;
    }
    if (line.empty())
        return transfer.finish_block() ? length : 0;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return length;
    Header header{std::string(line.substr(0, colon)), std::string(trim_white_space(line.substr(colon + 1)))};
    // As libcurl does, an empty Location is no redirect.
    if (to_ascii_lower(header.name) == "location" && !header.value.empty() && !transfer.location)
        transfer.location = header.value;
    transfer.head.headers.push_back(std::move(header));
    return length;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (transfer.redirect_to)
        return length; // the body of a redirect is read and dropped, so the connection stays usable
    if (!transfer.head_reported && !transfer.finish_block())
        return 0;
    if (!transfer.head_reported)
        return length; // a block finish_block does not report has no body of the response
    if (!transfer.sink->on_body || length == 0)
        return length;
    Result<void> written = transfer.sink->on_body(std::string_view(data, length));
    if (written.is_error()) {
        transfer.sink_error = written.release_error();
        return 0;
    }
    return length;
}

// A link as libcurl's URL parser reads it: the whole link (a relative one resolved against
// `base`) and the three parts that make its origin.
struct LinkParts {
    std::string url;
    std::string scheme;
    std::string host;
    std::string port;

    bool same_origin(const LinkParts& other) const {
        return to_ascii_lower(scheme) == to_ascii_lower(other.scheme) &&
               to_ascii_lower(host) == to_ascii_lower(other.host) && port == other.port;
    }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr)
        return std::nullopt;
    CurlText owned(text);
    return std::string(owned.get());
}

// None when the parser refuses the link. Schemes libcurl does not know are read as well, so
// that a redirect to one is refused for its scheme, as one to ftp is. Spaces in a Location are
// percent-encoded, as libcurl's own redirect following does.
std::optional<LinkParts> parse_link(const std::optional<std::string>& base, const std::string& link) {
    CurlUrl url(curl_url());
    if (!url)
        return std::nullopt;
    const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
    if (base && curl_url_set(url.get(), CURLUPART_URL, base->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, link.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    LinkParts parts;
    auto whole = url_part(url.get(), CURLUPART_URL);
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (!whole || !scheme)
        return std::nullopt;
    parts.url = std::move(*whole);
    parts.scheme = std::move(*scheme);
    // A file: link has no host; it is refused for its scheme all the same.
    parts.host = url_part(url.get(), CURLUPART_HOST).value_or("");
    parts.port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    return parts;
}

bool is_http_scheme(std::string_view scheme) {
    const std::string lower = to_ascii_lower(scheme);
    return lower == "http" || lower == "https";
}

// Whether the link names its scheme, http or https, in any letter case. libcurl would take a
// link without a scheme for plain http (127.0.0.1:8080/latest.json), which no caller means.
bool has_http_scheme(std::string_view link) {
    const std::string lower = to_ascii_lower(link.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

// Links are read the way browsers read them (the WHATWG URL standard): C0 control characters
// and spaces at either end are not part of the link.
std::string link_for_request(std::string_view url) {
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20)
        url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20)
        url.remove_suffix(1);
    return std::string(url);
}

} // namespace

struct Client::Handle {
    CurlHandle curl;
    ClientOptions options;
    std::string trust_anchors;
};

std::optional<std::string> Response::header(std::string_view name) const {
    const std::string wanted = to_ascii_lower(name);
    for (const Header& header : headers)
        if (to_ascii_lower(header.name) == wanted)
            return header.value;
    return std::nullopt;
}

std::string Response::body_text() const { return lossy_utf8(body); }

Result<Client> Client::create(ClientOptions options) {
    if (!ensure_curl_initialised())
        return CoreError::other("the HTTP library could not be initialised");
    CurlHandle curl(curl_easy_init());
    if (!curl)
        return CoreError::other("the HTTP library gave no connection handle");
    std::string anchors = TRY(internal::trust_anchors());
    return Client(std::make_unique<Handle>(Handle{std::move(curl), std::move(options), std::move(anchors)}));
}

Client::Client(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

namespace {

// One request and its answer on the handle; the handle keeps its live connections between
// calls, so a redirect to the same server reuses the connection. `to_origin` says whether the
// request's origin-bound headers go along. libcurl's error buffer text lands in `detail`.
CURLcode perform_exchange(CURL* curl, const ClientOptions& options, std::string& trust_anchors,
                          const Request& request, const std::string& url, bool to_origin,
                          std::chrono::milliseconds timeout, Transfer& transfer, std::string& detail) {
    curl_easy_reset(curl);
    char error_buffer[CURL_ERROR_SIZE] = {};

    CurlList header_list;
    auto add_header = [&](const std::string& line) {
        curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
        if (extended) {
            (void)header_list.release();
            header_list.reset(extended);
        }
    };
    // A POST body is sent at once; libcurl would otherwise wait for "100 Continue" first.
    add_header("Expect:");
    // libcurl labels every POST body as a form unless told otherwise; a caller that sends a
    // body names its type.
    bool has_content_type = false;
    for (const Header& header : request.headers)
        has_content_type = has_content_type || to_ascii_lower(header.name) == "content-type";
    if (request.method == Method::Post && !has_content_type)
        add_header("Content-Type:");
    for (const Header& header : request.headers)
        add_header(header.name + ": " + header.value);
    if (to_origin)
        for (const Header& header : request.origin_headers)
            add_header(header.name + ": " + header.value);

    std::string range;
    if (request.range_start)
        range = std::to_string(*request.range_start) + "-";

    curl_blob anchors{trust_anchors.data(), trust_anchors.size(), CURL_BLOB_NOCOPY};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, allowed_protocols);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout.count(), 1)));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, read_size);
    // Through a proxy, libcurl hands the proxy's answer to CONNECT ("200 Connection established")
    // to the header callback as a block of its own; taken for the final response it would hide
    // the server's status and headers.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Trust exactly the compiled-in roots: without clearing CAPATH and CAINFO libcurl would
    // still consult the system store configured at its build.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &anchors);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (options.user_agent)
        curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent->c_str());
    if (!range.empty())
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    if (request.method == Method::Post) {
        // Also after a redirect the method and body stay, as the service asked for them.
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_piece);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);

    // Nothing of the request may outlive this call inside the handle.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    detail = std::string(trim_line_end(error_buffer));
    return code;
}

} // namespace

Result<StreamOutcome> Client::send_streaming(const Request& request, const BodySink& sink) {
    std::string url = link_for_request(request.url);
    // An empty link is left to libcurl, which names it a missing URL.
    if (!url.empty() && !has_http_scheme(url))
        return CoreError::other(std::string(only_http_text));
    // The origin the request's origin-bound headers belong to. The first request always goes
    // there; a link the parser cannot read gets them nowhere else.
    const std::optional<LinkParts> origin = parse_link(std::nullopt, url);
    std::optional<LinkParts> current = origin;
    const auto deadline = std::chrono::steady_clock::now() + m_handle->options.total_timeout;

    for (long redirects = 0;; ++redirects) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0)
            return CoreError::other(curl_error_text(CurlFailure{CURLE_OPERATION_TIMEDOUT, {}, redirects}));
        const bool to_origin = redirects == 0 || (origin && current && current->same_origin(*origin));

        Transfer transfer;
        transfer.sink = &sink;
        CurlFailure failure;
        failure.redirects_followed = redirects;
        failure.code = perform_exchange(m_handle->curl.get(), m_handle->options, m_handle->trust_anchors,
                                        request, url, to_origin, remaining, transfer, failure.detail);
        if (transfer.sink_error)
            return std::move(*transfer.sink_error);

        if (failure.code == CURLE_OK && transfer.redirect_to) {
            if (redirects == max_redirects)
                return CoreError::other(
                    curl_error_text(CurlFailure{CURLE_TOO_MANY_REDIRECTS, {}, redirects}));
            std::optional<LinkParts> next = parse_link(url, *transfer.redirect_to);
            if (!next)
                return CoreError::other(curl_error_text(CurlFailure{CURLE_URL_MALFORMAT, {}, redirects}));
            if (!is_http_scheme(next->scheme))
                return CoreError::other(std::string(refused_redirect_text));
            url = next->url;
            current = std::move(next);
            continue;
        }
        if (failure.code == CURLE_OK && !transfer.head_reported) {
            // The transfer ended with a block that is no final response by its looks (only
            // informational blocks, say): that block is the final response.
            if (!transfer.finish_block(Transfer::FinalBlock::Yes))
                return std::move(*transfer.sink_error);
        }
        if (!transfer.head_reported)
            return CoreError::other(curl_error_text(failure));

        StreamOutcome outcome;
        outcome.status = transfer.head.status;
        if (failure.code != CURLE_OK)
            outcome.body_error = curl_error_text(failure);
        return outcome;
    }
}

std::optional<std::uint64_t> content_length(const Response& head) {
    const std::optional<std::string> value = head.header("Content-Length");
    if (!value || value->empty() || value->size() > 19 ||
        value->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(*value);
}

Result<Response> Client::send(const Request& request) {
    Response response;
    // Set when the body is longer than the request allows; the sink then stops the transfer.
    bool too_long = false;
    const auto stop_too_long = [&]() -> Result<void> {
        too_long = true;
        return CoreError::other("body too long");
    };
    BodySink sink{
        [&](const Response& head) -> Result<void> {
            response.status = head.status;
            response.headers = head.headers;
            if (const auto announced = content_length(head); announced && *announced > request.max_body_bytes)
                return stop_too_long();
            return {};
        },
        [&](std::string_view piece) -> Result<void> {
            const uint64_t room = request.max_body_bytes - response.body.size();
            if (piece.size() > room) {
                response.body.append(piece.substr(0, static_cast<size_t>(room)));
                return stop_too_long();
            }
            response.body.append(piece);
            return {};
        },
    };
    Result<StreamOutcome> outcome = send_streaming(request, sink);
    if (too_long) {
        response.body_error = "the reply is longer than the " + std::to_string(request.max_body_bytes) +
                              " bytes allowed for it";
        return response;
    }
    if (outcome.is_error())
        return outcome.release_error();
    response.body_error = std::move(outcome->body_error);
    return response;
}

std::string status_text(int status) {
    const char* phrase = nullptr;
    switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
    }
    return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

} // namespace kiv::http
