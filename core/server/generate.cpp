#include "core/server/generate.h"

#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/modfile/mod.h"
#include "core/platform/environment.h"
#include "core/platform/files.h"
#include "core/platform/write_steps.h"
#include "core/rules/data_dir.h"
#include "core/scan/scan.h"
#include "core/server/contents.h"
#include "core/server/mod.h"
#include "core/server/templates.h"

namespace kiv::server {

namespace fs = std::filesystem;

namespace {

// The blocking findings shown as warnings; the report lists them first, so these are its first.
constexpr size_t blocking_warning_limit = 10;

// A decimal number of ASCII digits only that fits in 32 bits.
std::optional<uint32_t> parse_u32(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::vector<std::string> collect_warnings(const model::ScanReport& report) {
    std::vector<std::string> warnings;
    for (const auto& finding : report.issues) {
        if (warnings.size() == blocking_warning_limit)
            break;
        if (finding.severity == model::Severity::Blocking)
            warnings.push_back(finding.title + ": " + finding.explanation);
    }
    const model::LoaderType loader = report.instance.loader.loader_type;
    if (loader != model::LoaderType::Fabric)
        warnings.push_back("Loader " + std::string(model::display_name(loader)) +
                           " is not fully supported yet; Fabric server install may fail.");
    return warnings;
}

// Fills the server folder being built in the order of a generation: the mods, the configs, the
// launcher, the generated files and the world. The record kiv.json follows once it is made.
Result<void> fill_server_folder(platform::StagedFolder& server, const fs::path& instance_dir,
                                const ServerOptions& options, const model::ScanReport& report,
                                const ServerModSelection& selection,
                                const rules::ClientModIds& client_only_ids, std::string_view motd,
                                uint32_t java_major, std::string_view launcher,
                                std::vector<std::string>& warnings) {
    const model::InstanceInfo& instance = report.instance;
    TRY(server.make_folder("mods"));
    TRY(server.make_folder("config"));
    TRY(copy_server_mods(selection.included, server));
    TRY(copy_server_config(instance_dir, server));
    TRY(write_fabric_server_jar(server, launcher));
    TRY(write_start_bat(server, instance.name, options.ram_min_mb, options.ram_max_mb, java_major));
    TRY(write_eula_txt(server));
    TRY(write_server_properties(server, options.port, motd));
    TRY(write_sync_script(server, instance_dir, selection.excluded));
    TRY(write_server_readme(server, instance.name, java_major));
    if (options.world_save) {
        const ReplaceWorld replace = options.replace_world ? ReplaceWorld::Yes : ReplaceWorld::No;
        TRY(copy_world_from_save(instance_dir, server, *options.world_save, replace, warnings));
        for (std::string& warning : world_mod_warnings(instance.mods, server_mod_id_set(selection.included),
                                                       selection.excluded, client_only_ids))
            warnings.push_back(std::move(warning));
    }
    return {};
}

// An old world that a stopped generation had set aside, kept under a visible name because a new
// world/ was made meanwhile (see StagedFolder::kept_aside).
std::string kept_world_warning(const fs::path& kept) {
    return "An earlier generation was stopped while it replaced world/, and a new world/ has been made "
           "since; the old world is kept at " +
           platform::path_to_text(kept) + ". Keep the one you want and delete the other.";
}

// Java refuses to start with an initial heap above the maximum one, so such a plan is refused
// before anything is read or written, in a dry run too.
Result<void> check_memory(const ServerOptions& options) {
    if (options.ram_min_mb > options.ram_max_mb)
        return CoreError::other(
            fmt::format("The server's minimum memory ({} MiB) is above its maximum ({} MiB); "
                        "the server would not start.",
                        options.ram_min_mb, options.ram_max_mb));
    return {};
}

Result<model::ServerGenResult> generate_with(const fs::path& instance_dir, const ServerOptions& options,
                                             const FabricService& fabric,
                                             const platform::WriteStepHook& before_step, ScanReuse* scans);

} // namespace

Result<model::ServerGenResult> core_generate_server(const fs::path& instance_dir, ServerOptions options) {
    return generate_server(instance_dir, options);
}

Result<model::ServerGenResult> core_generate_server(const fs::path& instance_dir, ServerOptions options,
                                                    ScanReuse& scans, const FabricService& fabric) {
    return generate_server(instance_dir, options, scans, fabric);
}

Result<model::ServerGenResult> generate_server(const fs::path& instance_dir, const ServerOptions& options) {
    return generate_server(instance_dir, options, FabricService{});
}

Result<model::ServerGenResult> generate_server(const fs::path& instance_dir, const ServerOptions& options,
                                               const FabricService& fabric,
                                               const platform::WriteStepHook& before_step) {
    return generate_with(instance_dir, options, fabric, before_step, nullptr);
}

Result<model::ServerGenResult> generate_server(const fs::path& instance_dir, const ServerOptions& options,
                                               ScanReuse& scans, const FabricService& fabric,
                                               const platform::WriteStepHook& before_step) {
    return generate_with(instance_dir, options, fabric, before_step, &scans);
}

namespace {

Result<model::ServerGenResult> generate_with(const fs::path& instance_dir, const ServerOptions& options,
                                             const FabricService& fabric,
                                             const platform::WriteStepHook& before_step, ScanReuse* scans) {
    TRY(check_memory(options));
    // With the shell's kept scans, the data directory's files are loaded once while they are
    // unchanged, and a failure is the one a fresh load gives.
    std::shared_ptr<const scan::DiagnosisData> kept_data;
    rules::ClientModIds loaded_ids;
    fs::path data_dir;
    if (scans) {
        kept_data =
            TRY(scans->diagnosis_data(model::ScanOptions{options.data_dir, options.include_disabled}));
        data_dir = kept_data->data_dir;
    } else {
        data_dir = TRY(rules::find_data_dir(options.data_dir));
        loaded_ids = TRY(rules::load_client_mod_ids(data_dir));
    }
    const rules::ClientModIds& client_only_ids = kept_data ? kept_data->client_only_ids : loaded_ids;
    const model::ScanOptions scan_options{data_dir, options.include_disabled};
    // The real run plans from the scan its dry runs kept, as they do, while nothing it read has
    // changed: the jars it copies are then still the files the scan read.
    const std::shared_ptr<const model::ScanReport> scanned =
        scans
            ? TRY(scans->reuse_or_scan(instance_dir, scan_options))
            : std::make_shared<const model::ScanReport>(TRY(scan::scan_instance(instance_dir, scan_options)));
    const model::ScanReport& report = *scanned;
    const model::InstanceInfo& instance = report.instance;
    // Refused before anything is written, in a dry run too, so the plan never promises a world
    // the real run would take from outside saves/.
    if (options.world_save)
        TRY(check_save_name(*options.world_save));

    const fs::path server_dir = options.output ? *options.output : default_server_dir(instance.name);
    // Refused in a dry run too, so the plan never promises a folder the real run would copy into
    // itself.
    TRY(check_server_dir_outside_sources(instance_dir, server_dir, options.world_save));
    const std::string motd = options.motd ? *options.motd : instance.name;
    ServerModSelection selection = select_server_mods(instance, client_only_ids);
    // Jars read under a path that is no text could be neither copied nor named to the sync script
    // (and would all go by the name unknown.jar below).
    TRY(check_mod_paths_are_text(instance_dir, instance.mods, modfile::include_disabled_from(scan_options)));
    // The same names as the copy refuses, so the plan never promises a server the real run refuses.
    TRY(check_server_mod_names(selection.included));
    std::vector<std::string> warnings = collect_warnings(report);
    const uint64_t configs_copied =
        scans ? scans->count_configs(instance_dir) : count_server_configs(instance_dir);
    if (platform::exists(server_dir))
        warnings.push_back("Output path already exists; files will be merged/overwritten: " +
                           platform::path_to_text(server_dir));
    const uint32_t java_major = java_major_for_minecraft(instance.minecraft_version);

    // A real run checks where the folder goes, then asks the network before anything is written,
    // and builds the folder aside: whatever fails, the server folder stays as it was, and only a
    // complete generation is put in place. A folder that cannot be written is refused before any
    // download.
    std::optional<platform::StagedFolder> server;
    if (!options.dry_run) {
        server.emplace(TRY(platform::StagedFolder::begin(server_dir, "Server folder", before_step)));
        for (const std::string& kept : server->kept_aside())
            warnings.push_back(kept_world_warning(server_dir / kept));
        const std::string launcher =
            TRY(fetch_fabric_server_jar(instance.minecraft_version, instance.loader.version, fabric));
        TRY(fill_server_folder(*server, instance_dir, options, report, selection, client_only_ids, motd,
                               java_major, launcher, warnings));
    }

    model::ServerMetadata metadata;
    metadata.generator_version = std::string(generator_version);
    metadata.generated_at = unix_timestamp_now();
    metadata.source_instance =
        model::ServerSourceInstance{instance.name, instance.root_path,
                                    model::server_loader_text(instance.loader), instance.minecraft_version};
    metadata.mods_included = selection.included.size();
    metadata.mods_excluded = std::move(selection.excluded);
    metadata.configs_copied = configs_copied;
    metadata.world_source = options.world_save;
    metadata.settings = model::ServerSettings{options.port, options.ram_min_mb, options.ram_max_mb, motd};

    if (server) {
        TRY(server->write_file("kiv.json", model::write_server_metadata_json(metadata)));
        TRY(server->commit());
    }

    model::ServerGenResult result;
    result.output_path = platform::path_to_text(server_dir);
    result.manifest = std::move(metadata);
    result.mods_copied = selection.included.size();
    result.warnings = std::move(warnings);
    result.dry_run = options.dry_run;
    result.required_java_major = java_major;
    return result;
}

} // namespace

std::string server_folder_slug(std::string_view instance_name) {
    // Each byte of a non-ASCII character becomes "-"; the runs collapse below, so this gives the
    // same slug as one "-" per character.
    std::string slug;
    bool pending_separator = false;
    for (const char character : instance_name) {
        const bool digit = character >= '0' && character <= '9';
        const bool lower = character >= 'a' && character <= 'z';
        const bool upper = character >= 'A' && character <= 'Z';
        if (!digit && !lower && !upper) {
            pending_separator = !slug.empty();
            continue;
        }
        if (pending_separator)
            slug += '-';
        pending_separator = false;
        slug += upper ? static_cast<char>(character - 'A' + 'a') : character;
    }
    return slug;
}

fs::path default_server_dir(std::string_view instance_name) {
    const fs::path base = platform::user_profile_dir().value_or(fs::path("."));
    return base / "Projects" / (server_folder_slug(instance_name) + "-server");
}

uint32_t java_major_for_minecraft(std::string_view minecraft_version) {
    std::string_view text = trim_white_space(minecraft_version);
    text = text.substr(0, text.find_first_of(" +-"));

    std::vector<std::string_view> pieces;
    for (size_t start = 0;;) {
        const size_t dot = text.find('.', start);
        pieces.push_back(
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    const std::optional<uint32_t> major = parse_u32(pieces[0]);
    if (!major)
        return 17;
    const uint32_t minor = pieces.size() > 1 ? parse_u32(pieces[1]).value_or(0) : 0;
    const uint32_t patch = parse_u32(leading_digits(pieces.size() > 2 ? pieces[2] : "0")).value_or(0);

    if (*major == 1 && (minor > 20 || (minor == 20 && patch > 4)))
        return 21;
    return *major < 2 ? 17 : 21;
}

std::string_view leading_digits(std::string_view text) {
    size_t length = 0;
    while (length < text.size() && text[length] >= '0' && text[length] <= '9')
        ++length;
    return text.substr(0, length);
}

} // namespace kiv::server
