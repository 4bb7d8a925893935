#include "tape_seam.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ibkr/convert.hpp"

namespace tavrin::gui::tape {

namespace {

// As much as history gives in one answer.
constexpr std::int32_t hole_request = 1000;

bool alike(const ibkr::TradeUpdate& a, const ibkr::TradeUpdate& b) {
    return a.unix_time == b.unix_time && a.price == b.price && a.size == b.size &&
           a.exchange == b.exchange;
}

// Takes one trade alike `trade` out of `trades`; false when there is none.
bool take_alike(std::vector<ibkr::TradeUpdate>& trades, const ibkr::TradeUpdate& trade) {
    const auto it = std::find_if(trades.begin(), trades.end(),
                                 [&](const ibkr::TradeUpdate& t) { return alike(t, trade); });
    if (it == trades.end()) {
        return false;
    }
    trades.erase(it);
    return true;
}

std::string clock(std::int64_t unix_seconds) {
    return ibkr::utc_time_of_day(unix_seconds);
}

}  // namespace

void TapeTail::shown(const ibkr::TradeUpdate& trade) {
    std::lock_guard lock(mutex_);
    if (!end_ || trade.unix_time > end_->time) {
        end_ = TapeEnd{trade.unix_time, {trade}};
    } else if (trade.unix_time == end_->time) {
        end_->trades.push_back(trade);
    }
}

std::optional<TapeEnd> TapeTail::end() const {
    std::lock_guard lock(mutex_);
    return end_;
}

Seam::Seam(std::optional<TapeEnd> end, std::int64_t now, std::size_t rows)
    : end_(std::move(end)), now_(now), rows_(std::max<std::size_t>(rows, 1)) {}

ibkr::TradeHistoryWindow Seam::window() const {
    const auto count = end_ ? hole_request
                            : static_cast<std::int32_t>(std::min<std::size_t>(
                                  rows_, static_cast<std::size_t>(hole_request)));
    return ibkr::TradeHistoryWindow{std::nullopt, now_, count};
}

bool Seam::drawn_by_history(const ibkr::TradeUpdate& trade) {
    if (overlap_.empty()) {
        return false;
    }
    if (trade.unix_time > history_until_) {
        // The live stream has passed history's last second: nothing later can repeat it.
        overlap_.clear();
        return false;
    }
    return take_alike(overlap_, trade);
}

std::vector<ibkr::TradeUpdate> Seam::live(ibkr::TradeUpdate trade) {
    if (waiting_) {
        held_.push_back(std::move(trade));
        return {};
    }
    if (drawn_by_history(trade)) {
        return {};
    }
    std::vector<ibkr::TradeUpdate> now;
    now.push_back(std::move(trade));
    return now;
}

Fill Seam::answered(Result<std::vector<ibkr::TradeUpdate>> answer) {
    Fill fill;
    if (!waiting_) {
        return fill;
    }
    waiting_ = false;
    if (!answer) {
        // The live trades go on where the tape stopped; the marker says what is missing.
        if (end_) {
            const std::int64_t resumed = held_.empty() ? now_ : held_.front().unix_time;
            fill.marker = TapeMarkerPayload{
                clock(resumed), fmt::format("Trades from {} to {} not available: {}",
                                            clock(end_->time), clock(resumed), answer.error())};
        } else {
            fill.marker = TapeMarkerPayload{
                clock(now_), fmt::format("Trade history not available: {}", answer.error())};
        }
        fill.live = std::exchange(held_, {});
        return fill;
    }

    auto& trades = answer.value();
    std::vector<ibkr::TradeUpdate> fresh;
    bool complete = true;
    if (end_) {
        // The gateway completes the second it starts from, so an answer that reaches back to the
        // tape's last second holds the whole hole; so does one shorter than asked for.
        complete = trades.size() < static_cast<std::size_t>(hole_request) ||
                   (!trades.empty() && trades.front().unix_time <= end_->time);
        auto on_tape = end_->trades;
        for (auto& t : trades) {
            if (t.unix_time < end_->time || (t.unix_time == end_->time && take_alike(on_tape, t))) {
                continue;
            }
            fresh.push_back(std::move(t));
        }
    } else {
        fresh = std::move(trades);
    }

    // What the tape cannot show leaves it at the bottom: at a start simply the oldest; in a hole,
    // a marker takes the place of those left out and says how many.
    const std::size_t room = end_ && fresh.size() > rows_ ? rows_ - 1 : rows_;
    if (fresh.size() > room) {
        const auto left_out = fresh.size() - room;
        if (end_) {
            const std::int64_t newest_left_out = fresh[left_out - 1].unix_time;
            fill.marker = TapeMarkerPayload{
                clock(newest_left_out),
                fmt::format("{}{} trade{} from {} to {} left out", complete ? "" : "At least ",
                            left_out, left_out == 1 ? "" : "s", clock(end_->time),
                            clock(newest_left_out))};
        }
        fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(left_out));
    }

    // The held live trades that history reported too are drawn once, from history.
    overlap_ = fresh;
    history_until_ = fresh.empty() ? 0 : fresh.back().unix_time;
    for (auto& t : held_) {
        if (!drawn_by_history(t)) {
            fill.live.push_back(std::move(t));
        }
    }
    held_.clear();
    fill.history = std::move(fresh);
    return fill;
}

}  // namespace tavrin::gui::tape
