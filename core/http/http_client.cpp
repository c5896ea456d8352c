#include "core/http/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "core/base/text.h"
#include "core/http/internal/root_certificates.h"
#include "core/platform/environment.h"
#include "core/platform/files.h"

namespace kiv::http {

namespace {

// libcurl hands the write callback at most this many bytes at a time (CURLOPT_BUFFERSIZE).
constexpr long read_size = 65536;
// Enough for every real service; a longer chain is more likely a loop.
constexpr long max_redirects = 10;
// Only these schemes may be fetched, at the start and at every redirect.
constexpr const char* allowed_protocols = "http,https";

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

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
                return "redirect to a scheme other than http or https refused";
            return "only http and https links can be fetched";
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

// The collected state of one transfer, shared with libcurl's callbacks.
struct Transfer {
    const BodySink* sink = nullptr;
    Response head; // the header block being received
    bool head_reported = false;
    bool block_has_location = false;
    std::optional<CoreError> sink_error;

    // Called at the blank line that ends a header block. Informational (1xx) blocks and
    // redirects that libcurl will follow are not the final response, unless the transfer ended
    // with that block (FinalBlock::Yes).
    enum class FinalBlock { No, Yes };
    bool finish_block(FinalBlock final_block = FinalBlock::No) {
        const int status = head.status;
        if (final_block == FinalBlock::No) {
            if (status >= 100 && status <= 199)
                return true;
            if (status >= 300 && status <= 399 && block_has_location)
                return true;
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
        transfer.block_has_location = false;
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
    if (to_ascii_lower(header.name) == "location")
        transfer.block_has_location = true;
    transfer.head.headers.push_back(std::move(header));
    return length;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (!transfer.head_reported && !transfer.finish_block())
        return 0;
    if (!transfer.sink->on_body || length == 0)
        return length;
    Result<void> written = transfer.sink->on_body(std::string_view(data, length));
    if (written.is_error()) {
        transfer.sink_error = written.release_error();
        return 0;
    }
    return length;
}

// The compiled-in roots, followed by one extra PEM file named by KIV_TEST_EXTRA_CA_PEM. The
// extra file exists for tests against a loopback server with a certificate they made; nothing
// ever turns verification off.
Result<std::string> trust_anchors() {
    std::string pem(internal::compiled_in_root_certificates());
    if (auto extra = platform::env_var("KIV_TEST_EXTRA_CA_PEM"); extra && !extra->empty()) {
        Result<std::string> extra_pem = platform::read_file(*extra);
        if (extra_pem.is_error())
            return CoreError::other("cannot read the certificate file " + *extra +
                                    " named by KIV_TEST_EXTRA_CA_PEM: " + extra_pem.error().display());
        pem += '\n';
        pem += extra_pem.value();
    }
    return pem;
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
    std::string anchors = TRY(trust_anchors());
    return Client(std::make_unique<Handle>(Handle{std::move(curl), std::move(options), std::move(anchors)}));
}

Client::Client(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<StreamOutcome> Client::send_streaming(const Request& request, const BodySink& sink) {
    CURL* curl = m_handle->curl.get();
    curl_easy_reset(curl);

    Transfer transfer;
    transfer.sink = &sink;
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

    std::string range;
    if (request.range_start)
        range = std::to_string(*request.range_start) + "-";

    curl_blob anchors{m_handle->trust_anchors.data(), m_handle->trust_anchors.size(), CURL_BLOB_NOCOPY};

    const std::string url = link_for_request(request.url);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, allowed_protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, allowed_protocols);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_handle->options.total_timeout.count()));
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
    if (m_handle->options.user_agent)
        curl_easy_setopt(curl, CURLOPT_USERAGENT, m_handle->options.user_agent->c_str());
    if (!range.empty())
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    if (request.method == Method::Post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        // Redirects after a POST keep the method, as the service asked for it.
        curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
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

    if (transfer.sink_error)
        return std::move(*transfer.sink_error);

    CurlFailure failure{code, std::string(trim_line_end(error_buffer)), 0};
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &failure.redirects_followed);

    if (code == CURLE_OK && !transfer.head_reported) {
        // The transfer ended with a block that looked like a redirect libcurl would follow (a
        // Location it did not act on): that block is the final response.
        if (!transfer.finish_block(Transfer::FinalBlock::Yes))
            return std::move(*transfer.sink_error);
    }
    if (!transfer.head_reported)
        return CoreError::other(curl_error_text(failure));

    StreamOutcome outcome;
    outcome.status = transfer.head.status;
    if (code != CURLE_OK)
        outcome.body_error = curl_error_text(failure);
    return outcome;
}

Result<Response> Client::send(const Request& request) {
    Response response;
    BodySink sink{
        [&](const Response& head) -> Result<void> {
            response.status = head.status;
            response.headers = head.headers;
            return {};
        },
        [&](std::string_view piece) -> Result<void> {
            response.body.append(piece);
            return {};
        },
    };
    StreamOutcome outcome = TRY(send_streaming(request, sink));
    response.body_error = std::move(outcome.body_error);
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
