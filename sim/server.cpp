#include "server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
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

}  // namespace

class Connection;

// The listener, the control port, the market clock and every connection. Everything here runs
// on the one thread of the io_context, so sessions and markets share state without locks.
class Server::Hub : public std::enable_shared_from_this<Server::Hub> {
public:
    Hub(asio::io_context& io, SimConfig config, SimObserver observer)
        : io_(io),
          config_(std::move(config)),
          observer_(std::move(observer)),
          account_(config_.max_depth_subscriptions, config_.max_tick_subscriptions),
          markets_(config_.seed, MarketRates{config_.depth_rate, config_.trade_rate}),
          acceptor_(io),
          control_acceptor_(io),
          market_timer_(io) {}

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

    std::atomic<std::size_t> session_count{0};
    std::atomic<std::size_t> peak_outgoing{0};
    std::atomic<std::uint16_t> bound_port{0};
    std::atomic<std::uint16_t> bound_control_port{0};

private:
    // Detached coroutines hold `self` so that the hub outlives them, whoever lets go first.
    asio::awaitable<void> accept_loop(std::shared_ptr<Hub> self);
    asio::awaitable<void> control_loop(std::shared_ptr<Hub> self);
    asio::awaitable<void> control_session(std::shared_ptr<Hub> self,
                                          std::shared_ptr<tcp::socket> socket);
    asio::awaitable<void> market_clock(std::shared_ptr<Hub> self);
    std::vector<std::shared_ptr<Connection>> live_connections() const;

    asio::io_context& io_;
    SimConfig config_;
    SimObserver observer_;
    Account account_;
    MarketBoard markets_;
    tcp::acceptor acceptor_;
    tcp::acceptor control_acceptor_;
    asio::steady_timer market_timer_;
    bool clock_running_ = false;
    bool stopped_ = false;
    std::uint64_t next_session_id_ = 1;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
    std::vector<std::weak_ptr<tcp::socket>> control_sockets_;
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
          faults_(hub_->config(), id) {}

    void start() { asio::co_spawn(executor_, read_loop(shared_from_this()), asio::detached); }

    GatewaySession& session() noexcept { return session_; }
    Wire& wire() noexcept { return *wire_; }
    void pump();
    void close(const std::string& reason) { wire_->close(reason); }

private:
    asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);
    asio::awaitable<void> flood_loop(std::shared_ptr<Connection> self);

    std::shared_ptr<Server::Hub> hub_;
    asio::any_io_executor executor_;
    std::shared_ptr<Wire> wire_;
    GatewaySession session_;
    OutgoingFaults faults_;
    std::string passed_;
    bool flood_running_ = false;
};

void Connection::pump() {
    auto& out = session_.outbox();
    if (wire_->closing()) {
        out.clear();
        return;
    }
    if (!out.empty()) {
        passed_.clear();
        faults_.pass(out, passed_);
        out.clear();
        const bool kept_up = wire_->write(passed_);
        hub_->note_outgoing(wire_->pending());
        if (!kept_up) {
            log::warn(kTarget, "Session {}: client is not reading ({} bytes waiting); closing",
                      session_.id(), wire_->pending() + passed_.size());
            wire_->close("client is not reading");
            session_.end();
            return;
        }
    }
    if (const auto& reason = faults_.close_reason()) {
        wire_->close_after_flush(*reason);
    } else if (const auto& ending = session_.ending()) {
        if (ending->after_flush) {
            wire_->close_after_flush(ending->reason);
        } else {
            wire_->close(ending->reason);
        }
    }
    if (wire_->closing()) {
        // Nothing more is sent, so the subscriptions and the id go back at once.
        session_.end();
        return;
    }
    if (!flood_running_ && session_.flooding()) {
        flood_running_ = true;
        asio::co_spawn(executor_, flood_loop(shared_from_this()), asio::detached);
    }
}

asio::awaitable<void> Connection::read_loop([[maybe_unused]] std::shared_ptr<Connection> self) {
    ibkr::FrameDecoder decoder(/*expect_api_prefix=*/true);
    constexpr std::size_t kReadSize = std::size_t{64} * 1024;
    while (!wire_->closed()) {
        char* space = decoder.prepare(kReadSize);
        const auto n = co_await wire_->read_some(space, kReadSize);
        if (n == 0) {
            break;
        }
        decoder.commit(n);
        const auto now = std::chrono::steady_clock::now();
        std::string_view payload;
        for (;;) {
            const auto status = decoder.next(payload);
            if (status == ibkr::FrameDecoder::Status::need_more) {
                break;
            }
            if (status == ibkr::FrameDecoder::Status::error) {
                log::warn(kTarget, "Session {}: {}; closing", session_.id(), decoder.error());
                wire_->close(decoder.error());
                break;
            }
            session_.receive(payload, now);
            pump();
            if (wire_->closed()) {
                break;
            }
        }
        hub_->ensure_market_clock();
    }
    session_.end();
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

namespace {

// Reuse the address so a restarted simulator does not wait out TIME_WAIT on its own port.
asio::error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    asio::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    return ec;
}

}  // namespace

Result<void> Server::Hub::start() {
    asio::error_code ec;
    const auto address = asio::ip::make_address(config_.host, ec);
    if (ec) {
        return make_error(fmt::format("Bad listen address '{}': {}", config_.host, ec.message()));
    }
    const tcp::endpoint endpoint(address, config_.port);
    ec = open_listener(acceptor_, endpoint);
    if (ec) {
        return make_error(
            fmt::format("Cannot listen on {}:{}: {}", config_.host, config_.port, ec.message()));
    }
    bound_port = acceptor_.local_endpoint().port();

    if (config_.control_port) {
        // Loopback only: whoever reaches this port can drive every session.
        const tcp::endpoint control(asio::ip::address_v4::loopback(), *config_.control_port);
        ec = open_listener(control_acceptor_, control);
        if (ec) {
            acceptor_.close();
            return make_error(fmt::format("Cannot listen on 127.0.0.1:{} for control: {}",
                                          *config_.control_port, ec.message()));
        }
        bound_control_port = control_acceptor_.local_endpoint().port();
        asio::co_spawn(io_, control_loop(shared_from_this()), asio::detached);
    }
    asio::co_spawn(io_, accept_loop(shared_from_this()), asio::detached);
    log::info(kTarget, "Gateway simulator listening on {}:{} (server version {}, seed {}{})",
              config_.host, bound_port.load(), config_.server_version, config_.seed,
              config_.script ? ", scripted" : "");
    if (config_.control_port) {
        log::info(kTarget, "Control port listening on 127.0.0.1:{}", bound_control_port.load());
    }
    return {};
}

void Server::Hub::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    asio::error_code ec;
    acceptor_.close(ec);
    control_acceptor_.close(ec);
    market_timer_.cancel();
    for (const auto& connection : live_connections()) {
        connection->close("simulator stopping");
    }
    for (const auto& weak : control_sockets_) {
        if (auto socket = weak.lock()) {
            socket->close(ec);
        }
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
    while (!stopped_) {
        auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
        if (stopped_) {
            break;
        }
        if (ec) {
            if (ec == asio::error::operation_aborted) {
                break;
            }
            log::warn(kTarget, "Accept failed: {}", ec.message());
            continue;
        }
        asio::error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        if (connections_.size() >= config_.max_clients) {
            log::warn(kTarget, "Refusing connection from {}: {} clients already connected",
                      peer_ec ? std::string("unknown peer") : peer.address().to_string(),
                      config_.max_clients);
            socket.close(peer_ec);
            continue;
        }
        socket.set_option(tcp::no_delay(true), peer_ec);
        const auto id = next_session_id_++;
        auto connection = std::make_shared<Connection>(shared_from_this(), std::move(socket), id);
        connections_[id] = connection;
        ++session_count;
        connection->start();
    }
}

asio::awaitable<void> Server::Hub::control_loop([[maybe_unused]] std::shared_ptr<Hub> self) {
    while (!stopped_) {
        auto [ec, socket] = co_await control_acceptor_.async_accept(kTuple);
        if (ec || stopped_) {
            break;
        }
        auto shared = std::make_shared<tcp::socket>(std::move(socket));
        std::erase_if(control_sockets_, [](const auto& weak) { return weak.expired(); });
        control_sockets_.push_back(shared);
        asio::co_spawn(io_, control_session(self, std::move(shared)), asio::detached);
    }
}

asio::awaitable<void> Server::Hub::control_session([[maybe_unused]] std::shared_ptr<Hub> self,
                                                   std::shared_ptr<tcp::socket> socket) {
    std::string buffer;
    for (;;) {
        // A block name is short; a line longer than this is not one of ours.
        auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer, 4096),
                                                       '\n', kTuple);
        if (ec || stopped_) {
            co_return;
        }
        std::string name = buffer.substr(0, n - 1);
        buffer.erase(0, n);
        if (!name.empty() && name.back() == '\r') {
            name.pop_back();
        }

        const auto blocks = config_.script ? config_.script->blocks_for(Trigger::control, name)
                                           : std::vector<const ScriptBlock*>{};
        std::string answer = "unknown\n";
        if (!blocks.empty()) {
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
            answer = "ok\n";
        } else {
            log::warn(kTarget, "Control: no block named '{}'", name);
        }
        auto [wec, wn] = co_await asio::async_write(*socket, asio::buffer(answer), kTuple);
        if (wec) {
            co_return;
        }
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
    return hub_->bound_port.load();
}

std::optional<std::uint16_t> Server::control_port() const noexcept {
    const auto port = hub_->bound_control_port.load();
    return port == 0 ? std::nullopt : std::optional<std::uint16_t>(port);
}

std::size_t Server::session_count() const noexcept {
    return hub_->session_count.load();
}

std::size_t Server::peak_outgoing_bytes() const noexcept {
    return hub_->peak_outgoing.load();
}

}  // namespace tavrin::sim
