#include "lib.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "collector.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "feed.hpp"
#include "log.hpp"
#include "rendering.hpp"
#include "settings.hpp"
#include "shell.hpp"
#include "window_shell.hpp"

namespace tavrin::gui {

namespace {

constexpr const char* application_id = QUILLMARK_APP_ID;

asio::awaitable<void> auto_connect(AppHandle app, SharedState state, std::string symbol) {
    // Nobody awaits this start: the page hears of a failure as the end of the feed.
    auto outcome =
        co_await connect_inner(std::move(app), std::move(state), std::move(symbol), true);
    if (!outcome) {
        log::error(log_target, "Auto-connect failed: {}", outcome.error());
    }
}

// Writes the settings shortly after a change, so that a burst (a window being resized, the depth
// slider dragged) is one write, and at close. Runs its writes on the main thread only.
class SettingsSaver {
public:
    SettingsSaver(std::string path, SettingsStore& store) : path_(std::move(path)), store_(store) {}

    // From any thread.
    void schedule() {
        if (!scheduled_.exchange(true)) {
            g_timeout_add(delay_ms, &SettingsSaver::on_due, this);
        }
    }

    void flush() noexcept {
        try {
            auto changed = store_.take_changes();
            if (!changed) {
                return;
            }
            auto saved = save_settings(path_, *changed);
            if (!saved && !failing_) {
                log::warn(log_target, "Settings file {} cannot be written: {}", path_,
                          saved.error());
            } else if (saved && failing_) {
                log::info(log_target, "Settings file {} written again", path_);
            }
            failing_ = !saved;
        } catch (const std::exception& e) {
            log::error(log_target, "Saving the settings failed: {}", e.what());
        }
    }

private:
    static constexpr guint delay_ms = 500;

    static gboolean on_due(gpointer self_ptr) noexcept {
        auto* self = static_cast<SettingsSaver*>(self_ptr);
        self->scheduled_ = false;
        self->flush();
        return G_SOURCE_REMOVE;
    }

    std::string path_;
    SettingsStore& store_;
    std::atomic<bool> scheduled_{false};
    // Told once until a write succeeds again: every change would otherwise repeat it.
    bool failing_ = false;
};

}  // namespace

void run(int argc, char** argv) {
    try {
        log::init();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrin: cannot install the logger: %s\n", e.what());
        std::exit(1);
    }
    const std::string settings_file = settings_path();
    LoadedSettings remembered = load_settings(settings_file);
    StartUp start = start_up(parse_command_line(argc, argv), remembered.settings);
    log::info(log_target, "Starting Tavrin GUI ({})", shell_description());
    if (remembered.warning) {
        log::warn(log_target, "{}", *remembered.warning);
    }
    for (const auto& [level, text] : start.notes) {
        log::log(level, log_target, "{}", text);
    }

    // Everything the web process will read from the environment is set first, while this is the
    // only thread: setting a variable while another thread reads the environment is undefined,
    // and GLib, GTK and the GL drivers start threads of their own (the GL probe runs apart).
    choose_collector_at_start();
    choose_rendering_at_start();

    // The launcher entry's id as program name, which is the Wayland app id and the X WM_CLASS
    // name, so that docks match the window to its entry, name and icon.
    g_set_prgname(application_id);
    g_set_application_name(std::string(product_name).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "tavrin: running the application failed: cannot open the display\n");
        std::exit(1);
    }
    // The WM_CLASS class too; GTK's start-up has just set it to the name with a capital.
    gdk_set_program_class(application_id);

    asio::io_context runtime;
    auto work = asio::make_work_guard(runtime);
    std::vector<std::thread> workers;
    const unsigned worker_count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < worker_count; ++i) workers.emplace_back([&runtime] { runtime.run(); });

    const bool automation = [] {
        const char* flag = std::getenv("TAVRIN_AUTOMATION");
        return flag && std::string_view(flag) == "1";
    }();
    auto shell = std::make_shared<GtkShell>(runtime.get_executor(), automation);

    // The setup hook: the state exists before the page can ask for it, and the auto-connect
    // runs in the background while the window opens.
    // What the viewer starts with is kept as the settings; only a change writes the file, so an
    // unreadable one stays as it is until then.
    Settings initial = std::move(remembered.settings);
    initial.depth = start.args.depth;
    auto state = std::make_shared<AppState>(runtime.get_executor(), std::move(start.args),
                                            std::move(initial), start.recorded_symbol);
    SettingsSaver saver(settings_file, state->settings);
    state->settings.on_change([&saver] { saver.schedule(); });
    shell->set_state(state);
    if (start.symbol) {
        AppHandle app = shell;
        asio::co_spawn(runtime, auto_connect(app, state, std::move(*start.symbol)), asio::detached);
    }
    if (const int group = state->settings.current().linked_group; group != 0) {
        state->side->link(shell, state, group);
    }

    shell->create_window();
    gtk_main();
    saver.flush();

    // No feed clean-up at exit: the runtime stops where it stands.
    runtime.stop();
    for (auto& w : workers) {
        w.join();
    }
    std::exit(0);
}

}  // namespace tavrin::gui
