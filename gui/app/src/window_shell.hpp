#pragma once
// The window shell: the one window with its web view, the scheme handler that serves the
// embedded page, and the bridge endpoint that answers the page's commands and delivers events.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "event_outbox.hpp"
#include "main_thread.hpp"
#include "page_recovery.hpp"
#include "result.hpp"
#include "shell.hpp"

namespace tavrin::gui {

// The GTK and WebKitGTK versions in use, for the start-up log line.
std::string shell_description();

// The window shell: one GTK window labelled "main" holding the web view. Everything that
// touches GTK or WebKit runs on the main thread; the Shell operations may be called from any
// thread and hand their work over through the main-thread queue.
class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
public:
    GtkShell(asio::any_io_executor executor, bool automation)
        : executor_(std::move(executor)), automation_(automation) {}

    void set_state(SharedState state) { state_ = std::move(state); }

    void emit(std::string_view event, std::string payload_json) noexcept override {
        try {
            if (outbox_.push(event, std::move(payload_json))) {
                queue_.post([self = shared_from_this()] { self->deliver_waiting(); });
            }
        } catch (...) {
            // Emitting never fails its caller; an event that cannot be handed over is lost.
        }
    }

    void set_title(std::string title) noexcept override {
        try {
            queue_.post([self = shared_from_this(), title = std::move(title)] {
                if (self->window_) {
                    gtk_window_set_title(self->window_, title.c_str());
                }
            });
        } catch (...) {
        }
    }

    Result<void> set_always_on_top(bool enabled) override {
        if (!window_alive_) {
            return make_error("The main window has been closed");
        }
        queue_.post([self = shared_from_this(), enabled] {
            if (self->window_) {
                gtk_window_set_keep_above(self->window_, enabled);
            }
        });
        return {};
    }

    Result<void> close_window() override {
        if (!window_alive_) {
            return make_error("The main window has been closed");
        }
        queue_.post([self = shared_from_this()] {
            if (self->window_) {
                gtk_window_close(self->window_);
            }
        });
        return {};
    }

    Result<void> set_zoom(double level) override {
        if (!window_alive_) {
            return make_error("The main window has been closed");
        }
        queue_.post([self = shared_from_this(), level] {
            if (self->view_) {
                webkit_web_view_set_zoom_level(self->view_, level);
            }
        });
        return {};
    }

    // Opens the window as the settings left it: size, maximized, always on top, zoom.
    void create_window();

private:
    // Hands everything waiting to the page as one batch, unless the page is still busy with the
    // previous one; its completion comes back here.
    void deliver_waiting();
    static void on_batch_done(GObject* view, GAsyncResult* result, gpointer pending_ptr) noexcept;
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) noexcept;

    void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self_ptr) noexcept;
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) noexcept;
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) noexcept;
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self_ptr) noexcept;
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self_ptr) noexcept;
    static void on_destroy(GtkWidget*, gpointer self_ptr) noexcept;
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self_ptr) noexcept;
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event,
                                    gpointer self_ptr) noexcept;
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self_ptr) noexcept;
    static void on_page_lost_response(GtkInfoBar*, gint response, gpointer self_ptr) noexcept;
    // Loads the page anew; what waits for it is held until it is ready.
    void load_page();

    asio::any_io_executor executor_;
    bool automation_;
    SharedState state_;
    MainThreadQueue queue_;
    EventOutbox outbox_;
    // Counts the documents loaded into the view (main thread only), so that the completion of a
    // batch handed to a page that has since been replaced is not taken for the new page's.
    unsigned page_ = 0;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Shown in place of the page once it has stopped reloading it (main thread only).
    PageRecovery recovery_;
    GtkInfoBar* page_lost_bar_ = nullptr;
    GtkLabel* page_lost_label_ = nullptr;
    std::atomic<bool> window_alive_{false};
};

}  // namespace tavrin::gui
