#pragma once

// The window `main` over GTK 3 + WebKitGTK: the web view with the custom `kiv` scheme serving
// the embedded assets, the bridge script and its message handler, persistent local storage
// under the per-user folder, native dialogs, navigation locked to our own pages, and the
// automation mode that WebKitWebDriver drives.

#include "ui/desktop/app_context.h"

namespace kiv::desktop {

enum class AutomationMode { Off, On };

// Creates the window, runs the setup step and the event loop; returns the exit code.
int run_window(AppContext context, AutomationMode automation);

} // namespace kiv::desktop
