#include "ibkr/connection.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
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

}  // namespace

Connection::Connection(Strand strand, std::int32_t client_id, SessionLimits limits)
    : strand_(std::move(strand)),
      socket_(strand_),
      pacing_timer_(strand_),
      watch_timer_(strand_),
      bucket_(outgoing_rate_per_second, outgoing_burst, TokenBucket::Clock::now()),
      writer_wakeup_(strand_),
      reader_wakeup_(strand_),
      opened_(strand_),
      session_(client_id, Session::Clock::now(), limits) {}

Connection::~Connection() = default;

asio::awaitable<Result<void>> Connection::open(std::shared_ptr<Connection> self, std::string host,
                                               std::uint16_t port, std::stop_token stop) {
    self->session_.set_address(fmt::format("{}:{}", host, port));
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
        // The read races the watcher's call. Whichever loses is cancelled, but a read that
        // completed all the same still brings its bytes.
        [[maybe_unused]] auto [order, ec, n, woken_ec, woken] =
            co_await asio::experimental::make_parallel_group(
                self->socket_.async_read_some(asio::buffer(session.prepare(read_chunk), read_chunk),
                                              asio::experimental::deferred),
                self->reader_wakeup_.async_wait(asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (self->socket_closed_) {
            session.close(Errc::closed, self->close_reason_, self->close_expected_);
        } else if (ec == asio::error::operation_aborted) {
            // Woken with nothing read: only the session's events are due.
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
    notices_ = std::make_shared<QueueConsumer<ConnectivityNotice>>(std::move(sink));
    if (session_.closed()) {
        end_notices();
    }
}

void Connection::end_notices() {
    if (notices_ && session_.closed()) {
        notices_->sink().set_end({session_.close_code(), session_.close_text()});
        notices_.reset();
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
        if (self->session_.has_output()) {
            // An answer that time alone settled (a request's limit) is not held until the
            // gateway next sends a byte.
            self->reader_wakeup_.notify();
        }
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
        const bool notice = std::holds_alternative<ConnectivityNotice>(event);
        // Held here while it waits: the notices or the request may end meanwhile. Every
        // consumer in this connection's session was attached by its requests.
        std::shared_ptr<Receiver> receiver =
            notice ? notices_ : std::static_pointer_cast<Receiver>(take_consumer(event));
        if (receiver && !co_await receiver->take(event)) {
            if (!notice) {
                release(request_of(event));
            } else if (receiver == notices_) {
                notices_.reset();
            }
        }
    }
    take_frames();
}

Result<RequestId> Connection::start(const std::function<Result<RequestId>(Session&)>& request) {
    auto id = request(session_);
    if (id) {
        take_frames();
        // The watcher sleeps until the session's next deadline, which a request may bring
        // forward.
        watch_timer_.cancel();
    }
    return id;
}

Result<void> Connection::send(const std::function<Result<void>(Session&)>& message) {
    auto sent = message(session_);
    take_frames();
    return sent;
}

void Connection::release(RequestId req_id) {
    session_.release(req_id);
    take_frames();
}

}  // namespace tavrin::ibkr
