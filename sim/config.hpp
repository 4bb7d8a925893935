#pragma once
// What a simulator run is told on its command line: where it listens, its market, the faults it
// injects on demand and the limits it enforces as a gateway would.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "script.hpp"

namespace tavrin::sim {

// How the historical farm refuses every history request when told to (code 162 each).
enum class HistoryRefusal { pacing, no_data, permissions };

struct SimConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 30401;  // 0 picks a free port; see Server::port()
    int server_version = 193;    // the highest version answered; 176..193
    std::uint64_t seed = 1;
    double depth_rate = 300.0;  // depth events per second and symbol
    double trade_rate = 20.0;   // trades per second and symbol

    // Faults on demand.
    std::vector<std::int32_t> held_client_ids;  // answered with 326 as if taken
    std::optional<std::int32_t> refuse_depth_code;
    std::uint64_t reset_every = 0;      // 317 after every N live depth changes of a subscription
    std::uint64_t halt_after = 0;       // 316 after N live depth changes; the subscription ends
    std::uint64_t close_after = 0;      // close after N frames of a session (handshake included)
    std::uint64_t malformed_after = 0;  // after N frames, one frame with an impossible length
    // After N frames of a session every client is dropped and the listener is closed for
    // `down_for`; each new session is dropped again after its own N frames.
    std::uint64_t drop_after = 0;
    std::chrono::milliseconds down_for{3000};
    std::uint64_t freeze_after = 0;  // after N frames nothing more is sent or answered
    // After N frames of a session the connectivity notices in `connectivity` (1100, 1101, 1102)
    // follow one another `connectivity_gap` apart; then the count starts again.
    std::uint64_t connectivity_after = 0;
    std::vector<std::int32_t> connectivity;
    std::chrono::milliseconds connectivity_gap{2000};
    // Stops of the market data that come after every N live depth changes a session has sent,
    // last their time and end: a trading halt (the halted tick, then no trades and no depth
    // changes: the symbol's market stands still; `halt_kind` 1 regulatory, 2 volatility pause),
    // a market data farm outage (2103 ... 2104) and a competing session (10197).
    std::uint64_t trading_halt_after = 0;
    std::chrono::milliseconds trading_halt_for{3000};
    int halt_kind = 1;
    std::uint64_t farm_outage_after = 0;
    std::chrono::milliseconds farm_outage_for{3000};
    std::uint64_t competing_session_after = 0;
    std::chrono::milliseconds competing_session_for{3000};
    // Every market-data request is answered with this code (354, 10089, 10168, 101, ...); 10167
    // serves delayed data instead, where the client asked for it (reqMarketDataType 3 or 4).
    std::optional<std::int32_t> refuse_market_data_code;
    bool no_handshake = false;        // read the client's version range and never answer it
    bool close_at_handshake = false;  // read the version range and close without a reply
    bool no_next_valid_id = false;    // log the client in without ever sending nextValidId
    std::optional<HistoryRefusal> refuse_history;
    // A symbol's market runs this long before it is first watched, so history has trades at once.
    int history_seed_seconds = 120;
    bool no_display_groups = false;  // as the headless gateway: group requests go unanswered
    bool flood = false;              // depth as fast as the client reads it
    std::uint64_t flood_count = 0;   // with flood: stop after N changes (0: never)

    std::optional<Script> script;
    std::optional<std::uint16_t> control_port;  // 0 picks a free port

    // Gateway limits.
    std::size_t max_clients = 32;
    // A client that has not sent its version range by then is closed, so that idle connections
    // cannot hold the max_clients slots.
    std::chrono::milliseconds handshake_timeout{10'000};
    std::size_t max_depth_subscriptions = 3;  // per account, so across all sessions
    std::size_t max_tick_subscriptions = 5;
    std::size_t max_messages_per_second = 50;  // from each client; 0 = unlimited
    int max_depth_rows = 30;
    std::string accounts = "DU1234567";

    // What a client that stops reading may leave queued before it is cut off.
    std::size_t max_outgoing_bytes = std::size_t{8} * 1024 * 1024;
};

}  // namespace tavrin::sim
