#pragma once

// Mod ids carried inside jars: a Fabric or Quilt jar may hold further mod jars under
// META-INF/jars/, installed with it. An inner jar adds its id (top-level, else Quilt's under
// quilt_loader) and the ids its metadata provides. nested_jar_mod_ids reads one jar's inner ids;
// collect_nested_mod_ids unites them over the jars of an instance, on the data-parallel pool,
// leaving out every jar that cannot be examined completely. list_mod_jars can gather the same
// ids while it has each jar open for its metadata (see mod.h), which spares a second opening.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/archive/zip_reader.h"
#include "core/base/result.h"
#include "core/model/scan_records.h"

namespace kiv::modfile {

using NestedIdSet = std::unordered_set<std::string>;

// What reading inner jars may inflate: the inner jars themselves and the metadata read from them.
struct NestedJarLimits {
    // For the inner jars of one outer jar in all. Real jars carry a few megabytes of inner jars; a
    // large library may take a few hundred. One reading's memory (memory_budget.h) holds this much.
    uint64_t per_jar = archive::read_limits::nested_jar.max_bytes;
    // For the inner jars of all the jars of one listing (a scan) in all. A generated pack of 3,000
    // jars, 816 of them nested, inflates 102 MiB; this is ten times that, and a few seconds of
    // work, where 48 small hostile jars would otherwise make a scan inflate 9 GB.
    uint64_t per_listing = 1ull << 30;
};

// The per_listing bound, shared by the workers of one listing. An outer jar starts by taking what
// all its inner jars declare, before any is read. Once such a start is refused, every later start
// is refused too: past the budget the remaining jars' inner jars are all left unread, whichever
// would still fit. The jars already started go on to take what their inner metadata needs from
// what is left. Which jars were started before the budget ran out depends on the order in which
// the workers reached them (about path order); below the budget nothing does.
class NestedInflationBudget {
public:
    explicit NestedInflationBudget(uint64_t bytes) : m_limit(bytes), m_left(bytes) {}
    NestedInflationBudget(const NestedInflationBudget&) = delete;
    NestedInflationBudget& operator=(const NestedInflationBudget&) = delete;

    // The start of one outer jar's inner jars.
    Result<void> take_start(uint64_t bytes);
    // More for a jar already started.
    Result<void> take_more(uint64_t bytes);

private:
    CoreError spent() const;

    const uint64_t m_limit;
    std::atomic<uint64_t> m_left;
    std::atomic<bool> m_spent{false};
};

// The bounds one jar's inner-jar reading works within, and what it tells of them.
struct NestedBounds {
    NestedJarLimits limits{};
    NestedInflationBudget* listing = nullptr; // none for a jar read on its own
    // Set when a bound, not damage, left the inner jars unread: what was exceeded (an error text
    // such as "the inner jars inflate to more than the 268435456 bytes allowed").
    std::optional<std::string> exceeded;
};

// With an account, what the jar's reading holds is charged to it (see memory_budget.h).
Result<NestedIdSet> nested_jar_mod_ids(const std::filesystem::path& jar,
                                       archive::MemoryAccount* account = nullptr);
Result<NestedIdSet> nested_jar_mod_ids(const std::filesystem::path& jar, archive::MemoryAccount* account,
                                       NestedBounds& bounds);
// The same over a jar that is already open: every entry must be one that opens (checked from the
// central directory), and each inner jar under META-INF/jars/ is read whole for the id its
// metadata names, which is read into `buffer`.
Result<NestedIdSet> nested_jar_mod_ids(const archive::ZipArchive& outer, archive::EntryBuffer& buffer);
Result<NestedIdSet> nested_jar_mod_ids(const archive::ZipArchive& outer, archive::EntryBuffer& buffer,
                                       NestedBounds& bounds);

NestedIdSet collect_nested_mod_ids(const std::vector<std::filesystem::path>& jars);
// The same over the listed mods of an instance, each opened through its file_path.
NestedIdSet collect_nested_mod_ids(const std::vector<model::ModInfo>& mods);

} // namespace kiv::modfile
