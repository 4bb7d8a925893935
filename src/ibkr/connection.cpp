#include "ibkr/connection.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <limits>
#include <utility>

#include "log.hpp"

// GCC 12 pairs the coroutine frame's sized operator delete with the wrong operator new in
// open() and warns; both are Asio's own frame allocator (a known false positive for coroutines).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tavrin::ibkr {

namespace {

constexpr std::string_view target = "tavrin::ibkr";
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
// One read takes what the kernel has, up to this much: large enough that a flood of 30-byte depth
// frames is decoded in batches of a couple of thousand.
constexpr std::size_t read_chunk = std::size_t{64} * 1024;

}  // namespace

asio::awaitable<void> Wakeup::wait() {
    auto [ec, unused] = co_await channel_.async_receive(as_tuple_awaitable);
    (void)ec;
    (void)unused;
}

Connection::Connection(Strand strand)
    : strand_(std::move(strand)),
      socket_(strand_),
      pacing_timer_(strand_),
      bucket_(outgoing_rate_per_second, outgoing_burst, TokenBucket::Clock::now()),
      writer_wakeup_(strand_) {}

Connection::~Connection() = default;

asio::awaitable<Result<std::string>> Connection::read_frame_during_open() {
    for (;;) {
        std::string_view payload;
        switch (decoder_.next(payload)) {
            case FrameDecoder::Status::frame:
                co_return std::string(payload);
            case FrameDecoder::Status::error:
                co_return make_error(decoder_.error());
            case FrameDecoder::Status::need_more:
                break;
        }
        auto [ec, n] = co_await socket_.async_read_some(
            asio::buffer(decoder_.prepare(read_chunk), read_chunk), as_tuple_awaitable);
        if (ec == asio::error::eof) {
            co_return make_error(
                "The gateway closed the connection before it was ready (early eof)");
        }
        if (ec)
            co_return make_error(fmt::format("Reading from the gateway failed: {}", ec.message()));
        decoder_.commit(n);
    }
}

asio::awaitable<Result<void>> Connection::open(std::shared_ptr<Connection> self, std::string host,
                                               std::uint16_t port, std::int32_t client_id) {
    const auto fail = [&self](std::string text) -> Result<void> {
        self->close(text, true);
        return make_error(std::move(text));
    };

    // Arguments of awaited calls are kept in named variables throughout: GCC 12 can destroy a
    // temporary of a co_await expression twice.
    asio::ip::tcp::resolver resolver(self->strand_);
    const std::string service = std::to_string(port);
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(host, service, as_tuple_awaitable);
    if (resolve_ec)
        co_return fail(fmt::format("Cannot resolve {}: {}", host, resolve_ec.message()));
    auto [connect_ec, endpoint] =
        co_await asio::async_connect(self->socket_, endpoints, as_tuple_awaitable);
    (void)endpoint;
    if (connect_ec) {
        co_return fail(
            fmt::format("Cannot connect to {}:{}: {}", host, port, connect_ec.message()));
    }
    asio::error_code ignored;
    self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);

    const std::string hello = encode_handshake({min_server_version, max_server_version, {}});
    if (auto [ec, n] =
            co_await asio::async_write(self->socket_, asio::buffer(hello), as_tuple_awaitable);
        ec) {
        co_return fail(fmt::format("Sending to the gateway failed: {}", ec.message()));
    }

    auto reply_frame = co_await self->read_frame_during_open();
    if (!reply_frame) co_return fail(reply_frame.error());
    auto reply = decode_handshake_reply(reply_frame.value());
    if (!reply) co_return fail(reply.error());
    const int version = reply.value().server_version;
    if (version < min_server_version || version > max_server_version) {
        co_return fail(
            fmt::format("The gateway answered API version {}; this client speaks {} to {}", version,
                        min_server_version, max_server_version));
    }
    self->server_version_ = version;

    (void)self->bucket_.reserve(TokenBucket::Clock::now());
    const std::string start = encode(StartApi{client_id, {}});
    if (auto [ec, n] =
            co_await asio::async_write(self->socket_, asio::buffer(start), as_tuple_awaitable);
        ec) {
        co_return fail(fmt::format("Sending to the gateway failed: {}", ec.message()));
    }

    // Requests sent before nextValidId may be dropped by the gateway, so nothing is "connected"
    // until it arrives. A refused client id shows as error 326 and a closed socket.
    for (;;) {
        auto frame = co_await self->read_frame_during_open();
        if (!frame) co_return fail(frame.error());
        auto message = decode_server_message(frame.value(), version);
        if (!message) co_return fail(message.error());
        if (std::holds_alternative<NextValidId>(message.value())) break;
        if (auto* error = std::get_if<ErrorMessage>(&message.value())) {
            if (error->code == 326) co_return fail(describe(*error));
            if (is_notice(error->code)) {
                log::warn(target, "Gateway notice: {}", describe(*error));
            } else {
                log::warn(target, "Gateway error: {}", describe(*error));
            }
        }
    }
    self->ready_ = true;
    co_return Result<void>{};
}

void Connection::start() {
    asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
}

void Connection::shutdown() {
    asio::post(strand_, [self = shared_from_this()] {
        self->shutting_down_ = true;
        self->writer_wakeup_.notify();
    });
}

asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
    for (;;) {
        std::string_view payload;
        for (;;) {
            const auto status = self->decoder_.next(payload);
            if (status == FrameDecoder::Status::need_more) break;
            if (status == FrameDecoder::Status::error) {
                self->close(self->decoder_.error(), false);
                co_return;
            }
            auto message = decode_server_message(payload, self->server_version_);
            if (!message) {
                // A field out of place means every later field may be too: stop here rather
                // than show the trader numbers that are not what the gateway meant.
                self->close(message.error(), false);
                co_return;
            }
            FullStream full;
            self->dispatch(std::move(message.value()), full);
            while (full.depth && full.depth->full() && !self->closed_) {
                co_await full.depth->wait_room();
            }
            while (full.trade && full.trade->full() && !self->closed_) {
                co_await full.trade->wait_room();
            }
            if (self->closed_) co_return;
        }
        auto [ec, n] = co_await self->socket_.async_read_some(
            asio::buffer(self->decoder_.prepare(read_chunk), read_chunk), as_tuple_awaitable);
        if (ec) {
            self->close(ec == asio::error::eof
                            ? std::string("The gateway closed the connection")
                            : fmt::format("Reading from the gateway failed: {}", ec.message()),
                        self->shutting_down_);
            co_return;
        }
        self->decoder_.commit(n);
    }
}

asio::awaitable<void> Connection::write_loop(std::shared_ptr<Connection> self) {
    for (;;) {
        if (self->closed_) co_return;
        if (self->outgoing_.empty()) {
            if (self->shutting_down_) {
                self->close("Disconnected", true);
                co_return;
            }
            co_await self->writer_wakeup_.wait();
            continue;
        }
        const auto delay = self->bucket_.reserve(TokenBucket::Clock::now());
        if (delay > TokenBucket::Clock::duration::zero()) {
            self->pacing_timer_.expires_after(delay);
            co_await self->pacing_timer_.async_wait(as_tuple_awaitable);
            if (self->closed_) co_return;
        }
        const std::string frame = std::move(self->outgoing_.front());
        self->outgoing_.pop_front();
        auto [ec, n] =
            co_await asio::async_write(self->socket_, asio::buffer(frame), as_tuple_awaitable);
        if (ec) {
            self->close(fmt::format("Sending to the gateway failed: {}", ec.message()),
                        self->shutting_down_);
            co_return;
        }
    }
}

void Connection::close(const std::string& reason, bool expected) {
    if (closed_) return;
    closed_ = true;
    if (ready_ && !expected) log::warn(target, "Gateway connection closed: {}", reason);
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    pacing_timer_.cancel();
    writer_wakeup_.notify();
    outgoing_.clear();
    for (auto& [id, query] : queries_) {
        query->error = reason;
        query->done = true;
        query->wakeup.notify();
    }
    queries_.clear();
    for (auto& [id, stream] : depth_streams_) stream->end();
    depth_streams_.clear();
    for (auto& [id, stream] : trade_streams_) stream->end();
    trade_streams_.clear();
}

Result<std::int32_t> Connection::allocate_request_id() {
    // Ids are never reused on a connection: a late message for an old request must not land in
    // a new one.
    if (next_request_id_ == std::numeric_limits<std::int32_t>::max()) {
        return make_error("No request ids left on this connection");
    }
    return next_request_id_++;
}

Result<void> Connection::check_request(const Contract& contract) const {
    if (closed_) return make_error("The connection to the gateway is closed");
    if (!ready_) return make_error("The connection to the gateway is not ready");
    for (const std::string* text :
         {&contract.symbol, &contract.sec_type, &contract.last_trade_date_or_contract_month,
          &contract.right, &contract.multiplier, &contract.exchange, &contract.primary_exchange,
          &contract.currency, &contract.local_symbol, &contract.trading_class}) {
        // A NUL or control character would split or corrupt the request's fields.
        if (!is_printable_ascii(*text)) {
            return make_error("Invalid symbol: only printable ASCII characters can be sent");
        }
    }
    return {};
}

void Connection::enqueue(std::string frame) {
    outgoing_.push_back(std::move(frame));
    writer_wakeup_.notify();
}

Result<std::shared_ptr<ContractQuery>> Connection::request_contract_details(
    const Contract& contract) {
    if (auto ok = check_request(contract); !ok) return make_error(ok.error());
    auto id = allocate_request_id();
    if (!id) return make_error(id.error());
    ReqContractDetails request;
    request.req_id = id.value();
    request.contract = contract;
    auto query = std::make_shared<ContractQuery>(strand_);
    queries_.emplace(id.value(), query);
    enqueue(encode(request));
    return query;
}

Result<std::shared_ptr<DepthStream>> Connection::request_market_depth(const Contract& contract,
                                                                      std::int32_t rows,
                                                                      bool smart_depth) {
    if (auto ok = check_request(contract); !ok) return make_error(ok.error());
    auto id = allocate_request_id();
    if (!id) return make_error(id.error());
    auto stream = std::make_shared<DepthStream>(strand_, id.value(), stream_capacity);
    depth_streams_.emplace(id.value(), stream);
    enqueue(encode(ReqMktDepth{id.value(), contract, rows, smart_depth, {}}));
    return stream;
}

Result<std::shared_ptr<TradeStream>> Connection::request_tick_by_tick(const Contract& contract,
                                                                      std::string tick_type) {
    if (auto ok = check_request(contract); !ok) return make_error(ok.error());
    auto id = allocate_request_id();
    if (!id) return make_error(id.error());
    auto stream = std::make_shared<TradeStream>(strand_, id.value(), stream_capacity);
    trade_streams_.emplace(id.value(), stream);
    enqueue(encode(ReqTickByTickData{id.value(), contract, std::move(tick_type), 0, false}));
    return stream;
}

void Connection::cancel_market_depth(std::int32_t req_id, bool smart_depth) {
    if (auto it = depth_streams_.find(req_id); it != depth_streams_.end()) {
        it->second->abandon();
        depth_streams_.erase(it);
    }
    if (!closed_ && ready_) enqueue(encode(CancelMktDepth{req_id, smart_depth}));
}

void Connection::cancel_tick_by_tick(std::int32_t req_id) {
    if (auto it = trade_streams_.find(req_id); it != trade_streams_.end()) {
        it->second->abandon();
        trade_streams_.erase(it);
    }
    if (!closed_ && ready_) enqueue(encode(CancelTickByTickData{req_id}));
}

void Connection::dispatch(ServerMessage&& message, FullStream& full) {
    const auto route = [](auto& streams, std::int32_t req_id, auto&& event, auto& waiting) {
        if (auto it = streams.find(req_id); it != streams.end()) {
            it->second->push(std::forward<decltype(event)>(event));
            if (it->second->full()) waiting = it->second;
        }
    };
    // Depth changes first: they are nearly all of the traffic.
    if (auto* m = std::get_if<MarketDepthL2>(&message)) {
        route(depth_streams_, m->req_id, DepthEvent(std::move(*m)), full.depth);
    } else if (auto* m = std::get_if<MarketDepth>(&message)) {
        route(depth_streams_, m->req_id, DepthEvent(std::move(*m)), full.depth);
    } else if (auto* m = std::get_if<TickByTickLast>(&message)) {
        route(trade_streams_, m->req_id, TradeEvent(std::move(*m)), full.trade);
    } else if (auto* m = std::get_if<ErrorMessage>(&message)) {
        on_error_message(std::move(*m), full);
    } else if (auto* m = std::get_if<ContractDetails>(&message)) {
        // Unknown ids happen: the gateway re-sends old answers after a reconnect of its own.
        if (auto it = queries_.find(m->req_id); it != queries_.end()) {
            if (!it->second->first) it->second->first = std::move(*m);
            ++it->second->entries;
        }
    } else if (auto* m = std::get_if<ContractDataEnd>(&message)) {
        if (auto it = queries_.find(m->req_id); it != queries_.end()) {
            it->second->done = true;
            it->second->wakeup.notify();
            queries_.erase(it);
        }
    }
    // Accounts, order ids and whatever this client does not ask for need nothing.
}

void Connection::on_error_message(ErrorMessage&& error, FullStream& full) {
    if (error.id != -1) {
        if (auto it = depth_streams_.find(error.id); it != depth_streams_.end()) {
            it->second->push(DepthEvent(std::move(error)));
            if (it->second->full()) full.depth = it->second;
            return;
        }
        if (auto it = trade_streams_.find(error.id); it != trade_streams_.end()) {
            it->second->push(TradeEvent(std::move(error)));
            if (it->second->full()) full.trade = it->second;
            return;
        }
        if (auto it = queries_.find(error.id); it != queries_.end()) {
            if (is_notice(error.code)) {
                log::warn(target, "Gateway notice for request {}: {}", error.id, describe(error));
                return;
            }
            it->second->error = describe(error);
            it->second->done = true;
            it->second->wakeup.notify();
            queries_.erase(it);
            return;
        }
    }
    // Connection-level messages (farm status, connectivity) and answers to requests already
    // cancelled: worth a line in the log, never the end of anything.
    if (is_notice(error.code)) {
        log::warn(target, "Gateway notice: {}", describe(error));
    } else if (error.code == 300 || error.code == 310) {
        // The gateway no longer had what we cancelled (after a halt, for instance): expected.
        log::debug(target, "Gateway error for request {}: {}", error.id, describe(error));
    } else if (error.id == -1) {
        log::warn(target, "Gateway error: {}", describe(error));
    } else {
        log::warn(target, "Gateway error for request {}: {}", error.id, describe(error));
    }
}

}  // namespace tavrin::ibkr
