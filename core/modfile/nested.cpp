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

// One reading may hold the largest inner jars a jar may carry, with room for their directories
// and metadata, so that no inner jar the inflation bound allows is refused for memory.
static_assert(archive::MemoryBudget::Sizes{}.share + archive::MemoryBudget::Sizes{}.large_share >=
              NestedJarLimits{}.per_jar + (16ull << 20));

// What the inner jars of one outer jar inflate: the inner jars themselves and the metadata read
// from them, within the outer jar's own bound and the listing's. Without the first, one small jar
// holding thousands of inner jars, each with a large metadata file, keeps a scan busy for
// minutes; without the second, many small jars each within the first do. Each read is charged its
// declared size before it starts, which the archive reader never lets the data exceed.
class InflateBudget {
public:
    explicit InflateBudget(NestedBounds& bounds) : m_bounds(bounds), m_left(bounds.limits.per_jar) {}

    // The first charge starts the jar's share of the listing's budget; the later ones add to it.
    Result<void> charge(uint64_t bytes) {
        if (bytes > m_left)
            return exceeded(CoreError::io(fmt::format(
                "the inner jars inflate to more than the {} bytes allowed", m_bounds.limits.per_jar)));
        if (m_bounds.listing != nullptr) {
            auto taken = m_started ? m_bounds.listing->take_more(bytes) : m_bounds.listing->take_start(bytes);
            if (taken.is_error())
                return exceeded(taken.release_error());
        }
        m_started = true;
        m_left -= bytes;
        return {};
    }

    CoreError exceeded(CoreError error) {
        m_bounds.exceeded = error.text();
        return error;
    }

private:
    NestedBounds& m_bounds;
    uint64_t m_left;
    bool m_started = false;
};

// The ids an inner jar's metadata names, trying fabric.mod.json, then quilt.mod.json: the
// top-level string "id", else the id under quilt_loader where Quilt keeps it (read as the outer
// jars' metadata is), together with the ids the file lists under provides. A missing or
// unopenable file, or one without such an id, passes on to the next name. A file that is
// unreadable or not JSON fails the whole outer jar.
Result<void> add_inner_jar_ids(const archive::ZipArchive& inner, archive::EntryBuffer& buffer,
                               InflateBudget& budget, NestedIdSet& ids) {
    for (const std::string_view name : {"fabric.mod.json", "quilt.mod.json"}) {
        auto read = internal::read_metadata_entry(inner, name, buffer);
        if (read.is_error()) {
            // A metadata file above the metadata cap is a bound too, not damage.
            if (const archive::ZipEntry* entry = inner.find(name);
                entry != nullptr && entry->uncompressed_size > archive::read_limits::metadata.max_bytes)
                return budget.exceeded(read.release_error());
            return read.release_error();
        }
        const auto metadata_text = read.release_value();
        if (!metadata_text)
            continue;
        // Charged once read: a read past the budget is one metadata file at most, and an entry
        // that cannot be opened is neither read nor charged.
        TRY(budget.charge(inner.find(name)->uncompressed_size));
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

Result<NestedIdSet> read_inner_jar_ids(const archive::ZipArchive& outer, archive::EntryBuffer& buffer,
                                       NestedBounds& bounds) {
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
    // All the inner jars are charged before the first is read, so that a jar past a bound costs
    // no inflating, and the listing's budget goes to whole jars.
    uint64_t declared = 0;
    for (const archive::ZipEntry& entry : entries) {
        if (is_inner_jar_name(entry.name))
            declared = entry.uncompressed_size > UINT64_MAX - declared ? UINT64_MAX
                                                                       : declared + entry.uncompressed_size;
    }
    InflateBudget budget(bounds);
    TRY(budget.charge(declared));
    const archive::ReadLimit read_limit{bounds.limits.per_jar};
    for (const archive::ZipEntry& entry : entries) {
        if (!is_inner_jar_name(entry.name))
            continue;
        // Held while the inner jar is open; an entry above the cap is refused by the read itself.
        const archive::HeldMemory held = TRY(archive::HeldMemory::take(
            outer.memory_account(), std::min(entry.uncompressed_size, read_limit.max_bytes)));
        const archive::ZipArchive inner = TRY(outer.open_entry(entry, read_limit));
        TRY(add_inner_jar_ids(inner, buffer, budget, ids));
    }
    return ids;
}

} // namespace

Result<void> NestedInflationBudget::take_start(uint64_t bytes) {
    if (m_spent.load(std::memory_order_relaxed))
        return spent();
    return take_more(bytes);
}

Result<void> NestedInflationBudget::take_more(uint64_t bytes) {
    uint64_t left = m_left.load(std::memory_order_relaxed);
    do {
        if (bytes > left) {
            m_spent.store(true, std::memory_order_relaxed);
            return spent();
        }
    } while (!m_left.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    return {};
}

CoreError NestedInflationBudget::spent() const {
    return CoreError::io(
        fmt::format("the nested jars of all the jars inflate to more than the {} bytes allowed", m_limit));
}

Result<NestedIdSet> nested_jar_mod_ids(const std::filesystem::path& jar, archive::MemoryAccount* account) {
    NestedBounds bounds;
    return nested_jar_mod_ids(jar, account, bounds);
}

Result<NestedIdSet> nested_jar_mod_ids(const std::filesystem::path& jar, archive::MemoryAccount* account,
                                       NestedBounds& bounds) {
    const archive::ZipArchive outer = TRY(archive::ZipArchive::open_file(jar, account));
    archive::EntryBuffer buffer(account);
    return nested_jar_mod_ids(outer, buffer, bounds);
}

Result<NestedIdSet> nested_jar_mod_ids(const archive::ZipArchive& outer, archive::EntryBuffer& buffer) {
    NestedBounds bounds;
    return nested_jar_mod_ids(outer, buffer, bounds);
}

Result<NestedIdSet> nested_jar_mod_ids(const archive::ZipArchive& outer, archive::EntryBuffer& buffer,
                                       NestedBounds& bounds) {
    archive::MemoryAccount* account = outer.memory_account();
    const uint64_t refusals_before = account != nullptr ? account->refusals() : 0;
    auto ids = archive::guard_memory([&] { return read_inner_jar_ids(outer, buffer, bounds); });
    // The memory a reading may hold is a bound as well; so is the memory the machine has.
    if (ids.is_error() && !bounds.exceeded &&
        ((account != nullptr && account->refusals() > refusals_before) ||
         ids.error().display() == archive::out_of_memory_error().display()))
        bounds.exceeded = ids.error().text();
    return ids;
}

NestedIdSet collect_nested_mod_ids(const std::vector<std::filesystem::path>& jars) {
    archive::MemoryBudget memory;
    NestedInflationBudget listing(NestedJarLimits{}.per_listing);
    auto per_jar = parallel::parallel_map(jars, [&](const std::filesystem::path& jar) {
        archive::MemoryAccount account(memory);
        NestedBounds bounds{NestedJarLimits{}, &listing, std::nullopt};
        return archive::guard_memory([&] { return nested_jar_mod_ids(jar, &account, bounds); });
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
