#pragma once

// Mod ids carried inside jars: a Fabric or Quilt jar may hold further mod jars under
// META-INF/jars/, installed with it. nested_jar_mod_ids reads one jar's inner ids;
// collect_nested_mod_ids unites them over the jars of an instance, on the data-parallel pool,
// leaving out every jar that cannot be examined completely.

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/result.h"

namespace kiv::modfile {

using NestedIdSet = std::unordered_set<std::string>;

Result<NestedIdSet> nested_jar_mod_ids(const std::filesystem::path& jar);

NestedIdSet collect_nested_mod_ids(const std::vector<std::filesystem::path>& jars);

} // namespace kiv::modfile
