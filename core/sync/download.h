#pragma once

// The core's one downloader and the cache of update packs fetched by link. A download goes to
// a part file beside its destination (the extension replaced by "part"), resumes from that
// file's length with a byte-range request, can be capped in size or checked against a SHA-256,
// and is then moved to the destination. Packs fetched by link are kept under
// <base>/kiv/update-cache/<SHA-256 of the link>.zip and reused while they still resolve and the
// server says the pack behind the link has not changed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/model/update_pack.h"
#include "core/platform/write_steps.h"

namespace kiv::sync {

// Packs fetched by link may hold exactly this many bytes (1 GiB); one byte more is refused.
inline constexpr std::uint64_t pack_download_cap = 1073741824;
inline constexpr std::string_view download_user_agent = "KIV/1.5.0 (Orvane; ferrowick)";
inline constexpr std::chrono::seconds download_timeout{300};

enum class SizeCap { Off, On };

// The longest ETag or Last-Modified value kept to be sent back: far above what servers send (a
// quoted digest, a date), and within the request header limits of common servers (8 KiB a
// line). A longer value is not kept, so a copy it would validate is downloaded again instead.
inline constexpr std::size_t validator_size_limit = 4096;

// Which note a failure that kept its part file carries: " — retry to resume" for packs,
// " — retry import to resume" for jars and the installer.
enum class ResumeNote { Retry, RetryImport };

// What tells one version of a resource from another, as the server that sent it said: its ETag and
// Last-Modified headers, either of which may be missing.
struct Validators {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;

    bool empty() const { return !etag && !last_modified; }
    bool operator==(const Validators&) const = default;
};

struct DownloadOptions {
    // Every download is capped unless a caller says otherwise: no server can fill the disk.
    SizeCap size_cap = SizeCap::On;
    // When present the finished file must have exactly this SHA-256 text (lower-case hex).
    std::optional<std::string> expected_sha256;
    ResumeNote resume_note = ResumeNote::RetryImport;
    // Fixed by the system; tests shorten it.
    std::chrono::milliseconds total_timeout = download_timeout;
    // For a caller that already holds a copy of the resource (the pack link cache): the validators
    // of the response that gave it. A download that does not resume a part file then asks whether
    // the resource changed since (If-None-Match, If-Modified-Since; with no validators it is a plain
    // request), and a server that says it did not, or that cannot be reached at all, ends the call
    // without an error, the copy standing.
    std::optional<Validators> held_copy = std::nullopt;
    // Asked before the steps that put the finished file in place (see WriteStepHook); tests only.
    platform::WriteStepHook before_step = {};
};

// How download_file ended when it did not fail.
enum class DownloadEnd {
    Downloaded,  // the destination holds the resource
    NotModified, // the server answered 304 for the held copy; nothing was written
    Unreachable, // with a held copy: no server answered (a part file stays for the next call)
};

struct DownloadOutcome {
    DownloadEnd end = DownloadEnd::Downloaded;
    // Downloaded: the validators of the response whose body the destination now holds.
    Validators validators;
};

// The destination with its extension replaced by "part" (pack.zip -> pack.part; a name without
// an extension, or one already ending in .part, gets ".part" appended).
std::filesystem::path part_path_for(const std::filesystem::path& destination);

// Where the validator (ETag, else Last-Modified) of the response whose bytes a part file holds
// is kept: beside it, as "<part file>.validator", removed with it. A part file resumes only with
// its validator sent in If-Range, so a resource that changed meanwhile is downloaded whole again.
std::filesystem::path resume_validator_path_for(const std::filesystem::path& part_path);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// The same over a file's content, read in pieces; Io when it cannot be read.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Fetches the link into the part file, resuming from its length when a validator is kept with it
// (see resume_validator_path_for), from the start otherwise. On success the part file holds
// the whole resource. The part file is deleted when it cannot lead to a download: a refused
// resume, a 206 whose Content-Range does not start where the part file ends, and (with the cap
// on) a part file already above the cap or a resource that turns out larger than the cap. A
// resource whose announced length (Content-Length, or the total of a 206's Content-Range) is
// above the cap is refused before any of it is written.
Result<void> http_download_resumable(std::string_view link, const std::filesystem::path& part_path,
                                     SizeCap size_cap,
                                     std::chrono::milliseconds total_timeout = download_timeout);

// Checks the part file's SHA-256 against the expected text (exact comparison) and moves it to
// the destination. On a mismatch the part file is deleted: resuming it could never match.
Result<void> verify_sha256(const std::filesystem::path& part_path, const std::filesystem::path& destination,
                           std::string_view expected_sha256, const platform::WriteStepHook& before_step = {});

// The downloader with its rules: the part file kept on failure with a note naming it, one retry
// when a failure left no part file (but not for a resource larger than the cap, which a retry
// would only meet again), the hash check or the plain move at the end.
Result<DownloadOutcome> download_file(std::string_view link, const std::filesystem::path& destination,
                                      const DownloadOptions& options);

// Size cap on, no hash check: update packs fetched by link.
Result<void> download_to_file(std::string_view link, const std::filesystem::path& destination);
// The same cap, and the file must match the SHA-256: linked mod jars.
Result<void> download_and_verify(std::string_view link, std::string_view expected_sha256,
                                 const std::filesystem::path& destination);

// The link (trimmed for the checks, used untrimmed for the key and the request) as a cached
// update-pack zip under base_folder/kiv/update-cache. A cached zip that still resolves is kept
// while the server says the pack behind the link has not changed (a conditional request with the
// validators of the response that filled the cache, kept beside it) or cannot be reached; a new
// pack replaces it. from_cache says whether the cached zip was kept.
Result<model::DownloadResult> download_update_pack_from_url(std::string_view link,
                                                            const std::filesystem::path& base_folder);
// The shell's entry point: forwards to download_update_pack_from_url.
Result<model::DownloadResult> core_download_update_pack_from_url(std::string_view link,
                                                                 const std::filesystem::path& base_folder);

} // namespace kiv::sync
