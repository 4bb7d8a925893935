#include "server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <set>

#include "ibkr/codec.hpp"
#include "ibkr/messages.hpp"
#include "log.hpp"
#include "market.hpp"
#include "universe.hpp"

namespace tavrin::sim {

namespace ib = tavrin::ibkr;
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

namespace text {
constexpr std::string_view client_id_in_use =
    "Unable to connect as the client id is already in use. Retry with a unique client id.";
constexpr std::string_view no_security = "No security definition has been found for the request";
constexpr std::string_view depth_not_supported =
    "Deep market data is not supported for this combination of security type/exchange";
constexpr std::string_view depth_reset =
    "Market depth data has been RESET. Please empty deep book contents before applying any new "
    "entries.";
constexpr std::string_view depth_halted = "Market depth data has been HALTED. Please re-subscribe.";
constexpr std::string_view max_ticks = "Max number of tick-by-tick requests has been reached.";
constexpr std::string_view duplicate_id = "Duplicate ticker id";
}  // namespace text

std::string refusal_text(std::int32_t code, std::size_t max_depth) {
    switch (code) {
        case 309:
            return fmt::format("Max number ({}) of market depth requests has been reached",
                               max_depth);
        case 10092:
            return std::string(text::depth_not_supported);
        case 10089:
            return "Requested market data requires additional subscription for API. See link in "
                   "'Market Data Connections' dialog for more details.NASDAQ.NMS/DEEP";
        case 354:
            return "Requested market data is not subscribed.";
        case 200:
            return std::string(text::no_security);
        default:
            return fmt::format("Market depth request refused (code {})", code);
    }
}

std::string smart_depth_notice() {
    std::string depth;
    for (auto v : venues()) {
        if (!depth.empty()) {
            depth += ',';
        }
        depth += v;
    }
    return fmt::format(
        "Exchanges - Depth: {}; Top: LTSE,PSX; Need additional market data permissions - Depth: "
        "OVERNIGHT;",
        depth);
}

std::string connection_time() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return fmt::format("{:04}{:02}{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A stable seed per symbol, so each symbol's market is repeatable on its own.
std::uint64_t symbol_seed(std::uint64_t seed, std::string_view symbol) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : symbol) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    std::uint64_t mixed = seed ^ h;
    return Random::splitmix(mixed);
}

ib::ContractDetails contract_details(const ContractEntry& e, std::int32_t req_id) {
    ib::ContractDetails d;
    d.req_id = req_id;
    d.symbol = e.symbol;
    d.sec_type = "STK";
    d.exchange = "SMART";
    d.currency = "USD";
    d.local_symbol = e.local_symbol;
    d.market_name = e.trading_class;
    d.trading_class = e.trading_class;
    d.con_id = e.con_id;
    d.min_tick = 0.01;
    d.order_types = order_types();
    d.valid_exchanges = valid_exchanges();
    d.price_magnifier = 1;
    d.long_name = e.long_name;
    d.primary_exchange = e.primary_exchange;
    d.industry = e.industry;
    d.category = e.category;
    d.subcategory = e.subcategory;
    d.time_zone_id = "US/Eastern";
    const std::time_t now = std::time(nullptr);
    d.trading_hours = trading_hours(now, false);
    d.liquid_hours = trading_hours(now, true);
    d.sec_id_list = {{"ISIN", e.isin}};
    d.agg_group = 1;
    d.market_rule_ids = market_rule_ids();
    d.stock_type = e.stock_type;
    d.min_size = 1;
    d.size_increment = 1;
    d.suggested_size_increment = 100;
    return d;
}

bool is_stock_request(const ib::Contract& c) {
    return (c.sec_type == "STK" || c.sec_type.empty()) &&
           (c.currency == "USD" || c.currency.empty());
}

}  // namespace

class Session;

// One symbol's market and who watches it. Subscribers that leave are marked and swept after
// the market has finished a slice, because a subscriber can leave while the market is telling
// it about a change.
struct MarketHandle final : MarketSink {
    struct Watcher {
        std::weak_ptr<Session> session;
        std::int32_t req_id = 0;
        bool live = true;
    };

    MarketHandle(const Listing& listing, std::uint64_t seed, MarketRates rates)
        : market(listing, seed, rates) {}

    void on_change(const RowChange& change, std::span<const Row> side_after) override;
    void on_trade(const TradePrint& trade) override;
    bool watched() const;
    void sweep();

    Market market;
    std::vector<Watcher> depth;
    std::vector<Watcher> ticks;   // trades
    std::vector<Watcher> quotes;  // bid/ask and midpoint ticks
};

class Server::Hub : public std::enable_shared_from_this<Server::Hub> {
public:
    Hub(asio::io_context& io, SimConfig config, SimObserver observer)
        : io_(io),
          config_(std::move(config)),
          observer_(std::move(observer)),
          acceptor_(io),
          control_acceptor_(io),
          market_timer_(io) {}

    Result<void> start();
    void stop();

    const SimConfig& config() const noexcept { return config_; }
    asio::io_context& io() noexcept { return io_; }

    // Session bookkeeping.
    bool client_id_taken(std::int32_t client_id, const Session* asking) const;
    void session_closed(std::uint64_t id, const std::string& reason);
    void note_outgoing(std::size_t bytes) {
        std::size_t peak = peak_outgoing_.load(std::memory_order_relaxed);
        while (bytes > peak && !peak_outgoing_.compare_exchange_weak(peak, bytes)) {
        }
    }

    // Account-wide allowances, as the gateway counts them across all API clients.
    bool take_depth_allowance() {
        if (depth_subscriptions_ >= config_.max_depth_subscriptions) {
            return false;
        }
        ++depth_subscriptions_;
        return true;
    }
    void return_depth_allowance() {
        if (depth_subscriptions_ > 0) {
            --depth_subscriptions_;
        }
    }
    bool take_tick_allowance() {
        if (tick_subscriptions_ >= config_.max_tick_subscriptions) {
            return false;
        }
        ++tick_subscriptions_;
        return true;
    }
    void return_tick_allowance() {
        if (tick_subscriptions_ > 0) {
            --tick_subscriptions_;
        }
    }

    MarketHandle& market_for(const Listing& listing);
    void ensure_market_clock();

    std::atomic<std::size_t> session_count{0};
    std::atomic<std::size_t> peak_outgoing_{0};
    std::atomic<std::uint16_t> bound_port{0};
    std::atomic<std::uint16_t> bound_control_port{0};

private:
    // Detached coroutines hold `self` so that the hub outlives them, whoever lets go first.
    asio::awaitable<void> accept_loop(std::shared_ptr<Hub> self);
    asio::awaitable<void> control_loop(std::shared_ptr<Hub> self);
    asio::awaitable<void> control_session(std::shared_ptr<Hub> self, tcp::socket socket);
    asio::awaitable<void> market_clock(std::shared_ptr<Hub> self);

    asio::io_context& io_;
    SimConfig config_;
    SimObserver observer_;
    tcp::acceptor acceptor_;
    tcp::acceptor control_acceptor_;
    asio::steady_timer market_timer_;
    bool clock_running_ = false;
    bool stopped_ = false;
    std::uint64_t next_session_id_ = 1;
    std::map<std::uint64_t, std::weak_ptr<Session>> sessions_;
    std::map<std::string, std::unique_ptr<MarketHandle>> markets_;
    std::size_t depth_subscriptions_ = 0;
    std::size_t tick_subscriptions_ = 0;
};

// One API client connection.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Server::Hub> hub, tcp::socket socket, std::uint64_t id)
        : hub_(std::move(hub)),
          socket_(std::move(socket)),
          id_(id),
          progress_(socket_.get_executor()) {
        progress_.expires_at(asio::steady_timer::time_point::max());
        asio::error_code ec;
        const auto peer = socket_.remote_endpoint(ec);
        peer_ = ec ? std::string("unknown peer")
                   : fmt::format("{}:{}", peer.address().to_string(), peer.port());
    }

    void start() {
        asio::co_spawn(socket_.get_executor(), read_loop(shared_from_this()), asio::detached);
    }

    std::uint64_t id() const noexcept { return id_; }
    bool ready() const noexcept { return state_ == State::ready; }
    bool open() const noexcept { return state_ != State::closed; }
    std::optional<std::int32_t> client_id() const noexcept { return client_id_; }

    // Closes at once, dropping whatever is queued.
    void close(const std::string& reason);
    // Sends what is queued, then closes; nothing more is queued meanwhile.
    void close_after_flush(const std::string& reason);

    void on_depth_change(std::int32_t req_id, const RowChange& change,
                         std::span<const Row> side_after);
    void on_trade(std::int32_t req_id, const TradePrint& trade);
    void on_touch(std::int32_t req_id, const Touch& touch);

    void play_control(const ScriptBlock& block) { play(block, std::nullopt); }
    // Completes when everything queued so far has been written (or the session has closed).
    asio::awaitable<void> flushed();

private:
    enum class State { handshake, start_api, ready, closing, closed };

    struct DepthSubscription {
        std::int32_t req_id = 0;
        std::string symbol;
        int rows = 0;
        bool smart = false;
        std::uint64_t live_changes = 0;  // changes after the first rows, for reset/halt
        std::uint64_t frames = 0;        // every row frame, for the flood count
        std::unique_ptr<Market> flood_market;
    };
    struct TickSubscription {
        std::int32_t req_id = 0;
        std::string symbol;
        int tick_type = 2;  // 1 Last, 2 AllLast, 3 BidAsk, 4 MidPoint
        bool ignore_size = false;
        std::optional<Touch> last_touch;  // what the last quote tick said
    };
    void unwatch_ticks(const TickSubscription& sub);

    // Detached coroutines hold `self` so that the session outlives them.
    asio::awaitable<void> read_loop(std::shared_ptr<Session> self);
    asio::awaitable<void> flood_loop(std::shared_ptr<Session> self, std::int32_t req_id);
    void handle_frame(std::string_view payload);
    void handle_handshake(std::string_view payload);
    void handle(const ib::StartApi& m);
    void handle(const ib::ReqContractDetails& m);
    void handle(const ib::ReqMktDepth& m);
    void handle(const ib::CancelMktDepth& m);
    void handle(const ib::ReqTickByTickData& m);
    void handle(const ib::CancelTickByTickData& m);
    void handle(const ib::UnknownClientMessage& m);

    void send(const std::string& frame);
    void send_error(std::int32_t id, std::int32_t code, std::string_view message) {
        send(ib::encode(ib::ErrorMessage{id, code, std::string(message), {}, 0}, version_));
    }
    void send_rows(DepthSubscription& sub, std::span<const RowChange> rows);
    void send_snapshot(DepthSubscription& sub, const Market& market);
    void end_depth(std::int32_t req_id);
    void play(const ScriptBlock& block, std::optional<std::int64_t> req);
    void play_trigger(Trigger trigger, std::int64_t req);
    void count_against_rate();
    void kick_writer();
    void on_written(const asio::error_code& ec, std::size_t bytes);
    void release_subscriptions();

    std::shared_ptr<Server::Hub> hub_;
    tcp::socket socket_;
    std::uint64_t id_;
    asio::steady_timer progress_;  // cancelled whenever the writer makes progress
    std::string peer_;
    State state_ = State::handshake;
    int version_ = ib::max_server_version;
    std::optional<std::int32_t> client_id_;

    std::string pending_;
    std::string in_flight_;
    bool writing_ = false;
    std::uint64_t frames_sent_ = 0;
    std::uint64_t bytes_queued_ = 0;
    std::uint64_t bytes_written_ = 0;
    bool malformed_sent_ = false;
    bool released_ = false;  // subscriptions handed back to the markets and the allowances
    std::chrono::steady_clock::time_point rate_window_start_{};
    std::size_t rate_window_count_ = 0;
    std::string closing_reason_;

    std::map<std::int32_t, DepthSubscription> depth_;
    std::map<std::int32_t, TickSubscription> ticks_;
    ScriptContext script_;
    std::vector<RowChange> scratch_;
};

// ---------------------------------------------------------------------------------------------
// MarketHandle

void MarketHandle::on_change(const RowChange& change, std::span<const Row> side_after) {
    for (std::size_t i = 0; i < depth.size(); ++i) {
        if (!depth[i].live) {
            continue;
        }
        if (auto s = depth[i].session.lock()) {
            s->on_depth_change(depth[i].req_id, change, side_after);
        }
    }
    if (quotes.empty()) {
        return;
    }
    const Touch touch = touch_of(market);
    for (std::size_t i = 0; i < quotes.size(); ++i) {
        if (!quotes[i].live) {
            continue;
        }
        if (auto s = quotes[i].session.lock()) {
            s->on_touch(quotes[i].req_id, touch);
        }
    }
}

void MarketHandle::on_trade(const TradePrint& trade) {
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        if (!ticks[i].live) {
            continue;
        }
        if (auto s = ticks[i].session.lock()) {
            s->on_trade(ticks[i].req_id, trade);
        }
    }
}

bool MarketHandle::watched() const {
    const auto live = [](const Watcher& w) { return w.live && !w.session.expired(); };
    return std::any_of(depth.begin(), depth.end(), live) ||
           std::any_of(ticks.begin(), ticks.end(), live) ||
           std::any_of(quotes.begin(), quotes.end(), live);
}

void MarketHandle::sweep() {
    const auto gone = [](const Watcher& w) { return !w.live || w.session.expired(); };
    std::erase_if(depth, gone);
    std::erase_if(ticks, gone);
    std::erase_if(quotes, gone);
}

void unwatch(std::vector<MarketHandle::Watcher>& watchers, const Session* session,
             std::int32_t req_id) {
    for (auto& w : watchers) {
        if (w.req_id == req_id && w.session.lock().get() == session) {
            w.live = false;
        }
    }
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
    const auto sessions = sessions_;
    for (const auto& [id, weak] : sessions) {
        if (auto s = weak.lock()) {
            s->close("simulator stopping");
        }
    }
}

bool Server::Hub::client_id_taken(std::int32_t client_id, const Session* asking) const {
    for (const auto& [id, weak] : sessions_) {
        const auto s = weak.lock();
        if (s && s.get() != asking && s->open() && s->client_id() == client_id) {
            return true;
        }
    }
    return false;
}

void Server::Hub::session_closed(std::uint64_t id, const std::string& reason) {
    if (sessions_.erase(id) > 0) {
        --session_count;
    }
    if (observer_.session_closed) {
        observer_.session_closed(id, reason);
    }
}

MarketHandle& Server::Hub::market_for(const Listing& listing) {
    auto& slot = markets_[listing.symbol];
    if (!slot) {
        slot = std::make_unique<MarketHandle>(listing, symbol_seed(config_.seed, listing.symbol),
                                              MarketRates{config_.depth_rate, config_.trade_rate});
    }
    return *slot;
}

void Server::Hub::ensure_market_clock() {
    if (clock_running_ || stopped_) {
        return;
    }
    clock_running_ = true;
    asio::co_spawn(io_, market_clock(shared_from_this()), asio::detached);
}

asio::awaitable<void> Server::Hub::market_clock([[maybe_unused]] std::shared_ptr<Hub> self) {
    using clock = std::chrono::steady_clock;
    auto last = clock::now();
    while (!stopped_) {
        market_timer_.expires_after(kMarketSlice);
        const auto [ec] = co_await market_timer_.async_wait(kTuple);
        if (ec || stopped_) {
            break;
        }
        const auto now = clock::now();
        const double slice =
            std::min(std::chrono::duration<double>(now - last).count(), kLongestSlice);
        last = now;
        bool any = false;
        for (auto& [symbol, handle] : markets_) {
            if (!handle->watched()) {
                continue;
            }
            any = true;
            handle->market.advance(slice, *handle);
            handle->sweep();
        }
        // A market nobody watches stands still, and so does the clock.
        if (!any) {
            break;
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
        if (sessions_.size() >= config_.max_clients) {
            log::warn(kTarget, "Refusing connection from {}: {} clients already connected",
                      peer_ec ? std::string("unknown peer") : peer.address().to_string(),
                      config_.max_clients);
            socket.close(peer_ec);
            continue;
        }
        socket.set_option(tcp::no_delay(true), peer_ec);
        const auto id = next_session_id_++;
        auto session = std::make_shared<Session>(shared_from_this(), std::move(socket), id);
        sessions_[id] = session;
        ++session_count;
        session->start();
    }
}

asio::awaitable<void> Server::Hub::control_loop([[maybe_unused]] std::shared_ptr<Hub> self) {
    while (!stopped_) {
        auto [ec, socket] = co_await control_acceptor_.async_accept(kTuple);
        if (ec || stopped_) {
            break;
        }
        asio::co_spawn(io_, control_session(self, std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> Server::Hub::control_session([[maybe_unused]] std::shared_ptr<Hub> self,
                                                   tcp::socket socket) {
    std::string buffer;
    for (;;) {
        // A block name is short; a line longer than this is not one of ours.
        auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, 4096),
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
            std::vector<std::shared_ptr<Session>> targets;
            for (const auto& [id, weak] : sessions_) {
                auto s = weak.lock();
                if (s && s->ready()) {
                    targets.push_back(std::move(s));
                }
            }
            for (const auto& s : targets) {
                for (const auto* block : blocks) {
                    s->play_control(*block);
                }
            }
            for (const auto& s : targets) {
                co_await s->flushed();
            }
            answer = "ok\n";
        } else {
            log::warn(kTarget, "Control: no block named '{}'", name);
        }
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(answer), kTuple);
        if (wec) {
            co_return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Session: the connection

asio::awaitable<void> Session::read_loop([[maybe_unused]] std::shared_ptr<Session> self) {
    ib::FrameDecoder decoder(/*expect_api_prefix=*/true);
    constexpr std::size_t kReadSize = std::size_t{64} * 1024;
    while (state_ != State::closed) {
        char* space = decoder.prepare(kReadSize);
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space, kReadSize), kTuple);
        if (state_ == State::closed) {
            co_return;
        }
        if (ec) {
            close(ec == asio::error::eof ? std::string("client closed the connection")
                                         : ec.message());
            co_return;
        }
        decoder.commit(n);
        std::string_view payload;
        for (;;) {
            const auto status = decoder.next(payload);
            if (status == ib::FrameDecoder::Status::need_more) {
                break;
            }
            if (status == ib::FrameDecoder::Status::error) {
                log::warn(kTarget, "Session {}: {}; closing", id_, decoder.error());
                close(decoder.error());
                co_return;
            }
            handle_frame(payload);
            if (state_ == State::closed) {
                co_return;
            }
        }
    }
}

void Session::handle_frame(std::string_view payload) {
    if (state_ == State::handshake) {
        handle_handshake(payload);
        return;
    }
    if (state_ == State::closing) {
        return;
    }
    auto message = ib::decode_client_message(payload);
    if (!message) {
        // The frame boundary is intact, so the session can go on, as the gateway's does.
        const auto id = ib::peek_message_id(payload);
        log::warn(kTarget, "Session {}: unreadable request (message id {}): {}", id_,
                  id ? std::to_string(*id) : std::string("?"), message.error());
        send_error(-1, 320, fmt::format("Error reading request: {}", message.error()));
        return;
    }
    if (state_ == State::start_api && !std::holds_alternative<ib::StartApi>(message.value())) {
        log::warn(kTarget, "Session {}: request before startApi ignored", id_);
        return;
    }
    count_against_rate();
    std::visit([this](const auto& m) { handle(m); }, message.value());
}

void Session::handle_handshake(std::string_view payload) {
    auto range = ib::parse_version_range(payload);
    if (!range) {
        log::warn(kTarget, "Session {} from {}: {}; closing", id_, peer_, range.error());
        close(range.error());
        return;
    }
    const int version = std::min(range.value().max, hub_->config().server_version);
    if (version < range.value().min || version < ib::min_server_version) {
        const auto reason = fmt::format("client range v{}..{} has no version in common with {}..{}",
                                        range.value().min, range.value().max,
                                        ib::min_server_version, hub_->config().server_version);
        log::warn(kTarget, "Session {} from {}: {}; closing", id_, peer_, reason);
        close(reason);
        return;
    }
    version_ = version;
    state_ = State::start_api;
    log::info(kTarget, "Session {} from {}: client offers v{}..{}, answering {}", id_, peer_,
              range.value().min, range.value().max, version_);
    send(ib::encode(ib::HandshakeReply{version_, connection_time()}));
}

void Session::handle(const ib::StartApi& m) {
    if (state_ != State::start_api) {
        log::warn(kTarget, "Session {}: second startApi ignored", id_);
        return;
    }
    log::info(kTarget, "Session {}: startApi client_id={}", id_, m.client_id);
    const auto& held = hub_->config().held_client_ids;
    if (std::find(held.begin(), held.end(), m.client_id) != held.end() ||
        hub_->client_id_taken(m.client_id, this)) {
        log::warn(kTarget, "Session {}: client id {} is already in use; refusing", id_,
                  m.client_id);
        send_error(-1, 326, text::client_id_in_use);
        close_after_flush(fmt::format("client id {} in use", m.client_id));
        return;
    }
    client_id_ = m.client_id;
    state_ = State::ready;
    send(ib::encode(ib::ManagedAccounts{hub_->config().accounts}));
    send(ib::encode(ib::NextValidId{1}));
    send_error(-1, 2104, "Market data farm connection is OK:usfarm");
    send_error(-1, 2106, "HMDS data farm connection is OK:ushmds");
    send_error(-1, 2158, "Sec-def data farm connection is OK:secdefnj");
}

void Session::handle(const ib::ReqContractDetails& m) {
    const auto& c = m.contract;
    log::info(kTarget, "Client {}: reqContractDetails {} for {} {} {} {}", *client_id_, m.req_id,
              c.symbol, c.sec_type, c.exchange, c.currency);
    if (hub_->config().script) {
        script_.contract = m.req_id;
        play_trigger(Trigger::contract_details, m.req_id);
        return;
    }
    const Listing* listing = is_stock_request(c) ? find_listing(c.symbol) : nullptr;
    if (listing == nullptr) {
        send_error(m.req_id, 200, text::no_security);
        return;
    }
    for (const auto& entry : listing->entries) {
        send(ib::encode(contract_details(entry, m.req_id), version_));
    }
    send(ib::encode(ib::ContractDataEnd{m.req_id}));
}

void Session::handle(const ib::ReqMktDepth& m) {
    const auto& c = m.contract;
    log::info(kTarget, "Client {}: reqMktDepth {} for {} {} {} rows={} smart_depth={}", *client_id_,
              m.req_id, c.symbol, c.sec_type, c.exchange, m.num_rows, m.smart_depth);
    const auto& config = hub_->config();
    if (config.script) {
        script_.depth = m.req_id;
        play_trigger(Trigger::mkt_depth, m.req_id);
        return;
    }
    if (config.refuse_depth_code) {
        send_error(m.req_id, *config.refuse_depth_code,
                   refusal_text(*config.refuse_depth_code, config.max_depth_subscriptions));
        return;
    }
    if (depth_.contains(m.req_id)) {
        send_error(m.req_id, 102, text::duplicate_id);
        return;
    }
    const Listing* listing = is_stock_request(c) ? find_listing(c.symbol) : nullptr;
    if (listing == nullptr) {
        send_error(m.req_id, 200, text::no_security);
        return;
    }
    // Only the consolidated book is simulated; a direct venue has no book here.
    if (c.exchange != "SMART" || !m.smart_depth) {
        send_error(m.req_id, 10092, text::depth_not_supported);
        return;
    }
    if (!hub_->take_depth_allowance()) {
        send_error(m.req_id, 309, refusal_text(309, config.max_depth_subscriptions));
        return;
    }
    DepthSubscription sub;
    sub.req_id = m.req_id;
    sub.symbol = listing->symbol;
    sub.rows = std::clamp(m.num_rows, 0, config.max_depth_rows);
    sub.smart = m.smart_depth;
    if (config.flood) {
        sub.flood_market = std::make_unique<Market>(
            *listing, symbol_seed(config.seed, listing->symbol), MarketRates{0.0, 0.0});
    }
    auto& stored = depth_.emplace(m.req_id, std::move(sub)).first->second;
    // Any send may end the session (a frame limit, a client not reading); stop there.
    send_error(m.req_id, 2152, smart_depth_notice());
    if (state_ != State::ready) {
        return;
    }
    if (stored.flood_market) {
        send_snapshot(stored, *stored.flood_market);
        if (state_ != State::ready) {
            return;
        }
        asio::co_spawn(socket_.get_executor(), flood_loop(shared_from_this(), m.req_id),
                       asio::detached);
        return;
    }
    auto& handle = hub_->market_for(*listing);
    send_snapshot(stored, handle.market);
    if (state_ != State::ready) {
        return;
    }
    handle.depth.push_back({weak_from_this(), m.req_id, true});
    hub_->ensure_market_clock();
}

void Session::handle(const ib::CancelMktDepth& m) {
    log::info(kTarget, "Client {}: cancelMktDepth {} smart_depth={}", *client_id_, m.req_id,
              m.smart_depth);
    if (hub_->config().script) {
        play_trigger(Trigger::cancel_mkt_depth, m.req_id);
        return;
    }
    const auto it = depth_.find(m.req_id);
    if (it == depth_.end()) {
        send_error(
            m.req_id, 310,
            fmt::format("Can't find the subscribed market depth with tickerId:{}", m.req_id));
        return;
    }
    // The cancellation must repeat the request's flag; a client that gets it wrong is told in
    // the log, and the subscription still ends.
    if (it->second.smart != m.smart_depth) {
        log::warn(kTarget, "Client {}: cancelMktDepth {} says smart_depth={}, the request said {}",
                  *client_id_, m.req_id, m.smart_depth, it->second.smart);
    }
    end_depth(m.req_id);
}

void Session::handle(const ib::ReqTickByTickData& m) {
    const auto& c = m.contract;
    log::info(kTarget, "Client {}: reqTickByTickData {} for {} {} {} {} ticks={}", *client_id_,
              m.req_id, c.symbol, c.sec_type, c.exchange, m.tick_type, m.number_of_ticks);
    if (hub_->config().script) {
        script_.ticks = m.req_id;
        play_trigger(Trigger::tick_by_tick, m.req_id);
        return;
    }
    if (ticks_.contains(m.req_id)) {
        send_error(m.req_id, 102, text::duplicate_id);
        return;
    }
    const Listing* listing = is_stock_request(c) ? find_listing(c.symbol) : nullptr;
    if (listing == nullptr) {
        send_error(m.req_id, 200, text::no_security);
        return;
    }
    int tick_type = 0;
    if (m.tick_type == "Last") {
        tick_type = 1;
    } else if (m.tick_type == "AllLast") {
        tick_type = 2;
    } else if (m.tick_type == "BidAsk") {
        tick_type = 3;
    } else if (m.tick_type == "MidPoint") {
        tick_type = 4;
    } else {
        send_error(
            m.req_id, 10189,
            fmt::format("Failed to request tick-by-tick data.Unknown tick type {}.", m.tick_type));
        return;
    }
    if (!hub_->take_tick_allowance()) {
        send_error(m.req_id, 10190, text::max_ticks);
        return;
    }
    ticks_.emplace(m.req_id,
                   TickSubscription{m.req_id, listing->symbol, tick_type, m.ignore_size, {}});
    auto& handle = hub_->market_for(*listing);
    if (tick_type <= 2) {
        handle.ticks.push_back({weak_from_this(), m.req_id, true});
    } else {
        handle.quotes.push_back({weak_from_this(), m.req_id, true});
        // The current quote first, then every change of it.
        on_touch(m.req_id, touch_of(handle.market));
    }
    hub_->ensure_market_clock();
}

void Session::handle(const ib::CancelTickByTickData& m) {
    log::info(kTarget, "Client {}: cancelTickByTickData {}", *client_id_, m.req_id);
    if (hub_->config().script) {
        play_trigger(Trigger::cancel_tick_by_tick, m.req_id);
        return;
    }
    const auto it = ticks_.find(m.req_id);
    if (it == ticks_.end()) {
        send_error(m.req_id, 300, fmt::format("Can't find EId with tickerId:{}", m.req_id));
        return;
    }
    unwatch_ticks(it->second);
    ticks_.erase(it);
    hub_->return_tick_allowance();
}

void Session::handle(const ib::UnknownClientMessage& m) {
    log::info(kTarget, "Client {}: request with message id {} is not served; skipped",
              client_id_ ? *client_id_ : -1, m.id);
}

// The gateway warns a client that sends faster than its allowance; a client that throttles
// itself never sees this.
void Session::count_against_rate() {
    const auto limit = hub_->config().max_messages_per_second;
    if (limit == 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - rate_window_start_ >= std::chrono::seconds(1)) {
        rate_window_start_ = now;
        rate_window_count_ = 0;
    }
    if (++rate_window_count_ == limit + 1) {
        log::warn(kTarget, "Session {}: more than {} messages in one second", id_, limit);
        send_error(-1, 100,
                   fmt::format("Max rate of messages per second has been exceeded:max={} rec={}",
                               limit, rate_window_count_));
    }
}

// ---------------------------------------------------------------------------------------------
// Session: market streams

void Session::send_rows(DepthSubscription& sub, std::span<const RowChange> rows) {
    const auto flood_count = hub_->config().flood_count;
    for (const auto& r : rows) {
        if (sub.flood_market && flood_count != 0 && sub.frames >= flood_count) {
            return;
        }
        send(ib::encode(ib::MarketDepthL2{
            sub.req_id, r.position, std::string(venue_code(r.row.venue)),
            static_cast<std::int32_t>(r.op), static_cast<std::int32_t>(r.side),
            price_of(r.row.price_ticks), static_cast<double>(r.row.size), sub.smart}));
        ++sub.frames;
    }
}

void Session::send_snapshot(DepthSubscription& sub, const Market& market) {
    scratch_.clear();
    snapshot(market, sub.rows, scratch_);
    send_rows(sub, scratch_);
}

void Session::on_depth_change(std::int32_t req_id, const RowChange& change,
                              std::span<const Row> side_after) {
    if (state_ != State::ready) {
        return;
    }
    const auto it = depth_.find(req_id);
    if (it == depth_.end()) {
        return;
    }
    auto& sub = it->second;
    scratch_.clear();
    project_change(change, side_after, sub.rows, scratch_);
    if (scratch_.empty()) {
        return;
    }
    send_rows(sub, scratch_);
    if (state_ != State::ready) {
        return;
    }

    // Faults act between market events, never inside one: a reset or halt between an insert and
    // the delete it pushed out would leave the client's rows wrong.
    const auto& config = hub_->config();
    const auto before = sub.live_changes;
    sub.live_changes += scratch_.size();
    const auto crossed = [&](std::uint64_t every) {
        return every != 0 && before / every != sub.live_changes / every;
    };
    if (config.halt_after != 0 && before < config.halt_after &&
        sub.live_changes >= config.halt_after) {
        log::info(kTarget, "Client {}: halting depth {} after {} changes", *client_id_, req_id,
                  sub.live_changes);
        send_error(req_id, 316, text::depth_halted);
        end_depth(req_id);
        return;
    }
    if (crossed(config.reset_every)) {
        log::info(kTarget, "Client {}: resetting depth {} after {} changes", *client_id_, req_id,
                  sub.live_changes);
        send_error(req_id, 317, text::depth_reset);
        if (sub.flood_market) {
            send_snapshot(sub, *sub.flood_market);
        } else if (const Listing* listing = find_listing(sub.symbol)) {
            send_snapshot(sub, hub_->market_for(*listing).market);
        }
    }
}

void Session::on_trade(std::int32_t req_id, const TradePrint& trade) {
    if (state_ != State::ready) {
        return;
    }
    const auto it = ticks_.find(req_id);
    if (it == ticks_.end()) {
        return;
    }
    send(ib::encode(ib::TickByTickLast{req_id,
                                       it->second.tick_type,
                                       static_cast<std::int64_t>(std::time(nullptr)),
                                       price_of(trade.price_ticks),
                                       static_cast<double>(trade.size),
                                       0,
                                       std::string(trade.exchange),
                                       {}}));
}

void Session::on_touch(std::int32_t req_id, const Touch& touch) {
    if (state_ != State::ready) {
        return;
    }
    const auto it = ticks_.find(req_id);
    if (it == ticks_.end() || touch.bid_size == 0 || touch.ask_size == 0) {
        return;
    }
    auto& sub = it->second;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    if (sub.tick_type == 3) {
        const bool changed =
            !sub.last_touch || (sub.ignore_size ? sub.last_touch->bid_ticks != touch.bid_ticks ||
                                                      sub.last_touch->ask_ticks != touch.ask_ticks
                                                : *sub.last_touch != touch);
        if (changed) {
            send(ib::encode(ib::TickByTickBidAsk{
                req_id, now, price_of(touch.bid_ticks), price_of(touch.ask_ticks),
                static_cast<double>(touch.bid_size), static_cast<double>(touch.ask_size), 0}));
        }
    } else {
        const bool changed =
            !sub.last_touch || sub.last_touch->bid_ticks + sub.last_touch->ask_ticks !=
                                   touch.bid_ticks + touch.ask_ticks;
        if (changed) {
            // One division from whole half-cents gives the double nearest the decimal midpoint.
            const double mid = static_cast<double>(touch.bid_ticks + touch.ask_ticks) / 200.0;
            send(ib::encode(ib::TickByTickMidPoint{req_id, now, mid}));
        }
    }
    sub.last_touch = touch;
}

void Session::end_depth(std::int32_t req_id) {
    const auto it = depth_.find(req_id);
    if (it == depth_.end()) {
        return;
    }
    if (!it->second.flood_market) {
        if (const Listing* listing = find_listing(it->second.symbol)) {
            unwatch(hub_->market_for(*listing).depth, this, req_id);
        }
    }
    depth_.erase(it);
    hub_->return_depth_allowance();
}

asio::awaitable<void> Session::flood_loop([[maybe_unused]] std::shared_ptr<Session> self,
                                          std::int32_t req_id) {
    struct Relay final : MarketSink {
        Session* session = nullptr;
        std::int32_t req_id = 0;
        void on_change(const RowChange& change, std::span<const Row> side_after) override {
            session->on_depth_change(req_id, change, side_after);
        }
        void on_trade(const TradePrint&) override {}
    } relay;
    relay.session = this;
    relay.req_id = req_id;
    const auto flood_count = hub_->config().flood_count;
    std::uint64_t steps = 0;
    const auto batch_bytes = std::min(kFloodBatchBytes, hub_->config().max_outgoing_bytes / 2);
    for (;;) {
        auto it = depth_.find(req_id);
        if (state_ != State::ready || it == depth_.end() || !it->second.flood_market) {
            break;
        }
        auto& sub = it->second;
        while (pending_.size() < batch_bytes && state_ == State::ready && depth_.contains(req_id) &&
               (flood_count == 0 || sub.frames < flood_count)) {
            // The price still walks under a flood, so a load test's book moves like a live one.
            if (++steps % 512 == 0) {
                sub.flood_market->step_move(relay);
            } else {
                sub.flood_market->step_depth(relay);
            }
        }
        if (!depth_.contains(req_id) || state_ != State::ready) {
            break;
        }
        if (flood_count != 0 && sub.frames >= flood_count) {
            log::info(kTarget, "Client {}: flood of depth {} done after {} changes", *client_id_,
                      req_id, sub.frames);
            break;
        }
        // Wait for the writer to take the batch: the flood goes exactly as fast as the client
        // reads.
        while (pending_.size() >= batch_bytes && state_ == State::ready) {
            co_await progress_.async_wait(kTuple);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Session: scripts

void Session::play_trigger(Trigger trigger, std::int64_t req) {
    for (const auto* block : hub_->config().script->blocks_for(trigger)) {
        play(*block, req);
    }
}

void Session::play(const ScriptBlock& block, std::optional<std::int64_t> req) {
    script_.req = req;
    script_.now = std::time(nullptr);
    for (const auto& step : block.steps) {
        if (state_ != State::ready) {
            return;
        }
        if (step.kind == ScriptStep::Kind::close) {
            close_after_flush(fmt::format("script line {} closes the connection", step.line));
            return;
        }
        ib::FrameBuilder frame;
        bool ok = true;
        for (const auto& field : step.fields) {
            auto value = expand_field(field, script_);
            if (!value) {
                log::error(kTarget, "Script line {}: {}; frame not sent", step.line, value.error());
                ok = false;
                break;
            }
            frame.add(value.value());
        }
        if (ok) {
            send(frame.finish());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Session: writing

void Session::send(const std::string& frame) {
    if (state_ == State::closed || state_ == State::closing) {
        return;
    }
    bytes_queued_ += frame.size();
    pending_ += frame;
    ++frames_sent_;
    const auto& config = hub_->config();
    if (config.malformed_after != 0 && frames_sent_ == config.malformed_after && !malformed_sent_) {
        // A length just over the protocol's limit: every conforming reader must give up here.
        malformed_sent_ = true;
        const std::string bad{
            "\x01\x00\x00\x00"
            "4\0"
            "2\0",
            8};
        bytes_queued_ += bad.size();
        pending_ += bad;
        log::info(kTarget, "Session {}: sent a malformed frame after {} frames", id_, frames_sent_);
    }
    hub_->note_outgoing(pending_.size());
    // A client that stops reading is cut off rather than served less: merging changes would
    // break the stream's meaning, and skipping some would leave its book silently wrong while
    // it still looks live. A closed connection is a failure the client sees and can recover
    // from by subscribing again.
    if (pending_.size() > config.max_outgoing_bytes) {
        log::warn(kTarget, "Session {}: client is not reading ({} bytes waiting); closing", id_,
                  pending_.size());
        close("client is not reading");
        return;
    }
    if (config.close_after != 0 && frames_sent_ >= config.close_after) {
        close_after_flush(fmt::format("closing after {} frames", frames_sent_));
    }
    kick_writer();
}

void Session::kick_writer() {
    if (writing_ || pending_.empty() || state_ == State::closed) {
        return;
    }
    writing_ = true;
    in_flight_.clear();
    std::swap(in_flight_, pending_);
    asio::async_write(socket_, asio::buffer(in_flight_),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t bytes) {
                          self->on_written(ec, bytes);
                      });
}

void Session::on_written(const asio::error_code& ec, std::size_t bytes) {
    writing_ = false;
    bytes_written_ += bytes;
    progress_.cancel();
    if (state_ == State::closed) {
        return;
    }
    if (ec) {
        close(fmt::format("write failed: {}", ec.message()));
        return;
    }
    if (pending_.empty()) {
        // Hand the buffer back so a quiet session does not keep a burst's worth of memory.
        if (in_flight_.capacity() > kFloodBatchBytes) {
            std::string().swap(in_flight_);
        }
        if (state_ == State::closing) {
            close(closing_reason_);
        }
        return;
    }
    kick_writer();
}

asio::awaitable<void> Session::flushed() {
    const auto target = bytes_queued_;
    auto self = shared_from_this();
    while (state_ != State::closed && bytes_written_ < target) {
        co_await progress_.async_wait(kTuple);
    }
}

void Session::close_after_flush(const std::string& reason) {
    if (state_ == State::closed || state_ == State::closing) {
        return;
    }
    release_subscriptions();
    state_ = State::closing;
    closing_reason_ = reason;
    if (!writing_ && pending_.empty()) {
        close(reason);
    }
}

void Session::release_subscriptions() {
    if (released_) {
        return;
    }
    released_ = true;
    // The entries themselves stay until the session goes: the send that closed the session may
    // be running inside a loop over one of them.
    for (const auto& [req_id, sub] : depth_) {
        if (!sub.flood_market) {
            if (const Listing* listing = find_listing(sub.symbol)) {
                unwatch(hub_->market_for(*listing).depth, this, req_id);
            }
        }
        hub_->return_depth_allowance();
    }
    for (const auto& [req_id, sub] : ticks_) {
        unwatch_ticks(sub);
        hub_->return_tick_allowance();
    }
}

void Session::unwatch_ticks(const TickSubscription& sub) {
    if (const Listing* listing = find_listing(sub.symbol)) {
        auto& handle = hub_->market_for(*listing);
        unwatch(sub.tick_type <= 2 ? handle.ticks : handle.quotes, this, sub.req_id);
    }
}

void Session::close(const std::string& reason) {
    if (state_ == State::closed) {
        return;
    }
    release_subscriptions();
    state_ = State::closed;
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    pending_.clear();
    progress_.cancel();
    log::info(kTarget, "Session {}{} closed: {}", id_,
              client_id_ ? fmt::format(" (client {})", *client_id_) : std::string(), reason);
    hub_->session_closed(id_, reason);
}

// ---------------------------------------------------------------------------------------------
// Server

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
    return hub_->peak_outgoing_.load();
}

}  // namespace tavrin::sim
