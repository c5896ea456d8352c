#include "core/modfile/nested.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/archive/memory_budget.h"
#include "core/archive/zip_reader.h"
#include "core/base/text.h"
#include "core/json/reader.h"
#include "core/model/launcher_files.h"
#include "core/modfile/internal/entry_text.h"
#include "core/parallel/parallel_map.h"

namespace kiv::modfile {

namespace {

bool is_inner_jar_name(std::string_view name) {
    return name.starts_with("META-INF/jars/") && name.ends_with(".jar");
}

// What the inner jars of one outer jar may inflate to in all: the inner jars themselves and the
// metadata read from them. Real jars carry a few megabytes of inner jars; without a bound, one
// small jar holding thousands of inner jars, each with a large metadata file, keeps a scan busy
// for minutes. Each read is charged its declared size before it starts, which the archive reader
// never lets the data exceed.
class InflateBudget {
public:
    static constexpr uint64_t total = 256ull << 20;

    Result<void> charge(const archive::ZipEntry& entry) {
        if (entry.uncompressed_size > m_left)
            return CoreError::io(
                fmt::format("the inner jars inflate to more than the {} bytes allowed", total));
        m_left -= entry.uncompressed_size;
        return {};
    }

private:
    uint64_t m_left = total;
};

// The ids an inner jar's metadata names, trying fabric.mod.json, then quilt.mod.json: the
// top-level string "id", else the id under quilt_loader where Quilt keeps it (read as the outer
// jars' metadata is), together with the ids the file lists under provides. A missing or
// unopenable file, or one without such an id, passes on to the next name. A file that is
// unreadable or not JSON fails the whole outer jar.
Result<void> add_inner_jar_ids(const archive::ZipArchive& inner, archive::EntryBuffer& buffer,
                               InflateBudget& budget, NestedIdSet& ids) {
    for (const std::string_view name : {"fabric.mod.json", "quilt.mod.json"}) {
        const auto metadata_text = TRY(internal::read_metadata_entry(inner, name, buffer));
        if (!metadata_text)
            continue;
        // Charged once read: a read past the budget is one metadata file at most, and an entry
        // that cannot be opened is neither read nor charged.
        TRY(budget.charge(*inner.find(name)));
        const std::string_view text = metadata_text->text;
        // Inner jars are mod metadata like the outer ones, with the same raw control characters.
        const json::Value value = TRY(json::parse_json_value(text, json::ControlCharacters::Allow));
        std::optional<std::string> id;
        if (const json::Value* top_id = value.find("id"); top_id != nullptr && top_id->is_string())
            id = *top_id->if_string();
        model::FabricModJson extras =
            TRY(model::parse_fabric_mod_extras(text, json::ControlCharacters::Allow));
        if (!id && extras.quilt_loader)
            id = std::move(extras.quilt_loader->id);
        if (!id)
            continue;
        ids.insert(std::move(*id));
        if (extras.provides)
            ids.insert(extras.provides->begin(), extras.provides->end());
        return {};
    }
    return {};
}

} // namespace

Result<NestedIdSet> nested_jar_mod_ids(const std::filesystem::path& jar, archive::MemoryAccount* account) {
    const archive::ZipArchive outer = TRY(archive::ZipArchive::open_file(jar, account));
    archive::EntryBuffer buffer(account);
    return nested_jar_mod_ids(outer, buffer);
}

Result<NestedIdSet> nested_jar_mod_ids(const archive::ZipArchive& outer, archive::EntryBuffer& buffer) {
    NestedIdSet ids;
    // A jar without inner jars adds nothing whether or not its entries open, so only jars that
    // carry inner jars check their entries (most jars of a pack carry none).
    const auto& entries = outer.entries();
    if (std::none_of(entries.begin(), entries.end(),
                     [](const archive::ZipEntry& entry) { return is_inner_jar_name(entry.name); }))
        return ids;
    // Every entry must be one that opens, so one that cannot (encrypted, unknown method) fails the
    // jar even when it is not an inner jar. What the central directory shows is checked for all
    // of them first; the local headers are read only for the inner jars that are read.
    for (const archive::ZipEntry& entry : entries)
        TRY(outer.check_entry_supported(entry));
    InflateBudget budget;
    for (const archive::ZipEntry& entry : entries) {
        if (!is_inner_jar_name(entry.name))
            continue;
        TRY(budget.charge(entry));
        // Held while the inner jar is open; an entry above the cap is refused by the read itself.
        const archive::HeldMemory held = TRY(archive::HeldMemory::take(
            outer.memory_account(),
            std::min(entry.uncompressed_size, archive::read_limits::nested_jar.max_bytes)));
        std::string bytes = TRY(outer.read_entry(entry, archive::read_limits::nested_jar));
        const archive::ZipArchive inner =
            TRY(archive::ZipArchive::open_memory(std::move(bytes), outer.memory_account()));
        TRY(add_inner_jar_ids(inner, buffer, budget, ids));
    }
    return ids;
}

NestedIdSet collect_nested_mod_ids(const std::vector<std::filesystem::path>& jars) {
    archive::MemoryBudget memory;
    auto per_jar = parallel::parallel_map(jars, [&memory](const std::filesystem::path& jar) {
        archive::MemoryAccount account(memory);
        return archive::guard_memory([&] { return nested_jar_mod_ids(jar, &account); });
    });
    NestedIdSet all;
    for (auto& result : per_jar) {
        if (result.is_error())
            continue; // a jar that cannot be examined contributes nothing, not even partial ids
        all.merge(*result);
    }
    return all;
}

NestedIdSet collect_nested_mod_ids(const std::vector<model::ModInfo>& mods) {
    std::vector<std::filesystem::path> jars;
    jars.reserve(mods.size());
    for (const model::ModInfo& mod : mods)
        jars.emplace_back(mod.file_path);
    return collect_nested_mod_ids(jars);
}

} // namespace kiv::modfile
