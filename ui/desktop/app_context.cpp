/*
 * Assembles the application context from the compiled-in config, icon and assets; a version that
 * does not parse throws out of build_app_context.
 */
#include "ui/desktop/app_context.h"

namespace kiv::desktop {

namespace {

constexpr unsigned char icon_pixels[] = {
#include "ui/desktop/default_icon_pixels.inc"
};
// Ties the table to the 16 by 16 size stated below: 1024 bytes, four a pixel.
static_assert(sizeof icon_pixels == 16 * 16 * 4);

} // namespace

WindowIcon default_window_icon() { return WindowIcon{std::span<const unsigned char>(icon_pixels), 16, 16}; }

AppContext build_app_context(const EmbeddedAssetTable& assets) {
    AppContext context;
    context.config = make_app_config();
    context.assets = std::make_unique<EmbeddedAssetSet>(assets);
    context.package_info = make_package_info(context.config);
    auto manifests = build_module_manifests();
    // Must run before the next line, which moves the manifests away.
    auto resolved = resolve_main_window_capability(manifests);
    context.authority = std::make_unique<CommandAuthority>(std::move(manifests), std::move(resolved));
    context.default_icon = default_window_icon();
    return context;
}

} // namespace kiv::desktop
