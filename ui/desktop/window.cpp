#include "ui/desktop/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "ui/desktop/app_state.h"
#include "ui/desktop/bridge.h"
#include "ui/desktop/commands.h"
#include "ui/desktop/events.h"
#include "ui/desktop/main_loop.h"
#include "ui/desktop/page_scripts.h"
#include "ui/desktop/startup.h"

namespace kiv::desktop {

namespace {

constexpr const char* page_origin = "kiv://localhost/";

bool is_own_page(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(page_origin); }

bool is_blank_page(const char* uri) { return uri != nullptr && std::string_view(uri) == "about:blank"; }

// Everything the window owns. One instance for the life of the process, used only on the
// main thread except where a function says otherwise.
struct Shell {
    AppContext context;
    AutomationMode automation = AutomationMode::Off;
    SharedState state;
    EventRegistry events;
    std::unique_ptr<Bridge> bridge;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    int exit_code = 0;

    // Replies and event deliveries leave in the order they were produced. An event waits for
    // its script call to finish before the next item leaves.
    struct Outgoing {
        WebKitScriptMessageReply* reply = nullptr; // owned reference when set
        JSCContext* js_context = nullptr;          // owned reference when set
        std::string text;                          // reply envelope, or event message
        std::uint64_t handler = 0;
    };
    std::deque<Outgoing> outbox;
    bool delivering = false;
};

Shell* the_shell = nullptr;

void load_start_page(Shell& shell) {
    const std::string uri = std::string(page_origin) + shell.context.config.windows.front().start_page;
    webkit_web_view_load_uri(shell.view, uri.c_str());
}

void pump_outbox();

void event_delivered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr)
        g_object_unref(value);
    g_clear_error(&error); // an undeliverable event is dropped
    the_shell->delivering = false;
    pump_outbox();
}

void pump_outbox() {
    auto& shell = *the_shell;
    if (shell.view == nullptr) {
        // The window is gone (its view with it) and the loop is ending: nothing can be delivered.
        for (auto& item : shell.outbox)
            if (item.reply != nullptr) {
                webkit_script_message_reply_unref(item.reply);
                g_object_unref(item.js_context);
            }
        shell.outbox.clear();
        return;
    }
    while (!shell.delivering && !shell.outbox.empty()) {
        auto item = std::move(shell.outbox.front());
        shell.outbox.pop_front();
        if (item.reply != nullptr) {
            // From the bytes with their length: a failure text may hold a NUL, and the page gets
            // it whole.
            GBytes* bytes = g_bytes_new(item.text.data(), item.text.size());
            JSCValue* value = jsc_value_new_string_from_bytes(item.js_context, bytes);
            g_bytes_unref(bytes);
            webkit_script_message_reply_return_value(item.reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(item.reply);
            g_object_unref(item.js_context);
            continue;
        }
        // The message travels as a string argument and is parsed inside the page: the payload
        // never becomes script text.
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "handler", "d", static_cast<double>(item.handler));
        g_variant_dict_insert(&arguments, "message", "s", item.text.c_str());
        const std::string body(run_callback_body());
        // Our own reference, so the arguments are freed whether or not the view sinks them.
        GVariant* argument_record = g_variant_ref_sink(g_variant_dict_end(&arguments));
        shell.delivering = true;
        webkit_web_view_call_async_javascript_function(shell.view, body.c_str(), -1, argument_record, nullptr,
                                                       page_origin, nullptr, event_delivered, nullptr);
        g_variant_unref(argument_record);
    }
}

// Runs `work` on the main thread, in order with every other hand-over.
void on_main_thread(std::function<void()> work) { post_to_main_loop(std::move(work)); }

ReplyChannel reply_channel(WebKitScriptMessageReply* reply, JSCContext* js_context) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js_context);
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* js_context;
    };
    auto pending = std::make_shared<Pending>(Pending{reply, js_context});
    return [pending](Reply outcome) {
        on_main_thread([pending, outcome = std::move(outcome)] {
            if (pending->reply == nullptr)
                return; // settled already
            Shell::Outgoing item;
            item.reply = pending->reply;
            item.js_context = pending->js_context;
            item.text = (outcome.kind == Reply::Kind::Success ? reply_success_mark : reply_failure_mark) +
                        outcome.text;
            pending->reply = nullptr;
            the_shell->outbox.push_back(std::move(item));
            pump_outbox();
        });
    };
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer) {
    auto& shell = *the_shell;
    char* text = jsc_value_to_string(value);
    const char* uri = webkit_web_view_get_uri(shell.view);
    CallOrigin origin{"main", "main", is_own_page(uri) ? PageKind::Local : PageKind::Remote, uri ? uri : ""};
    shell.bridge->handle_message(origin, text ? text : "",
                                 reply_channel(reply, jsc_value_get_context(value)));
    g_free(text);
    return TRUE;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    auto& shell = *the_shell;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (!is_own_page(uri) && std::string_view(uri) != "kiv://localhost")
        path.clear(); // another host of the scheme has no files
    if (path.empty() || path == "/")
        path = "/index.html";
    auto bytes = is_own_page(uri) || std::string_view(uri) == "kiv://localhost"
                     ? shell.context.assets->get(path)
                     : std::nullopt;
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(bytes->size());
    GBytes* data = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    const std::string mime(mime_type_for_path(path));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    const auto policy = content_security_policy(shell.context.assets->script_hashes(path));
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void open_external_link(const std::string& uri) {
    auto& shell = *the_shell;
    if (shell.context.authority->url_refusal(uri))
        return;
    (void)launch_default_handler(uri);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Our pages never open windows of their own; web links go to the system browser.
        if (uri != nullptr)
            open_external_link(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // A sub-frame of our page may show about:blank. The decision does not say which frame is
    // navigating (WebKitGTK names no frame in it), so the main frame's own about:blank is caught
    // when it commits, below.
    if (is_own_page(uri) || is_blank_page(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The main frame must stay on our page: on about:blank the bridge refuses every command (the
// page is not ours), so the page is loaded again at once instead of leaving a window that only a
// restart would mend. load-changed reports the main frame alone.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_COMMITTED || !is_blank_page(webkit_web_view_get_uri(view)))
        return;
    on_main_thread([] {
        if (the_shell->view != nullptr)
            load_start_page(*the_shell);
    });
}

// Test-only answers for the native dialogs, read only in automation mode, because WebDriver
// cannot see GTK dialogs: KIV_TEST_DIALOG_OPEN (the chosen path; empty = cancelled) and
// KIV_TEST_DIALOG_MESSAGE (the label of the button to press).
std::optional<std::string> test_answer(const char* name) {
    if (the_shell->automation != AutomationMode::On)
        return std::nullopt;
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

void show_open_dialog(OpenDialogOptions options, std::function<void(std::vector<std::string>)> done) {
    on_main_thread([options = std::move(options), done = std::move(done)] {
        if (auto answer = test_answer("KIV_TEST_DIALOG_OPEN")) {
            done(answer->empty() ? std::vector<std::string>{} : std::vector<std::string>{*answer});
            return;
        }
        const auto action =
            options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            options.title.value_or(options.directory ? "Select folder" : "Select file").c_str(),
            GTK_WINDOW(the_shell->window), action, "_Open", "_Cancel");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
        if (options.default_path)
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options.default_path->c_str());
        for (const auto& filter : options.filters) {
            GtkFileFilter* file_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(file_filter, filter.name.c_str());
            for (const auto& extension : filter.extensions)
                gtk_file_filter_add_pattern(file_filter, ("*." + extension).c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), file_filter); // takes the filter
        }
        auto* completion = new std::function<void(std::vector<std::string>)>(done);
        g_signal_connect(chooser, "response",
                         G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                             auto* finish = static_cast<std::function<void(std::vector<std::string>)>*>(data);
                             std::vector<std::string> paths;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                                 for (GSList* item = files; item != nullptr; item = item->next)
                                     paths.emplace_back(static_cast<char*>(item->data));
                                 g_slist_free_full(files, g_free);
                             }
                             (*finish)(std::move(paths));
                             delete finish;
                             g_object_unref(dialog);
                         }),
                         completion);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

void show_message(MessageOptions options, std::function<void(std::optional<std::size_t>)> done) {
    on_main_thread([options = std::move(options), done = std::move(done)] {
        if (auto answer = test_answer("KIV_TEST_DIALOG_MESSAGE")) {
            std::optional<std::size_t> pressed;
            for (std::size_t index = 0; index < options.buttons.size(); ++index)
                if (options.buttons[index] == *answer)
                    pressed = index;
            done(pressed);
            return;
        }
        const auto type = options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                          : options.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                               : GTK_MESSAGE_INFO;
        GtkWidget* dialog = gtk_message_dialog_new(
            GTK_WINDOW(the_shell->window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            type, GTK_BUTTONS_NONE, "%s", options.message.c_str());
        if (options.title)
            gtk_window_set_title(GTK_WINDOW(dialog), options.title->c_str());
        for (std::size_t index = 0; index < options.buttons.size(); ++index)
            gtk_dialog_add_button(GTK_DIALOG(dialog), options.buttons[index].c_str(),
                                  static_cast<gint>(index));
        auto* completion = new std::function<void(std::optional<std::size_t>)>(done);
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
                             auto* finish =
                                 static_cast<std::function<void(std::optional<std::size_t>)>*>(data);
                             (*finish)(response >= 0 ? std::optional<std::size_t>(response) : std::nullopt);
                             delete finish;
                             gtk_widget_destroy(GTK_WIDGET(box));
                         }),
                         completion);
        gtk_widget_show_all(dialog);
    });
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) { return the_shell->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, the_shell->context.package_info.name.c_str());
    const auto& version = the_shell->context.package_info.version;
    webkit_application_info_set_version(info, version.major, version.minor, version.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), nullptr);
}

void set_window_icon(GtkWindow* window, const WindowIcon& icon) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
}

AppHandle window_handle(Shell& shell) {
    AppHandle handle;
    handle.state = &shell.state;
    handle.events = &shell.events;
    handle.context = &shell.context;
    handle.run_callback = [](std::uint64_t handler, std::string message) {
        on_main_thread([handler, message = std::move(message)] {
            Shell::Outgoing item;
            item.handler = handler;
            item.text = message;
            the_shell->outbox.push_back(std::move(item));
            pump_outbox();
        });
    };
    handle.launch_uri = [](const std::string& uri) { return launch_default_handler(uri); };
    handle.request_exit = [](int code) {
        on_main_thread([code] {
            the_shell->exit_code = code;
            gtk_main_quit();
        });
    };
    return handle;
}

} // namespace

int run_window(AppContext context, AutomationMode automation) {
    if (!gtk_init_check(nullptr, nullptr))
        fatal_exit("error while running the application: cannot open the display");
    auto shell = std::make_unique<Shell>();
    the_shell = shell.get();
    shell->context = std::move(context);
    shell->automation = automation;
    const auto& config = shell->context.config;
    const auto& settings = config.windows.front();

    // Both folders are settled before the view exists: local storage lives in the per-user
    // folder, and the web view would otherwise create that folder first, with its own mode. They
    // become the shared state in the setup step below.
    auto paths =
        settle_app_paths(locate_data_root(resource_folder(), KIV_DESKTOP_SOURCE_DIR, current_folder()),
                         app_data_folder(config.identifier));
    const auto storage_root = paths.app_data_dir / "webview";
    WebKitWebsiteDataManager* data_manager =
        webkit_website_data_manager_new("base-data-directory", (storage_root / "data").c_str(),
                                        "base-cache-directory", (storage_root / "cache").c_str(), nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);

    webkit_web_context_register_uri_scheme(web_context, "kiv", serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "kiv");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kiv");

    if (automation == AutomationMode::On) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* allow_list[] = {"kiv://localhost/*", nullptr};
    for (auto source : {bridge_script(), link_interception_script()}) {
        const std::string text(source);
        WebKitUserScript* script =
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    g_signal_connect(content, "script-message-with-reply-received::kiv", G_CALLBACK(on_script_message),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kiv", nullptr);

    shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                               "user-content-manager", content, "is-controlled-by-automation",
                                               automation == AutomationMode::On, nullptr));
    g_object_unref(content);
    WebKitSettings* view_settings = webkit_web_view_get_settings(shell->view);
    webkit_settings_set_enable_developer_extras(view_settings, automation == AutomationMode::On);
    webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
    g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(shell->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

    shell->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(shell->window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(shell->window), static_cast<int>(settings.width),
                                static_cast<int>(settings.height));
    GdkGeometry limits{};
    limits.min_width = static_cast<int>(settings.min_width.value_or(0));
    limits.min_height = static_cast<int>(settings.min_height.value_or(0));
    gtk_window_set_geometry_hints(GTK_WINDOW(shell->window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(shell->window), settings.resizable);
    gtk_window_set_decorated(GTK_WINDOW(shell->window), settings.decorations);
    set_window_icon(GTK_WINDOW(shell->window), shell->context.default_icon);
    gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
    // Hand-overs already queued in the loop's last pass must not reach the destroyed view.
    g_signal_connect(shell->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         the_shell->window = nullptr;
                         the_shell->view = nullptr;
                         gtk_main_quit();
                     }),
                     nullptr);
    // Under automation the driver closes the browsing context through the view.
    g_signal_connect(shell->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {
                         if (the_shell->window != nullptr)
                             gtk_widget_destroy(the_shell->window);
                     }),
                     nullptr);

    // The setup step: the window exists, no command has been handled yet.
    (void)shell->state.hold([&](AppPaths& state) { state = std::move(paths); });
    shell->bridge =
        std::make_unique<Bridge>(window_handle(*shell), DialogHost{show_open_dialog, show_message});

    load_start_page(*shell);
    if (settings.visible)
        gtk_widget_show_all(shell->window);
    gtk_main();
    const int code = shell->exit_code;
    g_object_unref(web_context);
    // Work may still run on other threads; the process ends here without tearing down state.
    shell.release();
    return code;
}

} // namespace kiv::desktop
