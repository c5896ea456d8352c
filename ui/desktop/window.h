#pragma once

// The window `main` over GTK 3 + WebKitGTK: the web view with the custom `kiv` scheme serving
// the embedded assets, the bridge script and its message handler, persistent local storage
// under the per-user folder, native dialogs, navigation locked to our own pages, and the
// automation mode that WebKitWebDriver drives.

#include <functional>

#include "ui/desktop/app_context.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kiv::desktop {

enum class AutomationMode { Off, On };

// What a test of the window's whole life is shown: the program passes none.
struct WindowProbe {
    // Called on the main thread once the window widget and its view exist, before the start
    // page loads and the loop runs.
    std::function<void(GtkWidget* window, WebKitWebView* view)> opened;
};

// Creates the window, runs the setup step and the event loop, and when the loop has ended closes
// the command runtime (running commands end first) and destroys the engine; returns the exit
// code.
int run_window(AppContext context, AutomationMode automation, const WindowProbe* probe = nullptr);

} // namespace kiv::desktop
