#pragma once
// The synthetic market of one symbol: a fair price that walks at random, and several venues
// quoting round lots near it. Each side is the gateway's depth table: rows best-first, changed
// only by insert / update / delete at a position, so every change the market makes is one a
// list-keeping client can apply as it comes.
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "random.hpp"
#include "universe.hpp"

namespace tavrin::sim {

// Wire values of the depth messages.
enum class BookSide : std::uint8_t { Ask = 0, Bid = 1 };
enum class RowOp : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

using VenueId = std::uint8_t;

// Venue codes as smart depth tags its rows.
std::span<const std::string_view> venues();
std::string_view venue_code(VenueId venue);
// The exchange a trade on that venue is printed with.
std::string_view trade_exchange(VenueId venue);
// The trade exchange of prints reported off-exchange.
inline constexpr std::string_view kOffExchange = "FINRA";

// Prices are kept in cents so that ordering and equality are exact; the wire gets the nearest
// double, which prints back as the same decimal.
inline double price_of(std::int64_t ticks) noexcept {
    return static_cast<double>(ticks) / 100.0;
}

struct Row {
    VenueId venue = 0;
    std::int64_t price_ticks = 0;
    std::int64_t size = 0;
    friend bool operator==(const Row&, const Row&) = default;
};

// One change of one side's table. For a delete, `row` is the row that left.
struct RowChange {
    BookSide side = BookSide::Bid;
    std::int32_t position = 0;
    RowOp op = RowOp::Insert;
    Row row;
    friend bool operator==(const RowChange&, const RowChange&) = default;
};

struct TradePrint {
    std::int64_t price_ticks = 0;
    std::int64_t size = 0;
    std::string_view exchange;
    // Unix seconds, stamped by the board that keeps the market (the market has no wall clock):
    // the live stream and the history say the same time for the same trade.
    std::int64_t time = 0;
};

// Receives the market's events in the order they happen. `side_after` is the whole side once
// the change is applied.
class MarketSink {
public:
    virtual void on_change(const RowChange& change, std::span<const Row> side_after) = 0;
    virtual void on_trade(const TradePrint& trade) = 0;

protected:
    ~MarketSink() = default;
};

// The market's day so far, from its own trades: what the gateway's market data reports beside the
// book. Prices in cents; `previous_close` is where the market started; `notional` sums price
// times size of every trade, so the VWAP is notional / volume.
struct DayFigures {
    std::int64_t previous_close = 0;
    std::int64_t last = 0;  // 0 until the first trade, as are high and low
    std::int64_t last_size = 0;
    std::int64_t high = 0;
    std::int64_t low = 0;
    std::int64_t volume = 0;  // shares
    double notional = 0.0;    // cents times shares
    std::int64_t trades = 0;
    friend bool operator==(const DayFigures&, const DayFigures&) = default;
};

struct TradePrint;
// The figures with one more trade.
void add_trade(DayFigures& day, const TradePrint& trade) noexcept;

struct MarketRates {
    double depth_per_second = 300.0;  // depth events (each one or a few row changes)
    double trades_per_second = 20.0;
};

class Market {
public:
    static constexpr int kMaxRows = 30;  // per side; deeper quotes fall off the table
    static constexpr int kMinRows = 8;

    Market(const Listing& listing, std::uint64_t seed, MarketRates rates = {});

    // Runs the market for `seconds` of its own time; the events fall on a Poisson schedule
    // drawn from the seed, so the sequence does not depend on how the time is sliced.
    void advance(double seconds, MarketSink& sink);

    // One depth event, one trade, or one move of the fair price, at once (for floods and tests).
    void step_depth(MarketSink& sink);
    void step_trade(MarketSink& sink);
    void step_move(MarketSink& sink);

    std::span<const Row> rows(BookSide side) const noexcept {
        return side == BookSide::Bid ? bids_ : asks_;
    }
    const Listing& listing() const noexcept { return *listing_; }
    const DayFigures& day() const noexcept { return day_; }

private:
    std::vector<Row>& side_rows(BookSide side) noexcept {
        return side == BookSide::Bid ? bids_ : asks_;
    }
    // Best price each side may quote at: the fair price is kept in half-ticks so the spread
    // alternates between one and two ticks as it walks.
    std::int64_t bid_top() const noexcept;
    std::int64_t ask_bottom() const noexcept;
    static bool better(BookSide side, std::int64_t a, std::int64_t b) noexcept;

    void insert(BookSide side, Row row, MarketSink& sink);
    void erase(BookSide side, std::size_t position, MarketSink& sink);
    void update(BookSide side, std::size_t position, Row row, MarketSink& sink);

    bool add_quote(BookSide side, std::int64_t price, MarketSink& sink);
    void add_random_quote(BookSide side, MarketSink& sink);
    void remove_random_quote(BookSide side, MarketSink& sink);
    void resize_random_row(BookSide side, MarketSink& sink);
    void swap_random_venue(BookSide side, MarketSink& sink);
    std::int64_t random_lot_size(int level) noexcept;

    const Listing* listing_;
    Random random_;
    MarketRates rates_;
    std::int64_t fair_half_ticks_;
    std::vector<Row> bids_;
    std::vector<Row> asks_;
    DayFigures day_;
    double clock_ = 0.0;
    double next_depth_at_ = std::numeric_limits<double>::infinity();
    double next_trade_at_ = std::numeric_limits<double>::infinity();
    double next_move_at_ = std::numeric_limits<double>::infinity();
};

// What a subscriber that shows only the best `view_rows` rows of the side sees of `change`:
// nothing, the change itself, or the change with the row pushed out of (or pulled into) its
// window. Appends to `out`; once they are applied, the subscriber's rows equal the first
// `view_rows` rows of the side.
void project_change(const RowChange& change, std::span<const Row> side_after, int view_rows,
                    std::vector<RowChange>& out);

// The best price of each side and the shares quoted at it across venues; an empty side reads 0.
struct Touch {
    std::int64_t bid_ticks = 0;
    std::int64_t bid_size = 0;
    std::int64_t ask_ticks = 0;
    std::int64_t ask_size = 0;
    friend bool operator==(const Touch&, const Touch&) = default;
};
Touch touch_of(const Market& market);

// A new subscriber's first rows, as inserts, best first, bids and asks interleaved by level.
void snapshot(const Market& market, int view_rows, std::vector<RowChange>& out);
void snapshot(std::span<const Row> bids, std::span<const Row> asks, int view_rows,
              std::vector<RowChange>& out);

// Applies one change to a side's rows, as a client keeping the table does; the change must fit.
void apply_change(const RowChange& change, std::vector<Row>& side);

}  // namespace tavrin::sim
