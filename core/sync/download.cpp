#include "core/sync/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/text.h"
#include "core/http/http_client.h"
#include "core/platform/files.h"
#include "core/sync/internal/digest.h"

namespace kiv::sync {

namespace fs = std::filesystem;

namespace {

std::string size_cap_message() {
    return "Download exceeds maximum size of " + std::to_string(pack_download_cap) + " bytes";
}

// The part file, opened at its first write and written after every piece of the body. The
// file always holds exactly the bytes received so far for the destination.
class PartFile {
public:
    enum class Start { Append, Truncate };

    PartFile(fs::path path, Start start) : m_path(std::move(path)), m_start(start) {}
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    Result<void> write(std::string_view bytes) {
        TRY(open());
        while (!bytes.empty()) {
            const ssize_t count = ::write(m_fd, bytes.data(), bytes.size());
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                return write_failure(errno);
            }
            bytes.remove_prefix(static_cast<size_t>(count));
        }
        return {};
    }

    // A download whose body was empty still leaves its (empty) part file, unless it resumed.
    Result<void> finish() {
        if (m_start == Start::Truncate)
            TRY(open());
        if (m_fd >= 0 && ::close(std::exchange(m_fd, -1)) != 0)
            return write_failure(errno);
        return {};
    }

private:
    Result<void> open() {
        if (m_fd >= 0)
            return {};
        if (m_path.has_parent_path())
            TRY(platform::create_directories(m_path.parent_path()));
        // Never through a link: whatever stands at the part path is not written through.
        const int flags =
            O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (m_start == Start::Append ? O_APPEND : O_TRUNC);
        m_fd = ::open(m_path.c_str(), flags, 0644);
        if (m_fd < 0)
            return write_failure(errno);
        return {};
    }

    CoreError write_failure(int code) const {
        return CoreError::other("Failed to write " + platform::path_to_text(m_path) + ": " +
                                os_error_text(code));
    }

    fs::path m_path;
    Start m_start;
    int m_fd = -1;
};

// Puts the finished part file in the destination's place.
Result<void> move_into_place(const fs::path& part_path, const fs::path& destination) {
    if (destination.has_parent_path())
        TRY(platform::create_directories(destination.parent_path()));
    std::error_code error;
    if (platform::is_file(destination)) {
        fs::remove(destination, error);
        if (error)
            return platform::io_error(error);
    }
    fs::rename(part_path, destination, error);
    if (error)
        return platform::io_error(error);
    return {};
}

Result<void> finish_download(const fs::path& part_path, const fs::path& destination,
                             const DownloadOptions& options) {
    if (options.expected_sha256)
        return verify_sha256(part_path, destination, *options.expected_sha256);
    return move_into_place(part_path, destination);
}

} // namespace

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
    const bool capped = size_cap == SizeCap::On;
    std::uint64_t offset = 0;
    if (platform::is_file(part_path)) {
        // Only the length of what arrived earlier is needed: later bytes are appended to the
        // file, so the earlier ones are never read back into memory.
        std::error_code error;
        offset = fs::file_size(part_path, error);
        if (error)
            return platform::io_error(error);
        if (capped && offset > pack_download_cap)
            return CoreError::other(size_cap_message());
    }

    Result<http::Client> client =
        http::Client::create(http::ClientOptions{total_timeout, std::string(download_user_agent)});
    if (client.is_error())
        return CoreError::other("HTTP client error: " + client.error().text());

    http::Request request;
    request.url = std::string(link);
    if (offset > 0)
        request.range_start = offset;

    std::optional<PartFile> part_file;
    // Errors the sink returns are final texts; only transport failures get the link prefix.
    bool refused_by_sink = false;
    auto refuse = [&](CoreError error) -> Result<void> {
        refused_by_sink = true;
        return error;
    };
    http::BodySink sink{
        [&](const http::Response& head) -> Result<void> {
            const int status = head.status;
            if (offset == 0) {
                if (!head.is_success())
                    return refuse(CoreError::other("Download failed (" + http::status_text(status) +
                                                   "): " + std::string(link)));
                part_file.emplace(part_path, PartFile::Start::Truncate);
            } else if (status == 206) {
                part_file.emplace(part_path, PartFile::Start::Append);
            } else if (status == 200) {
                // The server sent the whole resource again: it replaces the earlier bytes.
                offset = 0;
                part_file.emplace(part_path, PartFile::Start::Truncate);
            } else {
                std::error_code ignored;
                fs::remove(part_path, ignored);
                return refuse(CoreError::other("Server does not support resume (" +
                                               http::status_text(status) + "): " + std::string(link)));
            }
            return {};
        },
        [&](std::string_view piece) -> Result<void> {
            if (capped && offset + piece.size() > pack_download_cap)
                return refuse(CoreError::other(size_cap_message()));
            Result<void> written = part_file->write(piece);
            if (written.is_error())
                return refuse(written.release_error());
            offset += piece.size();
            return {};
        },
    };

    Result<http::StreamOutcome> outcome = client->send_streaming(request, sink);
    if (outcome.is_error()) {
        if (refused_by_sink)
            return outcome.release_error();
        return CoreError::other("Failed to download " + std::string(link) + ": " + outcome.error().text());
    }
    if (outcome->body_error)
        return CoreError::other("Failed to read download from " + std::string(link) + ": " +
                                *outcome->body_error);
    return part_file->finish();
}

Result<void> verify_sha256(const fs::path& part_path, const fs::path& destination,
                           std::string_view expected_sha256) {
    const std::string actual = TRY(sha256_file_hex(part_path));
    if (actual != expected_sha256) {
        const std::string file_name = destination.filename().string();
        const std::string name = file_name.empty() || !is_valid_utf8(file_name) ? "mod" : file_name;
        return CoreError::other("Download hash mismatch for " + name + ": expected " +
                                std::string(expected_sha256) + ", got " + actual);
    }
    return move_into_place(part_path, destination);
}

Result<void> download_file(std::string_view link, const fs::path& destination,
                           const DownloadOptions& options) {
    const fs::path part_path = part_path_for(destination);
    Result<void> first = http_download_resumable(link, part_path, options.size_cap, options.total_timeout);
    if (first)
        return finish_download(part_path, destination, options);

    if (platform::is_file(part_path)) {
        const std::string_view retry =
            options.resume_note == ResumeNote::RetryImport ? "retry import to resume" : "retry to resume";
        return CoreError::other(first.error().display() + " (partial download saved to " +
                                platform::path_to_text(part_path) + " \u2014 " + std::string(retry) + ")");
    }

    // Nothing was kept, so nothing is lost by starting over once.
    std::error_code ignored;
    fs::remove(part_path, ignored);
    TRY(http_download_resumable(link, part_path, options.size_cap, options.total_timeout));
    return finish_download(part_path, destination, options);
}

Result<void> download_to_file(std::string_view link, const fs::path& destination) {
    return download_file(link, destination, DownloadOptions{SizeCap::On, std::nullopt, ResumeNote::Retry});
}

Result<void> download_and_verify(std::string_view link, std::string_view expected_sha256,
                                 const fs::path& destination) {
    // A linked jar is capped as a pack is: a server cannot fill the disk with one endless body.
    return download_file(link, destination,
                         DownloadOptions{SizeCap::On, std::string(expected_sha256), ResumeNote::RetryImport});
}

} // namespace kiv::sync
