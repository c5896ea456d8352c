#include "core/sync/download.h"

#include "core/base/text.h"
#include "core/platform/files.h"
#include "core/platform/work_folder.h"
#include "core/sync/resolve.h"

namespace kiv::sync {

namespace fs = std::filesystem;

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
    const fs::path cache_file = cache_folder / (sha256_hex(link) + ".zip");

    if (platform::is_file(cache_file)) {
        if (resolve_update_source(cache_file).has_value())
            return model::DownloadResult{platform::path_to_text(cache_file), true};
        std::error_code ignored;
        fs::remove(cache_file, ignored);
    }

    TRY(download_to_file(link, cache_file));
    Result<ResolvedSource> resolved = resolve_update_source(cache_file);
    if (resolved.is_error()) {
        std::error_code ignored;
        fs::remove(cache_file, ignored);
        return resolved.release_error();
    }
    return model::DownloadResult{platform::path_to_text(cache_file), false};
}

Result<model::DownloadResult> core_download_update_pack_from_url(std::string_view link,
                                                                 const fs::path& base_folder) {
    return download_update_pack_from_url(link, base_folder);
}

} // namespace kiv::sync
