#pragma once

// The update-pack commands besides the export: release baselines (the author's), and reading,
// previewing, fetching and importing packs (the receiver's). Each reads its arguments, copies
// the folders it needs from the shared state and runs one piece of blocking work over the
// core's sync operations.

#include <string>

#include "core/base/result.h"
#include "core/json/value.h"
#include "core/model/update_pack.h"
#include "ui/desktop/app_handle.h"

namespace kiv::desktop {

// The commands' bodies, as the registry calls them.
Result<std::string> get_release_baseline_cmd(const AppHandle& handle, const json::Value& args);
Result<std::string> save_release_baseline_cmd(const AppHandle& handle, const json::Value& args);
Result<std::string> read_update_pack_manifest_cmd(const AppHandle& handle, const json::Value& args);
Result<std::string> preview_import_update_cmd(const AppHandle& handle, const json::Value& args);
Result<std::string> download_update_pack_from_url_cmd(const AppHandle& handle, const json::Value& args);
Result<std::string> import_update_pack_cmd(const AppHandle& handle, const json::Value& args);

// The import's reply: {"result": ImportResult} in compact JSON.
std::string import_reply_to_json(const model::ImportResult& result);

} // namespace kiv::desktop
