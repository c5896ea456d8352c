#pragma once

// The system side of the update hand-over: what install_app_update needs of the machine it
// runs on (folders, process id, running executable, how to start the helper). The update feed
// offers only the Windows installer and the helper is a PowerShell script, so on other systems
// there is no host and the installation is refused before anything is downloaded.

#include "core/app_update/installer.h"
#include "core/base/result.h"
#include "core/model/app_records.h"

namespace kiv::app_update {

// The host of this system, or the refusal that explains why updates cannot be installed here.
Result<UpdaterHost> host_updater(const model::AppUpdateFeed& feed);

} // namespace kiv::app_update
