#pragma once
// The JSON records exchanged with the page. Serialisation is compact, members in declaration
// order, every optional present (null when empty), integers as integers, doubles in the
// shortest form that reads back (whole values keep ".0"), NaN and infinities as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "book.hpp"
#include "ibkr/types.hpp"

namespace tavrin {

struct CompanyInfoPayload {
    std::string long_name;
    std::string industry;
    std::string category;
    friend bool operator==(const CompanyInfoPayload&, const CompanyInfoPayload&) = default;
};

struct StatePayload {
    std::optional<std::string> symbol;
    bool connected = false;
    std::uint64_t depth = 0;
    std::int32_t ibkr_rows = 0;
    std::optional<CompanyInfoPayload> company_info;
    // Kept between runs; the page shows them as its check boxes.
    bool stats = true;
    bool always_on_top = false;
    // Kept between runs; the page's settings panel: "normal" or "colour-blind", and the size in
    // shares from which a trade is a large print.
    std::string palette = "normal";
    std::int64_t large_print_threshold = 1000;
};

struct ConnectionStatusPayload {
    bool connected = false;
    std::optional<std::string> symbol;
    std::int32_t ibkr_rows = 0;
};

// "feed-status": whether the ladder is being fed live, and if not, why and what happens next.
// `state` is one of "live", "connecting" (an automatic reconnection attempt is under way),
// "reconnecting" (lost; waiting before the next attempt), "resubscribing" (316, 1101 or 1102 on a
// live connection), "interrupted" (1100: the gateway lost the broker) and "ended" (for good, no
// retry). `reason`: while not live, the whole text for the status line; while live, null or a
// note to show beside the symbol (trades refused on their own). `message_rate`: gateway messages
// per second over the last second; `last_message_age_ms`: since the last one (null when there is
// no connection or nothing has arrived on it).
struct FeedStatusPayload {
    std::optional<std::string> symbol;
    bool live = false;
    std::string state;
    std::optional<std::string> reason;
    double message_rate = 0.0;
    std::optional<std::int64_t> last_message_age_ms;
    friend bool operator==(const FeedStatusPayload&, const FeedStatusPayload&) = default;
};

struct DepthUpdatePayload {
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
    std::optional<double> spread;
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    std::uint64_t update_count = 0;
    double pressure = 1.0;
    std::optional<double> pressure_z;
    double cumulative_delta = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
};

// "session-figures": the symbol's day as the gateway's market data tells it. Each figure is null
// until the gateway has given it: `last` trade price, `change` against the previous close and
// `change_percent` of it, `volume` in shares, the gateway's `vwap`, the day's `low` and `high`.
// `delayed`: the gateway serves delayed data, not live.
struct SessionFiguresPayload {
    std::optional<double> last;
    std::optional<double> change;
    std::optional<double> change_percent;
    std::optional<std::int64_t> volume;
    std::optional<double> vwap;
    std::optional<double> low;
    std::optional<double> high;
    bool delayed = false;
    friend bool operator==(const SessionFiguresPayload&, const SessionFiguresPayload&) = default;
};

// "tape-marker": a row about the tape itself. `time`: UTC time of day, hh:mm:ss, of what it marks.
struct TapeMarkerPayload {
    std::string time;
    std::string text;
    friend bool operator==(const TapeMarkerPayload&, const TapeMarkerPayload&) = default;
};

// "tape-history": trades from the gateway's history, oldest first, each as "trade-update" has it.
struct TapeHistoryPayload {
    std::vector<ibkr::TradeUpdate> trades;
    friend bool operator==(const TapeHistoryPayload&, const TapeHistoryPayload&) = default;
};

std::string to_json(const CompanyInfoPayload&);
std::string to_json(const StatePayload&);
std::string to_json(const ConnectionStatusPayload&);
std::string to_json(const FeedStatusPayload&);
std::string to_json(const AggregatedLevel&);
std::string to_json(const DepthUpdatePayload&);
std::string to_json(const ibkr::TradeUpdate&);
std::string to_json(const SessionFiguresPayload&);
std::string to_json(const TapeMarkerPayload&);
std::string to_json(const TapeHistoryPayload&);

}  // namespace tavrin
