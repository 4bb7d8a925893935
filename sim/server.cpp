#include "server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <map>

#include "account.hpp"
#include "fanout.hpp"
#include "faults.hpp"
#include "ibkr/codec.hpp"
#include "log.hpp"
#include "session.hpp"
#include "wire.hpp"

namespace tavrin::sim {

using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "tavrin_sim";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// How often the shared markets are stepped; events inside one slice keep their order.
constexpr auto kMarketSlice = std::chrono::milliseconds(10);
// A slice never covers more than this, so a stalled process does not burst minutes of market.
constexpr double kLongestSlice = 0.25;
// A flood refills the outgoing buffer in batches of this size, so that a flood costs no more
// memory than two batches whatever the client does.
constexpr std::size_t kFloodBatchBytes = std::size_t{256} * 1024;

// The trades as JSON: [[time, price, size, "exchange"], ...], oldest first.
std::string trades_json(const std::deque<TradePrint>& trades) {
    std::string out = "[";
    for (const auto& t : trades) {
        if (out.size() > 1) {
            out += ',';
        }
        out +=
            fmt::format(R"([{},{},{},"{}"])", t.time, price_of(t.price_ticks), t.size, t.exchange);
    }
    out += ']';
    return out;
}

}  // namespace

class Connection;

// The listener, the control port, the market clock and every connection. Everything here runs
// on the one thread of the io_context, so sessions and markets share state without locks.
class Server::Hub : public std::enable_shared_from_this<Server::Hub> {
public:
    Hub(asio::io_context& io, SimConfig config, SimObserver observer)
        : listeners(io),
          io_(io),
          config_(std::move(config)),
          observer_(std::move(observer)),
          account_(config_.max_depth_subscriptions, config_.max_tick_subscriptions),
          markets_(config_.seed, MarketRates{config_.depth_rate, config_.trade_rate},
                   HistoryOptions{10'000, config_.history_seed_seconds, {}}),
          market_timer_(io),
          down_timer_(io) {}

    Result<void> start();
    void stop();

    const SimConfig& config() const noexcept { return config_; }
    Account& account() noexcept { return account_; }
    MarketBoard& markets() noexcept { return markets_; }

    void connection_closed(std::uint64_t id, const std::string& reason);
    void note_outgoing(std::size_t bytes) {
        std::size_t peak = peak_outgoing.load(std::memory_order_relaxed);
        while (bytes > peak && !peak_outgoing.compare_exchange_weak(peak, bytes)) {
        }
    }
    // Starts the market clock when a request has made a market watched.
    void ensure_market_clock();
    // The gateway goes away: the listener closes, every client is dropped, and connections are
    // refused until `down_for` has passed.
    void go_down(std::uint64_t cause);

    std::atomic<std::size_t> session_count{0};
    std::atomic<std::size_t> peak_outgoing{0};
    Listeners listeners;

private:
    // Detached coroutines hold `self` so that the hub outlives them, whoever lets go first.
    asio::awaitable<void> accept_loop(std::shared_ptr<Hub> self);
    // Plays the script's control block `name` to every logged-in session.
    asio::awaitable<std::string> control(std::string name);
    asio::awaitable<void> market_clock(std::shared_ptr<Hub> self);
    asio::awaitable<void> come_back(std::shared_ptr<Hub> self);
    std::vector<std::shared_ptr<Connection>> live_connections() const;

    asio::io_context& io_;
    SimConfig config_;
    SimObserver observer_;
    Account account_;
    MarketBoard markets_;
    asio::steady_timer market_timer_;
    asio::steady_timer down_timer_;
    bool clock_running_ = false;
    bool stopped_ = false;
    bool down_ = false;
    std::uint64_t next_session_id_ = 1;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
};

// One API client: its wire, its session, and the faults between them. Every way the session's
// frames reach the client goes through pump(), after the session has done its work, so a close
// never happens in the middle of it.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Server::Hub> hub, tcp::socket socket, std::uint64_t id)
        : hub_(std::move(hub)),
          executor_(socket.get_executor()),
          wire_(std::make_shared<Wire>(std::move(socket), hub_->config().max_outgoing_bytes)),
          session_(hub_->config(), hub_->account(), hub_->markets(), id, wire_->peer()),
          faults_(hub_->config(), id),
          session_timer_(executor_) {}

    void start() {
        wire_->require_first_frame_within(hub_->config().handshake_timeout);
        asio::co_spawn(executor_, read_loop(shared_from_this()), asio::detached);
    }

    GatewaySession& session() noexcept { return session_; }
    Wire& wire() noexcept { return *wire_; }
    void pump();
    void close(const std::string& reason) { wire_->close(reason); }
    // The gateway is going away: what has been sent still arrives, then the connection closes.
    void drop(const std::string& reason) {
        wire_->close_after_flush(reason);
        session_.end(reason);
    }

private:
    asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);
    asio::awaitable<void> flood_loop(std::shared_ptr<Connection> self);
    // Wakes the session at its deadline for as long as it has one.
    asio::awaitable<void> session_clock(std::shared_ptr<Connection> self);
    void arm_session_clock();

    std::shared_ptr<Server::Hub> hub_;
    asio::any_io_executor executor_;
    std::shared_ptr<Wire> wire_;
    GatewaySession session_;
    OutgoingFaults faults_;
    std::string passed_;
    bool flood_running_ = false;
    asio::steady_timer session_timer_;
    std::optional<std::chrono::steady_clock::time_point> session_deadline_;
    bool session_clock_running_ = false;
};

void Connection::pump() {
    const auto out = session_.outbox().bytes();
    if (wire_->closing()) {
        session_.settle(0);
        return;
    }
    if (!out.empty()) {
        passed_.clear();
        const bool was_frozen = faults_.frozen();
        const auto reached = faults_.pass(out, passed_);
        const bool kept_up = wire_->write(passed_);
        // What the wire took is what the client gets; that alone counts as sent.
        session_.settle(kept_up ? reached : 0);
        hub_->note_outgoing(wire_->pending());
        if (!kept_up) {
            log::warn(kTarget, "Session {}: client is not reading ({} bytes waiting); closing",
                      session_.id(), wire_->pending() + passed_.size());
            wire_->close("client is not reading");
            session_.end(wire_->close_reason());
            return;
        }
        if (faults_.frozen() && !was_frozen) {
            log::warn(kTarget,
                      "Session {}: frozen after {} frames; nothing more is sent or answered, the "
                      "connection stays open",
                      session_.id(), faults_.frames());
            session_.freeze();
        }
    }
    if (const auto& reason = faults_.close_reason()) {
        wire_->close_after_flush(*reason);
        if (faults_.dropping()) {
            hub_->go_down(session_.id());
        }
    } else if (const auto& ending = session_.ending()) {
        if (ending->after_flush) {
            wire_->close_after_flush(ending->reason);
        } else {
            wire_->close(ending->reason);
        }
    }
    if (wire_->closing()) {
        // Nothing more is sent, so the subscriptions and the id go back at once.
        session_.end(wire_->close_reason());
        return;
    }
    if (!flood_running_ && session_.flooding()) {
        flood_running_ = true;
        asio::co_spawn(executor_, flood_loop(shared_from_this()), asio::detached);
    }
    arm_session_clock();
}

void Connection::arm_session_clock() {
    const auto deadline = session_.deadline();
    if (deadline == session_deadline_) {
        return;
    }
    session_deadline_ = deadline;
    if (session_clock_running_) {
        // The waiting clock wakes and takes the new deadline.
        session_timer_.cancel();
    } else if (deadline) {
        session_clock_running_ = true;
        asio::co_spawn(executor_, session_clock(shared_from_this()), asio::detached);
    }
}

asio::awaitable<void> Connection::session_clock([[maybe_unused]] std::shared_ptr<Connection> self) {
    while (session_deadline_ && !wire_->closing()) {
        // "As soon as possible" is the time of the next turn of the loop.
        session_timer_.expires_at(std::max(*session_deadline_, std::chrono::steady_clock::now()));
        co_await session_timer_.async_wait(kTuple);
        const auto now = std::chrono::steady_clock::now();
        if (wire_->closing()) {
            break;
        }
        if (session_deadline_ && now >= *session_deadline_) {
            session_.on_time(now);
            pump();
        }
        session_deadline_ = session_.deadline();
    }
    session_clock_running_ = false;
}

asio::awaitable<void> Connection::read_loop([[maybe_unused]] std::shared_ptr<Connection> self) {
    const std::function<void(std::string_view, std::chrono::steady_clock::time_point)> on_frame =
        [this](std::string_view payload, auto now) {
            session_.receive(payload, now);
            pump();
            hub_->ensure_market_clock();
        };
    const auto framing = co_await wire_->read_frames(on_frame);
    if (framing) {
        log::warn(kTarget, "Session {}: {}; closing", session_.id(), *framing);
    }
    session_timer_.cancel();
    session_.end(wire_->close_reason());
    const auto client = session_.client_id();
    log::info(kTarget, "Session {}{} closed: {}", session_.id(),
              client ? fmt::format(" (client {})", *client) : std::string(), wire_->close_reason());
    hub_->connection_closed(session_.id(), wire_->close_reason());
}

// A flood goes exactly as fast as the client reads: the session makes a batch whenever the
// writer has taken the last one.
asio::awaitable<void> Connection::flood_loop([[maybe_unused]] std::shared_ptr<Connection> self) {
    const auto batch = std::min(kFloodBatchBytes, hub_->config().max_outgoing_bytes / 2);
    while (!wire_->closing() && session_.flooding()) {
        if (wire_->pending() < batch) {
            session_.flood(batch - wire_->pending());
            pump();
            // Let the reader and the other sessions in between two batches.
            co_await asio::post(executor_, asio::use_awaitable);
        } else {
            co_await wire_->progress();
        }
    }
    flood_running_ = false;
}

// ---------------------------------------------------------------------------------------------
// Hub

Result<void> Server::Hub::start() {
    if (auto listening = open_listeners(io_, shared_from_this(), &Hub::listeners, config_.host,
                                        config_.port, config_.control_port, &Hub::control);
        !listening) {
        return listening;
    }
    asio::co_spawn(io_, accept_loop(shared_from_this()), asio::detached);
    log::info(kTarget, "Gateway simulator listening on {}:{} (server version {}, seed {}{})",
              config_.host, listeners.bound_port.load(), config_.server_version, config_.seed,
              config_.script ? ", scripted" : "");
    if (config_.control_port) {
        log::info(kTarget, "Control port listening on 127.0.0.1:{}",
                  listeners.bound_control_port.load());
    }
    return {};
}

void Server::Hub::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    listeners.close();
    market_timer_.cancel();
    down_timer_.cancel();
    for (const auto& connection : live_connections()) {
        connection->close("simulator stopping");
    }
}

std::vector<std::shared_ptr<Connection>> Server::Hub::live_connections() const {
    std::vector<std::shared_ptr<Connection>> out;
    for (const auto& [id, weak] : connections_) {
        if (auto c = weak.lock()) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

void Server::Hub::connection_closed(std::uint64_t id, const std::string& reason) {
    if (connections_.erase(id) > 0) {
        --session_count;
    }
    if (observer_.session_closed) {
        observer_.session_closed(id, reason);
    }
}

void Server::Hub::go_down(std::uint64_t cause) {
    if (down_ || stopped_) {
        return;
    }
    down_ = true;
    // The gateway is gone, not the market: trades go on being made (and kept in history) while
    // the clients are away.
    markets_.hold_watched();
    asio::error_code ec;
    listeners.clients.close(ec);
    const auto reason = fmt::format("gateway down for {} ms", config_.down_for.count());
    auto dropped = live_connections();
    log::warn(kTarget,
              "Gateway going down for {} ms after {} frames to session {}: dropping {} "
              "connection(s), refusing new ones",
              config_.down_for.count(), config_.drop_after, cause, dropped.size());
    for (const auto& connection : dropped) {
        if (connection->session().id() != cause) {
            connection->drop(reason);
        }
    }
    asio::co_spawn(io_, come_back(shared_from_this()), asio::detached);
}

asio::awaitable<void> Server::Hub::come_back([[maybe_unused]] std::shared_ptr<Hub> self) {
    down_timer_.expires_after(config_.down_for);
    for (;;) {
        const auto [ec] = co_await down_timer_.async_wait(kTuple);
        if (ec || stopped_) {
            co_return;
        }
        // The port is the one bound at the start, so a client that found it with port 0 finds
        // the gateway there again.
        const auto port = listeners.bound_port.load();
        if (const auto listening = listen_on(listeners.clients, config_.host, port); !listening) {
            log::warn(kTarget, "{}; trying again in 1 s", listening.error());
            asio::error_code ignored;
            listeners.clients.close(ignored);
            down_timer_.expires_after(std::chrono::seconds(1));
            continue;
        }
        break;
    }
    down_ = false;
    markets_.release_held();
    log::info(kTarget, "Gateway up again: accepting connections on {}:{}", config_.host,
              listeners.bound_port.load());
    asio::co_spawn(io_, accept_loop(shared_from_this()), asio::detached);
    if (observer_.gateway_up) {
        observer_.gateway_up();
    }
}

void Server::Hub::ensure_market_clock() {
    if (clock_running_ || stopped_ || !markets_.watched()) {
        return;
    }
    clock_running_ = true;
    asio::co_spawn(io_, market_clock(shared_from_this()), asio::detached);
}

asio::awaitable<void> Server::Hub::market_clock([[maybe_unused]] std::shared_ptr<Hub> self) {
    using clock = std::chrono::steady_clock;
    auto last = clock::now();
    // A market nobody watches stands still, and so does the clock.
    while (!stopped_ && markets_.watched()) {
        market_timer_.expires_after(kMarketSlice);
        const auto [ec] = co_await market_timer_.async_wait(kTuple);
        if (ec || stopped_) {
            break;
        }
        const auto now = clock::now();
        const double slice =
            std::min(std::chrono::duration<double>(now - last).count(), kLongestSlice);
        last = now;
        markets_.advance(slice);
        for (const auto& connection : live_connections()) {
            connection->pump();
        }
    }
    clock_running_ = false;
}

asio::awaitable<void> Server::Hub::accept_loop([[maybe_unused]] std::shared_ptr<Hub> self) {
    co_await accept_each(
        listeners.clients, "client port", [this] { return stopped_; },
        [this](tcp::socket socket) {
            asio::error_code peer_ec;
            const auto peer = socket.remote_endpoint(peer_ec);
            if (connections_.size() >= config_.max_clients) {
                log::warn(kTarget, "Refusing connection from {}: {} clients already connected",
                          peer_ec ? std::string("unknown peer") : peer.address().to_string(),
                          config_.max_clients);
                socket.close(peer_ec);
                return;
            }
            socket.set_option(tcp::no_delay(true), peer_ec);
            const auto id = next_session_id_++;
            auto connection =
                std::make_shared<Connection>(shared_from_this(), std::move(socket), id);
            connections_[id] = connection;
            ++session_count;
            connection->start();
        });
}

asio::awaitable<std::string> Server::Hub::control(std::string name) {
    {
        if (stopped_) {
            co_return std::string();
        }
        if (name.starts_with("trades ")) {
            // The market's own record of its trades, for checking what a client shows.
            co_return trades_json(markets_.history(std::string_view(name).substr(7)));
        }
        const auto blocks = config_.script ? config_.script->blocks_for(Trigger::control, name)
                                           : std::vector<const ScriptBlock*>{};
        if (blocks.empty()) {
            log::warn(kTarget, "Control: no block named '{}'", name);
            co_return std::string(kUnknownCommand);
        }
        log::info(kTarget, "Control: playing '{}' to every session", name);
        auto targets = live_connections();
        std::erase_if(targets, [](const auto& c) { return !c->session().ready(); });
        for (const auto& c : targets) {
            for (const auto* block : blocks) {
                c->session().play_control(*block);
            }
            c->pump();
        }
        for (const auto& c : targets) {
            co_await c->wire().flushed();
        }
        co_return "ok";
    }
}

// ---------------------------------------------------------------------------------------------
Server::Server(asio::io_context& io, SimConfig config, SimObserver observer)
    : hub_(std::make_shared<Hub>(io, std::move(config), std::move(observer))) {}

Server::~Server() {
    stop();
}

Result<void> Server::start() {
    return hub_->start();
}

void Server::stop() {
    hub_->stop();
}

std::uint16_t Server::port() const noexcept {
    return hub_->listeners.bound_port.load();
}

std::optional<std::uint16_t> Server::control_port() const noexcept {
    return hub_->listeners.control_port();
}

std::size_t Server::session_count() const noexcept {
    return hub_->session_count.load();
}

std::size_t Server::peak_outgoing_bytes() const noexcept {
    return hub_->peak_outgoing.load();
}

}  // namespace tavrin::sim
