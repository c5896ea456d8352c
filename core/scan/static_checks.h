#pragma once

// The built-in checks of a scanned instance: unknown Minecraft or loader version, jars without
// readable metadata, duplicate mods, missing required dependencies, client-only mods and Forge
// jars in a Fabric or Quilt instance. They read only the instance, two id sets and the jars whose
// inner jars a bound of the reading left unread.

#include <string>
#include <unordered_set>
#include <vector>

#include "core/model/scan_records.h"
#include "core/modfile/mod.h"

namespace kiv::scan {

using IdSet = std::unordered_set<std::string>;

// Findings in check order; every one has sources ["static"] and no rule id.
// Each jar of `nested_unread` gets a finding that its inner jars were not read, and while there
// is one, a required dependency that nothing installed provides is reported as possibly bundled
// in those jars instead of as missing.
std::vector<model::Finding>
run_static_checks(const model::InstanceInfo& instance, const IdSet& client_only_ids, const IdSet& nested_ids,
                  const std::vector<modfile::NestedJarsLeftUnread>& nested_unread = {});

// Copies of the mods whose environment is Client or whose id is in the set, in list order;
// disabled mods included.
std::vector<model::ModInfo> collect_client_only_mods(const std::vector<model::ModInfo>& mods,
                                                     const IdSet& client_only_ids);

} // namespace kiv::scan
