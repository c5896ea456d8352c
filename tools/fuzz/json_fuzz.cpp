// libFuzzer target for the JSON reader: every input is read as a generic value (strictly and
// with raw control characters allowed) and as the records of the update-pack manifest, the
// mod metadata file and the lookup replies. A value that reads must write and read back to the
// same value and the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/model/launcher_files.h"
#include "core/model/lookup_replies.h"
#include "core/model/update_pack.h"

namespace {

void check_round_trip(const kiv::json::Value& value) {
    const std::string compact = kiv::json::to_compact_json(value);
    auto again = kiv::json::parse_json_value(compact);
    if (!again.has_value() || !(*again == value) || kiv::json::to_compact_json(*again) != compact)
        __builtin_trap();
    const std::string pretty = kiv::json::to_pretty_json(value);
    auto pretty_again = kiv::json::parse_json_value(pretty);
    if (!pretty_again.has_value() || !(*pretty_again == value))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    using kiv::json::ControlCharacters;

    if (auto value = kiv::json::parse_json_value(input); value.has_value())
        check_round_trip(*value);
    (void)kiv::json::parse_json_value(input, ControlCharacters::Allow);

    if (auto manifest = kiv::model::parse_update_pack_manifest(input); manifest.has_value()) {
        const std::string written = kiv::model::write_update_pack_manifest_json(*manifest);
        auto again = kiv::model::parse_update_pack_manifest(written);
        if (!again.has_value() || kiv::model::write_update_pack_manifest_json(*again) != written)
            __builtin_trap();
    }
    (void)kiv::model::parse_fabric_mod_json(input, ControlCharacters::Allow);
    (void)kiv::model::parse_minecraft_instance(input);
    (void)kiv::model::parse_fingerprint_response(input);
    (void)kiv::model::parse_modrinth_version_files(input);
    (void)kiv::model::parse_installer_entries(input);
    return 0;
}
