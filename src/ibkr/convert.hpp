#pragma once
// From the gateway's numbers to the records the rest of the program keeps.
#include <cstdint>
#include <string>

#include "book.hpp"
#include "ibkr/messages.hpp"
#include "ibkr/types.hpp"

namespace tavrin::ibkr {

// Shares from the gateway's decimal: toward zero, saturating at the 64-bit limits, NaN (an unset
// size) as 0.
std::int64_t to_shares(double size) noexcept;

// 0 insert, 2 delete, anything else update; 1 bid, anything else ask.
DepthOperation to_operation(std::int32_t operation) noexcept;
Side to_side(std::int32_t side) noexcept;

DepthUpdate to_depth_update(const MarketDepth& m);
DepthUpdate to_depth_update(MarketDepthL2&& m);

// "hh:mm:ss" of a Unix time, read as UTC whatever the machine's time zone.
std::string utc_time_of_day(std::int64_t unix_seconds);

// "yyyymmdd-hh:mm:ss" of a Unix time: the UTC form of the gateway's date-time fields.
std::string utc_date_time(std::int64_t unix_seconds);

TradeUpdate to_trade_update(TickByTickLast&& m);
TradeUpdate to_trade_update(HistoricalTickLast&& m);

}  // namespace tavrin::ibkr
