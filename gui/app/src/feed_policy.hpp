#pragma once
// What the live feed does about what happens to it: events and the time in, actions out. The
// feed's task (feed.cpp) performs the actions and hands back their results; everything it decides
// (when to connect again, when to subscribe again, what the page is told and in which words,
// which refusal ends the feed) is decided here, where a table of events can test it without a
// socket or a clock.
#include <chrono>
#include <cstdint>
#include <optional>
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

enum class Stream { depth, trades };

// What the page is told of the feed ("feed-status" state); only `live` is live.
enum class FeedState { live, connecting, reconnecting, resubscribing, interrupted, ended };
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
// The user's Disconnect or a newer start: the feed ends at once, without a word to the page.
struct Disconnect {};
// Time has passed: whatever fell due by now is done.
struct Tick {};

using Input = std::variant<Start, Opened, OpenFailed, LookedUp, LookupFailed, StreamEnded,
                           ConnectionClosed, Notice, Disconnect, Tick>;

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
// Send "feed-status" again with fresh health figures.
struct ReportHealth {};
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

using Action = std::variant<Connect, LookUp, ShowCompany, ChooseRows, Subscribe, StopStream,
                            Release, AnswerStart, Publish, ReportHealth, EndFeed, Log, Finish>;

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
    void on(const Disconnect&, Out& out);
    void on(const Tick&, Out& out);

    void lost(const std::string& what, Out& out);
    void retry_later(const std::string& what, Out& out);
    void finish(Out& out);
    void go_live(Out& out);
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
    // Why the tape is empty while the ladder is live.
    std::optional<std::string> tape_note_;
};

}  // namespace feed
}  // namespace tavrin::gui
