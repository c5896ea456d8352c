#include "ui/desktop/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/server/scan_reuse.h"
#include "core/sync/inventory.h"
#include "ui/desktop/app_state.h"
#include "ui/desktop/bridge.h"
#include "ui/desktop/commands.h"
#include "ui/desktop/events.h"
#include "ui/desktop/glib_ref.h"
#include "ui/desktop/main_loop.h"
#include "ui/desktop/page_scripts.h"
#include "ui/desktop/runtime.h"
#include "ui/desktop/startup.h"

namespace kiv::desktop {

namespace {

constexpr const char* page_origin = "kiv://localhost/";

bool is_own_page(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(page_origin); }

bool is_blank_page(const char* uri) { return uri != nullptr && std::string_view(uri) == "about:blank"; }

using ReplyRef = Ref<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// A reply the page waits for, with the script context its value is made in.
struct ReplyTarget {
    ReplyRef reply;
    Ref<JSCContext> js_context;
};

// Runs `work` on the main thread, in order with every other hand-over.
void on_main_thread(std::function<void()> work) { post_to_main_loop(std::move(work)); }

// The window `main` and everything it owns: the engine (web context, view, window widget), the
// command runtime and the kept scans. It is the user data of every signal it connects. At the
// end it disconnects them all, closes the runtime (every running command ends first), runs what
// the commands handed back, and only then gives up the engine (`shut_down`), so no thread and
// no signal can reach it once it is gone. Used only on the main thread except where a function
// says otherwise.
class MainWindow {
public:
    MainWindow(AppContext context, AutomationMode automation, const WindowProbe* probe)
        : m_context(std::move(context)), m_automation(automation), m_probe(probe) {}

    // Builds the web context, the view and the window, runs the setup step and the loop.
    int run();

private:
    // Replies and event deliveries leave in the order they were produced. An event waits for
    // its script call to finish before the next item leaves.
    struct Outgoing {
        ReplyTarget target; // set for a reply
        std::string text;   // reply envelope, or event message
        std::uint64_t handler = 0;
    };

    // The reply channel's end on the window: settled once on the main thread; when the channel
    // is dropped unanswered, the references are still given back, on the main thread.
    struct PendingReply {
        MainWindow* window;
        ReplyTarget target;
        ~PendingReply();
    };

    void load_start_page();
    void queue(Outgoing item);
    void pump_outbox();
    ReplyChannel reply_channel(WebKitScriptMessageReply* reply, JSCContext* js_context);
    void serve_asset(WebKitURISchemeRequest* request);
    void open_external_link(const std::string& uri);
    std::optional<std::string> test_answer(const char* name) const;
    // The dialogs' parent: none once the window is destroyed.
    GtkWindow* parent_window() const { return m_closed ? nullptr : GTK_WINDOW(m_window.get()); }
    void show_open_dialog(OpenDialogOptions options, std::function<void(std::vector<std::string>)> done);
    void show_message(MessageOptions options, std::function<void(std::optional<std::size_t>)> done);
    AppHandle handle();
    void build_web_objects(const fs::path& storage_root);
    void build_window();
    void shut_down();

    // Signal handlers; `data` is always the window.
    static void on_event_delivered(GObject* source, GAsyncResult* result, gpointer data);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data);
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data);
    static void on_window_destroyed(GtkWidget*, gpointer data);
    static void on_view_close(WebKitWebView*, gpointer data);

    AppContext m_context;
    AutomationMode m_automation = AutomationMode::Off;
    const WindowProbe* m_probe = nullptr;
    SharedState m_state;
    EventRegistry m_events;
    server::ScanReuse m_scans;
    sync::KnownDigests m_imported;
    std::unique_ptr<Bridge> m_bridge;
    Ref<WebKitWebContext> m_web_context;
    Ref<WebKitUserContentManager> m_content;
    Ref<WebKitWebView> m_view;
    Ref<GtkWidget> m_window;
    Ref<WebKitAutomationSession> m_session;
    // Set once the window is destroyed (its view with it) and the loop is ending: nothing can be
    // shown or delivered any more.
    bool m_closed = false;
    int m_exit_code = 0;
    std::deque<Outgoing> m_outbox;
    bool m_delivering = false;
    // Last, so that it is closed before anything its tasks reach goes, should shut_down not
    // have run.
    Runtime m_runtime;
};

void MainWindow::load_start_page() {
    const std::string uri = std::string(page_origin) + m_context.config.windows.front().start_page;
    webkit_web_view_load_uri(m_view.get(), uri.c_str());
}

void MainWindow::on_event_delivered(GObject* source, GAsyncResult* result, gpointer data) {
    auto& window = *static_cast<MainWindow*>(data);
    ErrorRef error; // an undeliverable event is dropped
    Ref<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
    window.m_delivering = false;
    window.pump_outbox();
}

void MainWindow::queue(Outgoing item) {
    m_outbox.push_back(std::move(item));
    pump_outbox();
}

void MainWindow::pump_outbox() {
    if (m_closed) {
        m_outbox.clear(); // gives back the references of the replies still queued
        return;
    }
    while (!m_delivering && !m_outbox.empty()) {
        auto item = std::move(m_outbox.front());
        m_outbox.pop_front();
        if (item.target.reply) {
            // From the bytes with their length: a failure text may hold a NUL, and the page gets
            // it whole.
            const BytesRef bytes(g_bytes_new(item.text.data(), item.text.size()));
            Ref<JSCValue> value(jsc_value_new_string_from_bytes(item.target.js_context.get(), bytes.get()));
            webkit_script_message_reply_return_value(item.target.reply.get(), value.get());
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
        const Ref<GVariant, g_variant_unref> argument_record(
            g_variant_ref_sink(g_variant_dict_end(&arguments)));
        m_delivering = true;
        webkit_web_view_call_async_javascript_function(m_view.get(), body.c_str(), -1, argument_record.get(),
                                                       nullptr, page_origin, nullptr, on_event_delivered,
                                                       this);
    }
}

MainWindow::PendingReply::~PendingReply() {
    if (!target.reply)
        return; // settled
    // Dropped unanswered, perhaps on a worker: WebKit's objects are touched on the main thread
    // only, so the references travel there and go with the posted work.
    auto unanswered = std::make_shared<ReplyTarget>(std::move(target));
    on_main_thread([unanswered] {});
}

ReplyChannel MainWindow::reply_channel(WebKitScriptMessageReply* reply, JSCContext* js_context) {
    auto pending =
        std::make_shared<PendingReply>(this, ReplyTarget{ReplyRef(webkit_script_message_reply_ref(reply)),
                                                         Ref<JSCContext>(g_object_ref(js_context))});
    return [pending](Reply outcome) {
        on_main_thread([pending, outcome = std::move(outcome)] {
            if (!pending->target.reply)
                return; // settled already
            Outgoing item;
            item.target = std::move(pending->target);
            item.text = (outcome.kind == Reply::Kind::Success ? reply_success_mark : reply_failure_mark) +
                        outcome.text;
            pending->window->queue(std::move(item));
        });
    };
}

gboolean MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer data) {
    auto& window = *static_cast<MainWindow*>(data);
    const TextRef text(jsc_value_to_string(value));
    const char* uri = webkit_web_view_get_uri(window.m_view.get());
    CallOrigin origin{"main", "main", is_own_page(uri) ? PageKind::Local : PageKind::Remote, uri ? uri : ""};
    window.m_bridge->handle_message(origin, text ? text.get() : "",
                                    window.reply_channel(reply, jsc_value_get_context(value)));
    return TRUE;
}

void MainWindow::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<MainWindow*>(data)->serve_asset(request);
}

void MainWindow::serve_asset(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (!is_own_page(uri) && std::string_view(uri) != "kiv://localhost")
        path.clear(); // another host of the scheme has no files
    if (path.empty() || path == "/")
        path = "/index.html";
    auto bytes = is_own_page(uri) || std::string_view(uri) == "kiv://localhost" ? m_context.assets->get(path)
                                                                                : std::nullopt;
    if (!bytes) {
        const ErrorRef error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const auto size = static_cast<gint64>(bytes->size());
    const BytesRef content(g_bytes_new(bytes->data(), bytes->size()));
    Ref<GInputStream> stream(g_memory_input_stream_new_from_bytes(content.get()));
    Ref<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    const std::string mime(mime_type_for_path(path));
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    const auto policy = content_security_policy(m_context.assets->script_hashes(path));
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void MainWindow::open_external_link(const std::string& uri) {
    if (m_context.authority->url_refusal(uri))
        return;
    (void)launch_default_handler(uri);
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Our pages never open windows of their own; web links go to the system browser.
        if (uri != nullptr)
            static_cast<MainWindow*>(data)->open_external_link(uri);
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
void MainWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED || !is_blank_page(webkit_web_view_get_uri(view)))
        return;
    auto* window = static_cast<MainWindow*>(data);
    on_main_thread([window] {
        if (!window->m_closed)
            window->load_start_page();
    });
}

// Test-only answers for the native dialogs, read only in automation mode, because WebDriver
// cannot see GTK dialogs: KIV_TEST_DIALOG_OPEN (the chosen path; empty = cancelled) and
// KIV_TEST_DIALOG_MESSAGE (the label of the button to press).
std::optional<std::string> MainWindow::test_answer(const char* name) const {
    if (m_automation != AutomationMode::On)
        return std::nullopt;
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// Connects `handler` to `signal` of `instance` with `closure` as its data, which GLib owns from
// then on: it is destroyed when the handler goes (disconnected, or the instance disposed).
template <typename Closure, typename Handler>
void connect_owned(gpointer instance, const char* signal, Handler handler, Closure closure) {
    g_signal_connect_data(
        instance, signal, G_CALLBACK(handler), new Closure(std::move(closure)),
        [](gpointer data, GClosure*) { delete static_cast<Closure*>(data); }, GConnectFlags(0));
}

using OpenDone = std::function<void(std::vector<std::string>)>;
using MessageDone = std::function<void(std::optional<std::size_t>)>;

void MainWindow::show_open_dialog(OpenDialogOptions options, OpenDone done) {
    on_main_thread([this, options = std::move(options), done = std::move(done)] {
        if (auto answer = test_answer("KIV_TEST_DIALOG_OPEN")) {
            done(answer->empty() ? std::vector<std::string>{} : std::vector<std::string>{*answer});
            return;
        }
        const auto action =
            options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        // The chooser's one reference is given back when it answers.
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            options.title.value_or(options.directory ? "Select folder" : "Select file").c_str(),
            parent_window(), action, "_Open", "_Cancel");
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
        connect_owned(
            chooser, "response",
            +[](GtkNativeDialog* dialog, gint response, gpointer data) {
                auto finish = std::exchange(*static_cast<OpenDone*>(data), nullptr);
                std::vector<std::string> paths;
                if (response == GTK_RESPONSE_ACCEPT) {
                    // Each file name is an allocation of its own, given back here.
                    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                    for (GSList* item = files; item != nullptr; item = item->next)
                        paths.emplace_back(TextRef(static_cast<char*>(item->data)).get());
                    const Ref<GSList, g_slist_free> list(files);
                }
                if (finish)
                    finish(std::move(paths));
                g_object_unref(dialog); // the handler and its closure go with the chooser
            },
            done);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

void MainWindow::show_message(MessageOptions options, MessageDone done) {
    on_main_thread([this, options = std::move(options), done = std::move(done)] {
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
            parent_window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
            GTK_BUTTONS_NONE, "%s", options.message.c_str());
        if (options.title)
            gtk_window_set_title(GTK_WINDOW(dialog), options.title->c_str());
        for (std::size_t index = 0; index < options.buttons.size(); ++index)
            gtk_dialog_add_button(GTK_DIALOG(dialog), options.buttons[index].c_str(),
                                  static_cast<gint>(index));
        connect_owned(
            dialog, "response",
            +[](GtkDialog* box, gint response, gpointer data) {
                auto finish = std::exchange(*static_cast<MessageDone*>(data), nullptr);
                if (finish)
                    finish(response >= 0 ? std::optional<std::size_t>(response) : std::nullopt);
                gtk_widget_destroy(GTK_WIDGET(box)); // the handler and its closure go with the box
            },
            done);
        gtk_widget_show_all(dialog);
    });
}

WebKitWebView* MainWindow::on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<MainWindow*>(data)->m_view.get();
}

void MainWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto& window = *static_cast<MainWindow*>(data);
    const Ref<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), window.m_context.package_info.name.c_str());
    const auto& version = window.m_context.package_info.version;
    webkit_application_info_set_version(info.get(), version.major, version.minor, version.patch);
    webkit_automation_session_set_application_info(session, info.get());
    // Held so that the handler can be disconnected before the window lets the session go.
    if (window.m_session)
        g_signal_handlers_disconnect_by_data(window.m_session.get(), &window);
    window.m_session = Ref<WebKitAutomationSession>(g_object_ref(session));
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), &window);
}

// Hand-overs already queued in the loop's last pass must not reach the destroyed view.
void MainWindow::on_window_destroyed(GtkWidget*, gpointer data) {
    static_cast<MainWindow*>(data)->m_closed = true;
    gtk_main_quit();
}

// Under automation the driver closes the browsing context through the view.
void MainWindow::on_view_close(WebKitWebView*, gpointer data) {
    auto& window = *static_cast<MainWindow*>(data);
    if (!window.m_closed)
        gtk_widget_destroy(window.m_window.get());
}

void set_window_icon(GtkWindow* window, const WindowIcon& icon) {
    Ref<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                   icon.height, icon.width * 4, nullptr, nullptr));
    gtk_window_set_icon(window, pixbuf.get());
}

AppHandle MainWindow::handle() {
    AppHandle handle;
    handle.state = &m_state;
    handle.events = &m_events;
    handle.context = &m_context;
    handle.runtime = &m_runtime;
    handle.scans = &m_scans;
    handle.imported = &m_imported;
    handle.run_callback = [this](std::uint64_t handler, std::string message) {
        on_main_thread([this, handler, message = std::move(message)] {
            Outgoing item;
            item.handler = handler;
            item.text = message;
            queue(std::move(item));
        });
    };
    handle.launch_uri = [](const std::string& uri) { return launch_default_handler(uri); };
    handle.request_exit = [this](int code) {
        on_main_thread([this, code] {
            m_exit_code = code;
            gtk_main_quit();
        });
    };
    return handle;
}

void MainWindow::build_web_objects(const fs::path& storage_root) {
    Ref<WebKitWebsiteDataManager> data_manager(
        webkit_website_data_manager_new("base-data-directory", (storage_root / "data").c_str(),
                                        "base-cache-directory", (storage_root / "cache").c_str(), nullptr));
    m_web_context =
        Ref<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data_manager.get()));

    webkit_web_context_register_uri_scheme(m_web_context.get(), "kiv", on_asset_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, "kiv");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kiv");

    if (m_automation == AutomationMode::On) {
        webkit_web_context_set_automation_allowed(m_web_context.get(), TRUE);
        g_signal_connect(m_web_context.get(), "automation-started", G_CALLBACK(on_automation_started), this);
    }

    m_content = Ref<WebKitUserContentManager>(webkit_user_content_manager_new());
    const char* allow_list[] = {"kiv://localhost/*", nullptr};
    for (auto source : {bridge_script(), link_interception_script()}) {
        const std::string text(source);
        const Ref<WebKitUserScript, webkit_user_script_unref> script(
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
        webkit_user_content_manager_add_script(m_content.get(), script.get());
    }
    g_signal_connect(m_content.get(), "script-message-with-reply-received::kiv",
                     G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(m_content.get(), "kiv", nullptr);

    // The view is a widget, created with a floating reference: sunk here, so the window holds a
    // reference of its own beside the one its container takes.
    m_view = Ref<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context.get(), "user-content-manager", m_content.get(),
        "is-controlled-by-automation", m_automation == AutomationMode::On, nullptr))));
    WebKitSettings* view_settings = webkit_web_view_get_settings(m_view.get());
    webkit_settings_set_enable_developer_extras(view_settings, m_automation == AutomationMode::On);
    webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
    g_signal_connect(m_view.get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view.get(), "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view.get(), "close", G_CALLBACK(on_view_close), this);
}

void MainWindow::build_window() {
    const auto& settings = m_context.config.windows.front();
    // GTK keeps toplevels in a list of its own until they are destroyed; this reference is ours.
    m_window = Ref<GtkWidget>(GTK_WIDGET(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL))));
    GtkWindow* window = GTK_WINDOW(m_window.get());
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(settings.width), static_cast<int>(settings.height));
    GdkGeometry limits{};
    limits.min_width = static_cast<int>(settings.min_width.value_or(0));
    limits.min_height = static_cast<int>(settings.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, settings.resizable);
    gtk_window_set_decorated(window, settings.decorations);
    set_window_icon(window, m_context.default_icon);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(m_view.get()));
    g_signal_connect(m_window.get(), "destroy", G_CALLBACK(on_window_destroyed), this);
}

// The end, in this order: every handler goes first, so no signal (a page's call, a load, the
// window's own destruction) reaches the window any more, and the window widget is destroyed when
// the loop ended without that (an exit asked for by a command), its dialogs with it. Then the
// runtime is closed, which waits for every running command to end, nothing cancelled half-way;
// then the replies and events those commands and dialogs handed to the main loop are run here,
// which gives their references back now that nothing is shown; and only then the engine goes.
void MainWindow::shut_down() {
    for (gpointer instance : {static_cast<gpointer>(m_session.get()), static_cast<gpointer>(m_window.get()),
                              static_cast<gpointer>(m_view.get()), static_cast<gpointer>(m_content.get()),
                              static_cast<gpointer>(m_web_context.get())})
        if (instance != nullptr)
            g_signal_handlers_disconnect_by_data(instance, this);
    const bool window_destroyed = m_closed;
    m_closed = true;
    if (!window_destroyed && m_window)
        gtk_widget_destroy(m_window.get());
    m_runtime.close();
    run_posted_work();
    m_outbox.clear();
    m_session.reset();
    m_window.reset();
    m_view.reset();
    m_content.reset();
    m_web_context.reset();
}

int MainWindow::run() {
    const auto& settings = m_context.config.windows.front();
    // Both folders are settled before the view exists: local storage lives in the per-user
    // folder, and the web view would otherwise create that folder first, with its own mode. They
    // become the shared state in the setup step below.
    auto paths =
        settle_app_paths(locate_data_root(resource_folder(), KIV_DESKTOP_SOURCE_DIR, current_folder()),
                         app_data_folder(m_context.config.identifier));
    build_web_objects(paths.app_data_dir / "webview");
    build_window();

    // The setup step: the window exists, no command has been handled yet.
    (void)m_state.hold([&](AppPaths& state) { state = std::move(paths); });
    m_bridge = std::make_unique<Bridge>(handle(),
                                        DialogHost{[this](OpenDialogOptions options, OpenDone done) {
                                                       show_open_dialog(std::move(options), std::move(done));
                                                   },
                                                   [this](MessageOptions options, MessageDone done) {
                                                       show_message(std::move(options), std::move(done));
                                                   }});

    if (m_probe != nullptr && m_probe->opened)
        m_probe->opened(m_window.get(), m_view.get());
    load_start_page();
    if (settings.visible)
        gtk_widget_show_all(m_window.get());
    gtk_main();
    shut_down();
    return m_exit_code;
}

} // namespace

int run_window(AppContext context, AutomationMode automation, const WindowProbe* probe) {
    if (!gtk_init_check(nullptr, nullptr))
        fatal_exit("error while running the application: cannot open the display");
    auto window = std::make_unique<MainWindow>(std::move(context), automation, probe);
    return window->run();
}

} // namespace kiv::desktop
