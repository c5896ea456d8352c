/*
 * Splits an instance's jars in two passes: the first refuses jars on their own properties, the
 * second lets the remaining candidates compete per mod id, so a refused jar never displaces a
 * usable one.
 */
#include "core/server/mod.h"

#include <string_view>
#include <unordered_map>

#include "core/rules/version.h"

namespace kiv::server {

ServerModSelection select_server_mods(const model::InstanceInfo& instance,
                                      const rules::ClientModIds& client_only_ids) {
    ServerModSelection selection;
    std::vector<const model::ModInfo*> candidates;
    for (const auto& mod : instance.mods) {
        const bool refused = mod.disabled || mod.environment == model::ModEnvironment::Client ||
                             client_only_ids.contains(mod.mod_id) || mod.mod_id == model::unknown_text;
        if (refused)
            selection.excluded.push_back(mod);
        else
            candidates.push_back(&mod);
    }

    std::vector<const model::ModInfo*> retained;
    // Maps a mod id to its index in retained. The keys view the ids inside the instance's mods,
    // which are not modified during the call.
    std::unordered_map<std::string_view, size_t> retained_slot;
    for (const model::ModInfo* candidate : candidates) {
        const auto [slot, inserted] = retained_slot.try_emplace(candidate->mod_id, retained.size());
        if (inserted) {
            retained.push_back(candidate);
            continue;
        }
        const model::ModInfo*& kept = retained[slot->second];
        // A tie keeps the jar met first.
        if (rules::compare_mod_versions(candidate->version, kept->version) == rules::VersionOrder::Greater) {
            // The loser is recorded before its slot is overwritten, and the winner inherits the
            // slot, so the id keeps its place in the order.
            selection.excluded.push_back(*kept);
            kept = candidate;
        } else {
            selection.excluded.push_back(*candidate);
        }
    }
    selection.included = std::move(retained);
    return selection;
}

} // namespace kiv::server
