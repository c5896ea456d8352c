#include "core/modfile/mod.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/archive/memory_budget.h"
#include "core/archive/zip_reader.h"
#include "core/base/text.h"
#include "core/modfile/internal/folder_listing.h"
#include "core/modfile/metadata.h"
#include "core/parallel/parallel_map.h"
#include "core/platform/files.h"

namespace kiv::modfile {

namespace fs = std::filesystem;

IncludeDisabled include_disabled_from(const model::ScanOptions& options) {
    return options.include_disabled ? IncludeDisabled::Yes : IncludeDisabled::No;
}

std::string unknown_mod_display_name(const fs::path& jar) {
    const std::string name = jar.filename().native();
    if (name.empty() || name == "." || name == "..")
        return "Unknown mod";
    const size_t dot = name.rfind('.');
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    return is_valid_utf8(stem) ? stem : "Unknown mod";
}

namespace {

// The ModInfo of a jar that is already open as `archive`; the ids its metadata provides go to
// `provides` when given.
Result<model::ModInfo> read_open_mod_jar(const fs::path& jar, const archive::ZipArchive& archive,
                                         archive::EntryBuffer& buffer,
                                         std::vector<std::string>* provides = nullptr) {
    model::ModInfo info;
    const std::string file_name = jar.filename().native();
    info.file_name = is_valid_utf8(file_name) ? file_name : "unknown.jar";
    info.file_path = platform::path_to_text(jar);
    info.disabled = is_in_disabled_folder(jar);

    std::optional<ModMetadata> metadata = TRY(read_fabric_mod_json(archive, buffer));
    if (!metadata)
        metadata = TRY(read_forge_mods_toml(archive, buffer));
    if (metadata) {
        info.mod_id = std::move(metadata->mod_id);
        info.display_name = std::move(metadata->display_name);
        info.version = std::move(metadata->version);
        info.loader = metadata->loader;
        info.environment = metadata->environment;
        info.dependencies = std::move(metadata->dependencies);
        if (provides)
            *provides = std::move(metadata->provides);
    } else {
        info.mod_id = "unknown";
        info.display_name = unknown_mod_display_name(jar);
        info.version = "unknown";
        info.loader = model::LoaderType::Unknown;
        info.environment = model::ModEnvironment::Unknown;
    }
    return info;
}

struct JarReading {
    Result<model::ModInfo> mod;
    // The jar's inner ids; none when they were not asked for or the jar adds none because its
    // inner jars could not be examined.
    std::optional<NestedIdSet> nested_ids;
    // The ids the jar's own metadata provides; gathered with the nested ids.
    std::vector<std::string> provides;
    // The bound that left the jar's inner jars unread, if one did.
    std::optional<std::string> nested_bound = std::nullopt;
};

// What all the jars of one listing share: the visitor, the memory and the inflation budget.
struct ListingContext {
    NestedIds nested_ids;
    ListedJarVisitor* visitor;
    archive::MemoryBudget& memory;
    const NestedJarLimits& nested_limits;
    NestedInflationBudget& nested_budget;
};

// One jar's whole reading: opened once, its directory read once, and the metadata, the nested
// ids and the visitor's work all fed from that one index and one entry buffer.
JarReading read_open_listed_jar(const fs::path& jar, const ListingContext& context,
                                archive::MemoryAccount& account) {
    auto archive = archive::ZipArchive::open_file(jar, &account);
    if (archive.is_error())
        return {archive.release_error(), std::nullopt, {}};
    archive::EntryBuffer buffer(&account);
    std::vector<std::string> provides;
    auto mod = read_open_mod_jar(jar, *archive, buffer,
                                 context.nested_ids == NestedIds::Collect ? &provides : nullptr);
    JarReading reading{std::move(mod), std::nullopt, std::move(provides)};
    if (reading.mod.is_error())
        return reading;
    if (context.nested_ids == NestedIds::Collect) {
        // The nested ids belong to the jar that the mod's file_path names. That is this jar unless
        // its path is no valid UTF-8 and the text had to be mended; then the text is opened as
        // collect_nested_mod_ids would open it, so both give the same set.
        NestedBounds bounds{context.nested_limits, &context.nested_budget, std::nullopt};
        auto ids = reading.mod->file_path == jar.native()
                       ? nested_jar_mod_ids(*archive, buffer, bounds)
                       : nested_jar_mod_ids(fs::path(reading.mod->file_path), &account, bounds);
        if (ids.has_value())
            reading.nested_ids = ids.release_value();
        else
            reading.nested_bound = std::move(bounds.exceeded);
    }
    if (context.visitor != nullptr)
        context.visitor->visit(jar, *reading.mod, *archive, buffer);
    return reading;
}

JarReading read_listed_jar(const fs::path& jar, const ListingContext& context) {
    archive::MemoryAccount account(context.memory);
    try {
        return read_open_listed_jar(jar, context, account);
    } catch (const std::bad_alloc&) {
        // The jar's own error, so the other jars are still listed.
        return {archive::out_of_memory_error(), std::nullopt, {}};
    }
}

} // namespace

Result<model::ModInfo> read_mod_jar(const fs::path& jar) {
    const archive::ZipArchive archive = TRY(archive::ZipArchive::open_file(jar));
    archive::EntryBuffer buffer;
    return read_open_mod_jar(jar, archive, buffer);
}

ModJarListing list_mod_jars(const fs::path& mods_folder, IncludeDisabled include_disabled,
                            NestedIds nested_ids, ListedJarVisitor* visitor, const JarReadingLimits& limits) {
    // The paths stay texts until a worker reads the jar: each path is made, and freed, beside the
    // others.
    const std::vector<std::string> jars = internal::find_mod_jar_path_texts(mods_folder, include_disabled);
    // The jars the visitor asks for first are read first, then the others largest first, so that
    // no large jar is started last while the other workers sit idle (a stat costs little beside
    // reading a jar). The results keep the path order.
    std::vector<uint64_t> weights(jars.size());
    parallel::run_indexed(
        jars.size(),
        [&](size_t index) {
            struct stat info {};
            if (visitor != nullptr && visitor->read_early(jars[index]))
                weights[index] = UINT64_MAX;
            else if (::stat(jars[index].c_str(), &info) == 0 && info.st_size > 0)
                weights[index] = static_cast<uint64_t>(info.st_size);
        },
        parallel::workers_for_light_items(jars.size()));
    // One budget for all the jars: however many workers read at once, the listing holds a bounded
    // amount of memory.
    archive::MemoryBudget memory(limits.memory);
    // One inflation budget for the inner jars of all of them.
    NestedInflationBudget nested_budget(limits.nested.per_listing);
    const ListingContext context{nested_ids, visitor, memory, limits.nested, nested_budget};
    std::vector<std::optional<JarReading>> read(jars.size());
    parallel::run_heaviest_first(
        weights, [&](size_t index) { read[index].emplace(read_listed_jar(fs::path(jars[index]), context)); });
    ModJarListing listing;
    listing.mods.reserve(read.size());
    for (size_t index = 0; index < read.size(); ++index) {
        JarReading& reading = *read[index];
        if (reading.mod.has_value()) {
            if (reading.nested_bound)
                listing.nested_unread.push_back({*reading.mod, std::move(*reading.nested_bound)});
            listing.mods.push_back(reading.mod.release_value());
        } else {
            listing.unreadable.push_back(UnreadableJar{fs::path(jars[index]), reading.mod.error().display()});
        }
        // A jar whose inner jars cannot all be examined contributes no inner ids, not even
        // partial ones; what its own metadata provides counts like its own id.
        if (reading.nested_ids)
            listing.nested_ids.merge(*reading.nested_ids);
        listing.nested_ids.insert(reading.provides.begin(), reading.provides.end());
    }
    return listing;
}

} // namespace kiv::modfile
