#pragma once

// The small JSON file in which the downloader keeps what tells one version of a resource from
// another, {"etag": ..., "last_modified": ...} with a member left out when there is none: beside a
// cached pack (the response that filled the cache) and beside a part file (the response whose
// bytes it holds, which a resume must continue).

#include <filesystem>

#include "core/base/result.h"
#include "core/sync/download.h"

namespace kiv::sync::internal {

// The validators the file holds; none when it is missing, unreadable, larger than any two kept
// values can make it, or not of this form.
Validators read_validators_file(const std::filesystem::path& file);

// Writes the file through the layer (a temporary renamed into place); with no validators the file
// is removed instead. Io when it cannot be written.
Result<void> write_validators_file(const std::filesystem::path& file, const Validators& validators);

} // namespace kiv::sync::internal
