#include <fmt/format.h>

#include "bench/harness.h"
#include "core/modfile/mod.h"

namespace kiv::bench {
namespace {

// list_mod_jars over the generated instance's mods folder, to be read beside the metadata floor:
// the walk, the sort, the parallel jar reading and the ModInfo records on top of the floor's work.
const bool registered = register_bench(30, "list_mod_jars", [](const BenchContext& context) {
    const modfile::ModJarListing listing =
        modfile::list_mod_jars(context.instance / "mods", modfile::IncludeDisabled::No);
    size_t dependencies = 0;
    for (const auto& mod : listing.mods)
        dependencies += mod.dependencies.size();
    return fmt::format("{} mods, {} unreadable, {} dependencies", listing.mods.size(),
                       listing.unreadable.size(), dependencies);
});

// The same reading with the nested id set gathered from each opened jar, as the scan asks for it:
// the difference to the row above is the inner jars' reading (every entry opened, inner jars inflated).
const bool nested_registered =
    register_bench(31, "list_mod_jars + nested ids", [](const BenchContext& context) {
        const modfile::ModJarListing listing = modfile::list_mod_jars(
            context.instance / "mods", modfile::IncludeDisabled::No, modfile::NestedIds::Collect);
        return fmt::format("{} mods, {} unreadable, {} nested ids", listing.mods.size(),
                           listing.unreadable.size(), listing.nested_ids.size());
    });

} // namespace
} // namespace kiv::bench
