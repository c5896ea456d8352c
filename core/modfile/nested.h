#pragma once

// Mod ids carried inside jars: a Fabric or Quilt jar may hold further mod jars under
// META-INF/jars/, installed with it. An inner jar adds its id (top-level, else Quilt's under
// quilt_loader) and the ids its metadata provides. nested_jar_mod_ids reads one jar's inner ids;
// collect_nested_mod_ids unites them over the jars of an instance, on the data-parallel pool,
// leaving out every jar that cannot be examined completely. list_mod_jars can gather the same
// ids while it has each jar open for its metadata (see mod.h), which spares a second opening.

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/archive/zip_reader.h"
#include "core/base/result.h"
#include "core/model/scan_records.h"

namespace kiv::modfile {

using NestedIdSet = std::unordered_set<std::string>;

// With an account, what the jar's reading holds is charged to it (see memory_budget.h).
Result<NestedIdSet> nested_jar_mod_ids(const std::filesystem::path& jar,
                                       archive::MemoryAccount* account = nullptr);
// The same over a jar that is already open: every entry must be one that opens (checked from the
// central directory), and each inner jar under META-INF/jars/ is read whole for the id its
// metadata names, which is read into `buffer`.
Result<NestedIdSet> nested_jar_mod_ids(const archive::ZipArchive& outer, archive::EntryBuffer& buffer);

NestedIdSet collect_nested_mod_ids(const std::vector<std::filesystem::path>& jars);
// The same over the listed mods of an instance, each opened through its file_path.
NestedIdSet collect_nested_mod_ids(const std::vector<model::ModInfo>& mods);

} // namespace kiv::modfile
