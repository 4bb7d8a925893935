#pragma once
// Where the tape's history meets its live stream. At a feed start the tape begins with the
// symbol's latest trades from the gateway's history; after a reconnection or a re-subscription,
// history fills the hole between the last trade on the tape and the first live one. Either way,
// the live trades that arrive before history has answered are held, so the tape stays in time
// order, and a trade that both history and the live stream report is drawn once.
//
// The gateway stamps trades to the second, with no sequence number, and several trades of one
// second can be alike in every field. So a trade is known by its second, price, size and exchange,
// and alike trades are counted, not merged: two alike trades in history and one of them live
// give two rows. Pure: trades and times in, what to draw out.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ibkr/types.hpp"
#include "payloads.hpp"
#include "result.hpp"

namespace tavrin::gui::tape {

// The newest second on the tape: its trades as drawn, oldest first.
struct TapeEnd {
    std::int64_t time = 0;
    std::vector<ibkr::TradeUpdate> trades;
    friend bool operator==(const TapeEnd&, const TapeEnd&) = default;
};

// What the tape of one feed has shown last, kept across its subscriptions: where the next one's
// history has to start from. Shared between the feed and the trade loop of the moment.
class TapeTail {
public:
    void shown(const ibkr::TradeUpdate& trade);
    std::optional<TapeEnd> end() const;

private:
    mutable std::mutex mutex_;
    std::optional<TapeEnd> end_;
};

// What to put on the tape once history has answered, in this order: a marker (trades left out,
// or history not available), the trades from history, then the live trades held meanwhile.
struct Fill {
    std::optional<TapeMarkerPayload> marker;
    std::vector<ibkr::TradeUpdate> history;
    std::vector<ibkr::TradeUpdate> live;
    friend bool operator==(const Fill&, const Fill&) = default;
};

// The join of one trade subscription with history.
class Seam {
public:
    // `end`: the tape's newest second before this subscription, none at a feed start. `now`:
    // Unix seconds, taken once the live stream has been asked for. `rows`: the tape's length.
    Seam(std::optional<TapeEnd> end, std::int64_t now, std::size_t rows);

    // What to ask history for: up to now, as many trades as the tape shows at a start, or as the
    // gateway gives at once for a hole.
    ibkr::TradeHistoryWindow window() const;

    // A live trade: the trades to draw now. Nothing while history has not answered (the trade
    // is held), and nothing for a trade that history has drawn already.
    std::vector<ibkr::TradeUpdate> live(ibkr::TradeUpdate trade);

    // History's answer, oldest first, or why there is none.
    Fill answered(Result<std::vector<ibkr::TradeUpdate>> answer);

    bool waiting() const noexcept { return waiting_; }

private:
    bool drawn_by_history(const ibkr::TradeUpdate& trade);

    std::optional<TapeEnd> end_;
    std::int64_t now_;
    std::size_t rows_;
    bool waiting_ = true;
    std::vector<ibkr::TradeUpdate> held_;
    // History's trades of its last seconds that live trades may repeat, and the newest second.
    std::vector<ibkr::TradeUpdate> overlap_;
    std::int64_t history_until_ = 0;
};

}  // namespace tavrin::gui::tape
