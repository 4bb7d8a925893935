#pragma once
// One API client as the gateway serves it, free of sockets: request payloads and the time go in,
// whole frames come out in `outbox()`. It holds the handshake, the log-in, the account's
// allowances, the subscriptions with their streams, and acts on the gateway's own faults, whose
// schedules are in fault_schedules.hpp; the connection around it moves the frames, settles the
// outbox with what reached the client, and closes when `ending()` says so.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account.hpp"
#include "config.hpp"
#include "display_groups.hpp"
#include "fanout.hpp"
#include "fault_schedules.hpp"
#include "ibkr/messages.hpp"
#include "market.hpp"
#include "outbox.hpp"
#include "script.hpp"

namespace tavrin::sim {

class GatewaySession final : public MarketWatcher, public GroupWatcher {
public:
    using Clock = std::chrono::steady_clock;

    GatewaySession(const SimConfig& config, Account& account, MarketBoard& markets,
                   std::uint64_t id, std::string peer);
    ~GatewaySession() override;
    GatewaySession(const GatewaySession&) = delete;
    GatewaySession& operator=(const GatewaySession&) = delete;

    // One frame payload from the client; the first is its version range.
    void receive(std::string_view payload, Clock::time_point now);
    // A control block of the script, played as if its trigger had come from this client.
    void play_control(const ScriptBlock& block);

    // Frames for the client, whole and in order.
    const Outbox& outbox() const noexcept { return out_; }
    // The first `reached` bytes of the outbox reached the client, the rest never will: what
    // each stream sent is counted here, and the box is emptied.
    void settle(std::size_t reached);

    struct Ending {
        std::string reason;
        bool after_flush = true;  // send what is in the outbox first
    };
    // Set once the session wants the connection closed; it answers nothing more from then on.
    const std::optional<Ending>& ending() const noexcept { return ending_; }
    // The connection is ending: every subscription and the client id go back to the account,
    // and each subscription's count of what it sent is logged with `reason`.
    void end(std::string_view reason = "connection closed");

    // The gateway hangs: nothing more is sent or answered, the subscriptions and the client id
    // stay taken, and the connection stays open until the client closes it.
    void freeze();

    // Time-driven work (the connectivity notices): call on_time() at deadline() or later.
    // A deadline of time_point::min() means as soon as possible.
    std::optional<Clock::time_point> deadline() const noexcept;
    void on_time(Clock::time_point now);

    // A flood subscription wants more changes.
    bool flooding() const noexcept;
    // Runs the floods until the outbox holds `bytes` or a bounded number of steps is done.
    void flood(std::size_t bytes);

    std::uint64_t id() const noexcept { return id_; }
    bool ready() const noexcept { return state_ == State::ready; }
    std::optional<std::int32_t> client_id() const noexcept { return client_id_; }
    int version() const noexcept { return version_; }

    void on_depth(std::int32_t req_id, std::span<const RowChange> rows) override;
    void on_trade(std::int32_t req_id, const TradePrint& trade) override;
    void on_touch(std::int32_t req_id, const Touch& touch) override;
    void on_group(std::int32_t req_id, const std::string& contract_info) override;

private:
    // `silent`: the gateway hangs (the faults that never answer, or a freeze); the connection
    // stays open and nothing is sent or answered.
    enum class State { handshake, start_api, ready, silent, ended };

    // The rows a client holds, kept when resets are on so that a reset can send them again.
    struct ClientRows {
        std::vector<Row> bids;
        std::vector<Row> asks;
    };
    struct DepthSubscription {
        std::int32_t req_id = 0;
        std::string symbol;
        int rows = 0;
        bool smart = false;
        std::uint64_t live_changes = 0;  // changes after the first rows, for reset/halt
        std::uint64_t made = 0;          // every row frame made, for the flood count
        std::optional<ClientRows> client_rows;
        std::optional<DepthFlood> flood;
        // Every row frame that reached the client; a client's count of changes is held to it.
        std::unique_ptr<Tally> sent = std::make_unique<Tally>();
    };
    struct TickSubscription {
        std::int32_t req_id = 0;
        std::string symbol;
        int tick_type = 2;  // 1 Last, 2 AllLast, 3 BidAsk, 4 MidPoint
        bool ignore_size = false;
        std::optional<Touch> last_touch;  // what the last quote tick said
        std::unique_ptr<Tally> sent = std::make_unique<Tally>();
    };
    // A market-data subscription: the symbol's top of book and day figures, as ticks.
    struct MarketDataSubscription {
        std::int32_t req_id = 0;
        const Listing* listing = nullptr;
        bool delayed = false;  // served delayed data: the delayed tick types, no RTVolume
        bool rt_volume = false;
        DayFigures day;  // the figures as this subscriber was last told them
        std::optional<Touch> touch;
        std::unique_ptr<Tally> sent = std::make_unique<Tally>();
    };
    // A stream that has ended, kept until the frames it made have been settled, so that what it
    // sent is logged as the client got it.
    struct EndedStream {
        std::unique_ptr<Tally> sent;
        std::string what;  // "Client 1: depth 7 of ABAT ended (cancelled)"
        std::string_view unit;
    };

    void handle_handshake(std::string_view payload);
    void handle(const ibkr::StartApi& m);
    void handle(const ibkr::ReqContractDetails& m);
    void handle(const ibkr::ReqMktDepth& m);
    void handle(const ibkr::CancelMktDepth& m);
    void handle(const ibkr::ReqTickByTickData& m);
    void handle(const ibkr::CancelTickByTickData& m);
    void handle(const ibkr::ReqMarketDataType& m);
    void handle(const ibkr::ReqMktData& m);
    void handle(const ibkr::CancelMktData& m);
    void handle(const ibkr::ReqHistoricalTicks& m);
    void handle(const ibkr::UnknownClientMessage& m);
    void handle(const ibkr::ReqMatchingSymbols& m);
    void handle(const ibkr::QueryDisplayGroups& m);
    void handle(const ibkr::SubscribeToGroupEvents& m);
    void handle(const ibkr::UpdateDisplayGroup& m);
    void handle(const ibkr::UnsubscribeFromGroupEvents& m);

    // The listing a stock request names, or nullptr once the request has been answered with 200.
    const Listing* listing_for(std::int32_t req_id, const ibkr::Contract& contract);
    void send(std::string_view frame, Tally* tally = nullptr);
    void send_error(std::int32_t id, std::int32_t code, std::string_view message);
    void send_rows(DepthSubscription& sub, std::span<const RowChange> rows);
    void end_depth(std::int32_t req_id, std::string_view reason);
    void end_ticks(std::int32_t req_id, std::string_view reason);
    void end_market_data_subscription(std::int32_t req_id, std::string_view reason);
    // The market data's ticks: every figure at once (a new subscriber, or one catching up after
    // a pause), one trade's, one change of the touch's.
    void send_figures(MarketDataSubscription& sub);
    void send_trade_ticks(MarketDataSubscription& sub, const TradePrint& trade);
    void send_touch_ticks(MarketDataSubscription& sub, const Touch& touch);
    // The pauses of the market data (fault_schedules.hpp): `changes` more live depth changes
    // went out; a pause that begins or ends is told to the client.
    void count_pauses(std::uint64_t changes);
    void begin_pause(PauseKind kind);
    void end_pause(PauseKind kind);
    bool paused() const noexcept;
    // After data the client missed: each depth subscription starts again from the market's rows
    // (317 and the rows), each market-data subscription gets every figure.
    void refresh_streams();
    void log_ended();
    void end_market_data(std::string_view reason);
    void check_connectivity();
    void send_connectivity(std::int32_t code);
    void flood_step(DepthSubscription& sub);
    // In scripted mode a request plays the blocks of its trigger, its id first kept in `noted`;
    // false when the session is not scripted.
    bool scripted(Trigger trigger, std::int32_t req_id,
                  std::optional<std::int64_t>* noted = nullptr);
    void play(const ScriptBlock& block, std::optional<std::int64_t> req);
    void close(std::string reason, bool after_flush);

    const SimConfig& config_;
    Account& account_;
    MarketBoard& markets_;
    std::uint64_t id_;
    std::string peer_;
    State state_ = State::handshake;
    int version_ = ibkr::max_server_version;
    std::optional<std::int32_t> client_id_;
    std::optional<Ending> ending_;
    Outbox out_;

    MessageRate rate_;
    // When the request being handled arrived.
    Clock::time_point now_{};
    // Every frame made, whether or not it reached the client: the connectivity notices are
    // scheduled by what the gateway does.
    std::uint64_t frames_made_ = 0;
    ConnectivitySchedule connectivity_;
    // Between 1100 and 1101/1102 the gateway has lost its market: nothing streams.
    bool outage_ = false;

    std::map<std::int32_t, DepthSubscription> depth_;
    std::map<std::int32_t, TickSubscription> ticks_;
    std::map<std::int32_t, MarketDataSubscription> market_data_;
    // What reqMarketDataType asked for: 1 live, 2 frozen, 3 delayed, 4 delayed-frozen.
    std::int32_t market_data_type_ = 1;
    std::vector<PauseSchedule> pauses_;
    // Symbols whose market this session holds still for a trading halt.
    std::vector<std::string> held_;
    std::vector<EndedStream> ended_;
    ScriptContext script_;
    std::vector<RowChange> scratch_;
    // When the last symbol search arrived.
    std::optional<Clock::time_point> last_search_;
    // This client's colour-group subscriptions: request id to group.
    std::map<std::int32_t, int> groups_;
};

}  // namespace tavrin::sim
