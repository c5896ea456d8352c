#include "core/sync/download.h"

#include "core/base/text.h"
#include "core/platform/files.h"
#include "core/platform/output_folder.h"
#include "core/platform/work_folder.h"
#include "core/sync/internal/validators_file.h"
#include "core/sync/resolve.h"

namespace kiv::sync {

namespace fs = std::filesystem;

namespace {

// The validators file beside a cached zip (see validators_file.h). Best effort: without the file the next
// check is a plain download, which is always correct.
void write_validators(const fs::path& file, const Validators& validators) {
    if (validators.empty()) {
        (void)platform::remove_file(file);
        return;
    }
    if (internal::write_validators_file(file, validators).is_error())
        (void)platform::remove_file(file);
}

} // namespace

Result<model::DownloadResult> download_update_pack_from_url(std::string_view link,
                                                            const fs::path& base_folder) {
    const std::string_view trimmed = trim_white_space(link);
    if (trimmed.empty())
        return CoreError::other("Download link cannot be empty.");
    if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://"))
        return CoreError::other("Download link must start with http:// or https://.");

    // What KIV makes of the cache folder is for this account alone, whatever the umask.
    const fs::path cache_folder = base_folder / "kiv" / "update-cache";
    TRY(platform::create_private_directories(cache_folder));
    // The key is the link exactly as given, so callers that trim must do so before calling.
    const std::string key = sha256_hex(link);
    const fs::path cache_file = cache_folder / (key + ".zip");
    const fs::path validators_file = cache_folder / (key + ".validators.json");
    const model::DownloadResult cached{platform::path_to_text(cache_file), true};

    // A cached zip that still resolves is held: the server is asked whether the pack behind the
    // link changed since the response that filled the cache (players re-use one link for every
    // update). One that no longer resolves is dropped and fetched again.
    std::optional<Validators> held;
    if (platform::is_file(cache_file)) {
        if (locate_update_manifest(cache_file).has_value())
            held = internal::read_validators_file(validators_file);
        else
            (void)platform::remove_file(cache_file);
    }
    // The validators describe the cached zip only while it is the one they came with: they go
    // before the zip can be replaced and come back only when it stays, so a kill at any point
    // leaves either the right ones or none (and none means a plain download next time).
    (void)platform::remove_file(validators_file);

    DownloadOptions options{SizeCap::On, std::nullopt, ResumeNote::Retry};
    options.held_copy = held;
    Result<DownloadOutcome> fetched = download_file(link, cache_file, options);
    if (fetched.is_error()) {
        if (held && platform::is_file(cache_file))
            write_validators(validators_file, *held);
        return fetched.release_error();
    }
    if (fetched->end != DownloadEnd::Downloaded) {
        write_validators(validators_file, *held);
        return cached;
    }

    // Whether it resolves is told by its central directory and manifest entry: nothing is extracted.
    Result<UpdateManifestSource> resolved = locate_update_manifest(cache_file);
    if (resolved.is_error()) {
        (void)platform::remove_file(cache_file);
        return resolved.release_error();
    }
    write_validators(validators_file, fetched->validators);
    return model::DownloadResult{platform::path_to_text(cache_file), false};
}

Result<model::DownloadResult> core_download_update_pack_from_url(std::string_view link,
                                                                 const fs::path& base_folder) {
    return download_update_pack_from_url(link, base_folder);
}

} // namespace kiv::sync
