#include "lib.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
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

}  // namespace

void run(int argc, char** argv) {
    try {
        log::init();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrin: cannot install the logger: %s\n", e.what());
        std::exit(1);
    }
    StartUp start = check_command_line(parse_args(argc, argv));
    log::info(log_target, "Starting Tavrin GUI ({})", shell_description());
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
    auto state = std::make_shared<AppState>(runtime.get_executor(), std::move(start.args));
    shell->set_state(state);
    if (start.symbol) {
        AppHandle app = shell;
        asio::co_spawn(runtime, auto_connect(app, state, std::move(*start.symbol)), asio::detached);
    }

    shell->create_window();
    gtk_main();

    // No feed clean-up at exit: the runtime stops where it stands.
    runtime.stop();
    for (auto& w : workers) {
        w.join();
    }
    std::exit(0);
}

}  // namespace tavrin::gui
