/*
 * Puts the application's page in a GTK window with a WebKit view and carries the traffic between
 * that page and the native side. Commands arrive as script messages, go to dispatch and are
 * answered through the shell's queue; events leave the outbox in batches, and the completion of
 * one batch sets off the next. The load, delivery and crash callbacks share the outbox and a page
 * number, so a batch sent to an earlier page is not counted for the present one. When the web
 * process ends, the page is loaded again or gives way to a native bar with a reload button.
 * Destroying the window clears the widget pointers, which is why a null view is tested for.
 */
#include "window_shell.hpp"

#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "assets.hpp"
#include "commands.hpp"
#include "embedded.hpp"
#include "log.hpp"

namespace tavrin::gui {

namespace {

// Loaded at start and again by load_page. Its scheme has to be the one registered as app_scheme,
// or on_scheme_request is never asked for it, and it has to match the pattern in create_window
// that lets bridge.js into the page.
constexpr const char* app_document = "quillmark://app/index.html";
// The signal detail "::tavrin" in create_window repeats this name. Change both together, or
// messages from the page no longer reach on_message.
constexpr const char* bridge_handler = "tavrin";
constexpr const char* main_window_label = "main";

template <class T>
struct GFree {
    // Memory that GLib allocated has to go back through g_free, not delete.
    void operator()(T* p) const noexcept { g_free(p); }
};
using GString = std::unique_ptr<gchar, GFree<gchar>>;

}  // namespace

// These functions report the libraries loaded at run time; the version macros would give the
// headers the program was built with.
std::string shell_description() {
    return fmt::format("GTK {}.{}.{}, WebKitGTK {}.{}.{}", gtk_get_major_version(),
                       gtk_get_minor_version(), gtk_get_micro_version(), webkit_get_major_version(),
                       webkit_get_minor_version(), webkit_get_micro_version());
}

namespace {

// A success value is put in as it stands, so it must already be JSON text: 42 gives
// {"ok":true,"value":42}, while a bare word would make the whole reply unreadable. An error is
// plain text and is quoted here.
std::string reply_json(const Result<std::string>& outcome) {
    if (outcome) {
        return "{\"ok\":true,\"value\":" + outcome.value() + "}";
    }
    // Error text can hold bytes that are not valid UTF-8. By default dump throws on those; with
    // replace they become the replacement character and the page still gets its answer.
    return nlohmann::json{{"ok", false}, {"error", outcome.error()}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

namespace {

// What a batch's completion needs: the shell, if it still exists, and the page it went to.
struct BatchOut {
    // Weak, so a call still under way does not keep the shell alive.
    std::weak_ptr<GtkShell> shell;
    // The value of page_ at sending. A batch sent at 3 whose completion arrives after a commit has
    // made page_ 4 is ignored.
    unsigned page;
};

// Deletes the batch's text when GLib is done with the value that borrows it.
void delete_string(gpointer text) {
    // The pointer is the std::string object, not its characters, so it must be the last argument
    // given to g_variant_new_from_data.
    delete static_cast<std::string*>(text);
}

}  // namespace

// Hands the page what has gathered in the outbox, as one script call. It sends one batch and
// returns; on_batch_done calls it again for the next, so a long queue is worked off completion by
// completion without blocking the main loop.
void GtkShell::deliver_waiting() {
    auto batch = outbox_.take();
    if (!batch) {
        return;
    }
    // The window is gone and the batch already taken, so it is dropped. No completion will come
    // for it, so it is reported as delivered here.
    if (!view_) {
        outbox_.delivered();
        return;
    }
    // The events travel as one string argument that the page parses, so no payload is ever
    // spliced into script text. The value borrows the text instead of copying it; it is not marked
    // trusted, so GLib checks it is one valid UTF-8 string before anyone reads it.
    auto* text = new std::string(std::move(*batch));
    // The serialized form of a GVariant string includes its closing zero, hence size() + 1: "ab"
    // is passed as 3 bytes. From here on the value owns the text.
    GVariant* events = g_variant_new_from_data(G_VARIANT_TYPE_STRING, text->c_str(),
                                               text->size() + 1, FALSE, &delete_string, text);
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // The dictionary takes over the floating reference of the value, so events needs no unref of
    // its own.
    g_variant_dict_insert_value(&args, "events", events);
    // g_variant_dict_end returns a floating reference, and WebKit only borrows the arguments: left
    // floating, every batch (and so every event) would stay allocated for good. Own it here.
    GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
    // This is the body of a function whose parameters are the keys of the dictionary, so the name
    // events must match the key inserted above. On a page without the bridge object it returns
    // null instead of throwing.
    static constexpr char body[] =
        "const b = window.__TAVRIN__; return b ? b.deliverAll(events) : null;";
    // The BatchOut belongs to the call until on_batch_done takes it back, which happens on success
    // and failure alike. The length -1 means the body ends at its zero.
    webkit_web_view_call_async_javascript_function(view_, body, -1, arguments, nullptr, nullptr,
                                                   nullptr, &GtkShell::on_batch_done,
                                                   new BatchOut{weak_from_this(), page_});
    g_variant_unref(arguments);
}

void GtkShell::on_batch_done(GObject* view, GAsyncResult* result, gpointer pending_ptr) noexcept {
    // Owned from the first line, so every return below frees it.
    std::unique_ptr<BatchOut> pending(static_cast<BatchOut*>(pending_ptr));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error)) {
        // The finish call passes ownership of the value to the caller. Its content does not
        // matter, only that the page has taken the batch.
        g_object_unref(value);
    }
    // A failed batch went to a page without the bridge or one being replaced; its events are
    // lost, and a replacing page asks for the state at load.
    if (error) {
        g_error_free(error);
    }
    // A completion from an earlier page must not count: on_load_changed reported that batch as
    // delivered when the new page was committed, and a second report could be taken for a batch
    // now out on the new page.
    auto self = pending->shell.lock();
    if (!self || pending->page != self->page_) {
        return;
    }
    try {
        if (self->outbox_.delivered()) {
            self->deliver_waiting();
        }
    } catch (...) {
        // No exception may cross a GLib callback; the next emission tries again.
    }
}

// One load passes through three steps: at its start the outbox is told to hold events back, at the
// commit the old page is retired, and at the finish the waiting events are sent. Redirects fall to
// the default and change nothing.
void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) noexcept {
    auto* self = static_cast<GtkShell*>(self_ptr);
    try {
        switch (event) {
            // A reload that the page starts itself does not pass through load_page, so the outbox
            // has to be told here as well.
            case WEBKIT_LOAD_STARTED:
                self->outbox_.page_loading();
                break;
            case WEBKIT_LOAD_COMMITTED:
                // The batch out went to the page being replaced; its completion will not count.
                ++self->page_;
                // Stands in for the completion that on_batch_done will ignore, since page_ has
                // just moved on; otherwise the outbox would still count that batch as out.
                self->outbox_.delivered();
                break;
            case WEBKIT_LOAD_FINISHED:
                // The page's script, which stands at the end of its body, has run by now and
                // registered its handlers: what waited since start-up or the reload is theirs.
                if (self->outbox_.page_ready()) {
                    self->deliver_waiting();
                }
                break;
            default:
                break;
        }
    } catch (...) {
    }
}

// Takes one command from the page. Returning TRUE tells WebKit the reply is dealt with here,
// either at once for a refused message or later, when the command has its outcome.
gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* message,
                              WebKitScriptMessageReply* reply, gpointer self_ptr) noexcept {
    auto* self = static_cast<GtkShell*>(self_ptr);
    JSCContext* context = jsc_value_get_context(message);
    try {
        // Checked on every message, since it is the address of the moment that counts. The view is
        // null once the window has been destroyed.
        if (!self->view_ || !is_app_uri(webkit_web_view_get_uri(self->view_))) {
            self->answer(reply, context,
                         reply_json(make_error("The bridge answers only the application's page")));
            return TRUE;
        }
        std::string name;
        std::string args;
        if (jsc_value_is_string(message)) {
            GString text(jsc_value_to_string(message));
            // With false as the last argument, bad JSON gives a discarded value instead of an
            // exception, and is_array then fails. ["ping","{}"] gives the name ping and the
            // argument text {}, passed on unparsed; ["ping",{}] is refused because its second
            // element is not a string.
            auto parsed = nlohmann::json::parse(text.get(), nullptr, false);
            if (parsed.is_array() && parsed.size() == 2 && parsed[0].is_string() &&
                parsed[1].is_string()) {
                name = parsed[0].get<std::string>();
                args = parsed[1].get<std::string>();
            }
        }
        // An empty name stands for every refusal above: not a string, not JSON, the wrong shape,
        // or a name that was itself empty.
        if (name.empty()) {
            self->answer(reply, context, reply_json(make_error("Malformed bridge message")));
            return TRUE;
        }

        // Both objects are only borrowed for the length of this callback, but the answer may come
        // after it returns. The references are released in the closure posted by answer_later, so
        // that must be called exactly once: never would leak them, twice would release them twice.
        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
        auto answer_later = [self = self->shared_from_this(), reply,
                             context](const Result<std::string>& outcome) {
            // The JSON text is made where the command ended; only the answer itself and the
            // release of the references wait for the queue. The captured self keeps the shell
            // alive until then.
            self->queue_.post([self, reply, context, text = reply_json(outcome)] {
                self->answer(reply, context, text);
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        };
        // False is taken as an unknown command and answered here, so dispatch must not also call
        // answer_later when it returns false.
        if (!dispatch(self->executor_, self->shared_from_this(), self->state_, name,
                      std::move(args), answer_later)) {
            answer_later(make_error(unknown_command_error(name)));
        }
    } catch (const std::exception& e) {
        log::error(log_target, "Bridge message failed: {}", e.what());
    }
    return TRUE;
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default handling.
gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) noexcept {
    // The page cannot open a second window, whatever the address, even one of the application's
    // own.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!is_app_uri(uri)) {
            log::debug(log_target, "Refused navigation to {}", uri ? uri : "(none)");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer) noexcept {
    try {
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto served = serve_asset(path ? path : "");
        if (!served) {
            GError* error =
                g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto asset = std::move(served).value();
        // The body is lent to GBytes rather than copied, and deleted when the last reference to
        // the bytes goes. The stream holds one of those, so the text outlives this function for as
        // long as WebKit is reading.
        auto* body = new std::string(std::move(asset.body));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
            body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_content_type(response, asset.mime_type.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", asset.mime_type.c_str());
        if (asset.content_security_policy) {
            soup_message_headers_replace(headers, "Content-Security-Policy",
                                         asset.content_security_policy->c_str());
        }
        // The response takes ownership of the headers, which is why they are missing from the
        // releases below.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    } catch (const std::exception& e) {
        // The request must be finished on failure too, or the page would go on waiting for its
        // resource.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self_ptr) noexcept {
    WebKitApplicationInfo* info = webkit_application_info_new();
    // The temporary std::string supplies a zero-ended text and lives until the call returns; the
    // setter keeps a copy.
    webkit_application_info_set_name(info, std::string(product_name).c_str());
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_create_web_view),
                     self_ptr);
}

// Automation drives the one view the window already shows instead of getting a new one. WebKit
// accepts only a view built with is-controlled-by-automation, which create_window sets.
WebKitWebView* GtkShell::on_create_web_view(WebKitAutomationSession*, gpointer self_ptr) noexcept {
    return static_cast<GtkShell*>(self_ptr)->view_;
}

// GTK destroys the child widgets with the window, so the pointers are only cleared here, not
// released. Quitting the main loop lets gtk_main return.
void GtkShell::on_destroy(GtkWidget*, gpointer self_ptr) noexcept {
    auto* self = static_cast<GtkShell*>(self_ptr);
    self->window_alive_ = false;
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->page_lost_bar_ = nullptr;
    self->page_lost_label_ = nullptr;
    gtk_main_quit();
}

// Called for moves as well as for changes of size, so the stored size is often written again
// unchanged. Returning FALSE lets GTK go on handling the event.
gboolean GtkShell::on_configure(GtkWidget*, GdkEvent*, gpointer self_ptr) noexcept {
    auto* self = static_cast<GtkShell*>(self_ptr);
    try {
        // A maximized window's size is the screen's; the size kept is the one to come back to.
        const GdkWindowState window_state =
            gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(self->window_)));
        if (window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
            return FALSE;
        }
        int width = 0;
        int height = 0;
        // This gives the size in the terms gtk_window_set_default_size takes, so the stored
        // numbers can be handed back at the next start without the window growing or shrinking.
        gtk_window_get_size(self->window_, &width, &height);
        self->state_->settings.update([width, height](Settings& s) {
            s.window_width = width;
            s.window_height = height;
        });
    } catch (...) {
    }
    return FALSE;
}

gboolean GtkShell::on_window_state(GtkWidget*, GdkEventWindowState* event,
                                   gpointer self_ptr) noexcept {
    auto* self = static_cast<GtkShell*>(self_ptr);
    try {
        // The event also comes for focus, minimizing and the like. Only a change of the maximized
        // bit is stored; the new state alone would not tell whether it had changed.
        if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
            const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
            self->state_->settings.update([maximized](Settings& s) { s.maximized = maximized; });
        }
    } catch (...) {
    }
    return FALSE;
}

// Used for loads after the first. The outbox is opened again by on_load_changed when this load
// finishes.
void GtkShell::load_page() {
    // Events wait from now on: a batch handed to a page that is gone or not yet ready is lost.
    outbox_.page_loading();
    webkit_web_view_load_uri(view_, app_document);
}

void GtkShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                         gpointer self_ptr) noexcept {
    auto* self = static_cast<GtkShell*>(self_ptr);
    try {
        if (!self->view_) {
            return;
        }
        // Any reason other than the two named counts as a crash.
        const WebProcessEnd end = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                      ? WebProcessEnd::exceeded_memory_limit
                                  : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API
                                      ? WebProcessEnd::ended_on_request
                                      : WebProcessEnd::crashed;
        const auto action = self->recovery_.on_end(end, PageRecovery::Clock::now());
        if (action == PageAction::reload) {
            // An end that was asked for is no failure, so it is logged as information only.
            log::log(end == WebProcessEnd::ended_on_request ? log::Level::Info : log::Level::Error,
                     log_target, "The page's web process {}; loading the page again",
                     describe(end));
            self->load_page();
            return;
        }
        log::error(log_target,
                   "The page's web process {} within {} s of the last reload; the page is not "
                   "loaded again, the window says so",
                   describe(end), PageRecovery::crash_loop_window.count());
        // No load follows, so nothing would take the events; they are held back until the user
        // asks for a reload.
        self->outbox_.page_loading();
        gtk_label_set_text(self->page_lost_label_, page_lost_text(end).c_str());
        gtk_widget_hide(GTK_WIDGET(self->view_));
        gtk_widget_show(GTK_WIDGET(self->page_lost_bar_));
    } catch (...) {
        // No exception may cross a GLib callback; the window stays as it is.
    }
}

void GtkShell::on_page_lost_response(GtkInfoBar* bar, gint response, gpointer self_ptr) noexcept {
    auto* self = static_cast<GtkShell*>(self_ptr);
    try {
        // The Reload button sends GTK_RESPONSE_ACCEPT; any other response leaves the bar standing.
        if (response != GTK_RESPONSE_ACCEPT || !self->view_) {
            return;
        }
        log::info(log_target, "Loading the page again at the user's request");
        // This reload was not decided by on_end, so the recovery has to be told of it and of its
        // time separately.
        self->recovery_.on_user_reload(PageRecovery::Clock::now());
        gtk_widget_hide(GTK_WIDGET(bar));
        gtk_widget_show(GTK_WIDGET(self->view_));
        self->load_page();
    } catch (...) {
    }
}

namespace {

// Returns a reference the caller must release, or null. A missing or unreadable icon is no error:
// the window then goes without one.
GdkPixbuf* load_window_icon() {
    const EmbeddedFile* file = find_embedded(shell_resources(), "icons/32x32.png");
    if (!file) {
        return nullptr;
    }
    auto png = decompress(*file);
    if (!png) {
        return nullptr;
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) {
        return nullptr;
    }
    GdkPixbuf* icon = nullptr;
    // The loader may get its data in pieces, so only a successful close says that the image is
    // whole.
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.value().data()),
                                png.value().size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        icon = gdk_pixbuf_loader_get_pixbuf(loader);
        if (icon) {
            // The loader owns the pixbuf it returns. Without a reference of our own, releasing the
            // loader below would free the icon.
            g_object_ref(icon);
        }
    }
    g_object_unref(loader);
    return icon;
}

}  // namespace

// The order matters: the scheme, the message handler and the page script are set up before the
// view exists, the signals are connected before anything loads, and the load comes near the end. A
// page loaded earlier could miss its assets or its bridge.
void GtkShell::create_window() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, app_scheme, &GtkShell::on_scheme_request,
                                           nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // WebKit knows nothing of a custom scheme. These calls let the page count as a secure origin,
    // keep remote pages from reaching its addresses, and allow cross-origin requests to it.
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
    webkit_security_manager_register_uri_scheme_as_local(security, app_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
    if (automation_) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started",
                         G_CALLBACK(&GtkShell::on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler,
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::tavrin",
                     G_CALLBACK(&GtkShell::on_message), this);
    if (const EmbeddedFile* file = find_embedded(shell_resources(), "bridge.js")) {
        if (auto source = decompress(*file)) {
            static const gchar* const allow[] = {"quillmark://app/*", nullptr};
            // Injected at document start, before the page's own scripts run, so they can rely on
            // what it sets up. Frames inside the page do not get it.
            WebKitUserScript* script =
                webkit_user_script_new(source.value().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
    }

    // These properties can be set only while the view is being built, hence g_object_new. The view
    // takes its own reference to the content manager, so ours is released right after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content,
                                         "is-controlled-by-automation", automation_, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(&GtkShell::on_web_process_terminated), this);

    // One copy serves the whole set-up, so zoom, size and window state come from the same moment.
    const Settings remembered = state_->settings.current();
    // WebKit scales the page's layout, so text and lines stay sharp at any zoom.
    webkit_web_view_set_zoom_level(view_, remembered.zoom);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(window_), main_window_label);
    gtk_window_set_title(window_, std::string(product_name).c_str());
    // Also the size a maximized window returns to. It stays right because on_configure does not
    // store the size while the window is maximized.
    gtk_window_set_default_size(window_, remembered.window_width, remembered.window_height);
    // A minimum for the view, which keeps the user from shrinking the window below what the page
    // needs.
    gtk_widget_set_size_request(GTK_WIDGET(view_), 700, 300);
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_decorated(window_, TRUE);
    gtk_window_set_keep_above(window_, remembered.always_on_top ? TRUE : FALSE);
    if (remembered.maximized) {
        gtk_window_maximize(window_);
    }
    if (GdkPixbuf* icon = load_window_icon()) {
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
    }
    // Above the page, hidden until the page is given up: a native message, which needs no web
    // process to show.
    page_lost_bar_ =
        GTK_INFO_BAR(gtk_info_bar_new_with_buttons("_Reload", GTK_RESPONSE_ACCEPT, nullptr));
    gtk_info_bar_set_message_type(page_lost_bar_, GTK_MESSAGE_ERROR);
    page_lost_label_ = GTK_LABEL(gtk_label_new(nullptr));
    gtk_label_set_line_wrap(page_lost_label_, TRUE);
    gtk_label_set_xalign(page_lost_label_, 0.0f);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(page_lost_bar_)),
                      GTK_WIDGET(page_lost_label_));
    g_signal_connect(page_lost_bar_, "response", G_CALLBACK(&GtkShell::on_page_lost_response),
                     this);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The bar takes only its own height and the view gets all the rest, so hiding the bar gives
    // its space back to the page.
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(page_lost_bar_), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), column);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkShell::on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkShell::on_window_state), this);
    window_alive_ = true;

    webkit_web_view_load_uri(view_, app_document);
    // show_all shows the bar and its label too, so the bar is hidden again at once, before the
    // main loop draws anything. The label stays marked as shown, and a plain gtk_widget_show on
    // the bar is enough later.
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_widget_hide(GTK_WIDGET(page_lost_bar_));
    gtk_window_present(window_);
}

}  // namespace tavrin::gui
