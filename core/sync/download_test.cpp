/*
 * Runs the downloader and the cache of update packs against HTTP servers that live in the same
 * process, and checks each call from three sides: the result or error text, the requests the
 * server saw, and the files left on disk. DownloadServer and SharedLinkServer play the servers and
 * log requests from their handlers; the tests read those logs back as copies. Most tests walk a
 * table of rows against one server, so they note the log's length before a call and compare only
 * what came after. The files a broken download would leave are either written by hand with
 * write_part_file or produced by a handler that drops the connection. The PackCache fixture adds a
 * private base folder and temp folder, so what one test caches is not met by another.
 */
#include "core/sync/download.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "core/http/test_server.h"
#include "core/platform/work_folder.h"
#include "core/sync/internal/validators_file.h"
#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using http::testing::Gate;
using http::testing::LoopbackServer;
using test_pack::ScratchFolder;

// Written as an escape, so the expected note does not depend on how an editor saves this source.
const std::string em_dash = "\u2014";

// Gives bytes whose value tells their position: with seed 7 they run 7, 14, 21 and so on, modulo
// 251. As 251 is prime the pattern repeats only after 251 bytes, so a piece written at the wrong
// offset differs from the expected content unless it is shifted by a multiple of 251. The resume
// offsets used below, such as 2500, 30000 and 123457, are no such multiples.
std::string numbered_bytes(size_t size, unsigned seed = 7) {
    std::string bytes(size, '\0');
    for (size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>((index * seed + seed) % 251);
    return bytes;
}

std::string slurp(const fs::path& path) { return test_pack::read_file(path); }

using test_support::write_file;

// The ETag every response of the test servers below carries unless a test changes the version.
const std::string served_tag = "\"v1\"";

// A part file as a download that broke off leaves it: its bytes, and the validator of the response
// they came from kept beside it, without which nothing is resumed.
void write_part_file(const fs::path& part, std::string_view bytes, const std::string& etag = served_tag) {
    write_file(part, bytes);
    // Only an ETag is kept, so that is what a resume has to send in If-Range. A failed ASSERT in a
    // helper returns from the helper alone: the calling test is marked as failed but runs on.
    ASSERT_TRUE(
        internal::write_validators_file(resume_validator_path_for(part), Validators{etag, std::nullopt}));
}

// A sparse part file of `size` bytes with its validator.
void write_sparse_part_file(const fs::path& part, std::uint64_t size) {
    // The validator is written for an empty file and the file is grown afterwards. That works
    // because the offset of a resume comes from the part file's length, while the validator only
    // names the version. Growing a file with resize_file fills it with zeros and, on file systems
    // with sparse files, takes almost no disk space, so even a part file of 1 GiB costs little.
    write_part_file(part, "");
    fs::resize_file(part, size);
}

// The Range header of every request a server saw ("-" for none), in order.
class RequestLog {
public:
    // Called from the handlers, which run on the server's threads while the test thread reads,
    // hence the lock. One call adds one entry to each list, so the same index in the lists means
    // the same request.
    void record(const httplib::Request& request) {
        std::lock_guard lock(m_mutex);
        // The "-" keeps a request without the header apart from one whose header is present but
        // empty.
        m_ranges.push_back(request.has_header("Range") ? request.get_header_value("Range") : "-");
        m_if_ranges.push_back(request.has_header("If-Range") ? request.get_header_value("If-Range") : "-");
        // A missing User-Agent is recorded as an empty text, which fails the comparison with the
        // expected agent just as a wrong one does.
        m_user_agents.push_back(request.get_header_value("User-Agent"));
    }
    std::vector<std::string> if_ranges() const {
        std::lock_guard lock(m_mutex);
        return m_if_ranges;
    }
    // Returns a copy made under the lock, so the caller can hold it and index it while the server
    // goes on recording.
    std::vector<std::string> ranges() const {
        std::lock_guard lock(m_mutex);
        return m_ranges;
    }
    std::vector<std::string> user_agents() const {
        std::lock_guard lock(m_mutex);
        return m_user_agents;
    }

private:
    // Mutable because the const getters have to lock it too.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_ranges;
    std::vector<std::string> m_if_ranges;
    std::vector<std::string> m_user_agents;
};

// A server holding one resource under several behaviours:
//   /file      honours Range (206, 416 past the end)
//   /ignores   always answers 200 with the whole resource
//   /missing   404
//   /to-file   302 to /file;  /to-ftp  302 to an ftp link
//   /drops     honours Range, but a request from offset 0 breaks off after half the resource
//   /stalls    sends the first 1,000 bytes, then waits for the gate
// Every response names the resource's version in its ETag (served_tag); none of the handlers
// looks at If-Range.
class DownloadServer {
public:
    // Registers the handlers and starts the server. The content has to be in place before the
    // first request, and a handler that sends a fixed piece relies on its size: /stalls reads
    // 1,000 bytes from it.
    explicit DownloadServer(std::string content) : m_content(std::move(content)) {
        httplib::Server& server = m_loopback.server();
        // Runs for each routed response, error answers and redirects included, so the handlers
        // need not set the ETag themselves. Without it a download that broke off would have no
        // validator to keep, and the next call would start from zero instead of resuming.
        server.set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
            response.set_header("ETag", served_tag);
        });
        // Hands over the whole resource and leaves the status unset, which lets httplib apply the
        // Range header itself. With 200,000 bytes held, "bytes=123457-" gives a 206 with the last
        // 76,543 bytes, while "bytes=200000-" starts past the end and gives a 416.
        auto serve = [this](const httplib::Request& request, httplib::Response& response) {
            m_log.record(request);
            response.set_content(m_content, "application/octet-stream");
        };
        server.Get("/file", serve);
        server.Get("/pack.zip", serve);
        server.Get("/ignores", [this](const httplib::Request& request, httplib::Response& response) {
            m_log.record(request);
            response.status = 200; // left unset, the server would call a range answer 206
            send_whole(response);
        });
        // Sends as many bytes as the link's size parameter says, whatever offset was asked for, so
        // a test chooses the final length of a part file by the part file it prepares and not by a
        // resource of that size.
        server.Get("/pieces", [this](const httplib::Request& request, httplib::Response& response) {
            m_log.record(request);
            // The parameter is required: std::stoul throws on an empty text, so a link to /pieces
            // without size=N would not get the answer described here.
            const size_t size = std::stoul(request.get_param_value("size"));
            response.status = request.has_header("Range") ? 206 : 200;
            if (request.has_header("Range")) {
                // Cuts off the six characters of "bytes=", and std::stoull stops by itself at the
                // trailing dash: "bytes=1073741804-" gives 1073741804. This fits the open-ended
                // ranges the downloader sends, not a list of ranges.
                const uint64_t start = std::stoull(request.get_header_value("Range").substr(6));
                // No total and no Content-Length: only the bytes that arrive tell the size.
                response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                         std::to_string(start + size - 1) + "/*");
            }
            // A chunked body carries no Content-Length, so the size cap can only be enforced by
            // counting the bytes that arrive.
            response.set_chunked_content_provider("application/octet-stream",
                                                  [size](size_t offset, httplib::DataSink& sink) {
                                                      // The provider is asked for more until done() is
                                                      // called, so the offset check makes sure that the
                                                      // body goes out once. For size=0 nothing is written
                                                      // and done() alone ends an empty body.
                                                      if (offset == 0 && size > 0)
                                                          sink.write(std::string(size, 'p').data(), size);
                                                      sink.done();
                                                      return true;
                                                  });
        });
        // Answers a range request with 206 and the whole resource, as a broken server or proxy
        // does: with a Content-Range from byte 0 (/from-zero) or none at all (/no-range-header).
        const auto whole_as_206 = [this](bool with_header) {
            // Returns a handler for one of the two broken answers. The flag is captured by value
            // because the parameter of the outer lambda is gone by the time a request arrives.
            return [this, with_header](const httplib::Request& request, httplib::Response& response) {
                m_log.record(request);
                // Only a range request is answered wrongly. The plain request that follows once
                // the part file has been dropped gets a regular 200, so the download can still
                // succeed on its retry.
                response.status = request.has_header("Range") ? 206 : 200;
                if (request.has_header("Range") && with_header)
                    response.set_header("Content-Range", "bytes 0-" + std::to_string(m_content.size() - 1) +
                                                             "/" + std::to_string(m_content.size()));
                send_whole(response);
            };
        };
        server.Get("/from-zero", whole_as_206(true));
        server.Get("/no-range-header", whole_as_206(false));
        server.Get("/missing", [this](const httplib::Request& request, httplib::Response& response) {
            m_log.record(request);
            response.status = 404;
            response.set_content("no such pack", "text/plain");
        });
        server.Get("/to-file", [this](const httplib::Request& request, httplib::Response& response) {
            // The request is logged here and, once the redirect is followed, again by /file, so
            // one download through this path adds two entries to the log.
            m_log.record(request);
            response.set_redirect("/file", 302);
        });
        server.Get("/to-ftp", [this](const httplib::Request& request, httplib::Response& response) {
            m_log.record(request);
            // Only this first hop reaches the server; the refusal of the ftp target happens in the
            // client, before anything is sent to it.
            response.set_redirect("ftp://127.0.0.1/pack.zip", 302);
        });
        server.Get("/drops", [this](const httplib::Request& request, httplib::Response& response) {
            m_log.record(request);
            if (request.has_header("Range")) {
                // A resume gets its slice as from /file, so a download broken off by this path can
                // be completed by calling the same link again.
                response.set_content(m_content, "application/octet-stream");
                return;
            }
            // The full length is announced but only half is delivered: for 5,000 bytes the client
            // is promised 5,000 and gets 2,500 before the connection ends. That gap is what makes
            // the client see a broken body and not a short resource.
            response.set_content_provider(m_content.size(), "application/octet-stream",
                                          [this](size_t offset, size_t, httplib::DataSink& sink) {
                                              if (offset > 0)
                                                  return false; // the connection drops
                                              sink.write(m_content.data(), m_content.size() / 2);
                                              return true;
                                          });
        });
        server.Get("/stalls", [this](const httplib::Request& request, httplib::Response& response) {
            m_log.record(request);
            // Sends a beginning and then keeps the connection open without sending or closing, so
            // only the client's own time limit can end the download.
            response.set_chunked_content_provider("application/octet-stream",
                                                  [this](size_t offset, httplib::DataSink& sink) {
                                                      if (offset == 0) {
                                                          sink.write(m_content.data(), 1000);
                                                          return true;
                                                      }
                                                      // Holds the server's thread until the destructor
                                                      // opens the gate.
                                                      m_gate.wait();
                                                      sink.done();
                                                      return true;
                                                  });
        });
        // Comes last, when all handlers are registered, so no request can arrive at a server that
        // is only half set up.
        m_loopback.start();
    }
    // The gate is opened before the server is stopped. A /stalls handler may still be waiting on
    // it, because the client has long given up by then, and that handler cannot return until the
    // gate opens.
    ~DownloadServer() {
        m_gate.open();
        m_loopback.stop();
    }

    std::string url(const std::string& path) const { return m_loopback.url(path); }
    const RequestLog& log() const { return m_log; }
    void set_content(std::string content) { m_content = std::move(content); }

private:
    // The whole resource as the body, whatever range was asked for.
    void send_whole(httplib::Response& response) {
        // Chunked and without a known length, so the body is not cut down to the requested range
        // as set_content would be.
        response.set_chunked_content_provider("application/octet-stream",
                                              [this](size_t offset, httplib::DataSink& sink) {
                                                  if (offset == 0)
                                                      sink.write(m_content.data(), m_content.size());
                                                  sink.done();
                                                  return true;
                                              });
    }

    std::string m_content;
    RequestLog m_log;
    Gate m_gate;
    // Declared last and so destroyed first: the handlers it runs use the content, the log and the
    // gate above through the captured this pointer.
    LoopbackServer m_loopback;
};

TEST(Download, PartPathReplacesTheExtension) {
    struct Case {
        std::string_view name;
        fs::path destination;
        fs::path expected;
    };
    // Only what follows the last dot counts as the extension, so "example-1.9.0-setup.exe" keeps
    // the dots of its version. The last row appends instead of replacing, since a destination
    // ending in .part would otherwise be its own part file and the final move would have nothing
    // to do.
    const Case cases[] = {
        {"zip", "/cache/pack.zip", "/cache/pack.part"},
        {"installer with dotted version", "updates/example-1.9.0-setup.exe",
         "updates/example-1.9.0-setup.part"},
        {"no extension", "/cache/pack", "/cache/pack.part"},
        {"already part is not its own part file", "/cache/pack.part", "/cache/pack.part.part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(part_path_for(c.destination), c.expected);
    }
}

TEST(Download, Sha256HexOfBytesAndFiles) {
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string_view expected;
    };
    // The digests are the well-known SHA-256 results for these inputs, written out and not
    // computed, so an error shared by both hashing functions would still be noticed.
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"one million a (several read pieces)", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    ScratchFolder folder("sha256");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same bytes are hashed once from memory and once from a file, and both have to give
        // the written digest. The million-byte row makes the reading of the file continue over
        // more than one piece.
        EXPECT_EQ(sha256_hex(c.bytes), c.expected);
        write_file(folder / "content.bin", c.bytes);
        const Result<std::string> from_file = sha256_file_hex(folder / "content.bin");
        ASSERT_TRUE(from_file.has_value()) << from_file.error().display();
        EXPECT_EQ(from_file.value(), c.expected);
    }
    // A file that is not there has to come back as an error that callers can recognise as
    // not-found, not as the digest of empty content.
    const Result<std::string> missing = sha256_file_hex(folder / "missing.bin");
    ASSERT_TRUE(missing.is_error());
    EXPECT_TRUE(missing.error().is_not_found());
}

// Each row: what lies in the part file before, which resource is asked for, and what the server
// saw and the destination holds after download_to_file.
TEST(Download, FetchesResumesAndRestarts) {
    const std::string content = numbered_bytes(200000);
    DownloadServer server(content);
    struct Case {
        std::string_view name;
        std::string path;
        std::optional<std::string> part_before;
        std::vector<std::string> expected_ranges;
    };
    // The expected ranges show how a row was solved, which the final content alone would not. The
    // 24 bytes of the stale text lead to "bytes=24-", and the 200 answer then replaces them. A
    // part file already holding all 200,000 bytes is not taken as finished: it asks for
    // "bytes=200000-", gets a 416, is deleted, and the retry fetches everything with a plain
    // request. The redirect row has two entries because both hops are logged.
    const Case cases[] = {
        {"fresh download", "/file", std::nullopt, {"-"}},
        {"empty part file starts from zero", "/file", "", {"-"}},
        {"resume from the part file's length", "/file", content.substr(0, 123457), {"bytes=123457-"}},
        {"server ignoring Range restarts the file", "/ignores", "stale bytes that must go", {"bytes=24-"}},
        {"416 deletes the part file and the retry starts over", "/file", content, {"bytes=200000-", "-"}},
        {"206 from byte 0 is not appended: the retry starts over",
         "/from-zero",
         content.substr(0, 123457),
         {"bytes=123457-", "-"}},
        {"206 without Content-Range starts over",
         "/no-range-header",
         content.substr(0, 5),
         {"bytes=5-", "-"}},
        {"redirect to http followed", "/to-file", std::nullopt, {"-", "-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder("fetch");
        // In the rows without a part file the "cache" folder does not exist yet, so the download
        // has to create it.
        const fs::path destination = folder / "cache" / "pack.zip";
        if (c.part_before)
            write_part_file(part_path_for(destination), *c.part_before);
        // One server serves all rows and its log only grows, so the requests of this row are those
        // after the present length.
        const size_t requests_before = server.log().ranges().size();

        const Result<void> downloaded = download_to_file(server.url(c.path), destination);

        ASSERT_TRUE(downloaded.has_value()) << downloaded.error().display();
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both texts of 200,000 bytes
        // on a mismatch.
        EXPECT_TRUE(slurp(destination) == content);
        EXPECT_FALSE(fs::exists(part_path_for(destination)));
        const std::vector<std::string> ranges = server.log().ranges();
        EXPECT_EQ(std::vector<std::string>(ranges.begin() + requests_before, ranges.end()),
                  c.expected_ranges);
    }
    // Looks at the whole log at once, so resumes, retries and redirected requests have to carry
    // the same agent as first requests.
    for (const std::string& user_agent : server.log().user_agents())
        EXPECT_EQ(user_agent, "KIV/1.5.0 (Orvane; ferrowick)");
}

// A download that starts from the beginning makes its part file anew: a part file that is a
// second name of another file (a hard link) is replaced, and that file keeps its bytes, whether
// the part file was empty or a server sent the whole resource to a resume.
TEST(Download, StartingOverMakesANewPartFileAndWritesIntoNoOtherFile) {
    const std::string content = numbered_bytes(20000);
    DownloadServer server(content);
    struct Case {
        std::string_view name;
        std::string path;
        std::string other_bytes; // what the other file, and so the part file, holds before
    };
    const Case cases[] = {
        {"an empty part file", "/file", ""},
        {"a server ignoring Range", "/ignores", "the other file's own bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder("part-anew");
        const fs::path destination = folder / "cache" / "pack.zip";
        write_file(folder / "cache" / "other.bin", c.other_bytes);
        // After this the part file and other.bin are two names of one file, so truncating or
        // writing through the part file's name would change other.bin as well. Only taking that
        // name away and creating a new file under it leaves other.bin with its bytes. The link
        // needs its folder to exist, which writing other.bin has already seen to.
        fs::create_hard_link(folder / "cache" / "other.bin", part_path_for(destination));

        const Result<void> downloaded = download_to_file(server.url(c.path), destination);

        ASSERT_TRUE(downloaded.has_value()) << downloaded.error().display();
        EXPECT_TRUE(slurp(destination) == content);
        EXPECT_TRUE(slurp(folder / "cache" / "other.bin") == c.other_bytes)
            << "the other file was written into";
    }
}

// Calls the single fetching step directly. Through download_file a refusal would be followed by a
// second request and by notes in the error, which would hide what one attempt says and leaves
// behind.
TEST(Download, ResumableStepReportsRefusalsAndLeavesThePartFileAsTheRulesSay) {
    const std::string content = numbered_bytes(5000);
    DownloadServer server(content);
    struct Case {
        std::string_view name;
        std::string path;
        std::optional<std::string> part_before;
        std::string expected_error; // "{url}" stands for the link
        // Three outcomes are told apart: no value means that no part file may exist, an empty text
        // means that an empty one must still be there, and other text is its exact content.
        std::optional<std::string> expected_part_after;
        bool with_validator = true; // the part file as a download that broke off leaves it
    };
    // The same 404 reads differently by offset: with "abc" and its validator the request starts at
    // byte 3 and the error speaks of a refused resume, while at offset zero it is a plain failed
    // download. The last row has "abc" without a validator and gets the plain text, which shows
    // that the request started from zero. The dropped row keeps 2,500 bytes, half of the 5,000
    // held by the server.
    const Case cases[] = {
        {"404 at offset zero", "/missing", std::nullopt, "Download failed (404 Not Found): {url}",
         std::nullopt},
        {"404 at a positive offset is a refused resume", "/missing", "abc",
         "Server does not support resume (404 Not Found): {url}", std::nullopt},
        {"416 deletes the part file", "/file", content,
         "Server does not support resume (416 Range Not Satisfiable): {url}", std::nullopt},
        {"404 leaves an existing empty part file", "/missing", "", "Download failed (404 Not Found): {url}",
         ""},
        {"redirect to ftp refused", "/to-ftp", std::nullopt,
         "Failed to download {url}: redirect to a scheme other than http or https refused", std::nullopt},
        {"dropped connection keeps what arrived", "/drops", std::nullopt,
         "Failed to read download from {url}: ", content.substr(0, 2500)},
        {"206 at the wrong place deletes the part file", "/from-zero", "abc",
         "Server resumed the download at the wrong place (bytes 0-4999/5000 for a part file of 3 bytes): "
         "{url}",
         std::nullopt},
        {"a part file without its validator is never resumed", "/missing", "abc",
         "Download failed (404 Not Found): {url}", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder("resumable");
        const fs::path part = folder / "pack.part";
        // The two branches differ only in the validator beside the part file, and that alone
        // decides whether the bytes may be resumed.
        if (c.part_before && c.with_validator)
            write_part_file(part, *c.part_before);
        else if (c.part_before)
            write_file(part, *c.part_before);
        const std::string url = server.url(c.path);

        const Result<void> result = http_download_resumable(url, part, SizeCap::On);

        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().kind(), CoreErrorKind::Other);
        std::string expected = c.expected_error;
        // Swaps the five characters of "{url}" for the real link, whose port is not known when the
        // table is written. Each expected text has to contain the marker: if find returned npos,
        // replace would throw std::out_of_range.
        expected.replace(expected.find("{url}"), 5, url);
        // Only the beginning is compared, since the text of a broken connection goes on with a
        // reason that comes from below the downloader.
        EXPECT_TRUE(result.error().text().starts_with(expected)) << result.error().text();
        if (c.expected_part_after) {
            ASSERT_TRUE(fs::is_regular_file(part));
            EXPECT_TRUE(slurp(part) == *c.expected_part_after);
        } else {
            EXPECT_FALSE(fs::exists(part));
        }
    }
}

TEST(Download, FailuresKeepThePartFileWithANoteOrAreRetriedOnce) {
    const std::string content = numbered_bytes(5000);
    DownloadServer server(content);
    struct Case {
        std::string_view name;
        std::string path;
        ResumeNote note;
        std::string expected_start; // "{url}" stands for the link
        bool part_kept;
        size_t expected_requests;
    };
    // Whether a second request follows depends on what the failure left behind. After a 404 or a
    // refused redirect there is no part file, so the download is tried once more and two requests
    // are counted. After a dropped connection 2,500 bytes remain, so the call ends after one
    // request and leaves the rest to a later call.
    const Case cases[] = {
        {"404 retried once without a note", "/missing", ResumeNote::Retry,
         "Download failed (404 Not Found): {url}", false, 2},
        {"refused redirect retried once", "/to-ftp", ResumeNote::RetryImport,
         "Failed to download {url}: ", false, 2},
        {"dropped pack download keeps its part file", "/drops", ResumeNote::Retry,
         "Failed to read download from {url}: ", true, 1},
        {"dropped jar download keeps its part file", "/drops", ResumeNote::RetryImport,
         "Failed to read download from {url}: ", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder("notes");
        const fs::path destination = folder / "mod.jar";
        const fs::path part = part_path_for(destination);
        const std::string url = server.url(c.path);
        const size_t requests_before = server.log().ranges().size();

        DownloadOptions options;
        options.resume_note = c.note;
        const auto result = download_file(url, destination, options);

        ASSERT_TRUE(result.is_error());
        std::string expected = c.expected_start;
        expected.replace(expected.find("{url}"), 5, url);
        const std::string& text = result.error().text();
        EXPECT_TRUE(text.starts_with(expected)) << text;
        const std::string note =
            " (partial download saved to " + part.string() + " " + em_dash + " " +
            (c.note == ResumeNote::Retry ? "retry to resume" : "retry import to resume") + ")";
        // Two checks are needed for the rows without a part file: that the error does not end in
        // this exact note, and that no note of another wording or place has slipped in.
        EXPECT_EQ(text.ends_with(note), c.part_kept) << text;
        EXPECT_EQ(text.find("partial download") != std::string::npos, c.part_kept) << text;
        EXPECT_EQ(fs::exists(part), c.part_kept);
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_EQ(server.log().ranges().size() - requests_before, c.expected_requests);

        if (c.part_kept) {
            // The kept part file is resumed by the next call and the download completes.
            const auto resumed = download_file(url, destination, options);
            ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
            // The first 2,500 bytes are not fetched again. This also shows that the broken
            // response's ETag was stored beside the part file, because without a validator the
            // range would have been "-".
            EXPECT_EQ(server.log().ranges().back(), "bytes=2500-");
            EXPECT_TRUE(slurp(destination) == content);
        }
    }
}

TEST(Download, TimeoutDuringTheBodyKeepsThePartFileWithTheNote) {
    const std::string content = numbered_bytes(5000);
    DownloadServer server(content);
    ScratchFolder folder("timeout");
    const fs::path destination = folder / "pack.zip";
    // Filled by position: cap, expected digest, note, time limit. A field added to DownloadOptions
    // ahead of the time limit would shift these values. The 300 milliseconds only have to be long
    // enough for the first 1,000 bytes to arrive.
    DownloadOptions options{SizeCap::On, std::nullopt, ResumeNote::Retry, std::chrono::milliseconds(300)};

    const auto result = download_file(server.url("/stalls"), destination, options);

    ASSERT_TRUE(result.is_error());
    const std::string& text = result.error().text();
    EXPECT_TRUE(
        text.starts_with("Failed to read download from " + server.url("/stalls") + ": operation timed out"))
        << text;
    EXPECT_TRUE(text.ends_with(" (partial download saved to " + part_path_for(destination).string() + " " +
                               em_dash + " retry to resume)"))
        << text;
    // What came before the time limit has been written and is kept, here exactly the first piece
    // that /stalls sends.
    EXPECT_TRUE(slurp(part_path_for(destination)) == content.substr(0, 1000));
    // Running out of time is no reason for a second attempt within the call, since a part file is
    // there to be resumed.
    EXPECT_EQ(server.log().ranges().size(), 1u);
}

TEST(Download, VerifiesTheSha256Exactly) {
    const std::string content = numbered_bytes(7000);
    const std::string digest = sha256_hex(content);
    // The same digest in capitals stands for the same bytes but has to be refused, because the
    // expected text is compared character by character and not as a number.
    std::string upper_digest = digest;
    for (char& letter : upper_digest)
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    DownloadServer server(content);
    struct Case {
        std::string_view name;
        std::string expected_digest;
        bool matches;
    };
    const Case cases[] = {
        {"lower-case digest matches", digest, true},
        {"upper-case digest never matches", upper_digest, false},
        {"other digest", sha256_hex("something else"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder("verify");
        const fs::path destination = folder / "staging" / "fancy-mod-1.2.jar";
        const Result<void> result = download_and_verify(server.url("/file"), c.expected_digest, destination);
        if (c.matches) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_TRUE(slurp(destination) == content);
            EXPECT_FALSE(fs::exists(part_path_for(destination)));
            continue;
        }
        ASSERT_TRUE(result.is_error());
        // The file is named by its last path component alone, and the digest found is given in
        // lower case, whatever form was expected.
        EXPECT_EQ(result.error().text(), "Download hash mismatch for fancy-mod-1.2.jar: expected " +
                                             c.expected_digest + ", got " + digest);
        EXPECT_FALSE(fs::exists(destination));
        // The whole resource arrived and is not the one asked for: no part file is kept to be
        // resumed, so the next call fetches the file afresh with one request.
        EXPECT_FALSE(fs::exists(part_path_for(destination)));
        const size_t requests_before = server.log().ranges().size();
        const Result<void> again = download_and_verify(server.url("/file"), c.expected_digest, destination);
        ASSERT_TRUE(again.is_error());
        EXPECT_EQ(again.error().text(), result.error().text());
        const std::vector<std::string> ranges = server.log().ranges();
        // A single "-" says two things: the second call did not try to resume, and a mismatch is
        // not retried within the call, unlike a 404, even though both leave no part file.
        EXPECT_EQ(std::vector<std::string>(ranges.begin() + requests_before, ranges.end()),
                  (std::vector<std::string>{"-"}));
        EXPECT_FALSE(fs::exists(part_path_for(destination)));
    }
}

// The digest is taken from the bytes as they arrive; a resumed download adds the bytes its part
// file already held, read once, so what is checked is the whole file that goes into place.
TEST(Download, AResumedDownloadIsCheckedWhole) {
    const std::string content = numbered_bytes(70000);
    DownloadServer server(content);
    struct Case {
        std::string_view name;
        std::string part; // what the part file holds before the call
        bool matches;
    };
    std::string damaged = content.substr(0, 30000);
    // XOR with a value other than zero always changes the byte. Here byte 100 is (100 * 7 + 7) %
    // 251 = 205 and becomes 151. The length stays at 30,000, so the resume asks for the same range
    // as in the undamaged row and only the digest can reveal the difference.
    damaged[100] = static_cast<char>(damaged[100] ^ 0x5a);
    const Case cases[] = {
        {"the earlier bytes are the resource's", content.substr(0, 30000), true},
        {"the earlier bytes were damaged", damaged, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder("verify-resumed");
        const fs::path destination = folder / "mod.jar";
        write_part_file(part_path_for(destination), c.part);
        const Result<void> result =
            download_and_verify(server.url("/file"), sha256_hex(content), destination);
        if (c.matches) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_TRUE(slurp(destination) == content);
            continue;
        }
        ASSERT_TRUE(result.is_error());
        // The reported digest is that of the 30,000 damaged bytes followed by the 40,000 fetched
        // ones. A digest of the new bytes alone would give another text, and a silent restart from
        // zero would have matched.
        EXPECT_EQ(result.error().text(), "Download hash mismatch for mod.jar: expected " +
                                             sha256_hex(content) + ", got " +
                                             sha256_hex(damaged + content.substr(30000)));
        EXPECT_FALSE(fs::exists(destination));
    }
}

TEST(Download, ADestinationEndingInPartIsDownloaded) {
    const std::string content = numbered_bytes(3000);
    DownloadServer server(content);
    ScratchFolder folder("part-name");
    // The part file of this destination is "strange-mod.part.part", so the two names stay apart
    // during the download.
    const fs::path destination = folder / "staging" / "strange-mod.part";
    const Result<void> result = download_and_verify(server.url("/file"), sha256_hex(content), destination);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_TRUE(slurp(destination) == content);
    // The folder may hold nothing but the finished file: neither the part file nor the validator
    // kept beside it may be left.
    EXPECT_EQ(test_pack::entry_names(folder / "staging"), std::vector<std::string>{"strange-mod.part"});
}

TEST(Download, ReplacesAnExistingDestination) {
    DownloadServer server("new content");
    ScratchFolder folder("replace");
    const fs::path destination = folder / "pack.zip";
    // The old text is longer than the new one, so writing over it in place without truncating
    // would leave a visible tail.
    write_file(destination, "old content that is longer");
    const Result<void> result = download_to_file(server.url("/file"), destination);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(slurp(destination), "new content");
}

// Sparse part files make the 1 GiB limit cheap to reach. /pieces?size=N answers a range request
// with 206 and N bytes, whatever the range and without announcing a size, so the part file's
// length decides the outcome.
TEST(Download, SizeCapOfPacks) {
    DownloadServer server("unused");
    struct Case {
        std::string_view name;
        std::uint64_t part_size;
        SizeCap cap;
        size_t body_size;
        bool request_expected;
        bool cap_error_expected;
        // A value is the exact length that the part file must have afterwards, so growth past the
        // expected end is noticed as well as a wrong deletion.
        std::optional<std::uint64_t> part_size_after; // none: no part file is left
    };
    // With the cap at 1073741824, a part file 20 bytes short plus a body of 20 ends exactly on it
    // and is accepted. One 10 bytes short would end 10 bytes above, so it is refused and deleted.
    // A part file already one byte above fails before a request is made. With the cap off the same
    // part file simply grows by 20 to cap + 21.
    const Case cases[] = {
        {"one byte over the cap is deleted before any request", pack_download_cap + 1, SizeCap::On, 20, false,
         true, std::nullopt},
        {"exactly the cap is resumed", pack_download_cap, SizeCap::On, 0, true, false, pack_download_cap},
        {"reaching exactly the cap is allowed", pack_download_cap - 20, SizeCap::On, 20, true, false,
         pack_download_cap},
        {"the body would pass the cap: the part file can never finish", pack_download_cap - 10, SizeCap::On,
         20, true, true, std::nullopt},
        {"no cap for jars", pack_download_cap + 1, SizeCap::Off, 20, true, false, pack_download_cap + 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder("cap");
        const fs::path part = folder / "pack.part";
        write_sparse_part_file(part, c.part_size);
        const size_t requests_before = server.log().ranges().size();

        const Result<void> result =
            http_download_resumable(server.url("/pieces?size=" + std::to_string(c.body_size)), part, c.cap);

        const std::vector<std::string> ranges = server.log().ranges();
        // A row without an expected request proves that the length on disk alone was enough to
        // refuse. This is an ASSERT because the next check reads the last entry of the log, which
        // has to belong to this row.
        ASSERT_EQ(ranges.size() - requests_before, c.request_expected ? 1u : 0u);
        if (c.request_expected) {
            EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(c.part_size) + "-");
        }
        if (c.cap_error_expected) {
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(result.error().text(), "Download exceeds maximum size of 1073741824 bytes");
        } else {
            EXPECT_TRUE(result.has_value()) << result.error().display();
        }
        ASSERT_EQ(fs::exists(part), c.part_size_after.has_value());
        if (c.part_size_after) {
            EXPECT_EQ(fs::file_size(part), *c.part_size_after);
        }
    }

    // A part file above the cap (left by an older build, say) can never finish: the wrapper drops
    // it and downloads from the start, where before every call failed without a request.
    ScratchFolder folder("cap-note");
    const fs::path destination = folder / "pack.zip";
    write_sparse_part_file(part_path_for(destination), pack_download_cap + 1);
    const size_t requests_before = server.log().ranges().size();
    const Result<void> result = download_to_file(server.url("/pieces?size=20"), destination);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(slurp(destination), std::string(20, 'p'));
    // Two attempts are made but only one request: the first attempt fails on the length of the
    // part file and deletes it, and the retry then finds nothing to resume.
    EXPECT_EQ(server.log().ranges().size(), requests_before + 1);
    EXPECT_EQ(server.log().ranges().back(), "-");

    // A body that would pass the cap ends the download for good: no part file is kept to be
    // resumed and refused again, and no second request meets the same resource. The cap holds
    // for every download whose caller says nothing of it (the installer's).
    write_sparse_part_file(part_path_for(destination), pack_download_cap - 10);
    const size_t before_default = server.log().ranges().size();
    // The options are left at their defaults, so this fails if SizeCap::On stops being the
    // default.
    const auto default_capped = download_file(server.url("/pieces?size=20"), destination, DownloadOptions{});
    ASSERT_TRUE(default_capped.is_error());
    EXPECT_EQ(default_capped.error().text(), "Download exceeds maximum size of 1073741824 bytes");
    EXPECT_FALSE(fs::exists(part_path_for(destination)));
    EXPECT_EQ(server.log().ranges().size(), before_default + 1);

    // A linked jar is held to the same cap: a server cannot fill the disk with an endless body.
    const fs::path jar = folder / "staging" / "endless.jar";
    fs::create_directories(jar.parent_path());
    write_sparse_part_file(part_path_for(jar), pack_download_cap - 10);
    // The expected digest belongs to other bytes, but it never comes to a comparison: the cap ends
    // the download first, which the error text below confirms.
    const Result<void> capped_jar = download_and_verify(server.url("/pieces?size=20"), sha256_hex("x"), jar);
    ASSERT_TRUE(capped_jar.is_error());
    EXPECT_EQ(capped_jar.error().text(), "Download exceeds maximum size of 1073741824 bytes");
    EXPECT_FALSE(fs::exists(part_path_for(jar)));
}

// A server announcing a resource larger than the cap, by Content-Length or by the total of a
// 206's Content-Range. /announces?size=N serves N bytes (the server answers a Range with 206,
// its Content-Range and the rest's Content-Length) but sends only a kilobyte before the
// connection drops, so nothing near a gigabyte is ever sent. With total=* the first
// Content-Range of the 206 gives no total, and only the rest's length tells the size.
TEST(Download, AnnouncedSizesAboveTheCapAreRefusedBeforeAnythingIsWritten) {
    LoopbackServer loopback;
    RequestLog log;
    loopback.server().Get("/announces", [&](const httplib::Request& request, httplib::Response& response) {
        log.record(request);
        // The size comes from the link, so one handler can announce a different size for each row.
        // As with /pieces, the parameter has to be present.
        const uint64_t size = std::stoull(request.get_param_value("size"));
        uint64_t start = 0;
        if (request.has_header("Range")) {
            start = std::stoull(request.get_header_value("Range").substr(6));
            // Setting the status and Content-Range by hand is what makes the total unknown in this
            // row; otherwise httplib writes a Content-Range with the total itself.
            if (request.has_param("total")) {
                response.status = 206;
                response.set_header("Content-Range",
                                    "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/*");
            }
        }
        response.set_content_provider(static_cast<size_t>(size), "application/zip",
                                      [start](size_t offset, size_t, httplib::DataSink& sink) {
                                          // The first call comes with the offset at the start of
                                          // the requested range and sends 1,000 bytes; the next
                                          // one comes with a higher offset and ends the
                                          // connection. For a part file of 100 bytes the calls
                                          // come at 100 and 1,100. Comparing with zero instead
                                          // would drop a range request before it had sent
                                          // anything.
                                          if (offset > start)
                                              return false; // the connection drops
                                          sink.write(std::string(1000, 'z').data(), 1000);
                                          return true;
                                      });
    });
    loopback.start();

    struct Case {
        std::string_view name;
        std::string query;
        std::optional<uint64_t> part_before;
        std::optional<uint64_t> refused_size; // none: accepted, and broken off after 1,000 bytes
    };
    // The refused rows lie one byte or a whole GiB above the cap, the accepted ones exactly on it.
    // In the row without a total the size has to be added up: 100 bytes on disk and an announced
    // rest of 1073741725 make 1073741825, one too many. A part_before of 0 means an empty part
    // file, which does not lead to a range request but still has to disappear.
    const Case cases[] = {
        {"Content-Length one byte above the cap", "size=1073741825", std::nullopt, 1073741825},
        {"Content-Length of 2 GiB over an old part file", "size=2147483648", 0, 2147483648},
        {"206 whose total is above the cap", "size=1073741825", 100, 1073741825},
        {"206 without a total whose rest passes the cap", "size=1073741825&total=*", 100, 1073741825},
        {"Content-Length of exactly the cap", "size=1073741824", std::nullopt, std::nullopt},
        {"206 whose total is exactly the cap", "size=1073741824", 100, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder("announced");
        const fs::path destination = folder / "pack.zip";
        const fs::path part = part_path_for(destination);
        if (c.part_before)
            write_part_file(part, std::string(static_cast<size_t>(*c.part_before), 'o'));
        const std::string link = loopback.url("/announces?" + c.query);
        const size_t requests_before = log.ranges().size();

        const Result<void> result = download_to_file(link, destination);

        ASSERT_TRUE(result.is_error());
        // Holds for both kinds of row for different reasons: a refused size is not asked for again
        // although no part file is left, and an accepted one that broke off keeps its part file
        // for a later call.
        EXPECT_EQ(log.ranges().size() - requests_before, 1u) << "never tried again";
        EXPECT_FALSE(fs::exists(destination));
        if (c.refused_size) {
            EXPECT_EQ(result.error().text(), "Download exceeds maximum size of 1073741824 bytes: the server "
                                             "announced " +
                                                 std::to_string(*c.refused_size) + " bytes");
            EXPECT_FALSE(fs::exists(part)) << "no part file that could never finish";
        } else {
            EXPECT_TRUE(result.error().text().starts_with("Failed to read download from " + link))
                << result.error().text();
            ASSERT_TRUE(fs::is_regular_file(part));
            // The bytes are added to what was there: 100 become 1,100, and a fresh download ends
            // at 1,000.
            EXPECT_EQ(fs::file_size(part), c.part_before.value_or(0) + 1000);
        }
    }
}

// Builds the bytes of a pack that resolves. The list of changes may be empty, since only the
// manifest has to be found. The marker goes into a second entry, so two markers give two packs
// whose bytes differ, and a test can tell which version the cache holds.
std::string update_pack_zip(std::string_view marker) {
    const std::string manifest =
        R"({"source_path":"/home/author/pack","generated_at":"unix:1","changes":[]})";
    ScratchFolder folder("pack-zip");
    test_pack::write_zip(folder / "pack.zip",
                         {{"pack/kiv-update.json", manifest}, {"pack/mods/marker.txt", std::string(marker)}});
    return slurp(folder / "pack.zip");
}

// A well-formed archive that still is no update pack, so a failure it causes comes from the absent
// manifest and not from damaged data.
std::string zip_without_manifest() {
    ScratchFolder folder("no-manifest-zip");
    test_pack::write_zip(folder / "other.zip", {{"readme.txt", "no manifest here"}});
    return slurp(folder / "other.zip");
}

class PackCache : public ::testing::Test {
protected:
    // The temp folder is placed inside the scratch folder, so m_scratch has to be built first.
    // Members are built in the order of their declaration, not in the order of this list.
    PackCache() : m_scratch("pack-cache"), m_temp(m_scratch / "tmp") {}

    fs::path base() const { return m_scratch / "app-data"; }
    // Works out the cache path on its own instead of asking the code under test, so a change of
    // the folder, the key or the extension is noticed. The key is the digest of the whole link
    // with its query, so links that differ only in their query have separate entries.
    fs::path cache_file_for(std::string_view link) const {
        return base() / "kiv" / "update-cache" / (sha256_hex(link) + ".zip");
    }
    // Extraction folders made while resolving the cached zip must all be gone again.
    std::vector<std::string> extraction_leftovers() const {
        const fs::path folder = m_scratch / "tmp" / platform::private_temp_base_name() / "kiv-update-zip";
        // A folder that was never created counts as nothing left over.
        return fs::exists(folder) ? test_pack::entry_names(folder) : std::vector<std::string>{};
    }

    ScratchFolder m_scratch;
    test_pack::TempDirOverride m_temp;
};

TEST_F(PackCache, RefusesEmptyLinksAndOtherSchemesBeforeTouchingAnything) {
    struct Case {
        std::string_view name;
        std::string link;
        std::string_view expected;
    };
    const Case cases[] = {
        {"empty", "", "Download link cannot be empty."},
        {"spaces only", "   ", "Download link cannot be empty."},
        {"Unicode white space only", "\t\u00a0\u3000\n", "Download link cannot be empty."},
        {"scheme in capitals", "HTTP://127.0.0.1/pack.zip",
         "Download link must start with http:// or https://."},
        {"ftp", "ftp://127.0.0.1/pack.zip", "Download link must start with http:// or https://."},
        {"no scheme", "127.0.0.1/pack.zip", "Download link must start with http:// or https://."},
        {"file", "file:///etc/hostname", "Download link must start with http:// or https://."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Uses the shell's entry point, so its forwarding is covered here as well.
        const Result<model::DownloadResult> result = core_download_update_pack_from_url(c.link, base());
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().kind(), CoreErrorKind::Other);
        EXPECT_EQ(result.error().text(), c.expected);
        // The refusal has to come before the cache folders are made, not just before a request is
        // sent.
        EXPECT_FALSE(fs::exists(base() / "kiv"));
    }
}

// One share link whose file the author replaces for every update, as a cloud drive serves it:
// the pack at /pack.zip with an ETag, a Last-Modified date or neither, answering a matching
// conditional request with 304. With `drop_next_full_body` the next 200 breaks off half-way. A
// range request whose If-Range names another version than the pack's is answered with the whole
// pack (200), unless the server is made to ignore If-Range.
class SharedLinkServer {
public:
    enum class Validation { ETag, LastModified, None };
    enum class IfRange { Honoured, Ignored };

    SharedLinkServer(std::string pack, Validation validation, IfRange if_range = IfRange::Honoured)
        : m_validation(validation) {
        // Sets the first pack and raises the version from 0 to 1, so the first answers carry "v1"
        // or the date of 1 January. It has to happen before the server starts.
        replace_pack(std::move(pack));
        m_loopback.server().Get(
            "/pack.zip", [this, if_range](const httplib::Request& request, httplib::Response& response) {
                // Held for the whole handler, so the body and the version named in its headers
                // belong together even if the test replaces the pack at that moment. The content
                // providers below run after the handler has returned and without the lock, which
                // is why they work on copies.
                std::lock_guard lock(m_mutex);
                // Recorded before the answer is chosen, so requests answered with 304 are counted
                // too. An absent conditional header shows as an empty text, an absent range header
                // as "-".
                m_requests.push_back(
                    {request.get_header_value("If-None-Match"), request.get_header_value("If-Modified-Since"),
                     request.has_header("Range") ? request.get_header_value("Range") : "-",
                     request.has_header("If-Range") ? request.get_header_value("If-Range") : "-"});
                if (m_validation == Validation::ETag) {
                    response.set_header("ETag", m_version_tag);
                    // The tag is compared as one text, so a client has to send back the value
                    // exactly as received, quotation marks included.
                    if (request.get_header_value("If-None-Match") == m_version_tag) {
                        response.status = 304;
                        return;
                    }
                }
                if (m_validation == Validation::LastModified) {
                    response.set_header("Last-Modified", m_version_date);
                    if (request.get_header_value("If-Modified-Since") == m_version_date) {
                        response.status = 304;
                        return;
                    }
                }
                // Applies only to a request for the whole pack and clears itself, so exactly one
                // body breaks off and a resume that follows is served to its end.
                if (m_drop_next_full_body && !request.has_header("Range")) {
                    m_drop_next_full_body = false;
                    const std::string half = m_pack.substr(0, m_pack.size() / 2);
                    // Announces the size of the whole pack while only half of it follows, so the
                    // client reports a broken download and does not take the half for a finished
                    // one.
                    response.set_content_provider(m_pack.size(), "application/zip",
                                                  [half](size_t offset, size_t, httplib::DataSink& sink) {
                                                      if (offset > 0)
                                                          return false; // the connection drops
                                                      sink.write(half.data(), half.size());
                                                      return true;
                                                  });
                    return;
                }
                // Without validators this value is never reached by a comparison: no response
                // named a version, so there is none for the client to send in If-Range.
                const std::string current = m_validation == Validation::ETag ? m_version_tag : m_version_date;
                if (if_range == IfRange::Honoured && request.has_header("Range") &&
                    request.has_header("If-Range") && request.get_header_value("If-Range") != current) {
                    // Another version than the one the client holds the start of: all of this one.
                    response.status = 200;
                    const std::string pack = m_pack;
                    response.set_chunked_content_provider("application/zip",
                                                          [pack](size_t offset, httplib::DataSink& sink) {
                                                              if (offset == 0)
                                                                  sink.write(pack.data(), pack.size());
                                                              sink.done();
                                                              return true;
                                                          });
                    return;
                }
                response.set_content(m_pack, "application/zip"); // honours Range with 206
            });
        m_loopback.start();
    }

    struct Seen {
        std::string if_none_match;
        std::string if_modified_since;
        std::string range;
        std::string if_range;
    };

    std::string url() const { return m_loopback.url("/pack.zip"); }
    // The link stays the same, so later calls go to an address where nobody answers.
    void stop() { m_loopback.stop(); }
    // Puts another pack behind the same link and gives it a new tag and a new date. Both are
    // compared as plain text. The date has a single digit for the version, which serves versions 1
    // to 9.
    void replace_pack(std::string pack) {
        std::lock_guard lock(m_mutex);
        m_pack = std::move(pack);
        ++m_version;
        m_version_tag = "\"v" + std::to_string(m_version) + "\"";
        m_version_date = "Mon, 0" + std::to_string(m_version) + " Jan 2024 10:00:00 GMT";
    }
    void drop_next_full_body() {
        std::lock_guard lock(m_mutex);
        m_drop_next_full_body = true;
    }
    std::vector<Seen> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    mutable std::mutex m_mutex;
    Validation m_validation;
    std::string m_pack;
    int m_version = 0;
    std::string m_version_tag;
    std::string m_version_date;
    bool m_drop_next_full_body = false;
    std::vector<Seen> m_requests;
    // Last, so that it goes first on destruction, before the mutex and the data its handlers use.
    LoopbackServer m_loopback;
};

// The pack behind a re-used link changes: the server is asked each time whether it did, the
// cached zip is kept while it did not, and a new pack replaces it.
TEST_F(PackCache, AReusedLinkAsksWhetherThePackChangedAndBringsTheNewOne) {
    const std::string first_pack = update_pack_zip("first");
    const std::string second_pack = update_pack_zip("second");
    using Validation = SharedLinkServer::Validation;
    struct Case {
        std::string_view name;
        Validation validation;
        std::string expected_if_none_match;
        std::string expected_if_modified_since;
        // Also what the fourth call has to report, after the pack was replaced.
        bool unchanged_from_cache; // false: no validators, so every check downloads again
    };
    const Case cases[] = {
        {"ETag", Validation::ETag, "\"v1\"", "", true},
        {"Last-Modified", Validation::LastModified, "", "Mon, 01 Jan 2024 10:00:00 GMT", true},
        {"neither: a plain download each time", Validation::None, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedLinkServer server(first_pack, c.validation);
        // The rows share one base folder, so each needs a link of its own to start without a
        // cached zip. The first four letters of the names ("ETag", "Last", "neit") are enough for
        // that.
        const std::string link = server.url() + "?" + std::string(c.name.substr(0, 4));

        const auto fetched = download_update_pack_from_url(link, base());
        ASSERT_TRUE(fetched.has_value()) << fetched.error().display();
        EXPECT_EQ(fetched->local_path, cache_file_for(link).string());
        EXPECT_FALSE(fetched->from_cache);
        // Nothing is cached yet, so the first request must not be conditional: a 304 would leave
        // the call without a pack.
        EXPECT_EQ(server.requests().back().if_none_match, "");
        EXPECT_EQ(server.requests().back().if_modified_since, "");

        const auto unchanged = download_update_pack_from_url(link, base());
        ASSERT_TRUE(unchanged.has_value()) << unchanged.error().display();
        EXPECT_EQ(unchanged->from_cache, c.unchanged_from_cache);
        // A kept zip costs a request too. The cache saves the transfer of the pack, not the
        // question whether it changed.
        EXPECT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(server.requests().back().if_none_match, c.expected_if_none_match);
        EXPECT_EQ(server.requests().back().if_modified_since, c.expected_if_modified_since);
        EXPECT_TRUE(slurp(cache_file_for(link)) == first_pack);

        // The author replaced the file behind the link.
        server.replace_pack(second_pack);
        const auto replaced = download_update_pack_from_url(link, base());
        ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
        // The validators sent belong to version 1 and the server is at version 2, so it answers
        // with the new pack instead of a 304.
        EXPECT_FALSE(replaced->from_cache);
        EXPECT_EQ(replaced->local_path, fetched->local_path);
        EXPECT_TRUE(slurp(cache_file_for(link)) == second_pack);
        EXPECT_FALSE(fs::exists(part_path_for(cache_file_for(link))));

        const auto again = download_update_pack_from_url(link, base());
        ASSERT_TRUE(again.has_value()) << again.error().display();
        // Only true if the validators of version 2 took the place of the earlier ones. With the
        // old ones still stored the server would send the whole pack again.
        EXPECT_EQ(again->from_cache, c.unchanged_from_cache);
        EXPECT_TRUE(slurp(cache_file_for(link)) == second_pack);
        // Four calls, four requests: none was answered without asking, and none needed a retry.
        EXPECT_EQ(server.requests().size(), 4u);
        EXPECT_EQ(extraction_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(PackCache, TheCachedPackServesWhenTheLinkCannotBeReached) {
    const std::string pack = update_pack_zip("offline");
    using Validation = SharedLinkServer::Validation;
    // Without validators the request is a plain one that asks nothing about a change. The cached
    // zip still has to serve when it cannot be sent, so a held copy is not tied to having
    // validators.
    for (const Validation validation : {Validation::ETag, Validation::None}) {
        SCOPED_TRACE(validation == Validation::ETag ? "with an ETag" : "without validators");
        SharedLinkServer server(pack, validation);
        const std::string link = server.url() + (validation == Validation::ETag ? "?etag" : "?none");
        ASSERT_TRUE(download_update_pack_from_url(link, base()).has_value());

        server.stop();
        const auto offline = download_update_pack_from_url(link, base());
        ASSERT_TRUE(offline.has_value()) << offline.error().display();
        EXPECT_TRUE(offline->from_cache);
        EXPECT_EQ(offline->local_path, cache_file_for(link).string());
        EXPECT_TRUE(slurp(cache_file_for(link)) == pack);
    }

    // A server that answers, but with an error, is not taken for "offline": its answer is the
    // error, and the cached zip stays for later.
    DownloadServer gone(pack);
    const std::string link = gone.url("/missing");
    // The zip is put into the cache by hand, since this link never delivers one. It has no
    // validators beside it.
    test_pack::write_file(cache_file_for(link), pack);
    const auto refused = download_update_pack_from_url(link, base());
    ASSERT_TRUE(refused.is_error());
    // The whole text is compared, so a note about a partial download would fail here.
    EXPECT_EQ(refused.error().text(), "Download failed (404 Not Found): " + link);
    EXPECT_TRUE(slurp(cache_file_for(link)) == pack);
}

// A new pack whose download broke off is resumed by the next call, from a cache as from none.
TEST_F(PackCache, ABrokenDownloadIsResumedByTheNextCall) {
    const std::string first_pack = update_pack_zip("first");
    const std::string second_pack = update_pack_zip("second, a little longer than the first");
    for (const bool cached_before : {false, true}) {
        SCOPED_TRACE(cached_before ? "refreshing a cached pack" : "first download");
        SharedLinkServer server(first_pack, SharedLinkServer::Validation::ETag);
        const std::string link = server.url() + (cached_before ? "?cached" : "?fresh");
        // With a cached pack the request carries the tag "v1" and the server is at "v2", so a full
        // body follows and can break off. Without the replacement the answer would be a 304 and
        // nothing would be dropped.
        if (cached_before) {
            ASSERT_TRUE(download_update_pack_from_url(link, base()).has_value());
            server.replace_pack(second_pack);
        }
        const std::string& expected = cached_before ? second_pack : first_pack;

        // Switched on only after the cache was filled, as the first full body would otherwise have
        // been the one to break.
        server.drop_next_full_body();
        const auto broken = download_update_pack_from_url(link, base());
        ASSERT_TRUE(broken.is_error());
        const fs::path part = part_path_for(cache_file_for(link));
        EXPECT_TRUE(broken.error().text().ends_with(" (partial download saved to " + part.string() + " " +
                                                    em_dash + " retry to resume)"))
            << broken.error().text();
        ASSERT_TRUE(fs::is_regular_file(part));
        const size_t kept = static_cast<size_t>(fs::file_size(part));
        EXPECT_EQ(kept, expected.size() / 2);

        const auto resumed = download_update_pack_from_url(link, base());
        ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
        EXPECT_FALSE(resumed->from_cache);
        // The rest is asked for by range although an older zip is cached. The question whether the
        // pack changed belongs to downloads that start from zero; a resume relies on the validator
        // of its part file.
        EXPECT_EQ(server.requests().back().range, "bytes=" + std::to_string(kept) + "-");
        EXPECT_TRUE(slurp(cache_file_for(link)) == expected);
        EXPECT_FALSE(fs::exists(part));

        // The resumed response's validators now stand for the cached zip.
        const auto unchanged = download_update_pack_from_url(link, base());
        ASSERT_TRUE(unchanged.has_value()) << unchanged.error().display();
        EXPECT_TRUE(unchanged->from_cache);
    }
}

// The pack behind a link is replaced while its download is broken off: the resume asks for the
// rest of the version the part file holds (If-Range), and a server whose file changed sends the
// new one whole, which replaces the part file's bytes. A server that ignores If-Range but names
// the version it resumes from is caught, and one that names no version at all gets no resume.
TEST_F(PackCache, AResumeOfAPackThatChangedMeanwhileStartsOver) {
    const std::string first_pack = update_pack_zip("first");
    const std::string second_pack = update_pack_zip("second, a little longer than the first");
    struct Case {
        std::string_view name;
        SharedLinkServer::Validation validation;
        SharedLinkServer::IfRange if_range;
        std::string expected_if_range; // of the resume
        std::vector<std::string> expected_ranges_after_break;
    };
    // In each row the first pack breaks off half-way, so this is the offset of any resume,
    // whichever pack the server holds by then.
    const std::string half = "bytes=" + std::to_string(first_pack.size() / 2) + "-";
    // An honoured If-Range needs one request, because the answer is already the whole new pack. A
    // server that ignores it answers the range with bytes of version 2 under the tag "v2"; that
    // does not match the "v1" kept with the part file, so the bytes are dropped and a second,
    // plain request follows. Without a validator the first request is plain already.
    const Case cases[] = {
        {"ETag", SharedLinkServer::Validation::ETag, SharedLinkServer::IfRange::Honoured, "\"v1\"", {half}},
        {"Last-Modified",
         SharedLinkServer::Validation::LastModified,
         SharedLinkServer::IfRange::Honoured,
         "Mon, 01 Jan 2024 10:00:00 GMT",
         {half}},
        {"a server ignoring If-Range, caught by the ETag it resumes with",
         SharedLinkServer::Validation::ETag,
         SharedLinkServer::IfRange::Ignored,
         "\"v1\"",
         {half, "-"}},
        {"no validator: no resume",
         SharedLinkServer::Validation::None,
         SharedLinkServer::IfRange::Honoured,
         "-",
         {"-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedLinkServer server(first_pack, c.validation, c.if_range);
        // The row's index in the table makes the link unique, so no row finds the zip or part file
        // of another.
        const std::string link = server.url() + "?row=" + std::to_string(&c - cases);
        const fs::path part = part_path_for(cache_file_for(link));
        server.drop_next_full_body();
        const auto broken = download_update_pack_from_url(link, base());
        ASSERT_TRUE(broken.is_error());
        ASSERT_TRUE(fs::is_regular_file(part)) << broken.error().display();
        ASSERT_EQ(fs::file_size(part), first_pack.size() / 2);
        // Without validators the part file is kept all the same, but nothing is stored beside it,
        // and that is what later prevents the resume.
        EXPECT_EQ(fs::exists(resume_validator_path_for(part)),
                  c.validation != SharedLinkServer::Validation::None);
        server.replace_pack(second_pack);
        const size_t before = server.requests().size();

        const auto resumed = download_update_pack_from_url(link, base());

        ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
        EXPECT_TRUE(slurp(cache_file_for(link)) == second_pack) << "one version, not two glued together";
        const auto seen = server.requests();
        std::vector<std::string> ranges;
        // Starts at the count taken before the resume, so the request that broke off is left out.
        for (size_t index = before; index < seen.size(); ++index)
            ranges.push_back(seen[index].range);
        EXPECT_EQ(ranges, c.expected_ranges_after_break);
        EXPECT_EQ(seen[before].if_range, c.expected_if_range);
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(resume_validator_path_for(part))) << "the validator goes with its part file";
    }
}

// The validators file beside a cached zip is read as a small regular file: one that is damaged,
// too large or no regular file counts as none (a plain request, never a hang), and the download
// puts a good one back.
TEST_F(PackCache, AValidatorsFileThatCannotBeReadMeansAPlainRequest) {
    const std::string pack = update_pack_zip("validated");
    // The exact text of the stored file for the tag "v1", with the quotation marks of the tag
    // escaped as JSON requires. It is compared byte for byte at the end.
    const std::string held_tag = R"({"etag":"\"v1\""})";
    struct Case {
        std::string_view name;
        std::function<void(const fs::path&)> spoil;
    };
    // The oversized file is valid JSON followed by spaces, so only its size can be the reason for
    // ignoring it. The FIFO matters because opening one for reading normally blocks until a writer
    // appears, which would hang the call. Both the FIFO and the folder can only be created after
    // the existing file has been removed.
    const Case cases[] = {
        {"damaged", [](const fs::path& file) { test_pack::write_file(file, R"({"etag": )"); }},
        {"larger than any validators file",
         [&](const fs::path& file) { test_pack::write_file(file, held_tag + std::string(70000, ' ')); }},
        {"a FIFO",
         [](const fs::path& file) {
             fs::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         }},
        {"a folder",
         [](const fs::path& file) {
             fs::remove(file);
             fs::create_directory(file);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedLinkServer server(pack, SharedLinkServer::Validation::ETag);
        const std::string link = server.url() + "?case=" + std::to_string(&c - cases);
        ASSERT_TRUE(download_update_pack_from_url(link, base()).has_value());
        fs::path validators_file = cache_file_for(link);
        // Replaces ".zip" as a whole, so "<digest>.zip" becomes "<digest>.validators.json" beside
        // it.
        validators_file.replace_extension(".validators.json");
        ASSERT_TRUE(fs::is_regular_file(validators_file));
        c.spoil(validators_file);

        const auto plain = download_update_pack_from_url(link, base());
        ASSERT_TRUE(plain.has_value()) << plain.error().display();
        // The cached zip itself is intact, but without readable validators the server cannot be
        // asked about it, so the pack is fetched again.
        EXPECT_FALSE(plain->from_cache);
        EXPECT_EQ(server.requests().back().if_none_match, "");
        EXPECT_TRUE(slurp(cache_file_for(link)) == pack);

        const auto checked = download_update_pack_from_url(link, base());
        ASSERT_TRUE(checked.has_value()) << checked.error().display();
        EXPECT_TRUE(checked->from_cache);
        EXPECT_EQ(server.requests().back().if_none_match, "\"v1\"");
        // The file was written anew in each row, also where a FIFO or a folder stood in its place.
        EXPECT_EQ(slurp(validators_file), held_tag);
    }
}

// Validators are kept, sent back and stored up to one length (4,096 bytes, which common servers
// take back in a request): an ETag of that length validates the cached zip; a longer one is neither sent nor
// stored, so a Last-Modified beside it still validates, and without one each check downloads again.
TEST_F(PackCache, ValidatorsAreKeptUpToOneLimitEverywhere) {
    const std::string pack = update_pack_zip("long validators");
    const std::string date = "Mon, 01 Jan 2024 10:00:00 GMT";
    struct Case {
        std::string_view name;
        size_t etag_size;
        bool last_modified;
        std::string expected_if_none_match; // of the second request
        bool from_cache;
        std::optional<std::string> stored; // the validators file after the second call
    };
    // Written as a number and not taken from validator_size_limit, so that a change of the limit
    // shows up here.
    constexpr size_t longest_kept = 4096;
    // The quotation marks belong to the value: 4,094 letters and two marks make exactly 4,096
    // bytes, the longest value that is still kept.
    const std::string long_tag = "\"" + std::string(longest_kept - 2, 'e') + "\"";
    // In the second row the date has to carry the check alone, and the stored file may contain no
    // trace of the tag. In the third row nothing is left to store, so there must be no file at
    // all, not an empty one.
    const Case cases[] = {
        {"an ETag of the longest size kept", longest_kept, false, long_tag, true,
         "{\"etag\":\"\\\"" + long_tag.substr(1, long_tag.size() - 2) + "\\\"\"}"},
        {"a longer ETag beside a Last-Modified", 70000, true, "", true,
         "{\"last_modified\":\"" + date + "\"}"},
        {"a longer ETag alone", 70000, false, "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = fmt::format("\"{}\"", std::string(c.etag_size - 2, 'e'));
        LoopbackServer loopback;
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> seen; // If-None-Match, If-Modified-Since
        loopback.server().Get("/pack.zip", [&](const httplib::Request& request, httplib::Response& response) {
            {
                // The block ends the lock before the answer is built; only the list is shared with
                // the test thread.
                std::lock_guard lock(mutex);
                seen.emplace_back(request.get_header_value("If-None-Match"),
                                  request.get_header_value("If-Modified-Since"));
            }
            response.set_header("ETag", tag);
            if (c.last_modified)
                response.set_header("Last-Modified", date);
            // Either header is enough for a 304. That lets the row with the long tag succeed by
            // its date, while a client that sent the long tag would be found out by the recorded
            // request.
            if (request.get_header_value("If-None-Match") == tag ||
                (c.last_modified && request.get_header_value("If-Modified-Since") == date)) {
                response.status = 304;
                return;
            }
            response.set_content(pack, "application/zip");
        });
        loopback.start();
        const std::string link = loopback.url("/pack.zip");

        const auto fetched = download_update_pack_from_url(link, base());
        ASSERT_TRUE(fetched.has_value()) << fetched.error().display();
        const auto checked = download_update_pack_from_url(link, base());
        ASSERT_TRUE(checked.has_value()) << checked.error().display();

        EXPECT_EQ(checked->from_cache, c.from_cache);
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 2u);
        // Compared inside EXPECT_TRUE to keep a tag of 4,096 characters out of the failure
        // message.
        EXPECT_TRUE(seen[1].first == c.expected_if_none_match);
        EXPECT_EQ(seen[1].second, c.last_modified ? date : "");
        EXPECT_TRUE(slurp(cache_file_for(link)) == pack);
        fs::path validators_file = cache_file_for(link);
        validators_file.replace_extension(".validators.json");
        ASSERT_EQ(fs::exists(validators_file), c.stored.has_value());
        if (c.stored) {
            EXPECT_TRUE(slurp(validators_file) == *c.stored);
        }
    }
}

TEST_F(PackCache, CacheFoldersAreMadeForThisAccountAlone) {
    DownloadServer server(update_pack_zip("private"));
    // With the mask at zero the folders get exactly the permissions the code asks for. Under a
    // usual mask such as 077 they could come out as 0700 even if the code asked for more. The mask
    // belongs to the whole process, so it is put back right after the call and before the first
    // ASSERT, which might leave the test.
    const mode_t earlier_umask = ::umask(0);
    const Result<model::DownloadResult> fetched =
        download_update_pack_from_url(server.url("/pack.zip"), base());
    ::umask(earlier_umask);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().display();
    // The base folder is on the list because it does not exist beforehand and has to be created by
    // the same call.
    for (const fs::path& folder : {base(), base() / "kiv", base() / "kiv" / "update-cache"}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // Keeps only the nine permission bits, since st_mode also holds the file type.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}

TEST_F(PackCache, ACachedZipThatNoLongerResolvesIsFetchedAgain) {
    const std::string pack = update_pack_zip("fresh");
    DownloadServer server(pack);
    const std::string link = server.url("/pack.zip");
    struct Case {
        std::string_view name;
        std::string cached_bytes;
    };
    // The three rows fail at different points: an archive that begins with the zip signature but
    // cannot be read, one that can be read but has no manifest, and a file without content. The
    // space after \x04 ends the escape, so the letters that follow are not read as further
    // hexadecimal digits.
    const Case cases[] = {
        {"damaged zip", "PK\x03\x04 this is not a whole zip"},
        {"zip without kiv-update.json", zip_without_manifest()},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(cache_file_for(link), c.cached_bytes);
        const size_t requests_before = server.log().ranges().size();

        const Result<model::DownloadResult> result = download_update_pack_from_url(link, base());

        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_FALSE(result->from_cache);
        EXPECT_TRUE(slurp(cache_file_for(link)) == pack);
        EXPECT_EQ(server.log().ranges().size(), requests_before + 1);
        // The unusable zip is not taken for the beginning of a download: the new one starts from
        // zero and replaces it.
        EXPECT_EQ(server.log().ranges().back(), "-");
    }
}

TEST_F(PackCache, AFailedOrUnresolvableDownloadLeavesNoCacheFile) {
    DownloadServer server(zip_without_manifest());
    struct Case {
        std::string_view name;
        std::string path;
        std::string expected_start;
    };
    // The first row is a download that succeeds and is only then found not to be an update pack,
    // so the zip has to be taken out of the cache again. The second never receives a body of the
    // pack.
    const Case cases[] = {
        {"not an update pack", "/pack.zip", "No kiv-update.json found in "},
        {"missing", "/missing", "Download failed (404 Not Found): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = server.url(c.path);
        const Result<model::DownloadResult> result = download_update_pack_from_url(link, base());
        ASSERT_TRUE(result.is_error());
        EXPECT_TRUE(result.error().text().starts_with(c.expected_start)) << result.error().text();
        // A file left here would be offered as a held copy by the next call for the same link.
        EXPECT_FALSE(fs::exists(cache_file_for(link)));
        EXPECT_FALSE(fs::exists(part_path_for(cache_file_for(link))));
    }
}

} // namespace
} // namespace kiv::sync
