#include "core/http/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/http/test_server.h"
#include "core/test_support/test_support.h"

namespace kiv::http {
namespace {

namespace fs = std::filesystem;
using testing::Gate;
using testing::LoopbackServer;

// A failed create() is recorded by EXPECT_TRUE but does not end the helper, because ASSERT macros
// need a function that returns void. The streamed error text is evaluated only when the check
// fails.
Client make_client(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                   std::optional<std::string> user_agent = std::nullopt) {
    Result<Client> client = Client::create(ClientOptions{timeout, std::move(user_agent)});
    EXPECT_TRUE(client.has_value()) << client.error().display();
    return client.release_value();
}

TEST(HttpClient, SendsMethodHeadersBodyAndUserAgent) {
    LoopbackServer loopback;
    // The handler writes everything it saw into the reply body, so one string comparison per case
    // covers method, headers and body. A missing User-Agent becomes "-", which tells "not sent"
    // from "sent empty"; the other two headers show nothing in both cases.
    auto echo = [](const httplib::Request& request, httplib::Response& response) {
        std::string text = request.method + "|ua=" +
                           (request.has_header("User-Agent") ? request.get_header_value("User-Agent") : "-") +
                           "|key=" + request.get_header_value("x-api-key") +
                           "|type=" + request.get_header_value("Content-Type") + "|body=" + request.body;
        // Set in mixed case and looked up below as "x-echo", which shows that Response::header
        // ignores case.
        response.set_header("X-Echo", "yes");
        response.set_content(text, "text/plain");
    };
    loopback.server().Get("/echo", echo);
    loopback.server().Post("/echo", echo);
    loopback.start();

    struct Case {
        std::string_view name;
        std::optional<std::string> user_agent;
        Request request;
        std::string expected;
    };
    // The positional values of Request are method, url, headers, body, range_start and
    // origin_headers; max_body_bytes is left at its default. The empty POST expects "type=" with
    // nothing after it: without the client's bare "Content-Type:" line libcurl would label the
    // body as a form.
    const Case cases[] = {
        {"plain GET sends no User-Agent", std::nullopt,
         Request{Method::Get, loopback.url("/echo"), {}, {}, {}, {}}, "GET|ua=-|key=|type=|body="},
        {"GET with the client's User-Agent", "KIV/1.8 (Orvane; app-update)",
         Request{Method::Get, loopback.url("/echo"), {}, {}, {}, {}},
         "GET|ua=KIV/1.8 (Orvane; app-update)|key=|type=|body="},
        {"POST with JSON body and key header", "KIV/1.5.0 (Orvane; ferrowick)",
         Request{Method::Post,
                 loopback.url("/echo"),
                 {{"Content-Type", "application/json"}, {"x-api-key", "secret"}},
                 R"({"fingerprints":[1,2]})",
                 {},
                 {}},
         R"(POST|ua=KIV/1.5.0 (Orvane; ferrowick)|key=secret|type=application/json|body={"fingerprints":[1,2]})"},
        {"POST with an empty body", std::nullopt,
         Request{Method::Post, loopback.url("/echo"), {}, {}, {}, {}}, "POST|ua=-|key=|type=|body="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The User-Agent belongs to the client's options and not to the request, so each case
        // needs a client of its own.
        Client client = make_client(std::chrono::seconds(10), c.user_agent);
        Result<Response> response = client.send(c.request);
        // ASSERT leaves the test here on failure; the checks below read through the Result and
        // need a value in it.
        ASSERT_TRUE(response.has_value()) << response.error().display();
        EXPECT_EQ(response->status, 200);
        EXPECT_TRUE(response->is_success());
        EXPECT_EQ(response->body, c.expected);
        EXPECT_FALSE(response->body_error.has_value());
        EXPECT_EQ(response->header("x-echo"), "yes");
        EXPECT_EQ(response->header("X-Missing"), std::nullopt);
    }
}

// An HTTP error status is an answer and not a failed send: send() still gives a Response, and only
// is_success() tells the two groups apart.
TEST(HttpClient, ErrorStatusesAreResponsesWithTheirBodies) {
    LoopbackServer loopback;
    loopback.server().Get(
        R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            // The first capture group of the route holds the digits of the path, so /status/404
            // answers with status 404 and the body "body of 404".
            response.status = std::stoi(request.matches[1]);
            // A 204 carries no body; the server would otherwise send one on the kept-alive connection.
            if (response.status != 204)
                response.set_content("body of " + std::string(request.matches[1]), "text/plain");
        });
    loopback.start();

    struct Case {
        int status;
        bool success;
    };
    const Case cases[] = {{200, true},  {202, true},  {204, true}, {404, false},
                          {416, false}, {429, false}, {503, false}};
    // One client serves all the cases, which also shows that nothing of one exchange leaks into
    // the next on the reused handle.
    Client client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Result<Response> response = client.send(
            Request{Method::Get, loopback.url("/status/" + std::to_string(c.status)), {}, {}, {}, {}});
        ASSERT_TRUE(response.has_value()) << response.error().display();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->is_success(), c.success);
        if (c.status != 204) {
            EXPECT_EQ(response->body_text(), "body of " + std::to_string(c.status));
        }
    }
}

// The handler always offers all ten bytes; the server library cuts out the requested part and
// picks 206 or 416 itself. The test therefore checks both the header the client sent and how it
// passes on the partial reply.
TEST(HttpClient, RangeStartAsksForTheRestOfTheResource) {
    LoopbackServer loopback;
    std::string seen_range;
    loopback.server().Get("/file", [&](const httplib::Request& request, httplib::Response& response) {
        // Noted before the reply is sent, so the test can read it once send() has returned. "-"
        // stands for a request without the header.
        seen_range = request.has_header("Range") ? request.get_header_value("Range") : "-";
        response.set_content("0123456789", "application/octet-stream");
    });
    loopback.start();

    struct Case {
        std::string_view name;
        std::optional<std::uint64_t> start;
        std::string expected_range;
        int expected_status;
        std::string expected_body;
    };
    // The content has offsets 0 to 9. Start 4 leaves "456789", start 9 leaves the single byte "9",
    // and start 10 is the first offset with nothing behind it, hence 416.
    const Case cases[] = {
        {"no range", std::nullopt, "-", 200, "0123456789"},
        {"from 4", 4, "bytes=4-", 206, "456789"},
        {"from the last byte", 9, "bytes=9-", 206, "9"},
        {"past the end", 10, "bytes=10-", 416, ""},
    };
    Client client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Response> response =
            client.send(Request{Method::Get, loopback.url("/file"), {}, {}, c.start, {}});
        ASSERT_TRUE(response.has_value()) << response.error().display();
        EXPECT_EQ(seen_range, c.expected_range);
        EXPECT_EQ(response->status, c.expected_status);
        // The body that comes with a 416 is the server library's affair and is not compared.
        if (c.expected_status != 416) {
            EXPECT_EQ(response->body, c.expected_body);
        }
    }
}

// Covers the redirect loop of send_streaming: absolute and relative targets, refused schemes, the
// redirect limit, and a 3xx answer that names no target.
TEST(HttpClient, FollowsRedirectsOnlyToHttpAndHttps) {
    LoopbackServer loopback;
    loopback.server().Get("/target", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("arrived", "text/plain");
    });
    // The target is built when the request arrives, not when the route is registered, because the
    // server's link is only complete once it has started.
    loopback.server().Get("/to-target", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(loopback.url("/target"), 302);
    });
    // A path alone is resolved against the link of the request that was redirected. This route
    // needs two hops: /relative to /to-target, then on to /target.
    loopback.server().Get("/relative", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/to-target", 301);
    });
    // The client parses this target and refuses it for its scheme, so no FTP connection is
    // attempted.
    loopback.server().Get("/to-ftp", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("ftp://127.0.0.1/pack.zip", 302);
    });
    // A file link has no host, yet it must end in the same refusal text as ftp and not in a
    // complaint about a malformed link.
    loopback.server().Get("/to-file", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("file:///etc/hostname", 302);
    });
    // Redirects to itself for ever. The client follows ten redirects, and the redirect in the
    // eleventh answer is the one that fails with "more than 10".
    loopback.server().Get("/loop", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/loop", 302);
    });
    // Without a Location there is nowhere to go, so finish_block takes this 302 for the final
    // response and its body is kept.
    loopback.server().Get("/no-location", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_content("moved, but not saying where", "text/plain");
    });
    loopback.start();

    struct Case {
        std::string_view name;
        std::string path;
        std::string expected_body; // empty when the request fails
        std::string expected_error;
    };
    const Case cases[] = {
        {"absolute redirect", "/to-target", "arrived", ""},
        {"relative then absolute", "/relative", "arrived", ""},
        {"redirect to ftp refused", "/to-ftp", "", "redirect to a scheme other than http or https refused"},
        {"redirect to file refused", "/to-file", "", "redirect to a scheme other than http or https refused"},
        {"redirect loop", "/loop", "", "too many redirects (more than 10)"},
    };
    Client client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Response> response = client.send(Request{Method::Get, loopback.url(c.path), {}, {}, {}, {}});
        // An empty expected_error marks the cases that must succeed; the others are compared by
        // error kind and by their full text.
        if (c.expected_error.empty()) {
            ASSERT_TRUE(response.has_value()) << response.error().display();
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, c.expected_body);
        } else {
            ASSERT_TRUE(response.is_error());
            EXPECT_EQ(response.error().kind(), CoreErrorKind::Other);
            EXPECT_EQ(response.error().text(), c.expected_error);
        }
    }

    // Kept out of the table because it succeeds with status 302, while the table's successes are
    // held to 200.
    Result<Response> unfollowed =
        client.send(Request{Method::Get, loopback.url("/no-location"), {}, {}, {}, {}});
    ASSERT_TRUE(unfollowed.has_value()) << unfollowed.error().display();
    EXPECT_EQ(unfollowed->status, 302);
    EXPECT_EQ(unfollowed->body, "moved, but not saying where");
}

// A credential header goes only to the origin of the link it was given with: the redirect
// target on another port gets the request without it, one back at the origin gets it again.
// Ordinary headers, the method and the body follow every redirect.
TEST(HttpClient, OriginHeadersStayWithTheirOrigin) {
    // Two servers on the same host differ only in their port, which is enough to make them two
    // origins for LinkParts::same_origin.
    LoopbackServer origin;
    LoopbackServer other;
    // Builds the final handler for either server. The name is captured as a view, which works
    // because the callers pass string literals that outlive the handler.
    auto landing = [](std::string_view where) {
        return [where](const httplib::Request& request, httplib::Response& response) {
            const std::string key =
                request.has_header("x-api-key") ? request.get_header_value("x-api-key") : "-";
            response.set_content(std::string(where) + "|" + request.method + "|key=" + key + "|plain=" +
                                     request.get_header_value("x-plain") + "|body=" + request.body,
                                 "text/plain");
        };
    };
    // Takes a function instead of a finished string, since the two servers' links can only be
    // asked for after both have started, further down.
    auto redirect = [](std::function<std::string()> target) {
        return [target](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(target(), 307);
            // The redirect's own body must not become part of the response.
            response.set_content("moved", "text/plain");
        };
    };
    // The routes of both servers are registered before either starts, because a redirect may
    // arrive at the second one as soon as the first has answered.
    origin.server().Post("/landing", landing("origin"));
    other.server().Post("/landing", landing("other"));
    origin.server().Post("/same", redirect([] { return std::string("/landing"); }));
    origin.server().Post("/elsewhere", redirect([&] { return other.url("/landing"); }));
    origin.server().Post("/away-and-back", redirect([&] { return other.url("/back"); }));
    other.server().Post("/back", redirect([&] { return origin.url("/landing"); }));
    origin.start();
    other.start();

    struct Case {
        std::string_view name;
        std::string path;
        std::string expected;
    };
    // In the last case the request goes origin, other, origin. At the middle hop the current
    // link's port differs and the key is left out; at the third the origin matches the first link
    // again, so the key returns.
    const Case cases[] = {
        {"no redirect", "/landing", "origin|POST|key=secret|plain=p|body={}"},
        {"redirect within the origin keeps the key", "/same", "origin|POST|key=secret|plain=p|body={}"},
        {"redirect to another port drops the key", "/elsewhere", "other|POST|key=-|plain=p|body={}"},
        {"back at the origin the key is sent again", "/away-and-back",
         "origin|POST|key=secret|plain=p|body={}"},
    };
    Client client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key sits in origin_headers, the last field, while x-plain sits among the ordinary
        // headers. Moving the key there would send it to every redirect target.
        Request request{Method::Post,
                        origin.url(c.path),
                        {{"Content-Type", "application/json"}, {"x-plain", "p"}},
                        "{}",
                        {},
                        {{"x-api-key", "secret"}}};
        Result<Response> response = client.send(request);
        ASSERT_TRUE(response.has_value()) << response.error().display();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, c.expected);
    }
}

// A link must name its scheme: libcurl alone would fetch 127.0.0.1:<port>/x over plain http.
TEST(HttpClient, LinksWithoutHttpOrHttpsAreNotFetched) {
    LoopbackServer loopback;
    // Incremented by the server's handler and read by the test, hence atomic.
    std::atomic<int> requests{0};
    loopback.server().Get("/x", [&](const httplib::Request&, httplib::Response& response) {
        ++requests;
        response.set_content("fetched", "text/plain");
    });
    loopback.start();
    const std::string host = "127.0.0.1:" + std::to_string(loopback.port());

    struct Case {
        std::string_view name;
        std::string url;
        bool fetched;
    };
    const Case cases[] = {
        {"host and port only", host + "/x", false},
        {"scheme-relative", "//" + host + "/x", false},
        {"colon without slashes", "http:" + host + "/x", false},
        {"http", "http://" + host + "/x", true},
        {"scheme in capitals", "HTTP://" + host + "/x", true},
        {"spaces around", "  http://" + host + "/x  ", true},
    };
    Client client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs on across the cases, so each one compares with its own starting value.
        const int before = requests;
        Result<Response> response = client.send(Request{Method::Get, c.url, {}, {}, {}, {}});
        if (c.fetched) {
            ASSERT_TRUE(response.has_value()) << response.error().display();
            EXPECT_EQ(response->body, "fetched");
            EXPECT_EQ(requests, before + 1);
        } else {
            ASSERT_TRUE(response.is_error());
            EXPECT_EQ(response.error().text(), "only http and https links can be fetched");
            // An unchanged count proves that the link was refused before anything was sent; the
            // error text alone would not show that.
            EXPECT_EQ(requests, before);
        }
    }
}

TEST(HttpClient, RefusesOtherSchemesAndReportsUnreachableServers) {
    // A server is started and destroyed again just to learn a port that was free a moment ago and
    // has no listener now.
    int closed_port = 0;
    {
        LoopbackServer gone;
        gone.start();
        closed_port = gone.port();
    }
    struct Case {
        std::string_view name;
        std::string url;
        std::string expected_start;
    };
    // The first two are refused by the client's own check and never reach libcurl. The third fails
    // inside libcurl, whose fixed message may be followed by a colon and details such as the port,
    // so only the start of the text is compared.
    const Case cases[] = {
        {"file scheme", "file:///etc/hostname", "only http and https links can be fetched"},
        {"ftp scheme", "ftp://127.0.0.1/x", "only http and https links can be fetched"},
        {"nothing listening", "http://127.0.0.1:" + std::to_string(closed_port) + "/x",
         "Couldn't connect to server"},
    };
    Client client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Response> response = client.send(Request{Method::Get, c.url, {}, {}, {}, {}});
        ASSERT_TRUE(response.is_error());
        EXPECT_TRUE(response.error().text().starts_with(c.expected_start)) << response.error().text();
    }
}

// The same timeout gives two outcomes: before the head it is an error of send(), after the head it
// is a response with a body_error that keeps what had arrived.
TEST(HttpClient, TotalTimeoutBeforeTheHeadFailsAndDuringTheBodyIsABodyError) {
    LoopbackServer loopback;
    // Holds the handlers back until the test opens it at its end, so the timeouts do not depend on
    // a sleep being long enough.
    Gate gate;
    loopback.server().Get("/silent", [&](const httplib::Request&, httplib::Response& response) {
        gate.wait();
        response.set_content("late", "text/plain");
    });
    loopback.server().Get("/stalls", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream",
                                              [&](size_t offset, httplib::DataSink& sink) {
                                                  // The library calls the provider again for each
                                                  // further piece. The first call, at offset 0,
                                                  // delivers 11 bytes; the next one comes with offset
                                                  // 11 and waits at the gate, leaving the body
                                                  // unfinished.
                                                  if (offset == 0) {
                                                      sink.write("first piece", 11);
                                                      return true;
                                                  }
                                                  gate.wait();
                                                  sink.done();
                                                  return true;
                                              });
    });
    loopback.start();

    // The limit counts anew for each send(), so the second request gets its own 300 milliseconds
    // although the first used up its share.
    Client client = make_client(std::chrono::milliseconds(300));
    Result<Response> silent = client.send(Request{Method::Get, loopback.url("/silent"), {}, {}, {}, {}});
    ASSERT_TRUE(silent.is_error());
    // libcurl's details follow in brackets and contain measured times, so only the fixed beginning
    // can be compared.
    EXPECT_TRUE(silent.error().text().starts_with("operation timed out")) << silent.error().text();

    Result<Response> stalls = client.send(Request{Method::Get, loopback.url("/stalls"), {}, {}, {}, {}});
    ASSERT_TRUE(stalls.has_value()) << stalls.error().display();
    EXPECT_EQ(stalls->status, 200);
    EXPECT_EQ(stalls->body, "first piece");
    ASSERT_TRUE(stalls->body_error.has_value());
    EXPECT_TRUE(stalls->body_error->starts_with("operation timed out")) << *stalls->body_error;
    // Lets the waiting handlers return, so that the server can finish its work when it is
    // destroyed.
    gate.open();
}

TEST(HttpClient, StreamingHandsTheHeadFirstThenPiecesOfAtMost64KiB) {
    // The pattern repeats every 251 bytes, and 65,536 is not a multiple of that (it leaves 25), so
    // a lost or swapped piece of full size would change the result. It also holds zero bytes and
    // bytes above 127, which a text-minded path would damage.
    const std::string content = [] {
        std::string bytes(300000, '\0');
        for (size_t index = 0; index < bytes.size(); ++index)
            bytes[index] = static_cast<char>(index * 7 % 251);
        return bytes;
    }();
    LoopbackServer loopback;
    loopback.server().Get("/big", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(content, "application/octet-stream");
    });
    loopback.server().Get("/empty", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("", "application/octet-stream");
    });
    loopback.start();
    Client client = make_client();

    struct Case {
        std::string_view name;
        std::string path;
        std::string expected;
    };
    // 300,000 bytes need at least five pieces of 65,536. The empty body must still produce its one
    // head, although no piece follows.
    const Case cases[] = {{"big body", "/big", content}, {"empty body", "/empty", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int heads = 0;
        std::string received;
        size_t largest_piece = 0;
        BodySink sink{
            [&](const Response& head) -> Result<void> {
                ++heads;
                EXPECT_EQ(head.status, 200);
                // Nothing may have been received yet when the head is reported.
                EXPECT_TRUE(received.empty());
                return {};
            },
            [&](std::string_view piece) -> Result<void> {
                largest_piece = std::max(largest_piece, piece.size());
                received.append(piece);
                return {};
            },
        };
        Result<StreamOutcome> outcome =
            client.send_streaming(Request{Method::Get, loopback.url(c.path), {}, {}, {}, {}}, sink);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
        EXPECT_EQ(outcome->status, 200);
        EXPECT_FALSE(outcome->body_error.has_value());
        EXPECT_EQ(heads, 1);
        // Compared inside EXPECT_TRUE, so a mismatch does not print 300,000 bytes of binary data.
        EXPECT_TRUE(received == c.expected);
        EXPECT_LE(largest_piece, 65536u);
    }

    // A sink that refuses, at the head or in the body, ends the transfer with its own error.
    struct Refusal {
        std::string_view name;
        bool refuse_head;
    };
    // The client from above is used again, also after the first refusal has broken off a transfer
    // in the middle; the next request must work all the same.
    for (const Refusal refusal : {Refusal{"head refused", true}, Refusal{"body refused", false}}) {
        SCOPED_TRACE(refusal.name);
        int pieces = 0;
        BodySink sink{
            [&](const Response&) -> Result<void> {
                if (refusal.refuse_head)
                    return CoreError::other("not this status");
                return {};
            },
            [&](std::string_view) -> Result<void> {
                ++pieces;
                return CoreError::other("disk full");
            },
        };
        Result<StreamOutcome> outcome =
            client.send_streaming(Request{Method::Get, loopback.url("/big"), {}, {}, {}, {}}, sink);
        ASSERT_TRUE(outcome.is_error());
        // The sink's own error wins over libcurl's: the callback's refusal makes libcurl report a
        // write failure, but send_streaming looks at the stored sink error first.
        EXPECT_EQ(outcome.error().text(), refusal.refuse_head ? "not this status" : "disk full");
        // A refused head means that no piece is handed over; a refused piece means that no second
        // one follows.
        EXPECT_EQ(pieces, refusal.refuse_head ? 0 : 1);
    }
}

// A body that never ends, or one announced as longer than the caller allows, is not kept whole:
// the transfer stops at the limit and the response says why.
TEST(HttpClient, BodiesAreReadOnlyUpToTheRequestsLimit) {
    LoopbackServer loopback;
    std::atomic<uint64_t> endless_bytes_sent{0};
    loopback.server().Get("/endless", [&](const httplib::Request&, httplib::Response& response) {
        // The provider never calls done(), so the chunked reply has no end and announces no
        // length. It stops only when write() reports that the client has gone.
        response.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
            static const std::string piece(65536, ' ');
            endless_bytes_sent += piece.size();
            return sink.write(piece.data(), piece.size());
        });
    });
    loopback.server().Get("/announced", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(5000, 'x'), "application/octet-stream");
    });
    loopback.start();
    Client client = make_client();

    struct Case {
        std::string_view name;
        std::string path;
        uint64_t limit;
        std::optional<std::string> expected_error;
        size_t expected_body_size;
    };
    // The endless body is found too long on arrival: the sink fills the remaining room and then
    // stops, which leaves exactly 1,048,576 bytes. The 5,000 byte reply announces its length, so a
    // limit of 4,999 refuses it at the head with an empty body, while 5,000 is not over the limit
    // and passes.
    const Case cases[] = {
        {"endless body stops at the limit", "/endless", 1 << 20,
         "the reply is longer than the 1048576 bytes allowed for it", 1 << 20},
        {"announced length over the limit reads nothing", "/announced", 4999,
         "the reply is longer than the 4999 bytes allowed for it", 0},
        {"exactly the limit is read whole", "/announced", 5000, std::nullopt, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request{Method::Get, loopback.url(c.path), {}, {}, {}, {}};
        // Set by name, because the positional values above end at origin_headers.
        request.max_body_bytes = c.limit;
        Result<Response> response = client.send(request);
        // A reply that is too long is no failed send: the status and headers are kept and the
        // reason goes into body_error.
        ASSERT_TRUE(response.has_value()) << response.error().display();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body_error, c.expected_error);
        EXPECT_EQ(response->body.size(), c.expected_body_size);
    }
    // Without a limit of its own a request is held to the default one.
    Result<Response> defaulted = client.send(Request{Method::Get, loopback.url("/endless"), {}, {}, {}, {}});
    ASSERT_TRUE(defaulted.has_value()) << defaulted.error().display();
    EXPECT_EQ(defaulted->body_error, "the reply is longer than the 16777216 bytes allowed for it");
    // 16 shifted left by 20 is 16,777,216, the number in the text above.
    EXPECT_EQ(defaulted->body.size(), default_body_limit);
    // Stopped before the count is read, so that the provider adds nothing more to it.
    loopback.stop();
    // The two endless requests accept 1 MiB and 16 MiB. The rest of the 64 MiB leaves room for
    // data that was written into socket buffers but never taken by the client.
    EXPECT_LT(endless_bytes_sent.load(), 64u << 20) << "the client stopped reading";
}

TEST(HttpClient, StatusTexts) {
    struct Case {
        int status;
        std::string_view expected;
    };
    // The last two have no entry in the table of phrases. 299 shows that even a code in the
    // success range gets the placeholder instead of a borrowed phrase.
    const Case cases[] = {
        {200, "200 OK"},
        {206, "206 Partial Content"},
        {404, "404 Not Found"},
        {416, "416 Range Not Satisfiable"},
        {418, "418 I'm a teapot"},
        {429, "429 Too Many Requests"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(status_text(c.status), c.expected);
    }
}

// A minimal reader for the decoding test. Three digits at most keep the value at 999 or less, so
// std::stoi can neither overflow nor meet a character it cannot read. Its error has the JSON kind
// and a position, both of which decode_json_body must drop.
Result<int> parse_small_number(std::string_view text) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return CoreError::json("invalid number at line 1 column 1");
    return std::stoi(std::string(text));
}

TEST(HttpClient, JsonBodyFailuresBecomeOneDecodingText) {
    struct Case {
        std::string_view name;
        std::string_view body;
        std::optional<int> expected;
    };
    // "4x" fails on its second character and the empty text on its length; both must end in the
    // same message.
    const Case cases[] = {
        {"readable", "42", 42}, {"unreadable", "4x", std::nullopt}, {"empty", "", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<int> decoded = decode_json_body<int>(c.body, parse_small_number);
        if (c.expected) {
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(decoded.value(), *c.expected);
        } else {
            ASSERT_TRUE(decoded.is_error());
            // The reader reported a JSON error; the kind changes to Other because decode_json_body
            // builds a new error instead of passing the old one on.
            EXPECT_EQ(decoded.error().kind(), CoreErrorKind::Other);
            EXPECT_EQ(decoded.error().text(), "error decoding response body");
        }
    }
}

// A self-signed certificate for 127.0.0.1, made with the openssl command in a scratch folder of
// its own, which goes with the object.
struct TestCertificate {
    TestCertificate() {
        // The key is left unencrypted so that the server can load it without a passphrase. The
        // address is also given as a subjectAltName, which the client's host check needs for a
        // link to an IP address. The single quotes keep paths with spaces in one piece.
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key.string() + "' -out '" + certificate.string() + "' 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        // The folder doubles as an OpenSSL certificate folder: the certificate under its hash name.
        const std::string link =
            "cd '" + folder.string() +
            "' && ln -sf certificate.pem \"$(openssl x509 -hash -noout -in certificate.pem).0\"";
        // OpenSSL finds a certificate in a folder by the hash of its subject plus a number, here
        // ".0"; without this link, pointing SSL_CERT_DIR at the folder would prove nothing.
        EXPECT_EQ(std::system(link.c_str()), 0);
    }

    // Members are initialised in the order of their declaration: the scratch folder must come
    // first, as the paths below are built from it, and all of them are ready when the
    // constructor's body runs the commands.
    test_support::ScratchFolder scratch{"tls"};
    fs::path folder = scratch.path();
    fs::path certificate = folder / "certificate.pem";
    fs::path key = folder / "key.pem";
};

using ScopedEnvironment = test_support::ScopedEnv;

// Three blocks, each with its own environment and its own client: the system store is ignored, the
// extra certificate is accepted, and an unreadable extra file fails at once.
TEST(HttpClient, TlsTrustsTheCompiledInRootsAndOneExtraTestCertificate) {
    const TestCertificate made;
    LoopbackServer loopback(made.certificate.string(), made.key.string());
    loopback.server().Get("/secure", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("over tls", "text/plain");
    });
    loopback.start();
    const Request request{Method::Get, loopback.url("/secure"), {}, {}, {}, {}};
    // Guards the test itself: over plain http the accepting case would pass without any
    // certificate being checked.
    ASSERT_TRUE(request.url.starts_with("https://127.0.0.1:"));

    {
        // Without the extra certificate the self-signed server is not trusted, not even when the
        // machine's own store (here OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR) would trust it.
        ScopedEnvironment system_file("SSL_CERT_FILE", made.certificate.string());
        ScopedEnvironment system_dir("SSL_CERT_DIR", made.folder.string());
        // Created inside the block, while both variables point at the certificate, so the refusal
        // shows that they have no effect.
        Client client = make_client();
        Result<Response> refused = client.send(request);
        ASSERT_TRUE(refused.is_error());
        EXPECT_NE(refused.error().text().find("certificate"), std::string::npos) << refused.error().text();
    }
    {
        ScopedEnvironment extra("KIV_TEST_EXTRA_CA_PEM", made.certificate.string());
        // The variable must be set before this line: create() loads the trust anchors once and the
        // client keeps them for all its requests.
        Client client = make_client();
        Result<Response> accepted = client.send(request);
        ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
        EXPECT_EQ(accepted->body, "over tls");
    }
    {
        ScopedEnvironment extra("KIV_TEST_EXTRA_CA_PEM", (made.folder / "missing.pem").string());
        // A missing file makes create() itself fail, instead of leaving a client that silently
        // trusts fewer roots.
        Result<Client> client = Client::create(ClientOptions{});
        ASSERT_TRUE(client.is_error());
        EXPECT_TRUE(client.error().text().starts_with("cannot read the certificate file "))
            << client.error().text();
    }
    loopback.stop();
}

// A tunnelling proxy on 127.0.0.1 for the tests: it answers "CONNECT 127.0.0.1:<port>" with
// "200 Connection established" and then relays bytes both ways, one connection at a time. It
// refuses to connect anywhere but 127.0.0.1.
class ConnectProxy {
public:
    // The port in the address stays 0, so the system picks a free one, and getsockname reads it
    // back. The thread starts last, when the listening socket and the port are in place.
    ConnectProxy() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("test proxy could not listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The object owns a socket and a running thread that holds a pointer to it, so it must not be
    // copied.
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;
    ~ConnectProxy() {
        // The order matters: the flag makes the thread's loops end, join waits for that, and only
        // then is the socket closed that the thread was polling.
        m_stopping = true;
        m_thread.join();
        ::close(m_listener);
    }
    int port() const { return m_port; }
    // Counts the CONNECT requests that reached their target; a refused or failed one is not
    // included.
    int tunnels() const { return m_tunnels; }

private:
    // Waits for readability in short slices so that the destructor's flag is seen.
    bool readable(int socket) {
        // Each wait lasts at most 50 milliseconds before the flag is read again. A hang-up or an
        // error also counts as readable; the call that follows then reports it.
        while (!m_stopping) {
            pollfd wanted{socket, POLLIN, 0};
            if (::poll(&wanted, 1, 50) > 0)
                return true;
        }
        return false;
    }

    // Serves one connection to its end before accepting the next; later ones wait in the listen
    // queue. This function closes the client's socket, whichever way tunnel() returns.
    void serve() {
        while (readable(m_listener)) {
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                continue;
            tunnel(client);
            ::close(client);
        }
    }

    // Reads the CONNECT request, connects to the named port, answers, and then relays until one
    // side closes or the proxy is stopped. It closes the upstream socket itself but leaves the
    // client's to serve().
    void tunnel(int client) {
        std::string head;
        char buffer[16384];
        // TCP may deliver the request in several parts, so reading goes on until the blank line
        // that ends the header block.
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!readable(client))
                return;
            const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
            if (count <= 0)
                return;
            head.append(buffer, size_t(count));
        }
        const std::string prefix = "CONNECT 127.0.0.1:";
        // A request for another host gets no answer; the connection is simply closed.
        if (!head.starts_with(prefix))
            return;
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(uint16_t(std::stoi(head.substr(prefix.size()))));
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            if (upstream >= 0)
                ::close(upstream);
            return;
        }
        // Counted before the answer goes out, so a client that has received a reply through the
        // tunnel is already in the count.
        ++m_tunnels;
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        ::send(client, established.data(), established.size(), MSG_NOSIGNAL);
        pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        while (!m_stopping) {
            // After 50 quiet milliseconds the loop goes round only to look at the flag.
            if (::poll(both, 2, 50) <= 0)
                continue;
            bool closed = false;
            // The two entries are each other's peer: what is read from side 0 is sent to side 1,
            // and the reverse, as 1 - side gives the other index.
            for (int side = 0; side < 2 && !closed; ++side) {
                // A hang-up or an error is followed up as well, since only recv shows whether data
                // is left or the side is finished.
                if (!(both[side].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t count = ::recv(both[side].fd, buffer, sizeof buffer, 0);
                // A closed side, a read error or an incomplete send ends the tunnel. MSG_NOSIGNAL
                // turns writing to a closed peer into a failed send, where the default signal
                // would end the test process.
                closed =
                    count <= 0 || ::send(both[1 - side].fd, buffer, size_t(count), MSG_NOSIGNAL) != count;
            }
            if (closed)
                break;
        }
        ::close(upstream);
    }

    int m_listener = -1;
    int m_port = 0;
    // Written by the destructor and read by the proxy's thread.
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_tunnels{0};
    std::thread m_thread;
};

// Through a proxy an https request first gets the proxy's own "200 Connection established"
// answer to CONNECT; the response is the server's, after that, with its own status and headers.
TEST(HttpClient, ResponseThroughATunnellingProxyIsTheServers) {
    const TestCertificate made;
    LoopbackServer loopback(made.certificate.string(), made.key.string());
    loopback.server().Get("/file", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("0123456789", "application/octet-stream");
    });
    loopback.start();
    ConnectProxy proxy;
    ScopedEnvironment extra("KIV_TEST_EXTRA_CA_PEM", made.certificate.string());
    ScopedEnvironment proxy_setting("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    // The loopback server opts its address out of any proxy; this test wants the proxy.
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");

    struct Case {
        std::string_view name;
        std::string path;
        std::optional<std::uint64_t> range_start;
        int status;
        std::string body;
    };
    // Each case would look different if the proxy's answer were taken for the response: the status
    // would be 200 also for the 206 and the 404.
    const Case cases[] = {
        {"whole file", "/file", std::nullopt, 200, "0123456789"},
        {"rest of the file", "/file", 4, 206, "456789"},
        {"missing file", "/missing", std::nullopt, 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case opens a new tunnel; a shared one would reuse its live
        // connection. Its end at the close of the loop body also ends the tunnel, which the proxy
        // needs before it can accept the next connection.
        Client client = make_client();
        Request request{Method::Get, loopback.url(c.path), {}, {}, c.range_start, {}};
        Result<Response> response = client.send(request);
        ASSERT_TRUE(response.has_value()) << response.error().display();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        if (c.status == 206) {
            // Bytes 4 to 9 of 10: a header that only the server sends, so the headers too are the
            // server's and not the proxy's.
            EXPECT_EQ(response->header("Content-Range"), std::optional<std::string>("bytes 4-9/10"));
        }
    }
    // Three cases with one tunnel each; a smaller number would mean that a request went straight
    // to the server and tested nothing here.
    EXPECT_EQ(proxy.tunnels(), 3) << "every request went through the proxy";
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    loopback.stop();
}

} // namespace
} // namespace kiv::http
