#pragma once
// One API client as the gateway serves it, free of sockets: request payloads and the time go in,
// whole frames come out in `outbox()`. It holds the handshake, the log-in, the account's
// allowances and the message-rate rule, the subscriptions with their streams, and the gateway's
// own faults (taken ids, refused depth, resets, halts, floods); the connection around it moves
// the frames and closes when `ending()` says so.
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
#include "fanout.hpp"
#include "ibkr/messages.hpp"
#include "market.hpp"
#include "script.hpp"

namespace tavrin::sim {

class GatewaySession final : public MarketWatcher {
public:
    using Clock = std::chrono::steady_clock;

    GatewaySession(const SimConfig& config, Account& account, MarketBoard& markets,
                   std::uint64_t id, std::string peer);
    ~GatewaySession();
    GatewaySession(const GatewaySession&) = delete;
    GatewaySession& operator=(const GatewaySession&) = delete;

    // One frame payload from the client; the first is its version range.
    void receive(std::string_view payload, Clock::time_point now);
    // A control block of the script, played as if its trigger had come from this client.
    void play_control(const ScriptBlock& block);

    // Frames for the client, whole and in order; the caller takes them out.
    std::string& outbox() noexcept { return out_; }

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
    // Frames taken from the outbox that never reached the client: they come off the counts.
    void withdraw(std::string_view frames);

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
        std::uint64_t frames = 0;        // every row frame, for the flood count
        std::optional<ClientRows> client_rows;
        // Shared so that a flood step keeps its market while a halt ends the subscription.
        std::shared_ptr<Market> flood_market;
        std::uint64_t flood_steps = 0;
        bool flood_done = false;
    };
    struct TickSubscription {
        std::int32_t req_id = 0;
        std::string symbol;
        int tick_type = 2;  // 1 Last, 2 AllLast, 3 BidAsk, 4 MidPoint
        bool ignore_size = false;
        std::optional<Touch> last_touch;  // what the last quote tick said
        std::uint64_t sent = 0;
    };
    // Where the session is in the connectivity notices of its configuration.
    struct Connectivity {
        std::uint64_t next_after = 0;  // the sequence starts once this many frames are out
        std::size_t next = 0;          // the notice to send next; 0 while waiting for frames
        bool needs_time = false;       // a notice went out between clock readings
        std::optional<Clock::time_point> due;
    };

    void handle_handshake(std::string_view payload);
    void handle(const ibkr::StartApi& m);
    void handle(const ibkr::ReqContractDetails& m);
    void handle(const ibkr::ReqMktDepth& m);
    void handle(const ibkr::CancelMktDepth& m);
    void handle(const ibkr::ReqTickByTickData& m);
    void handle(const ibkr::CancelTickByTickData& m);
    void handle(const ibkr::UnknownClientMessage& m);

    // The listing a stock request names, or nullptr once the request has been answered with 200.
    const Listing* listing_for(std::int32_t req_id, const ibkr::Contract& contract);
    void send(const std::string& frame);
    void send_error(std::int32_t id, std::int32_t code, std::string_view message);
    void send_rows(DepthSubscription& sub, std::span<const RowChange> rows);
    void end_depth(std::int32_t req_id, std::string_view reason);
    void end_ticks(std::int32_t req_id, std::string_view reason);
    void log_ended(const DepthSubscription& sub, std::string_view reason) const;
    void end_market_data(std::string_view reason);
    void check_connectivity();
    void restart_connectivity();
    void send_connectivity(std::int32_t code);
    void flood_step(DepthSubscription& sub);
    void play(const ScriptBlock& block, std::optional<std::int64_t> req);
    void play_trigger(Trigger trigger, std::int64_t req);
    void count_against_rate(Clock::time_point now);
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
    std::string out_;

    Clock::time_point rate_window_start_{};
    std::size_t rate_window_count_ = 0;

    std::uint64_t frames_sent_ = 0;
    Connectivity connectivity_;
    // Between 1100 and 1101/1102 the gateway has lost its market: nothing streams.
    bool outage_ = false;

    std::map<std::int32_t, DepthSubscription> depth_;
    std::map<std::int32_t, TickSubscription> ticks_;
    ScriptContext script_;
    std::vector<RowChange> scratch_;
};

}  // namespace tavrin::sim
