#pragma once

// Reading the mod jars of a mods folder into ModInfo records. list_mod_jars finds the jars
// (see jar_walk.h), reads them on the data-parallel pool and returns the readable ones in path
// order, together with the jars it had to leave out and why, so that callers that must not
// mistake an unreadable jar for a missing one (pack inventories) can tell them apart. Asked to,
// it also gathers the ids of the jars nested in the listed jars while each is open anyway.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/memory_budget.h"
#include "core/archive/zip_reader.h"
#include "core/base/result.h"
#include "core/model/scan_records.h"
#include "core/modfile/jar_walk.h"
#include "core/modfile/nested.h"

namespace kiv::modfile {

// A jar that list_mod_jars left out of its mod list.
struct UnreadableJar {
    std::filesystem::path path;
    std::string error; // the error's display text, e.g. "Zip error: ..."
};

// Whether list_mod_jars also gathers the nested id set of the jars it lists.
enum class NestedIds { Skip, Collect };

// The bounds of one listing: the memory its readings may hold at once, and what the inner jars
// may inflate. Tests give small ones.
struct JarReadingLimits {
    archive::MemoryBudget::Sizes memory{};
    NestedJarLimits nested{};
};

// A listed jar whose inner jars a bound left unread, so that the ids they may provide are unknown.
struct NestedJarsLeftUnread {
    model::ModInfo mod;
    std::string bound; // what was exceeded, e.g. "the inner jars inflate to more than ..."
};

struct ModJarListing {
    std::vector<model::ModInfo> mods;      // in path order
    std::vector<UnreadableJar> unreadable; // in path order
    // With NestedIds::Collect, the ids installed beside the listed mods' own: what
    // collect_nested_mod_ids(mods) gives, read from the archive each jar was opened as for its
    // metadata, and the ids the listed jars' metadata provides. Empty with NestedIds::Skip.
    NestedIdSet nested_ids;
    // With NestedIds::Collect, the listed jars whose inner jars a bound left unread, in path order.
    std::vector<NestedJarsLeftUnread> nested_unread;
};

// Work a caller adds to the one reading of each listed jar (the scan's class check), so that no
// jar is opened twice. Called on the worker that read the jar, with the jar still open.
class ListedJarVisitor {
public:
    virtual ~ListedJarVisitor() = default;
    // Jars for which this is true (asked with the text of the jar's path) are read before all the
    // others (the results keep path order).
    // Asked of each jar before any is read, on several threads at once for a large folder.
    virtual bool read_early(std::string_view jar_path) const = 0;
    // Called for each jar whose ModInfo was read; `buffer` is the jar's entry buffer, charged to
    // the jar's memory account. Must not throw: its failures are its own.
    virtual void visit(const std::filesystem::path& jar, const model::ModInfo& mod,
                       const archive::ZipArchive& archive, archive::EntryBuffer& buffer) = 0;
};

// Never fails: walk errors are skipped; jars that cannot be read go to `unreadable`.
ModJarListing list_mod_jars(const std::filesystem::path& mods_folder, IncludeDisabled include_disabled,
                            NestedIds nested_ids = NestedIds::Skip, ListedJarVisitor* visitor = nullptr,
                            const JarReadingLimits& limits = JarReadingLimits{});

IncludeDisabled include_disabled_from(const model::ScanOptions& options);

// One jar: Fabric/Quilt metadata first, then Forge; a jar without either is listed as a mod
// whose metadata is "unknown". Io when the file cannot be opened, Zip when it is no zip, and
// the readers' errors when its metadata cannot be read.
Result<model::ModInfo> read_mod_jar(const std::filesystem::path& jar);

// The file stem (a.b.jar gives a.b; a name whose only '.' leads is kept whole) when it is valid
// UTF-8, else "Unknown mod".
std::string unknown_mod_display_name(const std::filesystem::path& jar);

} // namespace kiv::modfile
