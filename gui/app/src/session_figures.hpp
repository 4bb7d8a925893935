#pragma once
// The symbol's day beside the book: last price, change against the previous close, volume,
// VWAP, low and high, gathered from the gateway's market-data ticks as they come. Pure: records
// in, figures out, so a table of ticks can test it.
#include <optional>

#include "ibkr/messages.hpp"
#include "payloads.hpp"

namespace tavrin::gui {

class SessionFigures {
public:
    // Takes one record of the market-data stream; true when a figure changed.
    bool apply(const ibkr::MarketDataRecord& record);
    const SessionFiguresPayload& figures() const noexcept { return figures_; }

private:
    void derive();

    std::optional<double> close_;
    SessionFiguresPayload figures_;
};

// The trading status a record carries (tick 49: 1 halted, 2 volatility pause, 0 trading, -1 not
// known), or nothing when it carries none.
std::optional<double> trading_status(const ibkr::MarketDataRecord& record) noexcept;

}  // namespace tavrin::gui
