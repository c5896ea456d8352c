// The desktop program: builds the compiled-in context on its own thread, then opens the window.
//   kiv [--automation]

#include <cstring>

#include "ui/desktop/startup.h"
#include "ui/desktop/window.h"

const kiv::desktop::EmbeddedAssetTable& kiv_ui_assets();

int main(int argc, char** argv) {
    using namespace kiv::desktop;
    auto automation = AutomationMode::Off;
    for (int index = 1; index < argc; ++index)
        if (std::strcmp(argv[index], "--automation") == 0)
            automation = AutomationMode::On;

    auto built = build_context_on_startup_thread([] { return build_app_context(kiv_ui_assets()); });
    if (auto* error = std::get_if<StartupError>(&built))
        fatal_exit(error->message);
    return run_window(std::move(std::get<AppContext>(built)), automation);
}
