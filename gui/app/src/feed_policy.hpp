#pragma once
// What the live feed does about what happens to it: events and the time in, actions out. The
// feed's task (feed.cpp) performs the actions and hands back their results; everything it decides
// (when to connect again, when to subscribe again, what the page is told and in which words,
// which refusal ends the feed) is decided here, where a table of events can test it without a
// socket or a clock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ibkr/types.hpp"
#include "log.hpp"
#include "result.hpp"

namespace tavrin::gui {

// How long the live feed waits, and for what. Tests shorten them; the program uses these.
struct FeedTimings {
    ibkr::SessionLimits session{};
    // After a loss, the first new attempt (or re-subscription) comes after `first_retry`; each
    // further one waits twice as long as the one before, up to `max_retry`.
    std::chrono::milliseconds first_retry{1'000};
    std::chrono::milliseconds max_retry{30'000};
    // A feed live this long has recovered: the next loss starts from `first_retry` again.
    std::chrono::milliseconds stable_after{30'000};
    // How often a running feed reports its health.
    std::chrono::milliseconds health_period{1'000};
};

// The wait before the retry that follows `retries` earlier ones without a recovery in between.
std::chrono::milliseconds retry_delay(const FeedTimings& timings, int retries) noexcept;

namespace feed {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// The depth, the trades, and the market data (the session's figures and the trading status).
enum class Stream { depth, trades, market };

// What the page is told of the feed ("feed-status" state); only `live` is live. `halted`: the
// exchange has stopped trading the symbol; the feed is sound and the book is the last one.
enum class FeedState { live, halted, connecting, reconnecting, resubscribing, interrupted, ended };
std::string_view name(FeedState state) noexcept;

// ---- What happened ----

struct Start {};
struct Opened {};
struct OpenFailed {
    Error error;
};
struct LookedUp {
    std::optional<ibkr::CompanyInfo> company;
};
struct LookupFailed {
    Error error;
};
// A stream of the current connection ended by itself, with the code and text its producer gave
// (both empty when it gave none).
struct StreamEnded {
    Stream stream = Stream::depth;
    Error why;
};
// The connection's notice stream closed: the connection has ended, for the reason given.
struct ConnectionClosed {
    Error why;
};
using Notice = ibkr::ConnectivityNotice;
// The trading status of the current market-data subscription (tick 49): 1 a regulatory halt,
// 2 a volatility pause, 0 trading, -1 not known.
struct TradingStatus {
    double value = 0.0;
};
// Depth changes arrived between the last two health reports.
struct DataFlowed {};
// The user's Disconnect or a newer start: the feed ends at once, without a word to the page.
struct Disconnect {};
// Time has passed: whatever fell due by now is done.
struct Tick {};

using Input = std::variant<Start, Opened, OpenFailed, LookedUp, LookupFailed, StreamEnded,
                           ConnectionClosed, Notice, TradingStatus, DataFlowed, Disconnect, Tick>;

// ---- What to do ----

// Open a connection; answer with Opened or OpenFailed.
struct Connect {};
// Ask for the symbol's contract details on it; answer with LookedUp or LookupFailed.
struct LookUp {};
// Keep the company found at the start and send it to the page.
struct ShowCompany {
    ibkr::CompanyInfo company;
};
// Settle the depth rows to request for this feed (once, at its start).
struct ChooseRows {};
// Start a stream and its publishing loop. With `rebuilds_book`, the new snapshot replaces the
// book the page still shows.
struct Subscribe {
    Stream stream = Stream::depth;
    bool rebuilds_book = false;
};
// Stop a stream's loop, which cancels its subscription; a stream already ended is left alone.
struct StopStream {
    Stream stream = Stream::depth;
};
// Stop both loops and let go of the connection.
struct Release {};
// Answer the start: the feed is up (connected, told to the page, titled) or the failure.
struct AnswerStart {
    std::optional<Error> failure;
};
// Send "feed-status" with this state and reason, and the connection's health.
struct Publish {
    FeedState state = FeedState::live;
    std::optional<std::string> reason;
};
// Send "feed-status" again with fresh health figures; answer with DataFlowed when depth changes
// arrived since the last report.
struct ReportHealth {};
// Put a marker row on the tape, with the time of day: what happened to trading, in its place
// among the trades.
struct MarkTape {
    std::string text;
};
// Tell the page the feed has ended for good, and why.
struct EndFeed {
    std::string reason;
};
struct Log {
    log::Level level = log::Level::Info;
    std::string text;
};
// The feed's task ends.
struct Finish {};

using Action =
    std::variant<Connect, LookUp, ShowCompany, ChooseRows, Subscribe, StopStream, Release,
                 AnswerStart, Publish, ReportHealth, MarkTape, EndFeed, Log, Finish>;

// The feed of one symbol at one gateway, from its start to its end.
class Policy {
public:
    Policy(std::string symbol, std::string address, FeedTimings timings);

    std::vector<Action> step(const Input& input, Time now);

    // When the policy wants a Tick; nothing while it waits only for events or answers.
    std::optional<Time> deadline() const noexcept;

private:
    // Where the feed is in its round: opening a connection, looking the symbol up on it,
    // watching it (live or recovering on it), waiting to connect again, or done.
    enum class Stage { idle, opening, looking_up, watching, waiting, finished };

    struct Out;
    void on(const Start&, Out& out);
    void on(const Opened&, Out& out);
    void on(const OpenFailed& failed, Out& out);
    void on(const LookedUp& found, Out& out);
    void on(const LookupFailed& failed, Out& out);
    void on(const StreamEnded& ended, Out& out);
    void on(const ConnectionClosed& closed, Out& out);
    void on(const Notice& notice, Out& out);
    void on(const TradingStatus& status, Out& out);
    void on(const DataFlowed&, Out& out);
    void on_farm_notice(const Notice& notice, Out& out);
    void on(const Disconnect&, Out& out);
    void on(const Tick&, Out& out);

    void lost(const std::string& what, Out& out);
    void retry_later(const std::string& what, Out& out);
    void finish(Out& out);
    void go_live(Out& out);
    // Shows what the market allows of a feed whose streams run: interrupted while a farm is down
    // or another session holds the data, halted while trading is, else live.
    void show_market(Out& out);
    // Neither a re-subscription nor the gateway's lost link stands before the market's own state.
    bool streams_running() const noexcept { return !resubscribe_at_ && !link_down_; }
    void publish(FeedState state, std::optional<std::string> reason, Out& out);
    std::chrono::milliseconds next_pause();

    const std::string symbol_;
    const std::string address_;
    const FeedTimings timings_;

    Stage stage_ = Stage::idle;
    // Until the start is answered, a failure is the start's; afterwards it is recovered from.
    bool answered_ = false;
    FeedState state_ = FeedState::connecting;
    // Reconnection attempts since the feed was last live.
    int attempt_ = 0;
    // Pauses taken (reconnections, halts, restored links) since the feed was last live for
    // `stable_after`: one trouble after another waits longer each time, whichever kind.
    int pauses_ = 0;
    Time live_since_{};
    Time next_health_{};
    Time reconnect_at_{};
    std::optional<Time> resubscribe_at_;
    bool resubscribe_depth_ = false;
    bool resubscribe_trades_ = false;
    bool resubscribe_market_ = false;
    // 1100 came and neither 1101 nor 1102 yet.
    bool link_down_ = false;
    // Market-data farms the gateway says are broken (2103 until 2104), and the reason shown.
    std::set<std::string> broken_farms_;
    std::string farm_reason_;
    // Another session of the user holds the market data (10197), since when, and its words.
    bool competing_ = false;
    Time competing_since_{};
    std::string competing_reason_;
    // The last two health reports: depth seen between them counts only when the window began
    // after the competing session did.
    Time last_report_{};
    Time report_window_start_{};
    // The trading halt under way: 0 none, 1 regulatory, 2 volatility pause. Kept through
    // reconnections: the gateway says when it ends.
    int halt_ = 0;
    // Why the tape is empty while the ladder is live.
    std::optional<std::string> tape_note_;
};

}  // namespace feed
}  // namespace tavrin::gui
