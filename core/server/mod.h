#pragma once

// Which jars of a client instance a dedicated server may load: no disabled jars, no
// client-only mods, no jars without readable metadata, and only the newest jar of each mod id.

#include <vector>

#include "core/model/scan_records.h"
#include "core/rules/data_dir.h"

namespace kiv::server {

struct ServerModSelection {
    // One jar per mod id, in the order each id first appeared among the candidates; each points
    // into the instance the selection was made from, which must outlive it.
    std::vector<const model::ModInfo*> included;
    // First the jars refused outright, in scan order; then the jars that lost to a newer jar of
    // their id, in the order each was decided.
    std::vector<model::ModInfo> excluded;
};

ServerModSelection select_server_mods(const model::InstanceInfo& instance,
                                      const rules::ClientModIds& client_only_ids);
// The selection points into the instance, so it is never made from one that is about to go.
ServerModSelection select_server_mods(model::InstanceInfo&& instance, const rules::ClientModIds&) = delete;

} // namespace kiv::server
