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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

// The receiving end of a request, attached by whoever makes it: the connection's queue for a
// subscription, its waiting answer for a query. The session keeps it in its one registry of
// requests and hands it out with each of the request's events, so an event finds its consumer
// even when the request has ended in the same batch; the session never looks inside.
class Consumer {
public:
    virtual ~Consumer() = default;
};

// The records one subscription received since the events were last taken, in gateway order.
template <class Record>
struct Records {
    RequestId req_id = 0;
    std::vector<Record> records;
    std::shared_ptr<Consumer> consumer = nullptr;
    friend bool operator==(const Records&, const Records&) = default;
};
using DepthRecords = Records<DepthRecord>;
using TradeRecords = Records<TradeUpdate>;
using MarketDataRecords = Records<MarketDataRecord>;
// Nothing more comes for the subscription; it has been forgotten. `reason` is the gateway's
// message (or the connection's end) that ended it; empty when the consumer let go, which also
// leaves `consumer` empty: there is nobody left to tell.
struct StreamEnded {
    RequestId req_id = 0;
    std::error_code code;
    std::string reason;
    std::shared_ptr<Consumer> consumer = nullptr;
    friend bool operator==(const StreamEnded&, const StreamEnded&) = default;
};
// The complete answer to a contract-details request: its first entry (the one the viewer uses;
// keeping all would let a gateway grow our memory without limit), or why there is none.
struct ContractAnswer {
    RequestId req_id = 0;
    std::optional<ContractDetails> first;
    std::error_code error;
    std::string error_text;
    // Whoever waits for the answer; the waiter clears it on receipt.
    std::shared_ptr<Consumer> consumer = nullptr;
    friend bool operator==(const ContractAnswer&, const ContractAnswer&) = default;
};
// The complete answer to a request for past trades: the trades, oldest first, or why there are
// none (`Errc::rejected` with the gateway's words: no data, a pacing violation, no permission;
// `Errc::timed_out`; the connection's end).
struct TradeHistoryAnswer {
    RequestId req_id = 0;
    std::vector<TradeUpdate> trades;
    std::error_code error;
    std::string error_text;
    // Whoever waits for the answer; the waiter clears it on receipt.
    std::shared_ptr<Consumer> consumer = nullptr;
    friend bool operator==(const TradeHistoryAnswer&, const TradeHistoryAnswer&) = default;
};
// The answer to a symbol search: the gateway's rows in its order (none when nothing matched), or
// why there are none.
struct SymbolMatches {
    RequestId req_id = 0;
    std::vector<ContractDescription> matches;
    std::error_code error;
    std::string error_text;
    std::shared_ptr<Consumer> consumer = nullptr;
    friend bool operator==(const SymbolMatches&, const SymbolMatches&) = default;
};
// The answer to a query of the workstation's colour groups: their ids, most used first, or why
// there are none. A gateway without groups does not answer at all; the session's limit does.
struct GroupList {
    RequestId req_id = 0;
    std::vector<int> groups;
    std::error_code error;
    std::string error_text;
    std::shared_ptr<Consumer> consumer = nullptr;
    friend bool operator==(const GroupList&, const GroupList&) = default;
};
// What a subscribed colour group shows: once right after subscribing, then at every change the
// workstation's user makes. `contract_info` is the gateway's "conId@exchange", or anything else
// when the group holds no single contract (see `group_contract_id`).
struct GroupContract {
    RequestId req_id = 0;
    std::string contract_info;
    std::shared_ptr<Consumer> consumer = nullptr;
    friend bool operator==(const GroupContract&, const GroupContract&) = default;
};
using SessionEvent =
    std::variant<DepthRecords, TradeRecords, MarketDataRecords, StreamEnded, ContractAnswer,
                 TradeHistoryAnswer, ConnectivityNotice, SymbolMatches, GroupList, GroupContract>;

// The group ids of a display-group list ("4|1|2"), in its order; what is not a group (1..7) is
// left out.
std::vector<int> parse_group_list(std::string_view groups);
// The contract id of a group's "conId@exchange"; nothing for an empty selection, a combination
// or anything else that is not one contract.
std::optional<std::int64_t> group_contract_id(std::string_view contract_info);

// Who gets an event: the consumer of its request, moved out of the event so that it is let go of
// once the event is delivered (which, for the end of a stream, is what ends it). Null for the
// connection-wide notices and for a stream whose consumer let go.
std::shared_ptr<Consumer> take_consumer(SessionEvent& event);
// The request an event belongs to; 0 for the connection-wide notices.
RequestId request_of(const SessionEvent& event);

// A time limit as the log and the page say it: "10 s", "0.25 s".
std::string in_seconds(std::chrono::milliseconds limit);

class Session {
public:
    using Clock = std::chrono::steady_clock;
    // handshake: the version exchange; starting: startApi sent, waiting for nextValidId.
    enum class State { handshake, starting, ready, closed };

    // Queues the version handshake, the first bytes to send; `now` starts the handshake's clock.
    Session(std::int32_t client_id, Clock::time_point now, SessionLimits limits = {});

    // "host:port" of the gateway, named in the texts of the timeouts: a trader has to know which
    // gateway did not answer. Until it is given they say "The gateway".
    void set_address(std::string address) { address_ = std::move(address); }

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

    // Requests, each with the consumer its events go to. A refused request has queued nothing
    // and kept nothing. A contract-details request is answered within the limit, if need be
    // with `Errc::timed_out`; `now` starts its clock.
    Result<RequestId> request_contract_details(const Contract& contract,
                                               Clock::time_point now = Clock::now(),
                                               std::shared_ptr<Consumer> consumer = {});
    Result<RequestId> request_depth(const Contract& contract, std::int32_t rows, std::string symbol,
                                    std::shared_ptr<Consumer> consumer = {});
    Result<RequestId> request_trades(const Contract& contract, std::string symbol,
                                     std::shared_ptr<Consumer> consumer = {});
    // The symbol's top of book and day figures, with RTVolume for the day's VWAP. Delayed data
    // is asked for where live data is not permitted, so that an account without the live
    // subscription still gets figures, marked delayed.
    Result<RequestId> request_market_data(const Contract& contract, std::string symbol,
                                          std::shared_ptr<Consumer> consumer = {});
    // The trades of a past window, answered once complete (the gateway may split it over several
    // messages) or within the limit, if need be with `Errc::timed_out`; `now` starts its clock.
    // There is no cancelling it: a consumer that has gone simply hears nothing.
    Result<RequestId> request_trade_history(const Contract& contract,
                                            const TradeHistoryWindow& window, std::string symbol,
                                            Clock::time_point now = Clock::now(),
                                            std::shared_ptr<Consumer> consumer = {});
    // A symbol search for `pattern` (printable ASCII): one answer, within the contract-details
    // limit.
    Result<RequestId> request_matching_symbols(std::string pattern,
                                               Clock::time_point now = Clock::now(),
                                               std::shared_ptr<Consumer> consumer = {});
    // The workstation's colour groups: one answer, within the display-groups limit.
    Result<RequestId> query_display_groups(Clock::time_point now = Clock::now(),
                                           std::shared_ptr<Consumer> consumer = {});
    // The contract shown by colour group `group` (1..7), now and at each change.
    Result<RequestId> subscribe_group_events(int group, std::shared_ptr<Consumer> consumer = {});
    // Makes colour group `group` show `contract_info` ("conId@exchange"); the group must be
    // subscribed on this connection. The gateway answers nothing unless it fails.
    Result<void> update_display_group(int group, const std::string& contract_info);
    // The consumer of a subscription has let go: the subscription and its consumer are
    // forgotten at once and it is cancelled at the gateway. Unknown (already ended) ids and
    // queries are ignored.
    void release(RequestId req_id);

    bool has_output() const noexcept { return !frames_.empty() || !events_.empty(); }
    std::vector<std::string> take_frames() { return std::exchange(frames_, {}); }
    std::vector<SessionEvent> take_events() {
        ++generation_;
        return std::exchange(events_, {});
    }

private:
    enum class Kind {
        depth,
        trades,
        market_data,
        contract_details,
        trade_history,
        symbol_search,
        group_list,
        group_events
    };
    // Everything known about one request id, for as long as the request lives.
    struct Request {
        Kind kind = Kind::depth;
        std::shared_ptr<Consumer> consumer = nullptr;
        // Subscriptions: the symbol for the log, and the index of this subscription's records
        // in events_, valid while batch_generation matches.
        std::string symbol;
        std::size_t batch = 0;
        std::uint64_t batch_generation = 0;
        // Queries: when to give up, and the answer so far. Contract details: the first entry.
        std::optional<ContractDetails> first;
        std::vector<ContractDescription> matches;
        std::vector<int> groups;
        Clock::time_point deadline;
        // Trade history: the trades so far, oldest first; at most `keep` of them, the newest
        // when the window runs back from its end (`keep_newest`), else the oldest.
        std::vector<TradeUpdate> trades;
        std::size_t keep = 0;
        bool keep_newest = true;
        // Colour-group subscriptions: the group.
        int group = 0;
        bool is_subscription() const noexcept {
            return kind == Kind::depth || kind == Kind::trades || kind == Kind::market_data ||
                   kind == Kind::group_events;
        }
    };
    using Requests = std::unordered_map<RequestId, Request>;
    // A subscription as the log names it: "Market depth", "Depth" (its receiver).
    static std::string_view stream_name(Kind kind) noexcept;
    static std::string_view receiver_name(Kind kind) noexcept;

    void on_payload(std::string_view payload);
    void on_handshake_reply(std::string_view payload);
    void on_starting(ServerMessage&& message);
    void dispatch(ServerMessage&& message);
    template <class Record, class Message>
    void add_record(Kind kind, Message&& message);
    void on_error_message(ErrorMessage&& error);
    void on_depth_error(Requests::iterator it, const ErrorMessage& error);
    void on_trade_error(Requests::iterator it, const ErrorMessage& error);
    void on_market_data_error(Requests::iterator it, const ErrorMessage& error);
    void on_trade_history(HistoricalTicksLast&& message);
    Clock::time_point expire_queries(Clock::time_point now);
    template <class Record>
    Records<Record>& batch_of(RequestId req_id, Request& sub);
    static Request subscription(Kind kind, std::string symbol, std::shared_ptr<Consumer> consumer);
    // Checks and registers a request; `frame` encodes it once it has its id.
    template <class Frame>
    Result<RequestId> start(Request request, const Contract& contract, Frame&& frame);
    template <class Frame>
    Result<RequestId> start(Request request, Frame&& frame);
    Result<void> check_ready() const;
    static Request query(Kind kind, Clock::time_point deadline, std::shared_ptr<Consumer> consumer);
    void on_group_error(Requests::iterator it, const ErrorMessage& error);
    // The gateway's answer to a search or a group query, for the query of that id and kind.
    template <class Message>
    void on_answer(Kind kind, Message&& message);
    // Forgets a subscription, cancels it at the gateway when it is still live there, and tells
    // its consumer why it ended.
    void end_subscription(Requests::iterator it, std::error_code code, std::string reason,
                          bool cancel);
    // Answers a query and forgets it; returns the next request.
    Requests::iterator answer(Requests::iterator it, std::error_code error, std::string error_text);
    // "Gateway at host:port", or "The gateway" when the address is unknown.
    std::string gateway() const;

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

    std::string address_;
    // Every live request by id: the one place that knows what an id is and who consumes it.
    Requests requests_;

    std::vector<std::string> frames_;
    std::vector<SessionEvent> events_;
    std::uint64_t generation_ = 1;
};

}  // namespace tavrin::ibkr
