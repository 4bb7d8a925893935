#include "ibkr/connection.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <utility>

namespace tavrin::ibkr {

namespace {

constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
// One read takes what the kernel has, up to this much: large enough that a flood of 30-byte depth
// frames is decoded in batches of a couple of thousand.
constexpr std::size_t read_chunk = std::size_t{64} * 1024;

// Queues a subscription's records for its consumer, waiting while the queue is full. The sink
// is held here while waiting: the subscription may end meanwhile. False when the consumer has
// let go.
template <class Sink, class Records>
asio::awaitable<bool> push_to(std::shared_ptr<Sink> sink, Records records) {
    switch (sink->try_push(records)) {
        case std::decay_t<decltype(*sink)>::Push::queued:
            co_return true;
        case std::decay_t<decltype(*sink)>::Push::released:
            co_return false;
        case std::decay_t<decltype(*sink)>::Push::full:
            break;
    }
    co_return co_await sink->send(std::move(records));
}

template <class Sinks, class Records>
asio::awaitable<bool> push_records(Sinks& sinks, RequestId req_id, Records records) {
    auto it = sinks.find(req_id);
    if (it == sinks.end()) {
        co_return true;
    }
    co_return co_await push_to(it->second, std::move(records));
}

}  // namespace

asio::awaitable<void> Wakeup::wait() {
    auto [ec, unused] = co_await channel_.async_receive(as_tuple_awaitable);
    (void)ec;
    (void)unused;
}

Connection::Connection(Strand strand, std::int32_t client_id, SessionLimits limits)
    : strand_(std::move(strand)),
      socket_(strand_),
      pacing_timer_(strand_),
      watch_timer_(strand_),
      bucket_(outgoing_rate_per_second, outgoing_burst, TokenBucket::Clock::now()),
      writer_wakeup_(strand_),
      opened_(strand_),
      session_(client_id, Session::Clock::now(), limits) {}

Connection::~Connection() = default;

asio::awaitable<Result<void>> Connection::open(std::shared_ptr<Connection> self, std::string host,
                                               std::uint16_t port, std::stop_token stop) {
    self->address_ = fmt::format("{}:{}", host, port);
    // The user may give up on a gateway that never answers; the attempt ends here at once
    // rather than at the handshake limit.
    const std::stop_callback on_stop(stop, [weak = std::weak_ptr<Connection>(self)] {
        if (auto connection = weak.lock()) {
            asio::post(connection->strand_, [connection] {
                connection->session_.close(Errc::cancelled, "The connection attempt was cancelled",
                                           true);
                connection->close_socket({}, true);
                connection->opened_.notify();
            });
        }
    });
    asio::co_spawn(self->strand_, watch_loop(self), asio::detached);
    const auto failed = [&self] {
        if (self->session_.close_code() == Errc::timed_out) {
            return make_error(
                Errc::timed_out,
                fmt::format("Gateway at {} did not complete the handshake within {}",
                            self->address_, in_seconds(self->session_.limits().handshake)));
        }
        return make_error(self->session_.close_code(), self->session_.close_text());
    };
    // Arguments of awaited calls are kept in named variables throughout: GCC 12 can destroy a
    // temporary of a co_await expression twice.
    asio::ip::tcp::resolver resolver(self->strand_);
    const std::string service = std::to_string(port);
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(host, service, as_tuple_awaitable);
    if (self->session_.closed()) {
        co_return failed();
    }
    if (resolve_ec) {
        self->close_socket({}, true);
        co_return make_error(Errc::refused,
                             fmt::format("Cannot resolve {}: {}", host, resolve_ec.message()));
    }
    auto [connect_ec, endpoint] =
        co_await asio::async_connect(self->socket_, endpoints, as_tuple_awaitable);
    (void)endpoint;
    if (self->session_.closed()) {
        co_return failed();
    }
    if (connect_ec) {
        self->close_socket({}, true);
        co_return make_error(Errc::refused, fmt::format("Cannot connect to {}:{}: {}", host, port,
                                                        connect_ec.message()));
    }
    asio::error_code ignored;
    self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // The kernel's own check for a peer gone without a word, beside the session's probes.
    self->socket_.set_option(asio::socket_base::keep_alive(true), ignored);

    // The version handshake is not an API message: it goes out unpaced, before anything else.
    for (const std::string& hello : self->session_.take_frames()) {
        if (auto [ec, n] =
                co_await asio::async_write(self->socket_, asio::buffer(hello), as_tuple_awaitable);
            ec) {
            self->close_socket({}, true);
            co_return make_error(Errc::closed,
                                 fmt::format("Sending to the gateway failed: {}", ec.message()));
        }
    }
    asio::co_spawn(self->strand_, read_loop(self), asio::detached);
    asio::co_spawn(self->strand_, write_loop(self), asio::detached);
    while (!self->session_.ready() && !self->session_.closed()) {
        co_await self->opened_.wait();
    }
    if (self->session_.closed()) {
        co_return failed();
    }
    co_return Result<void>{};
}

void Connection::shutdown() {
    asio::post(strand_, [self = shared_from_this()] {
        self->shutting_down_ = true;
        self->writer_wakeup_.notify();
    });
}

asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
    Session& session = self->session_;
    while (!session.closed()) {
        auto [ec, n] = co_await self->socket_.async_read_some(
            asio::buffer(session.prepare(read_chunk), read_chunk), as_tuple_awaitable);
        if (self->socket_closed_) {
            session.close(Errc::closed, self->close_reason_, self->close_expected_);
        } else if (ec == asio::error::eof && !self->shutting_down_) {
            session.peer_closed();
        } else if (ec) {
            session.close(Errc::closed,
                          ec == asio::error::eof
                              ? std::string("The gateway closed the connection")
                              : fmt::format("Reading from the gateway failed: {}", ec.message()),
                          self->shutting_down_);
        } else {
            session.commit(n, Session::Clock::now());
            self->record_health();
        }
        co_await self->deliver();
        if (!self->open_settled_ && (session.ready() || session.closed())) {
            self->open_settled_ = true;
            self->opened_.notify();
        }
    }
    self->close_socket(session.close_text(), true);
    self->end_notices();
}

void Connection::record_health() {
    messages_.store(session_.messages_received(), std::memory_order_relaxed);
    last_message_.store(session_.last_received().time_since_epoch().count(),
                        std::memory_order_relaxed);
}

ConnectionHealth Connection::health() const noexcept {
    ConnectionHealth health;
    health.messages = messages_.load(std::memory_order_relaxed);
    if (health.messages > 0) {
        health.last_message = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(last_message_.load(std::memory_order_relaxed)));
    }
    return health;
}

void Connection::watch_notices(NoticeSink sink) {
    notice_sink_ = std::make_shared<NoticeSink>(std::move(sink));
    if (session_.closed()) {
        end_notices();
    }
}

void Connection::end_notices() {
    if (notice_sink_ && session_.closed()) {
        notice_sink_->set_end({session_.close_code(), session_.close_text()});
        notice_sink_.reset();
    }
}

asio::awaitable<void> Connection::write_loop(std::shared_ptr<Connection> self) {
    for (;;) {
        if (self->socket_closed_) {
            co_return;
        }
        if (self->outgoing_.empty()) {
            if (self->shutting_down_) {
                self->close_socket("Disconnected", true);
                co_return;
            }
            co_await self->writer_wakeup_.wait();
            continue;
        }
        const auto delay = self->bucket_.reserve(TokenBucket::Clock::now());
        if (delay > TokenBucket::Clock::duration::zero()) {
            self->pacing_timer_.expires_after(delay);
            co_await self->pacing_timer_.async_wait(as_tuple_awaitable);
            if (self->socket_closed_) {
                co_return;
            }
        }
        const std::string frame = std::move(self->outgoing_.front());
        self->outgoing_.pop_front();
        auto [ec, n] =
            co_await asio::async_write(self->socket_, asio::buffer(frame), as_tuple_awaitable);
        if (ec) {
            self->close_socket(fmt::format("Sending to the gateway failed: {}", ec.message()),
                               self->shutting_down_);
            co_return;
        }
    }
}

asio::awaitable<void> Connection::watch_loop(std::shared_ptr<Connection> self) {
    while (!self->socket_closed_) {
        const auto next = self->session_.poll(Session::Clock::now());
        self->take_frames();
        if (self->session_.closed()) {
            // The reader hears of it from the closed socket and hands out the session's ends.
            self->close_socket(self->session_.close_text(), true);
            co_return;
        }
        self->watch_timer_.expires_at(next);
        co_await self->watch_timer_.async_wait(as_tuple_awaitable);
    }
}

void Connection::close_socket(std::string reason, bool expected) {
    if (socket_closed_) {
        return;
    }
    socket_closed_ = true;
    close_reason_ = std::move(reason);
    close_expected_ = expected;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    pacing_timer_.cancel();
    watch_timer_.cancel();
    writer_wakeup_.notify();
    outgoing_.clear();
}

void Connection::take_frames() {
    auto frames = session_.take_frames();
    if (frames.empty() || socket_closed_) {
        return;
    }
    for (auto& frame : frames) {
        outgoing_.push_back(std::move(frame));
    }
    writer_wakeup_.notify();
}

asio::awaitable<void> Connection::deliver() {
    take_frames();
    auto events = session_.take_events();
    for (auto& event : events) {
        if (auto* depth = std::get_if<DepthRecords>(&event)) {
            const RequestId id = depth->req_id;
            if (!co_await push_records(depth_sinks_, id, std::move(depth->records))) {
                release_depth(id);
            }
        } else if (auto* trades = std::get_if<TradeRecords>(&event)) {
            const RequestId id = trades->req_id;
            if (!co_await push_records(trade_sinks_, id, std::move(trades->trades))) {
                release_trades(id);
            }
        } else if (auto* notice = std::get_if<ConnectivityNotice>(&event)) {
            if (notice_sink_) {
                std::vector<ConnectivityNotice> one{std::move(*notice)};
                if (!co_await push_to(notice_sink_, std::move(one))) {
                    notice_sink_.reset();
                }
            }
        } else {
            deliver_now(event);
        }
    }
    take_frames();
}

// Ends and answers; records only ever come from the reader, which delivers them itself.
void Connection::deliver_now(SessionEvent& event) {
    if (auto* ended = std::get_if<StreamEnded>(&event)) {
        const QueueEnd end{ended->code, ended->reason};
        if (auto it = depth_sinks_.find(ended->req_id); it != depth_sinks_.end()) {
            it->second->set_end(end);
            depth_sinks_.erase(it);
        }
        if (auto it = trade_sinks_.find(ended->req_id); it != trade_sinks_.end()) {
            it->second->set_end(end);
            trade_sinks_.erase(it);
        }
    } else if (auto* answer = std::get_if<ContractAnswer>(&event)) {
        if (auto it = queries_.find(answer->req_id); it != queries_.end()) {
            it->second->answer = std::move(*answer);
            it->second->wakeup.notify();
            queries_.erase(it);
        }
    }
}

Result<std::shared_ptr<PendingAnswer>> Connection::request_contract_details(
    const Contract& contract) {
    auto id = session_.request_contract_details(contract);
    if (!id) {
        return make_error(id.code(), id.error());
    }
    auto pending = std::make_shared<PendingAnswer>(strand_);
    queries_.emplace(id.value(), pending);
    take_frames();
    // The watcher sleeps until the session's next deadline, which this request may bring forward.
    watch_timer_.cancel();
    return pending;
}

template <class Sink>
void Connection::release_on_let_go(Sink& sink, RequestId req_id, std::shared_ptr<const void> owner,
                                   void (Connection::*release)(RequestId)) {
    // Runs on the consumer's thread; the release itself belongs on the strand.
    sink.on_release([self = shared_from_this(), owner = std::move(owner), req_id, release] {
        asio::post(self->strand_, [self, owner, req_id, release] { ((*self).*release)(req_id); });
    });
}

Result<RequestId> Connection::request_depth(const Contract& contract, std::int32_t rows,
                                            std::string symbol, DepthSink sink,
                                            std::shared_ptr<const void> owner) {
    auto id = session_.request_depth(contract, rows, std::move(symbol));
    if (!id) {
        return id;
    }
    release_on_let_go(sink, id.value(), std::move(owner), &Connection::release_depth);
    depth_sinks_.emplace(id.value(), std::make_shared<DepthSink>(std::move(sink)));
    take_frames();
    return id;
}

Result<RequestId> Connection::request_trades(const Contract& contract, std::string symbol,
                                             TradeSink sink, std::shared_ptr<const void> owner) {
    auto id = session_.request_trades(contract, std::move(symbol));
    if (!id) {
        return id;
    }
    release_on_let_go(sink, id.value(), std::move(owner), &Connection::release_trades);
    trade_sinks_.emplace(id.value(), std::make_shared<TradeSink>(std::move(sink)));
    take_frames();
    return id;
}

void Connection::release_depth(RequestId req_id) {
    session_.release_depth(req_id);
    depth_sinks_.erase(req_id);
    take_frames();
}

void Connection::release_trades(RequestId req_id) {
    session_.release_trades(req_id);
    trade_sinks_.erase(req_id);
    take_frames();
}

}  // namespace tavrin::ibkr
