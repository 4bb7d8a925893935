#pragma once
// The gateway's history of trades: which of a market's past trades answer a request, how a
// request's date-times read, and the pacing rules of the historical farm. Pure: the trades and
// the times come in.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/messages.hpp"
#include "market.hpp"
#include "result.hpp"

namespace tavrin::sim {

// The gateway's texts for history requests (code 162 unless said).
namespace history_text {
constexpr std::string_view farm = "Historical Market Data Service error message:";
constexpr std::string_view pacing = "Historical data request pacing violation";
constexpr std::string_view permissions = "No market data permissions for NASDAQ STK";
// Then "<SYMBOL>@SMART Trades".
constexpr std::string_view no_data = "HMDS query returned no data: ";
// Code 386.
constexpr std::string_view duplicate = "Duplicate ticker ID for API historical data query";
}  // namespace history_text

// A request's date-time in Unix seconds: "yyyymmdd-hh:mm:ss" (UTC), or "yyyymmdd hh:mm:ss" with
// the zone UTC or GMT. Other zones are not known here; an empty text is no time at all.
Result<std::optional<std::int64_t>> parse_request_time(std::string_view text);

// The trades that answer a TRADES request, oldest first, from `history` (oldest first): the
// newest `count` up to `end`, or the oldest `count` from `start` on, never past `now`; the second
// at the far edge of the window is completed, so an answer may hold more than `count`.
std::vector<ibkr::HistoricalTickLast> select_trades(const std::deque<TradePrint>& history,
                                                    std::optional<std::int64_t> start,
                                                    std::optional<std::int64_t> end,
                                                    std::int32_t count, std::int64_t now);

// The historical farm's pacing, as documented for small bars and assumed for ticks: no
// identical request within 15 s, fewer than six for the same contract and kind within 2 s, at
// most 60 in any 10 minutes.
class HistoryPacing {
public:
    using Clock = std::chrono::steady_clock;
    // True when the request may be served; it then counts.
    bool admit(const ibkr::ReqHistoricalTicks& request, Clock::time_point now);

private:
    struct Asked {
        Clock::time_point at;
        std::string same_contract;  // contract and kind
        std::string identical;      // the whole request but its id
    };
    std::deque<Asked> asked_;
};

}  // namespace tavrin::sim
