/*
 * Turns a pair of validators into a compact JSON object and back, where every failure to read
 * counts as having none, while a failure to write or remove is returned.
 */
#include "core/sync/internal/validators_file.h"

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/platform/files.h"
#include "core/platform/output_folder.h"

namespace kiv::sync::internal {

namespace {

// Any two values the downloader keeps (each at most validator_size_limit bytes, which escaping
// at most doubles) fit.
constexpr uint64_t validators_file_limit = 4 * validator_size_limit + 64;

} // namespace

Validators read_validators_file(const std::filesystem::path& file) {
    // Two values at double length take 4 * validator_size_limit; the names and punctuation of the
    // compact form add 30 bytes, within the 64 allowed.
    Result<std::string> text = platform::read_text_file(file, validators_file_limit);
    if (text.is_error())
        return {};
    Validators validators;
    json::Reader reader(*text);
    const bool read = reader
                          .read_record("Validators",
                                       {json::optional("etag", validators.etag),
                                        json::optional("last_modified", validators.last_modified)},
                                       json::RecordForms::ObjectOnly)
                          .has_value() &&
                      reader.finish().has_value();
    // A failure can come after a member was filled, as with text trailing the object, so the
    // partly read `validators` is dropped whole.
    return read ? validators : Validators{};
}

Result<void> write_validators_file(const std::filesystem::path& file, const Validators& validators) {
    if (validators.empty()) {
        // A file already missing is the state wanted, so only other failures are returned.
        if (auto removed = platform::remove_file(file); removed.is_error() && !removed.error().is_not_found())
            return removed;
        return {};
    }
    json::Writer writer(json::Layout::Compact);
    writer.begin_object();
    writer.member_if_present("etag", validators.etag);
    writer.member_if_present("last_modified", validators.last_modified);
    writer.end_object();
    return platform::write_file_replacing(file, writer.take());
}

} // namespace kiv::sync::internal
