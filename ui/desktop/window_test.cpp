// The real window's whole life under a virtual display: it opens, the page calls a command that
// runs as a task, the window is closed, and when run_window returns the engine is gone (the
// window widget, the web view and its web context were finalized) and every task had ended.
// Run by window_test.sh, which starts the display; the same test runs built with
// AddressSanitizer, whose leak check then covers our own objects too.

#include "ui/desktop/window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "core/test_support/test_support.h"
#include "ui/desktop/app_context.h"

const kiv::desktop::EmbeddedAssetTable& kiv_test_assets();

namespace kiv::desktop {
namespace {

// What the test saw of one run; all of it on the main thread.
struct Observed {
    bool window_finalized = false;
    bool view_finalized = false;
    bool web_context_finalized = false;
    bool timed_out = false;
    std::optional<std::string> reply;
    GtkWidget* window = nullptr;
};

void mark(gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }

// The page's call, through the bridge as the UI makes it: the reply, or the error text.
constexpr const char* call_body =
    "return await window.__KIV_IPC__.invoke('list_saves_cmd', {path: folder})"
    ".then((value) => 'ok ' + JSON.stringify(value), (error) => 'error ' + error);";

void on_call_done(GObject* view, GAsyncResult* result, gpointer data) {
    auto& observed = *static_cast<Observed*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value != nullptr) {
        char* text = jsc_value_to_string(value);
        observed.reply = text;
        g_free(text);
        g_object_unref(value);
    } else {
        observed.reply = std::string("script failed: ") + (error ? error->message : "?");
        g_clear_error(&error);
    }
    // The user closes the window.
    gtk_widget_destroy(observed.window);
}

struct Call {
    Observed* observed;
    std::string folder;
};

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    auto* call = static_cast<Call*>(data);
    g_signal_handlers_disconnect_by_data(view, data);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "folder", "s", call->folder.c_str());
    webkit_web_view_call_async_javascript_function(view, call_body, -1, g_variant_dict_end(&arguments),
                                                   nullptr, nullptr, nullptr, on_call_done, call->observed);
}

TEST(Window, ClosingItEndsItsTasksAndFinalizesTheEngine) {
    test_support::ScratchFolder home("window-test");
    const auto config = home.path() / "config";
    const auto saves = home.path() / "instance" / "saves";
    // Not a level file a game wrote: the world is listed under its folder's name.
    test_support::write_file(saves / "First world" / "level.dat", "not gzip");
    test_support::ScopedEnv home_variable("HOME", home.path().c_str());
    test_support::ScopedEnv config_variable("XDG_CONFIG_HOME", config.c_str());
    test_support::ScopedEnv data_variable("XDG_DATA_HOME", (home.path() / "data").c_str());
    test_support::ScopedEnv cache_variable("XDG_CACHE_HOME", (home.path() / "cache").c_str());
    test_support::ScopedEnv settings_backend("GSETTINGS_BACKEND", "memory");

    Observed observed;
    Call call{&observed, (home.path() / "instance").string()};
    guint bound = 0;
    WindowProbe probe;
    probe.opened = [&](GtkWidget* window, WebKitWebView* view) {
        observed.window = window;
        g_object_weak_ref(G_OBJECT(window), mark, &observed.window_finalized);
        g_object_weak_ref(G_OBJECT(view), mark, &observed.view_finalized);
        g_object_weak_ref(G_OBJECT(webkit_web_view_get_context(view)), mark, &observed.web_context_finalized);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &call);
        // A bound, should the page never answer: the window is closed all the same.
        bound = g_timeout_add_seconds(
            60,
            [](gpointer data) -> gboolean {
                auto& seen = *static_cast<Observed*>(data);
                if (!seen.reply) {
                    seen.timed_out = true;
                    gtk_widget_destroy(seen.window);
                }
                return G_SOURCE_REMOVE;
            },
            &observed);
    };

    const int code = run_window(build_app_context(kiv_test_assets()), AutomationMode::Off, &probe);
    if (!observed.timed_out)
        g_source_remove(bound);

    EXPECT_EQ(code, 0);
    EXPECT_FALSE(observed.timed_out);
    ASSERT_TRUE(observed.reply.has_value());
    EXPECT_TRUE(observed.reply->starts_with("ok [{\"folder_name\":\"First world\"")) << *observed.reply;
    EXPECT_TRUE(observed.window_finalized);
    EXPECT_TRUE(observed.view_finalized);
    EXPECT_TRUE(observed.web_context_finalized);
}

} // namespace
} // namespace kiv::desktop
