#pragma once

// The compiled-in application context: configuration, package information, the default window
// icon, the permission authority and the embedded asset set, assembled once by
// build_app_context() on the start-up thread and then moved to the main thread.

#include <cstddef>
#include <memory>
#include <span>

#include "ui/desktop/app_config.h"
#include "ui/desktop/embedded_assets.h"
#include "ui/desktop/permissions.h"

namespace kiv::desktop {

// A 16 x 16 RGBA image, 8 bits a channel, rows top to bottom; the pixels live in a table of
// the program and are not copied.
struct WindowIcon {
    std::span<const unsigned char> rgba;
    int width = 16;
    int height = 16;
};

WindowIcon default_window_icon();

struct AppContext {
    AppConfig config;
    AppPackageInfo package_info;
    WindowIcon default_icon;
    std::unique_ptr<CommandAuthority> authority;
    std::unique_ptr<EmbeddedAssetSet> assets;
};

// Fills the context in the fixed order: configuration, assets, package information, manifests,
// the resolved allow-list and the authority.
AppContext build_app_context(const EmbeddedAssetTable& assets);

} // namespace kiv::desktop
