#pragma once
// One socket to the gateway: the handshake, a reader that decodes frames and routes each message
// to the request it answers, and a paced writer. Everything here runs on the connection's strand;
// the reader and the writer hold the connection alive until the socket closes.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "ibkr/codec.hpp"
#include "ibkr/messages.hpp"
#include "ibkr/throttle.hpp"
#include "result.hpp"

namespace tavrin::ibkr {

using Strand = asio::strand<asio::any_io_executor>;

// A wake-up between coroutines of one strand; notifications before a wait count as one.
class Wakeup {
public:
    explicit Wakeup(const Strand& strand) : channel_(strand, 1) {}
    void notify() { channel_.try_send(asio::error_code{}, true); }
    asio::awaitable<void> wait();

private:
    // A lone error_code signature is ambiguous among Asio 1.22's channel traits.
    asio::experimental::channel<void(asio::error_code, bool)> channel_;
};

// The items of one subscription as the reader routes them, waiting for the subscription's task.
// Bounded: when the task falls behind, the reader stops reading the socket, so the gateway's
// messages wait in the kernel and at the gateway instead of in our memory.
template <class Event>
class EventStream {
public:
    enum class Take { item, empty, ended };

    EventStream(const Strand& strand, std::int32_t req_id, std::size_t capacity)
        : req_id_(req_id), capacity_(capacity), data_(strand), room_(strand) {}

    std::int32_t req_id() const noexcept { return req_id_; }

    // Reader side.
    bool full() const noexcept { return items_.size() >= capacity_ && !abandoned_; }
    void push(Event&& event) {
        if (abandoned_ || ended_) return;
        items_.push_back(std::move(event));
        if (items_.size() == 1) data_.notify();
    }
    void end() {
        ended_ = true;
        data_.notify();
    }
    asio::awaitable<void> wait_room() { return room_.wait(); }

    // Task side.
    Take take(Event& out) {
        if (items_.empty()) return ended_ ? Take::ended : Take::empty;
        const bool was_full = items_.size() >= capacity_;
        out = std::move(items_.front());
        items_.pop_front();
        if (was_full) room_.notify();
        return Take::item;
    }
    asio::awaitable<void> wait_data() { return data_.wait(); }
    // The task has gone: drop what is left and never hold the reader up again.
    void abandon() {
        abandoned_ = true;
        items_.clear();
        room_.notify();
    }

private:
    std::int32_t req_id_;
    std::size_t capacity_;
    std::deque<Event> items_;
    bool ended_ = false;
    bool abandoned_ = false;
    Wakeup data_;
    Wakeup room_;
};

using DepthEvent = std::variant<MarketDepth, MarketDepthL2, ErrorMessage>;
using TradeEvent = std::variant<TickByTickLast, ErrorMessage>;
using DepthStream = EventStream<DepthEvent>;
using TradeStream = EventStream<TradeEvent>;

// The answer to one contract-details request. Only the first entry is kept: it is the one the
// viewer uses, and keeping every entry would let a gateway grow our memory without limit.
struct ContractQuery {
    explicit ContractQuery(const Strand& strand) : wakeup(strand) {}
    std::optional<ContractDetails> first;
    std::size_t entries = 0;
    std::optional<std::string> error;
    bool done = false;
    Wakeup wakeup;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Events a subscription's task may have waiting before the reader pauses.
    static constexpr std::size_t stream_capacity = 1024;

    explicit Connection(Strand strand);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const Strand& strand() const noexcept { return strand_; }

    // On the strand: connects, exchanges the handshake and waits for nextValidId, the gateway's
    // "ready". Errors the gateway sends meanwhile are fatal only when they are 326 (client id in
    // use); a failed attempt leaves the socket closed.
    static asio::awaitable<Result<void>> open(std::shared_ptr<Connection> self, std::string host,
                                              std::uint16_t port, std::int32_t client_id);
    // Starts the reader and the writer after a successful open().
    void start();
    // From any thread: closes once everything queued for sending has been written.
    void shutdown();

    bool is_open() const noexcept { return ready_ && !closed_; }
    int server_version() const noexcept { return server_version_; }

    // Requests, on the strand. A failed request has sent nothing.
    Result<std::shared_ptr<ContractQuery>> request_contract_details(const Contract& contract);
    Result<std::shared_ptr<DepthStream>> request_market_depth(const Contract& contract,
                                                              std::int32_t rows, bool smart_depth);
    Result<std::shared_ptr<TradeStream>> request_tick_by_tick(const Contract& contract,
                                                              std::string tick_type);
    // Stop routing to the subscription and tell the gateway, if it is still there.
    void cancel_market_depth(std::int32_t req_id, bool smart_depth);
    void cancel_tick_by_tick(std::int32_t req_id);

private:
    static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);
    static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);

    asio::awaitable<Result<std::string>> read_frame_during_open();
    Result<std::int32_t> allocate_request_id();
    Result<void> check_request(const Contract& contract) const;
    void enqueue(std::string frame);
    // A stream the reader must wait for before it reads on.
    struct FullStream {
        std::shared_ptr<DepthStream> depth;
        std::shared_ptr<TradeStream> trade;
    };
    void dispatch(ServerMessage&& message, FullStream& full);
    void on_error_message(ErrorMessage&& error, FullStream& full);
    void close(const std::string& reason, bool expected);

    Strand strand_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer pacing_timer_;
    FrameDecoder decoder_;
    TokenBucket bucket_;
    std::deque<std::string> outgoing_;
    Wakeup writer_wakeup_;

    int server_version_ = 0;
    bool ready_ = false;
    bool closed_ = false;
    bool shutting_down_ = false;
    std::int32_t next_request_id_ = 1;

    std::unordered_map<std::int32_t, std::shared_ptr<ContractQuery>> queries_;
    std::unordered_map<std::int32_t, std::shared_ptr<DepthStream>> depth_streams_;
    std::unordered_map<std::int32_t, std::shared_ptr<TradeStream>> trade_streams_;
};

}  // namespace tavrin::ibkr
