#include "core/app_update/updater_host.h"

#include "core/base/text.h"

namespace kiv::app_update {

// This build runs on Linux. A POSIX script could wait for the process and start a program, but
// the program the feed names is a Windows NSIS setup, which cannot run here (and running it
// through a compatibility layer would install a Windows program the user did not ask for), so
// the honest answer is a refusal that says what to do instead. The update check still tells
// the user that a new version exists.
Result<UpdaterHost> host_updater(const model::AppUpdateFeed& feed) {
    return CoreError::other(
        "Updates can't be installed automatically on Linux: the update feed offers only the "
        "Windows installer. Install KIV " +
        std::string(trim_white_space(feed.version)) + " by hand.");
}

} // namespace kiv::app_update
