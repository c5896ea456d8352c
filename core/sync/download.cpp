#include "core/sync/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "core/base/text.h"
#include "core/http/http_client.h"
#include "core/platform/files.h"
#include "core/platform/files_at.h"
#include "core/platform/folder_changes.h"
#include "core/platform/folder_opener.h"
#include "core/platform/output_folder.h"
#include "core/platform/owned_fd.h"
#include "core/platform/write_steps.h"
#include "core/sync/internal/digest.h"
#include "core/sync/internal/validators_file.h"

namespace kiv::sync {

namespace fs = std::filesystem;

namespace {

std::string size_cap_message() {
    return "Download exceeds maximum size of " + std::to_string(pack_download_cap) + " bytes";
}

// The folder a part file and its destination lie in, as the output folders are reached (a link on
// the way followed only where no other account can have put it), made when missing.
Result<platform::OwnedFd> open_download_folder(const fs::path& file) {
    return platform::open_output_folder(file.has_parent_path() ? file.parent_path() : fs::path("."),
                                        platform::CreateMissing::Yes);
}

// The part file, opened at its first write and written after every piece of the body. The
// file always holds exactly the bytes received so far for the destination. It is opened in its
// open folder and never through a link (see open_part_file_at): a download from the start makes
// it anew, so whatever stood at the part path is replaced, never written through.
class PartFile {
public:
    enum class Start { Append, Truncate };

    PartFile(fs::path path, Start start) : m_path(std::move(path)), m_start(start) {}
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    Result<void> write(std::string_view bytes) {
        TRY(open());
        if (auto written = platform::write_all(m_file.get(), bytes); written.is_error())
            return write_failure(written.error());
        return {};
    }

    // A download whose body was empty still leaves its (empty) part file, unless it resumed. The
    // bytes are on disk before the part file can be renamed into place.
    Result<void> finish() {
        if (m_start == Start::Truncate)
            TRY(open());
        Result<void> done = m_file.is_open() ? platform::sync_steps(m_file.get(), {}) : Result<void>();
        if (done)
            done = m_file.close();
        if (done.is_error())
            return write_failure(done.error());
        return {};
    }

private:
    Result<void> open() {
        if (m_file.is_open())
            return {};
        const platform::OwnedFd holder = TRY(open_download_folder(m_path));
        Result<platform::OwnedFd> file = platform::open_part_file_at(
            holder.get(), m_path.filename().native(),
            m_start == Start::Append ? platform::PartStart::Append : platform::PartStart::Fresh);
        if (file.is_error())
            return write_failure(file.error());
        m_file = file.release_value();
        return {};
    }

    CoreError write_failure(const CoreError& cause) const {
        return CoreError::other("Failed to write " + platform::path_to_text(m_path) + ": " + cause.text());
    }

    fs::path m_path;
    Start m_start;
    platform::OwnedFd m_file;
};

// The length of the part file a download resumes from: 0 when no regular file stands there (a
// link is not followed).
Result<std::uint64_t> part_file_length(const fs::path& part_path) {
    Result<platform::OwnedFd> folder =
        platform::open_directory(part_path.has_parent_path() ? part_path.parent_path() : fs::path("."));
    if (folder.is_error())
        return std::uint64_t{0};
    struct stat info {};
    if (::fstatat(folder->get(), part_path.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
        return std::uint64_t{0};
    return static_cast<std::uint64_t>(info.st_size);
}

// Removes a part file that can never lead to a download, and the validator kept with it;
// failures are ignored.
void remove_part_file(const fs::path& part_path) {
    (void)platform::remove_file(part_path);
    (void)platform::remove_file(resume_validator_path_for(part_path));
}

// What a resume sends in If-Range: the ETag of the response whose bytes the part file holds, or
// its Last-Modified where it gave no ETag. A weak ETag (W/"...") may not be sent there (RFC 9110,
// 13.1.5), as it does not promise the same bytes.
std::optional<Validators> resume_validator(const Validators& response) {
    if (response.etag && !response.etag->starts_with("W/"))
        return Validators{response.etag, std::nullopt};
    if (response.last_modified)
        return Validators{std::nullopt, response.last_modified};
    return std::nullopt;
}

// The validator kept with a part file, or none when the file is missing or holds none that a
// resume can send.
std::optional<Validators> kept_resume_validator(const fs::path& part_path) {
    return resume_validator(internal::read_validators_file(resume_validator_path_for(part_path)));
}

// The If-Range value of a kept validator.
std::string if_range_value(const Validators& kept) { return kept.etag ? *kept.etag : *kept.last_modified; }

// Puts the finished part file in the destination's place, in one rename within their folder: the
// old destination stays whole until the new one replaces it, and both the file and the folder are
// synced (see rename_into_place_at) before the download counts as done.
Result<void> move_into_place(const fs::path& part_path, const fs::path& destination,
                             const platform::WriteStepHook& before_step = {}) {
    const platform::OwnedFd folder = TRY(open_download_folder(destination));
    TRY(platform::rename_into_place_at(folder.get(), part_path.filename().native(),
                                       destination.filename().native(), before_step));
    // No part file is left for the validator to describe; one a kill leaves behind is never read,
    // since a new part file starts by removing it.
    (void)platform::remove_file(resume_validator_path_for(part_path));
    return {};
}

// How one request of the resumable step went, also when it failed.
struct Exchange {
    // The request could not be sent at all: no server answered.
    bool unreachable = false;
    // A conditional request was answered with 304: nothing was written.
    bool not_modified = false;
    // The resource is larger than the cap: no part file is kept, and trying again would only
    // meet the same resource.
    bool over_cap = false;
    // Of the response whose body went into the part file.
    Validators validators;
    // With a digest asked for: the SHA-256 of everything the part file holds once the body is in,
    // taken from the bytes as they were written (and, for a resumed download, from the earlier
    // bytes read once before the rest is appended).
    std::unique_ptr<internal::DigestStream> digest;
    std::optional<std::string> sha256;
};

// A header value kept for sending back: one line of visible text, short enough to be sent and
// stored (see validator_size_limit), and UTF-8 so that the validators file holds it as it came.
std::optional<std::string> validator_value(const http::Response& head, std::string_view name) {
    std::optional<std::string> value = head.header(name);
    if (!value || value->empty() || value->size() > validator_size_limit || !is_valid_utf8(*value))
        return std::nullopt;
    for (const char character : *value)
        if (static_cast<unsigned char>(character) < 0x20 || character == 0x7f)
            return std::nullopt;
    return value;
}

// The first byte a 206 answer carries, from its Content-Range ("bytes 100-199/200"); none when
// the header is missing or has another form.
std::optional<std::uint64_t> content_range_start(const http::Response& head) {
    const std::optional<std::string> value = head.header("Content-Range");
    if (!value)
        return std::nullopt;
    std::string_view text = trim_white_space(*value);
    if (text.size() < 6 || to_ascii_lower(text.substr(0, 6)) != "bytes ")
        return std::nullopt;
    text = trim_white_space(text.substr(6));
    const size_t dash = text.find('-');
    const std::string_view start = text.substr(0, dash);
    if (dash == std::string_view::npos || start.empty() || start.size() > 19 ||
        start.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::stoull(std::string(start));
}

// The length of the whole resource as a response announces it: the total of a 206's
// Content-Range ("bytes 100-199/200"), or, where that total is not given, the part file's length
// and the body's Content-Length together; for any other answer its Content-Length. None when the
// response does not say.
std::optional<std::uint64_t> announced_size(const http::Response& head, std::uint64_t offset) {
    const std::optional<std::uint64_t> body_length = http::content_length(head);
    if (head.status != 206)
        return body_length;
    if (const std::optional<std::string> range = head.header("Content-Range")) {
        const size_t slash = range->rfind('/');
        const std::string_view total = slash == std::string::npos
                                           ? std::string_view{}
                                           : trim_white_space(std::string_view(*range).substr(slash + 1));
        if (!total.empty() && total.size() <= 19 &&
            total.find_first_not_of("0123456789") == std::string_view::npos)
            return std::stoull(std::string(total));
    }
    if (body_length && *body_length <= std::numeric_limits<std::uint64_t>::max() - offset)
        return offset + *body_length;
    return body_length;
}

std::vector<http::Header> condition_headers(const Validators& held) {
    std::vector<http::Header> headers;
    if (held.etag)
        headers.push_back({"If-None-Match", *held.etag});
    if (held.last_modified)
        headers.push_back({"If-Modified-Since", *held.last_modified});
    return headers;
}

// Feeds the first `length` bytes of the part file, which a resumed download appends to, into the
// digest: the only time a download reads back what it wrote.
Result<void> digest_earlier_bytes(const fs::path& part_path, std::uint64_t length,
                                  internal::DigestStream& digest) {
    // The same file the download appends to: in its open folder, through no link.
    const platform::OwnedFd folder = TRY(open_download_folder(part_path));
    const platform::OwnedFd earlier = TRY(platform::open_regular_file_at(folder.get(), part_path.filename()));
    std::vector<char> buffer(64 * 1024);
    while (length > 0) {
        const size_t count = TRY(platform::read_some(earlier.get(), buffer.data(),
                                                     std::min<std::uint64_t>(buffer.size(), length)));
        if (count == 0)
            return CoreError::io("the part file " + platform::path_to_text(part_path) +
                                 " shrank while resuming");
        digest.update(std::string_view(buffer.data(), count));
        length -= count;
    }
    return {};
}

// The resumable step. `conditions` are sent only with a request from the start, and make a 304
// answer the end of the exchange rather than a failure.
// With `digest` the SHA-256 of the part file is worked out on the way (see Exchange::sha256).
Result<void> fetch_into_part(std::string_view link, const fs::path& part_path, SizeCap size_cap,
                             std::chrono::milliseconds total_timeout,
                             const std::vector<http::Header>& conditions, bool digest, Exchange& exchange) {
    const bool capped = size_cap == SizeCap::On;
    // Only the length of what arrived earlier is needed: later bytes are appended to the file, so
    // the earlier ones are never read back into memory.
    std::uint64_t offset = TRY(part_file_length(part_path));
    if (capped && offset > pack_download_cap) {
        // It can never become a download within the cap; keeping it would fail every call.
        remove_part_file(part_path);
        return CoreError::other(size_cap_message());
    }
    // A resume asks for the rest only of the version whose bytes the part file holds (If-Range):
    // a server whose file changed since then sends the whole new one (200) instead of its rest
    // glued to the old start. A part file kept without a validator (one the server sent none
    // for) cannot be told from another version's, so it goes and is downloaded again from the
    // start; kept, a failure would name it as something to resume.
    const std::optional<Validators> kept = offset > 0 ? kept_resume_validator(part_path) : std::nullopt;
    if (offset > 0 && !kept) {
        remove_part_file(part_path);
        offset = 0;
    }

    Result<http::Client> client =
        http::Client::create(http::ClientOptions{total_timeout, std::string(download_user_agent)});
    if (client.is_error())
        return CoreError::other("HTTP client error: " + client.error().text());

    http::Request request;
    request.url = std::string(link);
    std::optional<PartFile> part_file;
    if (offset > 0) {
        request.range_start = offset;
        request.headers = {{"If-Range", if_range_value(*kept)}};
    } else {
        request.headers = conditions;
    }
    // The validator of a response whose body starts a new part file, kept with it once its first
    // bytes are written: before that the old validator is removed, so that no kill can leave a
    // validator beside bytes of another version.
    std::optional<Validators> new_validator;
    bool validator_written = false;
    const auto start_new_part = [&](const http::Response& head) {
        (void)platform::remove_file(resume_validator_path_for(part_path));
        new_validator =
            resume_validator({validator_value(head, "ETag"), validator_value(head, "Last-Modified")});
        part_file.emplace(part_path, PartFile::Start::Truncate);
    };

    // Errors the sink returns are final texts; only transport failures get the link prefix.
    bool refused_by_sink = false;
    auto refuse = [&](CoreError error) -> Result<void> {
        refused_by_sink = true;
        return error;
    };
    auto refuse_resume = [&](std::string reason) -> Result<void> {
        remove_part_file(part_path);
        return refuse(CoreError::other(std::move(reason) + ": " + std::string(link)));
    };
    http::BodySink sink{
        [&](const http::Response& head) -> Result<void> {
            const int status = head.status;
            if (offset == 0) {
                if (status == 304 && !conditions.empty()) {
                    exchange.not_modified = true;
                    return {};
                }
                if (!head.is_success())
                    return refuse(CoreError::other("Download failed (" + http::status_text(status) +
                                                   "): " + std::string(link)));
                start_new_part(head);
                if (digest)
                    exchange.digest =
                        std::make_unique<internal::DigestStream>(internal::DigestAlgorithm::Sha256);
            } else if (status == 206) {
                // The bytes must continue the part file exactly; a server that sends another
                // range (the whole file as "bytes 0-", say) would corrupt it.
                const std::optional<std::uint64_t> start = content_range_start(head);
                if (start != offset)
                    return refuse_resume("Server resumed the download at the wrong place (" +
                                         head.header("Content-Range").value_or("no Content-Range") +
                                         " for a part file of " + std::to_string(offset) + " bytes)");
                // A server that ignores If-Range but names the version it sends can still be
                // caught sending the rest of another one.
                const std::optional<std::string> sent =
                    kept->etag ? validator_value(head, "ETag") : validator_value(head, "Last-Modified");
                if (sent && *sent != if_range_value(*kept))
                    return refuse_resume("Server resumed the download from another version of the file (" +
                                         *sent + " where the part file holds " + if_range_value(*kept) + ")");
                part_file.emplace(part_path, PartFile::Start::Append);
                if (digest) {
                    exchange.digest =
                        std::make_unique<internal::DigestStream>(internal::DigestAlgorithm::Sha256);
                    if (auto earlier = digest_earlier_bytes(part_path, offset, *exchange.digest);
                        earlier.is_error())
                        return refuse(earlier.release_error());
                }
            } else if (status == 200) {
                // The server sent the whole resource again (the version changed, or it ignores
                // ranges): it replaces the earlier bytes.
                offset = 0;
                start_new_part(head);
                if (digest)
                    exchange.digest =
                        std::make_unique<internal::DigestStream>(internal::DigestAlgorithm::Sha256);
            } else {
                return refuse_resume("Server does not support resume (" + http::status_text(status) + ")");
            }
            // A resource that says it is larger than the cap is refused before any of it is
            // written, whatever part of it the part file holds.
            if (const std::optional<std::uint64_t> announced = announced_size(head, offset);
                capped && announced && *announced > pack_download_cap) {
                exchange.over_cap = true;
                return refuse(CoreError::other(size_cap_message() + ": the server announced " +
                                               std::to_string(*announced) + " bytes"));
            }
            exchange.validators = {validator_value(head, "ETag"), validator_value(head, "Last-Modified")};
            return {};
        },
        [&](std::string_view piece) -> Result<void> {
            if (exchange.not_modified)
                return {};
            if (capped && offset + piece.size() > pack_download_cap) {
                exchange.over_cap = true;
                return refuse(CoreError::other(size_cap_message()));
            }
            Result<void> written = part_file->write(piece);
            if (written.is_error())
                return refuse(written.release_error());
            if (new_validator && !validator_written) {
                // Best effort: without it the next call downloads from the start, which is sound.
                validator_written = true;
                (void)internal::write_validators_file(resume_validator_path_for(part_path), *new_validator);
            }
            if (exchange.digest)
                exchange.digest->update(piece);
            offset += piece.size();
            return {};
        },
    };

    Result<http::StreamOutcome> outcome = client->send_streaming(request, sink);
    if (exchange.over_cap) {
        // What the part file holds is the start of a resource that cannot fit within the cap:
        // kept, it would only be resumed and refused again.
        part_file.reset();
        remove_part_file(part_path);
    }
    if (outcome.is_error()) {
        if (refused_by_sink)
            return outcome.release_error();
        exchange.unreachable = true;
        return CoreError::other("Failed to download " + std::string(link) + ": " + outcome.error().text());
    }
    if (outcome->body_error)
        return CoreError::other("Failed to read download from " + std::string(link) + ": " +
                                *outcome->body_error);
    if (exchange.not_modified)
        return {};
    TRY(part_file->finish());
    if (exchange.digest)
        exchange.sha256 = exchange.digest->finish_hex();
    return {};
}

} // namespace

fs::path resume_validator_path_for(const fs::path& part_path) {
    fs::path validator = part_path;
    validator += ".validator";
    return validator;
}

fs::path part_path_for(const fs::path& destination) {
    fs::path part = destination;
    part.replace_extension("part");
    // A destination that already ends in .part would be its own part file, and the finished
    // download would delete itself on the way into place.
    if (part == destination)
        part += ".part";
    return part;
}

std::string sha256_hex(std::string_view bytes) {
    return internal::digest_hex(bytes, internal::DigestAlgorithm::Sha256);
}

Result<std::string> sha256_file_hex(const fs::path& path) {
    return internal::file_digest_hex(path, internal::DigestAlgorithm::Sha256);
}

Result<void> http_download_resumable(std::string_view link, const fs::path& part_path, SizeCap size_cap,
                                     std::chrono::milliseconds total_timeout) {
    Exchange exchange;
    return fetch_into_part(link, part_path, size_cap, total_timeout, {}, false, exchange);
}

namespace {

// Moves the part file into place when its digest is the one expected.
Result<void> accept_digest(std::string_view actual, const fs::path& part_path, const fs::path& destination,
                           std::string_view expected_sha256, const platform::WriteStepHook& before_step) {
    if (actual != expected_sha256) {
        // All of the resource is there and it is not the one asked for: resuming it can only fail.
        remove_part_file(part_path);
        const std::string file_name = destination.filename().string();
        const std::string name = file_name.empty() || !is_valid_utf8(file_name) ? "mod" : file_name;
        return CoreError::other("Download hash mismatch for " + name + ": expected " +
                                std::string(expected_sha256) + ", got " + std::string(actual));
    }
    return move_into_place(part_path, destination, before_step);
}

} // namespace

Result<void> verify_sha256(const fs::path& part_path, const fs::path& destination,
                           std::string_view expected_sha256, const platform::WriteStepHook& before_step) {
    const std::string actual = TRY(sha256_file_hex(part_path));
    return accept_digest(actual, part_path, destination, expected_sha256, before_step);
}

Result<DownloadOutcome> download_file(std::string_view link, const fs::path& destination,
                                      const DownloadOptions& options) {
    const fs::path part_path = part_path_for(destination);
    const std::vector<http::Header> conditions =
        options.held_copy ? condition_headers(*options.held_copy) : std::vector<http::Header>{};
    const bool held = options.held_copy.has_value();

    // One request; on success the part file holds the resource, unless the held copy stands.
    const auto fetch = [&](Exchange& exchange) {
        return fetch_into_part(link, part_path, options.size_cap, options.total_timeout, conditions,
                               options.expected_sha256.has_value(), exchange);
    };
    // What a fetch that did not fail ends with. A failed finish (the hash check, the move) is
    // returned as it is: the download itself went through, so it is not tried again.
    const auto finish = [&](Exchange& exchange) -> Result<DownloadOutcome> {
        if (exchange.not_modified)
            return DownloadOutcome{DownloadEnd::NotModified, {}};
        if (!options.expected_sha256)
            TRY(move_into_place(part_path, destination, options.before_step));
        else if (exchange.sha256)
            TRY(accept_digest(*exchange.sha256, part_path, destination, *options.expected_sha256,
                              options.before_step));
        else
            TRY(verify_sha256(part_path, destination, *options.expected_sha256, options.before_step));
        return DownloadOutcome{DownloadEnd::Downloaded, std::move(exchange.validators)};
    };
    const auto unreachable = [&](const Exchange& exchange) { return held && exchange.unreachable; };

    Exchange first;
    Result<void> fetched = fetch(first);
    if (fetched)
        return finish(first);
    if (unreachable(first))
        return DownloadOutcome{DownloadEnd::Unreachable, {}};
    if (first.over_cap)
        return fetched.release_error();

    if (platform::is_file(part_path)) {
        const std::string_view retry =
            options.resume_note == ResumeNote::RetryImport ? "retry import to resume" : "retry to resume";
        return CoreError::other(fetched.error().display() + " (partial download saved to " +
                                platform::path_to_text(part_path) + " \u2014 " + std::string(retry) + ")");
    }

    // Nothing was kept, so nothing is lost by starting over once.
    remove_part_file(part_path);
    Exchange second;
    fetched = fetch(second);
    if (fetched)
        return finish(second);
    if (unreachable(second))
        return DownloadOutcome{DownloadEnd::Unreachable, {}};
    return fetched.release_error();
}

Result<void> download_to_file(std::string_view link, const fs::path& destination) {
    TRY(download_file(link, destination, DownloadOptions{SizeCap::On, std::nullopt, ResumeNote::Retry}));
    return {};
}

Result<void> download_and_verify(std::string_view link, std::string_view expected_sha256,
                                 const fs::path& destination) {
    // A linked jar is capped as a pack is: a server cannot fill the disk with one endless body.
    TRY(download_file(link, destination,
                      DownloadOptions{SizeCap::On, std::string(expected_sha256), ResumeNote::RetryImport}));
    return {};
}

} // namespace kiv::sync
