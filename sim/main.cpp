// tavrin-sim: a simulated trading gateway for tests, load runs and the offline demo.
#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <exception>
#include <random>

#include "log.hpp"
#include "server.hpp"

namespace {
constexpr std::string_view kTarget = "tavrin_sim";
}

int main(int argc, char** argv) {
    tavrin::sim::SimConfig config;
    CLI::App app{"tavrin-sim: a simulated TWS API gateway with a synthetic market"};
    app.option_defaults()->always_capture_default();
    app.add_option("--host", config.host, "Address to listen on");
    app.add_option("--port", config.port, "Port to listen on (0 picks a free one)");
    app.add_option("--server-version", config.server_version, "Highest server version answered")
        ->check(CLI::Range(176, 193));
    std::optional<std::uint64_t> seed;
    app.add_option("--seed", seed, "Seed of the synthetic market (default: random, logged)");
    app.add_option("--rate", config.depth_rate, "Depth events per second and symbol")
        ->check(CLI::Range(0.0, 1e7));
    app.add_option("--trade-rate", config.trade_rate, "Trades per second and symbol")
        ->check(CLI::Range(0.0, 1e6));
    app.add_option("--hold-client-ids", config.held_client_ids,
                   "Client ids answered with 326 as if taken, e.g. 7,8")
        ->delimiter(',');
    std::optional<std::int32_t> refuse_depth;
    app.add_option("--refuse-depth", refuse_depth,
                   "Refuse every depth request with this code (10092, 309, ...)");
    app.add_option("--reset-every", config.reset_every,
                   "Reset (317) a depth stream every N changes");
    app.add_option("--halt-after", config.halt_after, "Halt (316) a depth stream after N changes");
    app.add_option("--close-after", config.close_after,
                   "Close a connection after N frames, handshake included");
    app.add_option("--malformed-after", config.malformed_after,
                   "Send a frame with an impossible length after N frames");
    app.add_flag("--flood", config.flood, "Send depth changes as fast as the client reads them");
    app.add_option("--flood-count", config.flood_count, "With --flood: stop after N depth changes");
    std::string script_path;
    app.add_option("--script", script_path, "Play the frames of a script instead of the market");
    std::optional<std::uint16_t> control_port;
    app.add_option("--control-port", control_port,
                   "Loopback port that plays control blocks of the script");
    app.add_option("--max-depth-subscriptions", config.max_depth_subscriptions,
                   "Depth subscriptions allowed across all clients (309 beyond)");
    app.add_option("--max-message-rate", config.max_messages_per_second,
                   "Messages per second a client may send before error 100 (0: unlimited)");
    app.add_option("--max-depth-rows", config.max_depth_rows,
                   "Most rows per side a depth request gets")
        ->check(CLI::Range(1, 1000));
    CLI11_PARSE(app, argc, argv);

    try {
        tavrin::log::init();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrin-sim: cannot start logging: %s\n", e.what());
        return 1;
    }

    config.seed = seed ? *seed : std::random_device{}();
    config.refuse_depth_code = refuse_depth;
    config.control_port = control_port;
    if (!script_path.empty()) {
        auto script = tavrin::sim::load_script(script_path);
        if (!script) {
            tavrin::log::error(kTarget, "{}", script.error());
            return 2;
        }
        config.script = std::move(script.value());
    }

    asio::io_context io(1);
    tavrin::sim::Server server(io, std::move(config));
    if (auto started = server.start(); !started) {
        tavrin::log::error(kTarget, "{}", started.error());
        return 1;
    }
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (ec) {
            return;
        }
        tavrin::log::info(kTarget, "Stopping");
        server.stop();
        io.stop();
    });
    io.run();
    return 0;
}
