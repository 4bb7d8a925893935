#pragma once
// The gateway client's protocol without sockets: fed the bytes the connection reads (with the
// time they arrived), it answers with the frames to send and the events of each request. It owns
// the framing, the handshake, the request ids, routing by id and the error policy, so all of that
// can be tested byte for byte; the connection only moves bytes.
//
// Not thread-safe: the connection calls it from its strand only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "book.hpp"
#include "ibkr/codec.hpp"
#include "ibkr/error.hpp"
#include "ibkr/messages.hpp"
#include "ibkr/types.hpp"
#include "result.hpp"

namespace tavrin::ibkr {

using RequestId = std::int32_t;

// The records one subscription received since the events were last taken, in gateway order.
struct DepthRecords {
    RequestId req_id = 0;
    std::vector<DepthRecord> records;
    friend bool operator==(const DepthRecords&, const DepthRecords&) = default;
};
struct TradeRecords {
    RequestId req_id = 0;
    std::vector<TradeUpdate> trades;
    friend bool operator==(const TradeRecords&, const TradeRecords&) = default;
};
// Nothing more comes for the subscription; it has been forgotten. `reason` is the gateway's
// message (or the connection's end) that ended it; empty when the consumer let go.
struct StreamEnded {
    RequestId req_id = 0;
    std::error_code code;
    std::string reason;
    friend bool operator==(const StreamEnded&, const StreamEnded&) = default;
};
// The complete answer to a contract-details request: its first entry (the one the viewer uses;
// keeping all would let a gateway grow our memory without limit), or why there is none.
struct ContractAnswer {
    RequestId req_id = 0;
    std::optional<ContractDetails> first;
    std::error_code error;
    std::string error_text;
    friend bool operator==(const ContractAnswer&, const ContractAnswer&) = default;
};
using SessionEvent =
    std::variant<DepthRecords, TradeRecords, StreamEnded, ContractAnswer, ConnectivityNotice>;

// A time limit as the log and the page say it: "10 s", "0.25 s".
std::string in_seconds(std::chrono::milliseconds limit);

class Session {
public:
    using Clock = std::chrono::steady_clock;
    // handshake: the version exchange; starting: startApi sent, waiting for nextValidId.
    enum class State { handshake, starting, ready, closed };

    // Queues the version handshake, the first bytes to send; `now` starts the handshake's clock.
    Session(std::int32_t client_id, Clock::time_point now, SessionLimits limits = {});

    const SessionLimits& limits() const noexcept { return limits_; }
    State state() const noexcept { return state_; }
    bool ready() const noexcept { return state_ == State::ready; }
    bool closed() const noexcept { return state_ == State::closed; }
    int server_version() const noexcept { return server_version_; }
    // Why the session closed; meaningful once closed().
    std::error_code close_code() const noexcept { return close_code_; }
    const std::string& close_text() const noexcept { return close_text_; }
    Clock::time_point last_received() const noexcept { return last_received_; }
    // Frames received so far, the handshake reply included.
    std::uint64_t messages_received() const noexcept { return messages_received_; }

    // Bytes as received at `now`: every complete frame among them is handled. The connection
    // reads straight into `prepare`'s space and then commits what arrived.
    char* prepare(std::size_t bytes) { return decoder_.prepare(bytes); }
    void commit(std::size_t bytes, Clock::time_point now);
    void receive(std::string_view bytes, Clock::time_point now);
    // Time has passed: probes a quiet connection, closes a silent one (`Errc::timed_out`), ends a
    // handshake that takes too long and answers an overdue contract-details request with
    // `Errc::timed_out`. Returns when to be called again; a quiet but healthy gateway answers the
    // probe and is never declared dead.
    Clock::time_point poll(Clock::time_point now);
    // The gateway closed its end.
    void peer_closed();
    // The transport failed, or this side closed it (`expected`: nothing to warn about).
    void close(std::error_code code, std::string text, bool expected = false);

    // Requests. A refused request has queued nothing. A contract-details request is answered
    // within the limit, if need be with `Errc::timed_out`; `now` starts its clock.
    Result<RequestId> request_contract_details(const Contract& contract,
                                               Clock::time_point now = Clock::now());
    Result<RequestId> request_depth(const Contract& contract, std::int32_t rows,
                                    std::string symbol);
    Result<RequestId> request_trades(const Contract& contract, std::string symbol);
    // The consumer has let go: the subscription is forgotten and cancelled at the gateway.
    // Unknown (already ended) ids are ignored.
    void release_depth(RequestId req_id);
    void release_trades(RequestId req_id);

    bool has_output() const noexcept { return !frames_.empty() || !events_.empty(); }
    std::vector<std::string> take_frames() { return std::exchange(frames_, {}); }
    std::vector<SessionEvent> take_events() {
        ++generation_;
        return std::exchange(events_, {});
    }

private:
    enum class Kind { depth, trades };
    struct Subscription {
        Kind kind = Kind::depth;
        std::string symbol;
        // Index of this subscription's records in events_, valid while batch_generation matches.
        std::size_t batch = 0;
        std::uint64_t batch_generation = 0;
    };

    void on_payload(std::string_view payload);
    void on_handshake_reply(std::string_view payload);
    void on_starting(ServerMessage&& message);
    void dispatch(ServerMessage&& message);
    void on_error_message(ErrorMessage&& error);
    void on_depth_error(RequestId req_id, Subscription& sub, const ErrorMessage& error);
    void on_trade_error(RequestId req_id, Subscription& sub, const ErrorMessage& error);
    Clock::time_point expire_queries(Clock::time_point now);
    template <class Events>
    Events& batch_of(RequestId req_id, Subscription& sub);
    void end_subscription(RequestId req_id, std::error_code code, std::string reason);
    void answer(RequestId req_id, ContractAnswer answer);
    Result<RequestId> check_and_allocate(const Contract& contract);

    struct Query {
        ContractAnswer answer;
        Clock::time_point deadline;
    };

    FrameDecoder decoder_;
    SessionLimits limits_;
    State state_ = State::handshake;
    std::int32_t client_id_;
    int server_version_ = 0;
    std::error_code close_code_;
    std::string close_text_;
    Clock::time_point started_;
    Clock::time_point last_received_;
    std::optional<Clock::time_point> probe_sent_;
    std::uint64_t messages_received_ = 0;
    RequestId next_request_id_ = 1;

    std::unordered_map<RequestId, Subscription> subscriptions_;
    std::unordered_map<RequestId, Query> queries_;

    std::vector<std::string> frames_;
    std::vector<SessionEvent> events_;
    std::uint64_t generation_ = 1;
};

}  // namespace tavrin::ibkr
