#include "feed_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "ibkr/error.hpp"
#include "ibkr/session.hpp"

namespace tavrin::gui {

std::chrono::milliseconds retry_delay(const FeedTimings& timings, int retries) noexcept {
    auto delay = timings.first_retry;
    for (int i = 0; i < retries && delay < timings.max_retry; ++i) {
        delay *= 2;
    }
    return std::min(delay, timings.max_retry);
}

namespace feed {

namespace {

// The gateway's answer to this very request: asking again changes nothing.
bool is_refusal(const Error& error) {
    return error.code == ibkr::Errc::rejected;
}

// A word that begins a sentence, written small to go inside one: "Connection" but not "IB".
void lower_initial(std::string& text, std::size_t at) {
    if (text.size() > at + 1 && std::isupper(static_cast<unsigned char>(text[at])) &&
        std::islower(static_cast<unsigned char>(text[at + 1]))) {
        text[at] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
    }
}

// A lower layer's sentence as the clause after "Reconnecting in 1 s — " and the like: "The
// gateway closed the connection" → "gateway closed the connection", "Cannot connect to
// 127.0.0.1:4001: Connection refused" → "cannot connect to 127.0.0.1:4001: connection refused".
// Those texts carry particulars (an address, a limit, the system's own words) that only the layer
// that met the failure knows.
std::string as_clause(std::string text) {
    if (text.starts_with("The ")) {
        text.erase(0, 4);
    }
    lower_initial(text, 0);
    for (auto at = text.find(": "); at != std::string::npos; at = text.find(": ", at + 2)) {
        lower_initial(text, at + 2);
    }
    return text;
}

// A recovering feed's status: what happens next comes first and the cause after it, so that a
// status line cut at its width still says what the viewer is doing; the page shows the whole text
// on hover.
std::string next_then_why(std::string_view next, const std::string& why) {
    return fmt::format("{} — {}", next, as_clause(why));
}

// The gateway's own words of a notice, without the code the client added: "Market data farm
// connection is broken:usfarm".
std::string gateway_words(const Notice& notice) {
    const std::string suffix = fmt::format(" (code {})", notice.code);
    std::string text = notice.text;
    if (text.ends_with(suffix)) {
        text.erase(text.size() - suffix.size());
    }
    return text;
}

// The farm a farm notice names after its last colon ("usfarm"); empty when it names none.
std::string farm_of(const std::string& words) {
    const auto colon = words.rfind(':');
    return colon == std::string::npos ? std::string() : words.substr(colon + 1);
}

// 1100: the gateway lost its link to the broker; 1101 and 1102: restored.
bool is_link_notice(int code) {
    return code == 1100 || code == 1101 || code == 1102;
}

constexpr int farm_broken = 2103;
constexpr int farm_ok = 2104;
constexpr int competing_session = 10197;

}  // namespace

std::string_view name(FeedState state) noexcept {
    switch (state) {
        case FeedState::live:
            return "live";
        case FeedState::halted:
            return "halted";
        case FeedState::connecting:
            return "connecting";
        case FeedState::reconnecting:
            return "reconnecting";
        case FeedState::resubscribing:
            return "resubscribing";
        case FeedState::interrupted:
            return "interrupted";
        case FeedState::ended:
            return "ended";
    }
    return "ended";
}

struct Policy::Out {
    Time now;
    std::vector<Action> actions;

    void log(log::Level level, std::string text) {
        actions.emplace_back(Log{level, std::move(text)});
    }
};

Policy::Policy(std::string symbol, std::string address, FeedTimings timings)
    : symbol_(std::move(symbol)), address_(std::move(address)), timings_(timings) {}

std::vector<Action> Policy::step(const Input& input, Time now) {
    Out out{now, {}};
    if (stage_ != Stage::finished) {
        std::visit([&](const auto& happened) { on(happened, out); }, input);
    }
    return std::move(out.actions);
}

std::optional<Time> Policy::deadline() const noexcept {
    switch (stage_) {
        case Stage::waiting:
            return reconnect_at_;
        case Stage::watching:
            return resubscribe_at_ ? std::min(*resubscribe_at_, next_health_) : next_health_;
        default:
            return std::nullopt;
    }
}

void Policy::on(const Start&, Out& out) {
    if (stage_ == Stage::idle) {
        stage_ = Stage::opening;
        out.actions.emplace_back(Connect{});
    }
}

void Policy::on(const Opened&, Out& out) {
    if (stage_ == Stage::opening) {
        stage_ = Stage::looking_up;
        out.actions.emplace_back(LookUp{});
    }
}

void Policy::on(const OpenFailed& failed, Out& out) {
    if (stage_ != Stage::opening) {
        return;
    }
    const Error& error = failed.error;
    if (!answered_) {
        // A limit's text says all; other failures say what failed in front.
        out.actions.emplace_back(
            AnswerStart{Error{error.code == ibkr::Errc::timed_out
                                  ? error.message
                                  : fmt::format("IBKR connect failed: {}", error.message),
                              error.code}});
        finish(out);
        return;
    }
    out.log(log::Level::Warn,
            fmt::format("Reconnection to {} failed: {}", address_, error.message));
    retry_later(error.message, out);
}

void Policy::on(const LookedUp& found, Out& out) {
    if (stage_ != Stage::looking_up) {
        return;
    }
    if (!answered_ && found.company) {
        out.actions.emplace_back(ShowCompany{*found.company});
    }
    if (!answered_) {
        out.actions.emplace_back(ChooseRows{});
    }
    // A reconnection builds the book again from the new snapshot; the first stream of a start
    // has the fresh book of the start.
    out.actions.emplace_back(Subscribe{Stream::depth, answered_});
    out.actions.emplace_back(Subscribe{Stream::trades});
    out.actions.emplace_back(Subscribe{Stream::market});
    if (!answered_) {
        out.actions.emplace_back(AnswerStart{});
        answered_ = true;
    } else {
        out.log(log::Level::Info,
                fmt::format("Reconnected to {}; {} subscribed again", address_, symbol_));
    }
    attempt_ = 0;
    tape_note_.reset();
    // What waited for the old connection went with it.
    resubscribe_at_.reset();
    resubscribe_depth_ = resubscribe_trades_ = resubscribe_market_ = false;
    // The farms and the competing session were this connection's; a new one starts clean.
    link_down_ = false;
    broken_farms_.clear();
    competing_ = false;
    stage_ = Stage::watching;
    next_health_ = out.now + timings_.health_period;
    last_report_ = report_window_start_ = out.now;
    go_live(out);
}

void Policy::on(const LookupFailed& failed, Out& out) {
    if (stage_ != Stage::looking_up) {
        return;
    }
    const Error& error = failed.error;
    out.actions.emplace_back(Release{});
    if (is_refusal(error)) {
        // The gateway does not know the symbol.
        out.actions.emplace_back(EndFeed{error.message});
    }
    if (!answered_) {
        out.actions.emplace_back(AnswerStart{error});
        finish(out);
    } else if (is_refusal(error)) {
        finish(out);
    } else {
        retry_later(fmt::format("Connection lost: {}", as_clause(error.message)), out);
    }
}

void Policy::on(const StreamEnded& ended, Out& out) {
    if (stage_ != Stage::watching) {
        return;
    }
    const Error& why = ended.why;
    if (ended.stream == Stream::market) {
        // The figures beside the book are the gateway's extra: without them the book and the
        // tape are as good as ever, so the feed goes on and the figures show nothing.
        if (is_refusal(why)) {
            out.log(log::Level::Warn,
                    fmt::format("No session figures for {}: {}", symbol_, why.message));
        }
        return;
    }
    if (ended.stream == Stream::trades) {
        // The ladder is still live; only the tape is not. Any other end of the tape comes with
        // the end of the connection, which the connection's own end reports.
        if (is_refusal(why)) {
            tape_note_ = fmt::format("Trades refused: {}", why.message);
            if (state_ == FeedState::live) {
                publish(FeedState::live, tape_note_, out);
            }
        }
        return;
    }
    if (why.code == ibkr::Errc::halted) {
        resubscribe_depth_ = true;
        resubscribe_at_ = out.now + next_pause();
        out.log(log::Level::Warn,
                fmt::format("Depth for {} halted by the gateway; re-subscribing", symbol_));
        publish(FeedState::resubscribing,
                next_then_why("Re-subscribing", "Depth halted by the gateway (316)"), out);
    } else if (is_refusal(why)) {
        out.actions.emplace_back(Release{});
        out.actions.emplace_back(EndFeed{why.message});
        finish(out);
    } else {
        lost(why.message.empty() ? std::string("The market depth stream ended") : why.message, out);
    }
}

void Policy::on(const ConnectionClosed& closed, Out& out) {
    if (stage_ == Stage::watching) {
        lost(closed.why.message, out);
    }
}

void Policy::on(const Notice& notice, Out& out) {
    if (stage_ != Stage::watching) {
        return;
    }
    if (!is_link_notice(notice.code)) {
        on_farm_notice(notice, out);
        return;
    }
    if (notice.code == 1100) {
        link_down_ = true;
        publish(FeedState::interrupted,
                next_then_why("Waiting for the gateway to reconnect to IB", notice.text), out);
        return;
    }
    link_down_ = false;
    // 1101: the subscriptions are gone. 1102: they are said to be kept, but what came while the
    // link was down may be missing: a new snapshot is the only sure book.
    resubscribe_depth_ = true;
    resubscribe_trades_ = true;
    resubscribe_market_ = true;
    if (!resubscribe_at_) {
        resubscribe_at_ = out.now + next_pause();
    }
    publish(FeedState::resubscribing, next_then_why("Re-subscribing", notice.text), out);
    // The streams whose data is gone go now; their new requests wait for the pause.
    out.actions.emplace_back(StopStream{Stream::depth});
    out.actions.emplace_back(StopStream{Stream::trades});
    out.actions.emplace_back(StopStream{Stream::market});
}

// The socket stays up through all of these, so without them a stopped book would look live.
// The history and security-definition farms (2105/2106, 2157/2158) serve no stream of the feed,
// and a farm merely idle or connecting (2107, 2108, 2119) serves as before: the session's log
// line is all they get.
void Policy::on_farm_notice(const Notice& notice, Out& out) {
    const std::string words = gateway_words(notice);
    if (notice.code == farm_broken) {
        broken_farms_.insert(farm_of(words));
        // "…is broken:usfarm" → "…is broken (usfarm)"
        const auto colon = words.rfind(':');
        farm_reason_ = colon == std::string::npos
                           ? words
                           : fmt::format("{} ({})", words.substr(0, colon), farm_of(words));
        out.log(log::Level::Warn,
                fmt::format("{}: the book of {} has stopped", farm_reason_, symbol_));
    } else if (notice.code == farm_ok) {
        // The OK notices every connection starts with change nothing.
        if (broken_farms_.erase(farm_of(words)) == 0 || !broken_farms_.empty()) {
            return;
        }
        // What the farm sent before it broke is all the book holds: a new snapshot, as after a
        // restored link, replaces it.
        out.log(log::Level::Info,
                fmt::format("{}; asking for the depth of {} anew", words, symbol_));
        if (!resubscribe_depth_) {
            out.actions.emplace_back(StopStream{Stream::depth});
            out.actions.emplace_back(Subscribe{Stream::depth, true});
        }
        if (streams_running()) {
            go_live(out);
        }
        return;
    } else if (notice.code == competing_session) {
        competing_ = true;
        competing_since_ = out.now;
        competing_reason_ = words;
        out.log(log::Level::Warn, fmt::format("{}: the data of {} has stopped", words, symbol_));
    } else {
        return;
    }
    if (streams_running()) {
        show_market(out);
    }
}

void Policy::on(const TradingStatus& status, Out& out) {
    if (stage_ != Stage::watching) {
        return;
    }
    // Only 1 and 2 are halts; 0 ends one, and -1 (not known, frozen data) says nothing.
    const int kind = status.value == 1.0 ? 1 : status.value == 2.0 ? 2 : 0;
    if (kind == halt_ || (kind == 0 && status.value != 0.0)) {
        return;
    }
    const bool resumed = kind == 0;
    halt_ = kind;
    const std::string_view what = resumed     ? "Trading resumed"
                                  : kind == 1 ? "Trading halted"
                                              : "Trading halted (volatility pause)";
    out.log(resumed ? log::Level::Info : log::Level::Warn, fmt::format("{}: {}", symbol_, what));
    out.actions.emplace_back(MarkTape{std::string(what)});
    // Not a fault: the subscriptions stay as they are and nothing is retried. A farm that is down
    // or a competing session is told before it, and the halt shows once they are over.
    if (streams_running() && broken_farms_.empty() && !competing_) {
        if (resumed) {
            go_live(out);
        } else {
            show_market(out);
        }
    }
}

void Policy::on(const DataFlowed&, Out& out) {
    // Only a report whose whole window came after the competing session began proves that the
    // data is ours again.
    if (stage_ != Stage::watching || !competing_ || report_window_start_ < competing_since_) {
        return;
    }
    competing_ = false;
    out.log(log::Level::Info, fmt::format("Market data for {} flows again", symbol_));
    if (streams_running()) {
        go_live(out);
    }
}

void Policy::on(const Disconnect&, Out& out) {
    out.actions.emplace_back(Release{});
    finish(out);
}

void Policy::on(const Tick&, Out& out) {
    if (stage_ == Stage::waiting && out.now >= reconnect_at_) {
        ++attempt_;
        out.log(log::Level::Info,
                fmt::format("Reconnecting to {} (attempt {})", address_, attempt_));
        publish(FeedState::connecting,
                fmt::format("Reconnecting to {} (attempt {})…", address_, attempt_), out);
        stage_ = Stage::opening;
        out.actions.emplace_back(Connect{});
        return;
    }
    if (stage_ != Stage::watching) {
        return;
    }
    if (resubscribe_at_ && out.now >= *resubscribe_at_) {
        resubscribe_at_.reset();
        out.log(log::Level::Info, fmt::format("Re-subscribing to {}", symbol_));
        if (std::exchange(resubscribe_depth_, false)) {
            out.actions.emplace_back(Subscribe{Stream::depth, true});
        }
        if (std::exchange(resubscribe_trades_, false)) {
            tape_note_.reset();
            out.actions.emplace_back(Subscribe{Stream::trades});
        }
        if (std::exchange(resubscribe_market_, false)) {
            out.actions.emplace_back(Subscribe{Stream::market});
        }
        go_live(out);
    }
    if (out.now >= next_health_) {
        next_health_ = out.now + timings_.health_period;
        if (state_ == FeedState::live && out.now - live_since_ >= timings_.stable_after) {
            pauses_ = 0;
        }
        report_window_start_ = std::exchange(last_report_, out.now);
        out.actions.emplace_back(ReportHealth{});
    }
}

void Policy::lost(const std::string& what, Out& out) {
    out.log(log::Level::Warn, fmt::format("Connection to {} lost: {}", address_, what));
    out.actions.emplace_back(Release{});
    retry_later(fmt::format("Connection lost: {}", as_clause(what)), out);
}

void Policy::retry_later(const std::string& what, Out& out) {
    const auto pause = next_pause();
    reconnect_at_ = out.now + pause;
    stage_ = Stage::waiting;
    publish(FeedState::reconnecting,
            next_then_why(fmt::format("Reconnecting in {}", ibkr::in_seconds(pause)), what), out);
}

void Policy::finish(Out& out) {
    stage_ = Stage::finished;
    out.actions.emplace_back(Finish{});
}

void Policy::go_live(Out& out) {
    live_since_ = out.now;
    show_market(out);
}

void Policy::show_market(Out& out) {
    if (!broken_farms_.empty()) {
        publish(FeedState::interrupted, farm_reason_, out);
    } else if (competing_) {
        publish(FeedState::interrupted, competing_reason_, out);
    } else if (halt_ != 0) {
        publish(
            FeedState::halted,
            fmt::format("{}: trading halted{}", symbol_, halt_ == 2 ? " (volatility pause)" : ""),
            out);
    } else {
        publish(FeedState::live, tape_note_, out);
    }
}

void Policy::publish(FeedState state, std::optional<std::string> reason, Out& out) {
    state_ = state;
    out.actions.emplace_back(Publish{state, std::move(reason)});
}

std::chrono::milliseconds Policy::next_pause() {
    return retry_delay(timings_, pauses_++);
}

}  // namespace feed
}  // namespace tavrin::gui
