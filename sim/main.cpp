// tavrin-sim: a simulated trading gateway for tests, load runs and the offline demo.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <random>

#include "inspect.hpp"
#include "log.hpp"
#include "proxy.hpp"
#include "recorder.hpp"
#include "recording.hpp"
#include "replay_server.hpp"
#include "server.hpp"

namespace {
constexpr std::string_view kTarget = "tavrin_sim";
}

// The options are all declared and parsed first; then one of four modes runs: inspecting a
// recording, proxying, replaying, or simulating a gateway when none of the others is asked for.
// After parsing, exit code 2 means that an argument or a file it names could not be used, 1 that
// logging, the recording or the listening side could not be started.
int main(int argc, char** argv) {
    tavrin::sim::SimConfig config;
    CLI::App app{"tavrin-sim: a simulated TWS API gateway with a synthetic market"};
    // Has to come before the options, since they take over these defaults when they are added. The
    // help then shows the value each variable holds at that moment, so the initial values in
    // SimConfig are also the documented ones.
    app.option_defaults()->always_capture_default();
    app.add_option("--host", config.host, "Address to listen on");
    app.add_option("--port", config.port, "Port to listen on (0 picks a free one)");
    app.add_option("--server-version", config.server_version, "Highest server version answered")
        ->check(CLI::Range(176, 193));
    // Optional, so that a given seed of 0 differs from no seed; the random one is drawn only after
    // parsing.
    std::optional<std::uint64_t> seed;
    app.add_option("--seed", seed, "Seed of the synthetic market (default: random, logged)");
    app.add_option("--rate", config.depth_rate, "Depth events per second and symbol")
        ->check(CLI::Range(0.0, 1e7));
    app.add_option("--trade-rate", config.trade_rate, "Trades per second and symbol")
        ->check(CLI::Range(0.0, 1e6));
    // The delimiter lets one argument carry several ids: "7,8" becomes two entries.
    app.add_option("--hold-client-ids", config.held_client_ids,
                   "Client ids answered with 326 as if taken, e.g. 7,8")
        ->delimiter(',');
    std::optional<std::int32_t> refuse_depth;
    app.add_option("--refuse-depth", refuse_depth,
                   "Refuse every depth request with this code (10092, 309, ...)");
    // Stays empty when the option is absent. The check limits it to three words, which are turned
    // into the enum after parsing and must match the comparisons there.
    std::string refuse_history;
    app.add_option("--refuse-history", refuse_history,
                   "Refuse every request for past trades with code 162: pacing, no-data or "
                   "permissions")
        ->check(CLI::IsMember({"pacing", "no-data", "permissions"}));
    app.add_option("--reset-every", config.reset_every,
                   "Reset (317) a depth stream every N changes");
    app.add_option("--halt-after", config.halt_after, "Halt (316) a depth stream after N changes");
    std::optional<std::int32_t> refuse_market_data;
    app.add_option("--refuse-market-data", refuse_market_data,
                   "Answer every market-data request with this code (354, 10089, 10168, 101; "
                   "10167 serves delayed data to a client that takes it)");
    // The pauses of the market data, each after every N live depth changes of a session.
    const auto pause_option = [&app](const std::string& name, std::uint64_t& after,
                                     std::chrono::milliseconds& lasting, const std::string& what) {
        auto* after_option = app.add_option("--" + name + "-after", after,
                                            what + " after every N live depth changes");
        auto* for_option =
            app.add_option_function<std::int64_t>(
                   "--" + name + "-for",
                   [&lasting](std::int64_t ms) { lasting = std::chrono::milliseconds(ms); },
                   "With --" + name + "-after: how long it lasts, in milliseconds (default " +
                       std::to_string(lasting.count()) + ")")
                ->check(CLI::Range(std::int64_t{0}, std::int64_t{86'400'000}));
        // A duration without its trigger would have no effect, so giving it alone is an error.
        for_option->needs(after_option);
        // Returned so that an option belonging to one kind of pause, such as --halt-kind, can
        // depend on it.
        return after_option;
    };
    auto* halt_option =
        pause_option("trading-halt", config.trading_halt_after, config.trading_halt_for,
                     "Halt trading (halted tick; no trades and no depth changes, then halted 0)");
    app.add_option("--halt-kind", config.halt_kind,
                   "With --trading-halt-after: 1 a regulatory halt, 2 a volatility pause")
        ->check(CLI::Range(1, 2))
        ->needs(halt_option);
    pause_option("farm-outage", config.farm_outage_after, config.farm_outage_for,
                 "Break the market data farm (2103; no depth or trades, then 2104)");
    pause_option("competing-session", config.competing_session_after, config.competing_session_for,
                 "Take the market data for a competing live session (10197; no data, then data "
                 "again)");
    app.add_option("--close-after", config.close_after,
                   "Close a connection after N frames, handshake included");
    app.add_option("--malformed-after", config.malformed_after,
                   "Send a frame with an impossible length after N frames");
    auto* drop_option = app.add_option(
        "--drop-after", config.drop_after,
        "After N frames of a session (handshake included) drop every client and refuse "
        "connections for --down-for; each new session is dropped after its own N");
    // A plain integer stands in for the chrono field during parsing. It starts from the config's
    // own value, so copying it back later changes nothing when the option is absent. The range
    // goes from 0 to 86,400,000 ms, which is 24 hours.
    std::int64_t down_for_ms = config.down_for.count();
    app.add_option("--down-for", down_for_ms, "With --drop-after: milliseconds without a listener")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{86'400'000}))
        ->needs(drop_option);
    app.add_option("--freeze-after", config.freeze_after,
                   "After N frames send nothing more and answer nothing; the connection stays "
                   "open");
    auto* connectivity_option =
        app.add_option("--connectivity", config.connectivity,
                       "Connectivity notices to send in turn, e.g. 1100,1101 (1100 lost, 1101 "
                       "restored with data lost, 1102 restored with data kept)")
            ->delimiter(',')
            ->check(CLI::IsMember({1100, 1101, 1102}));
    auto* connectivity_after_option =
        app.add_option("--connectivity-after", config.connectivity_after,
                       "With --connectivity: start the notices after N frames of a session, and "
                       "again N frames after the last")
            ->check(CLI::PositiveNumber);
    // Each of the two needs the other, since the notices need a point to start from and the point
    // needs notices to send. The links are made here because both options must exist first.
    connectivity_option->needs(connectivity_after_option);
    connectivity_after_option->needs(connectivity_option);
    // Handled like down_for_ms: read as an integer and copied into the config after parsing.
    std::int64_t connectivity_gap_ms = config.connectivity_gap.count();
    app.add_option("--connectivity-gap", connectivity_gap_ms,
                   "With --connectivity: milliseconds between two notices")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{86'400'000}))
        ->needs(connectivity_option);
    app.add_flag("--no-handshake", config.no_handshake,
                 "Accept connections and read, but never answer the handshake");
    app.add_flag("--close-at-handshake", config.close_at_handshake,
                 "Read the client's version range and close without a reply");
    app.add_flag("--no-next-valid-id", config.no_next_valid_id,
                 "Log clients in without nextValidId, and answer nothing after");
    app.add_flag("--no-display-groups", config.no_display_groups,
                 "Answer nothing to display-group requests, as the headless gateway does");
    app.add_flag("--flood", config.flood, "Send depth changes as fast as the client reads them");
    app.add_option("--flood-count", config.flood_count, "With --flood: stop after N depth changes");
    std::string script_path;
    app.add_option("--script", script_path, "Play the frames of a script instead of the market");
    // Optional, because without the option there is to be no control port at all.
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
    std::string upstream;
    // The pointer is kept because the options that make sense only for a proxy depend on it, and
    // --replay excludes it.
    auto* upstream_option =
        app.add_option("--upstream", upstream,
                       "Be a proxy to the gateway at HOST:PORT instead of a simulated gateway");
    bool allow_remote = false;
    app.add_flag("--allow-remote", allow_remote,
                 "With --upstream: listen on an address other hosts reach (each of them gets a "
                 "full session on the gateway)")
        ->needs(upstream_option);
    std::string record_path;
    auto* record_option =
        app.add_option("--record", record_path,
                       "With --upstream: record every session to FILE (created, mode 0600)")
            ->needs(upstream_option);
    bool force = false;
    app.add_flag("--force", force, "With --record: replace FILE if it exists")
        ->needs(record_option);
    std::string replay_path;
    // Proxying and replaying exclude each other here, at parsing, so the order in which the
    // branches below test them decides nothing.
    auto* replay_option =
        app.add_option("--replay", replay_path, "Act as the gateway recorded in FILE")
            ->excludes(upstream_option);
    // Stays 0 when no session is chosen, and load_session receives it as it is.
    std::uint32_t replay_session = 0;
    auto* session_option =
        app.add_option("--session", replay_session,
                       "With --replay: the recorded session to play (default: the first with a "
                       "depth or trade request)");
    double speed = 1.0;
    auto* speed_option =
        app.add_option("--speed", speed, "With --replay: how many times faster than recorded")
            ->check(CLI::Range(tavrin::sim::kMinSpeed, tavrin::sim::kMaxSpeed))
            ->needs(replay_option);
    bool max_speed = false;
    // Needs a replay and excludes --speed, since a fixed factor and no pacing at all contradict
    // each other.
    app.add_flag("--max-speed", max_speed, "With --replay: as fast as the client reads")
        ->needs(replay_option)
        ->excludes(speed_option);
    // Kept as text because it has two forms, and a time of day can be resolved only once the
    // recorded session's start is known.
    std::string from;
    app.add_option("--from", from,
                   "With --replay: start SECONDS after the session's start, or at HH:MM:SS UTC")
        ->needs(replay_option);
    bool loop = false;
    app.add_flag("--loop", loop, "With --replay: start again at the end")->needs(replay_option);
    session_option->needs(replay_option);
    std::string inspect_path;
    auto* inspect_option =
        app.add_option("--inspect", inspect_path, "Print a summary of the recording FILE");
    bool dump = false;
    app.add_flag("--dump", dump, "With --inspect: print every frame, decoded, one a line")
        ->needs(inspect_option);
    // Returns from main on a parsing error and also after printing the help. The variables above
    // have their final values only from here on, so nothing that depends on an option may be moved
    // before this line.
    CLI11_PARSE(app, argc, argv);

    // Handled before logging starts and before a socket is opened: the report goes to stdout and
    // errors to stderr. Options of the other modes have no effect together with --inspect.
    if (!inspect_path.empty()) {
        const auto file = tavrin::sim::read_recording(inspect_path);
        // A failed read is turned into the same result type as the two reports, so one check below
        // covers reading and printing alike.
        auto shown = file ? (dump ? tavrin::sim::dump_recording(file.value(), stdout)
                                  : tavrin::sim::inspect_recording(file.value(), stdout))
                          : tavrin::Result<void>(tavrin::make_error(file.error()));
        if (!shown) {
            std::fprintf(stderr, "tavrin-sim: %s\n",
                         tavrin::log::escaped(inspect_path + ": " + shown.error()).c_str());
            return 2;
        }
        return 0;
    }

    try {
        // When logging cannot start there is no log to report to, so the message goes straight to
        // stderr.
        tavrin::log::init();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrin-sim: cannot start logging: %s\n", e.what());
        return 1;
    }

    // random_device returns an unsigned int, widened here to the 64 bits of the seed.
    config.seed = seed ? *seed : std::random_device{}();
    config.down_for = std::chrono::milliseconds(down_for_ms);
    config.connectivity_gap = std::chrono::milliseconds(connectivity_gap_ms);
    config.refuse_depth_code = refuse_depth;
    config.refuse_market_data_code = refuse_market_data;
    // An empty text matches none of the three, which leaves the config's own value in place.
    if (refuse_history == "pacing") {
        config.refuse_history = tavrin::sim::HistoryRefusal::pacing;
    } else if (refuse_history == "no-data") {
        config.refuse_history = tavrin::sim::HistoryRefusal::no_data;
    } else if (refuse_history == "permissions") {
        config.refuse_history = tavrin::sim::HistoryRefusal::permissions;
    }
    config.control_port = control_port;
    // Loaded before the mode is chosen, so a script that cannot be read stops the start in every
    // mode that gets this far.
    if (!script_path.empty()) {
        auto script = tavrin::sim::load_script(script_path);
        if (!script) {
            tavrin::log::error(kTarget, "{}", script.error());
            return 2;
        }
        config.script = std::move(script.value());
    }

    // The hint 1 tells asio that a single thread runs the handlers. These locals are destroyed in
    // reverse order, so main lets go of the server, replayer and proxy before the recorder, and of
    // the io_context last.
    asio::io_context io(1);
    // Filled in by whichever branch runs, so the signal handler can end that mode without knowing
    // which it is. The lambdas refer to locals of main, which stay alive while io.run() is
    // running.
    std::function<void()> stop;
    std::unique_ptr<tavrin::sim::Recorder> recorder;
    std::shared_ptr<tavrin::sim::Proxy> proxy;
    std::shared_ptr<tavrin::sim::Replayer> replayer;
    std::unique_ptr<tavrin::sim::Server> server;
    if (!upstream.empty()) {
        // The last colon separates the port, so a host may contain colons itself: "::1:4002" gives
        // "::1" and 4002.
        const auto colon = upstream.rfind(':');
        tavrin::sim::ProxyConfig proxy_config;
        proxy_config.host = config.host;
        proxy_config.port = config.port;
        proxy_config.upstream_host = upstream.substr(0, colon);
        int upstream_port = 0;
        // The test for a missing colon must stay first. npos + 1 wraps to 0, and sscanf would then
        // take a bare "4002" for the port while the host held the same text.
        if (colon == std::string::npos ||
            std::sscanf(upstream.c_str() + colon + 1, "%d", &upstream_port) != 1 ||
            upstream_port <= 0 || upstream_port > 65535) {
            tavrin::log::error(kTarget, "--upstream wants HOST:PORT, not '{}'", upstream);
            return 2;
        }
        proxy_config.upstream_port = static_cast<std::uint16_t>(upstream_port);
        proxy_config.allow_remote = allow_remote;
        // Before the recording is created, so that a refused start leaves no file behind.
        if (auto allowed = tavrin::sim::check_listen_address(proxy_config); !allowed) {
            tavrin::log::error(kTarget, "{}", allowed.error());
            return 2;
        }
        if (!record_path.empty()) {
            // Without --force an existing file is left alone and the start fails.
            auto created =
                tavrin::sim::Recorder::create(record_path, upstream,
                                              force ? tavrin::sim::Recorder::Existing::replace
                                                    : tavrin::sim::Recorder::Existing::refuse);
            if (!created) {
                tavrin::log::error(kTarget, "{}", created.error());
                return 1;
            }
            recorder = std::move(created.value());
            tavrin::log::info(kTarget, "Recording every session to {}", record_path);
        }
        // The proxy gets a plain pointer, null without --record. The recorder remains owned by
        // main and must not be reset while the proxy can still write to it.
        proxy = tavrin::sim::Proxy::create(io, proxy_config, recorder.get());
        if (auto started = proxy->start(); !started) {
            tavrin::log::error(kTarget, "{}", started.error());
            if (recorder) {
                // Nothing was recorded; a file left here would only block the next start.
                recorder.reset();
                ::unlink(record_path.c_str());
            }
            return 1;
        }
        stop = [&] { proxy->stop(); };
    } else if (!replay_path.empty()) {
        const auto file = tavrin::sim::read_recording(replay_path);
        if (!file) {
            tavrin::log::error(kTarget, "{}", file.error());
            return 2;
        }
        auto source = tavrin::sim::load_session(file.value(), replay_session);
        if (!source) {
            tavrin::log::error(kTarget, "{}: {}", replay_path, source.error());
            return 2;
        }
        tavrin::sim::ReplayConfig replay_config;
        // Address, port and control port are shared with the simulated gateway; the other settings
        // in `config` are not passed on to a replay.
        replay_config.host = config.host;
        replay_config.port = config.port;
        replay_config.control_port = config.control_port;
        replay_config.options.speed = speed;
        replay_config.options.max_speed = max_speed;
        replay_config.options.loop = loop;
        if (!from.empty()) {
            // Has to run before the session is moved into the replayer below, because a time of
            // day is resolved against the session's start.
            const auto offset = tavrin::sim::parse_from(from, source.value().start_wall_ns);
            if (!offset) {
                tavrin::log::error(kTarget, "--from wants SECONDS or HH:MM:SS, not '{}'", from);
                return 2;
            }
            replay_config.options.from_seconds = *offset;
        }
        replayer = tavrin::sim::Replayer::create(io, replay_config, std::move(source.value()));
        if (auto started = replayer->start(); !started) {
            tavrin::log::error(kTarget, "{}", started.error());
            return 1;
        }
        stop = [&] { replayer->stop(); };
    } else {
        // The config is moved into the server, so nothing after this line may read it. The options
        // that shape the synthetic market take effect in this branch only.
        server = std::make_unique<tavrin::sim::Server>(io, std::move(config));
        if (auto started = server->start(); !started) {
            tavrin::log::error(kTarget, "{}", started.error());
            return 1;
        }
        stop = [&] { server->stop(); };
    }
    // Set up only after the chosen mode has started, so `stop` is filled in before the handler can
    // call it.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int) {
        // An error means that the wait was cancelled and no signal came, so there is nothing to
        // stop.
        if (ec) {
            return;
        }
        tavrin::log::info(kTarget, "Stopping");
        // The order matters: io.stop() makes run() return without working off what is still
        // queued, so the mode gets its call first. Handlers that stop() merely queues are not
        // waited for.
        stop();
        io.stop();
    });
    // Blocks until a handler stops the context. The pending signal wait counts as work, so run()
    // does not return just because no client is connected.
    io.run();
    return 0;
}
