/*
 * Runs a seeded random order book for one symbol and reports what happens to it through a sink.
 * The advance loop picks the earliest scheduled event and hands it to a depth, trade or price-move
 * step; these steps change the book through insert, erase and update, which each edit one side and
 * then tell the sink. The steps draw from one shared random generator, so adding, dropping or
 * reordering a draw changes the later events for a given seed. The free functions at the end need
 * no generator: they keep day totals, cut changes down to a client's window, and build or replay
 * row lists.
 */
#include "market.hpp"

#include <algorithm>
#include <array>

namespace tavrin::sim {

namespace {

// A VenueId is an index into this table, so reordering entries changes which code existing ids
// show, and the length sets how many quotes can share one price.
constexpr std::array<std::string_view, 12> kVenues{"NSDQ", "ARCA", "BATS",  "EDGX",  "IEX", "MEMX",
                                                   "NYSE", "BYX",  "EDGEA", "PEARL", "BEX", "CHX"};

}  // namespace

std::span<const std::string_view> venues() {
    return kVenues;
}

// Ids past the end wrap around rather than read out of bounds: with 12 venues, id 13 gives entry
// 1, ARCA.
std::string_view venue_code(VenueId venue) {
    return kVenues[venue % kVenues.size()];
}

std::string_view trade_exchange(VenueId venue) {
    const auto code = venue_code(venue);
    return code == "NSDQ" ? std::string_view("NASDAQ") : code;
}

// The fair price starts at an odd half-tick count, which gives a one-tick spread: a start of 100
// is stored as 201, so bids may go up to 100 and asks down to 101. The start price must be at
// least 1 tick, since a bid at zero or below is refused.
Market::Market(const Listing& listing, std::uint64_t seed, MarketRates rates)
    : listing_(&listing),
      random_(seed),
      rates_(rates),
      fair_half_ticks_(listing.start_price_ticks * 2 + 1) {
    day_.previous_close = listing.start_price_ticks;
    // Opening book: a dozen quotes a side, thicker near the touch, built silently; subscribers
    // receive it as their first rows.
    struct Discard final : MarketSink {
        void on_change(const RowChange&, std::span<const Row>) override {}
        void on_trade(const TradePrint&) override {}
    } discard;
    for (const auto side : {BookSide::Bid, BookSide::Ask}) {
        // The first quote goes right at the touch, so the random quotes that follow have a row to
        // resize when their own price is refused.
        add_quote(side, side == BookSide::Bid ? bid_top() : ask_bottom(), discard);
        // Loops on the row count, not a fixed number of calls, because a refused quote resizes a
        // row and leaves the count as it was.
        while (side_rows(side).size() < 12) {
            add_random_quote(side, discard);
        }
    }
    // A rate of zero leaves the event time at infinity, so that kind of event is never picked by
    // advance.
    if (rates_.depth_per_second > 0) {
        next_depth_at_ = random_.exponential(rates_.depth_per_second);
    }
    if (rates_.trades_per_second > 0) {
        next_trade_at_ = random_.exponential(rates_.trades_per_second);
    }
    if (listing.moves_per_second > 0) {
        next_move_at_ = random_.exponential(listing.moves_per_second);
    }
}

void Market::advance(double seconds, MarketSink& sink) {
    const double until = clock_ + seconds;
    for (;;) {
        // Event times are absolute and outlive the call: an event due at 1.3 is left pending by
        // advance(1.0) and runs in the next call, with no fresh draw at the boundary. An event due
        // exactly at the end still runs. On a tie depth goes first, then trade, and the other one
        // keeps its time for the next pass.
        const double next = std::min({next_depth_at_, next_trade_at_, next_move_at_});
        if (next > until) {
            break;
        }
        clock_ = next;
        if (next == next_depth_at_) {
            step_depth(sink);
            next_depth_at_ = clock_ + random_.exponential(rates_.depth_per_second);
        } else if (next == next_trade_at_) {
            step_trade(sink);
            next_trade_at_ = clock_ + random_.exponential(rates_.trades_per_second);
        } else {
            step_move(sink);
            next_move_at_ = clock_ + random_.exponential(listing_->moves_per_second);
        }
    }
    clock_ = until;
}

std::int64_t Market::bid_top() const noexcept {
    // floor((h - 1) / 2) for positive h
    return (fair_half_ticks_ - 1) / 2;
}

// Rounds up where bid_top rounds down, so the result is above bid_top for any positive value: 201
// gives 100 and 101, 202 gives 100 and 102.
std::int64_t Market::ask_bottom() const noexcept {
    return (fair_half_ticks_ + 2) / 2;
}

bool Market::better(BookSide side, std::int64_t a, std::int64_t b) noexcept {
    return side == BookSide::Bid ? a > b : a < b;
}

void Market::insert(BookSide side, Row row, MarketSink& sink) {
    auto& rows = side_rows(side);
    // Behind every row at the same price: the newest quote waits its turn.
    const auto at = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
        return better(side, row.price_ticks, r.price_ticks);
    });
    // Taken before the insert, which may invalidate the iterator. With bids at 101, 100, 100, 99,
    // a new 100 gets position 3.
    const auto position = at - rows.begin();
    rows.insert(at, row);
    sink.on_change({side, static_cast<std::int32_t>(position), RowOp::Insert, row}, rows);
}

void Market::erase(BookSide side, std::size_t position, MarketSink& sink) {
    auto& rows = side_rows(side);
    // Copied before the erase so the sink can still be told which row left.
    const Row gone = rows[position];
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(position));
    sink.on_change({side, static_cast<std::int32_t>(position), RowOp::Delete, gone}, rows);
}

void Market::update(BookSide side, std::size_t position, Row row, MarketSink& sink) {
    auto& rows = side_rows(side);
    rows[position] = row;
    sink.on_change({side, static_cast<std::int32_t>(position), RowOp::Update, row}, rows);
}

// Returns a multiple of 100, which step_trade relies on when it takes whole lots off a row. The
// upper limit goes from 5 lots at level 0 to 35 at level 10 and beyond, and is itself redrawn,
// which makes small sizes more common.
std::int64_t Market::random_lot_size(int level) noexcept {
    // Mostly one to five lots at the touch, larger resting orders further out.
    const int max_lots = 5 + 3 * std::min(level, 10);
    std::int64_t lots =
        random_.between(1, std::min<std::int64_t>(random_.between(1, max_lots), max_lots));
    if (random_.chance(0.04)) {
        lots += random_.between(10, 50);
    }
    return lots * 100;
}

// Returns false with the book untouched if the price would meet the other side, is not positive,
// or already has a quote from every venue. Otherwise the caller gets one insert, preceded by a
// delete when the side is full.
bool Market::add_quote(BookSide side, std::int64_t price, MarketSink& sink) {
    auto& rows = side_rows(side);
    const auto& other = side_rows(side == BookSide::Bid ? BookSide::Ask : BookSide::Bid);
    // Never lock or cross the book.
    if (!other.empty() && (side == BookSide::Bid ? price >= other.front().price_ticks
                                                 : price <= other.front().price_ticks)) {
        return false;
    }
    if (price <= 0) {
        return false;
    }
    // One quote per venue and price.
    std::array<bool, kVenues.size()> taken{};
    int free = static_cast<int>(kVenues.size());
    for (const auto& r : rows) {
        if (r.price_ticks == price && !taken[r.venue]) {
            taken[r.venue] = true;
            --free;
        }
    }
    if (free == 0) {
        return false;
    }
    // Picks evenly among the free venues by counting past the taken ones: with 2, 5 and 7 free and
    // a pick of 1, venue 2 is skipped and 5 is chosen.
    int pick = static_cast<int>(random_.below(static_cast<std::uint32_t>(free)));
    VenueId venue = 0;
    for (std::size_t v = 0; v < kVenues.size(); ++v) {
        if (taken[v]) {
            continue;
        }
        if (pick-- == 0) {
            venue = static_cast<VenueId>(v);
            break;
        }
    }
    // The worst row goes before the new one arrives, so the sink never sees more than kMaxRows
    // rows.
    if (static_cast<int>(rows.size()) >= kMaxRows) {
        erase(side, rows.size() - 1, sink);
    }
    const int level =
        static_cast<int>(std::abs(price - (side == BookSide::Bid ? bid_top() : ask_bottom())));
    insert(side, Row{venue, price, random_lot_size(level)}, sink);
    return true;
}

void Market::add_random_quote(BookSide side, MarketSink& sink) {
    // Distance from the touch: the smaller of two draws, so near prices are the busiest.
    const std::int64_t spread = 2 * listing_->volatility_ticks + 6;
    const std::int64_t away = std::min(random_.between(0, spread), random_.between(0, spread));
    const std::int64_t price = side == BookSide::Bid ? bid_top() - away : ask_bottom() + away;
    // A refused price turns into a resize, so the event still changes a row. On an empty side the
    // resize comes back here for a new draw.
    if (!add_quote(side, price, sink)) {
        resize_random_row(side, sink);
    }
}

void Market::remove_random_quote(BookSide side, MarketSink& sink) {
    auto& rows = side_rows(side);
    // At the floor the removal becomes an addition, which keeps depth events from thinning a side
    // below kMinRows.
    if (static_cast<int>(rows.size()) <= kMinRows) {
        add_random_quote(side, sink);
        return;
    }
    erase(side, random_.below(static_cast<std::uint32_t>(rows.size())), sink);
}

void Market::resize_random_row(BookSide side, MarketSink& sink) {
    auto& rows = side_rows(side);
    if (rows.empty()) {
        add_random_quote(side, sink);
        return;
    }
    const auto n = static_cast<std::uint32_t>(rows.size());
    // The smaller of two draws favours rows near the touch.
    const auto position = std::min(random_.below(n), random_.below(n));
    Row row = rows[position];
    const std::int64_t delta = random_.between(1, 5) * 100;
    // A row that the cut would empty grows instead: 300 with a delta of 300 becomes 600, while 400
    // may drop to 100. Sizes therefore stay positive.
    if (random_.chance(0.5) || row.size <= delta) {
        row.size += delta;
    } else {
        row.size -= delta;
    }
    update(side, position, row, sink);
}

void Market::swap_random_venue(BookSide side, MarketSink& sink) {
    auto& rows = side_rows(side);
    if (rows.empty()) {
        add_random_quote(side, sink);
        return;
    }
    // The row's place passes to another venue at the same price, as a real gateway reports
    // when one venue's quote replaces another's in its slot.
    const auto position = random_.below(static_cast<std::uint32_t>(rows.size()));
    const auto price = rows[position].price_ticks;
    const auto candidate = static_cast<VenueId>(random_.below(kVenues.size()));
    // The scan includes the chosen row itself, so drawing its current venue also ends in a resize.
    // This keeps each venue to one quote per price.
    for (const auto& r : rows) {
        if (r.price_ticks == price && r.venue == candidate) {
            resize_random_row(side, sink);
            return;
        }
    }
    update(side, position, Row{candidate, price, random_lot_size(static_cast<int>(position))},
           sink);
}

// The step is in half-ticks. From 201, an up move of 3 gives 204: the bid limit goes from 100 to
// 101 and the ask limit from 101 to 103, so asks at 101 and 102 are pulled.
void Market::step_move(MarketSink& sink) {
    const std::int64_t step = random_.between(1, listing_->volatility_ticks);
    const bool up = random_.chance(0.5);
    const std::int64_t next = fair_half_ticks_ + (up ? step : -step);
    // Drops moves that would go too low; at the minimum of 4 the best bid is still 1 tick, so a
    // bid can always be placed.
    if (next < 4) {
        return;
    }
    fair_half_ticks_ = next;
    // Quotes the new fair price runs over are pulled, best first, then the side it moved
    // towards gets a quote at its new touch.
    while (!asks_.empty() && asks_.front().price_ticks < ask_bottom()) {
        erase(BookSide::Ask, 0, sink);
    }
    while (!bids_.empty() && bids_.front().price_ticks > bid_top()) {
        erase(BookSide::Bid, 0, sink);
    }
    // Must follow the pulls, because add_quote refuses a price that a stale row on the other side
    // still occupies.
    if (up) {
        add_quote(BookSide::Bid, bid_top(), sink);
    } else {
        add_quote(BookSide::Ask, ask_bottom(), sink);
    }
    while (static_cast<int>(asks_.size()) < kMinRows) {
        add_random_quote(BookSide::Ask, sink);
    }
    while (static_cast<int>(bids_.size()) < kMinRows) {
        add_random_quote(BookSide::Bid, sink);
    }
}

// Out of 100 rolls, 52 resize, 20 add, 21 remove and 7 swap the venue.
void Market::step_depth(MarketSink& sink) {
    const auto side = random_.chance(0.5) ? BookSide::Bid : BookSide::Ask;
    const auto roll = random_.below(100);
    if (roll < 52) {
        resize_random_row(side, sink);
    } else if (roll < 72) {
        add_random_quote(side, sink);
    } else if (roll < 93) {
        remove_random_quote(side, sink);
    } else {
        swap_random_venue(side, sink);
    }
}

void Market::step_trade(MarketSink& sink) {
    // A buyer lifts the ask or a seller hits the bid; the touch row loses the round lots.
    const auto side = random_.chance(0.5) ? BookSide::Ask : BookSide::Bid;
    auto& rows = side_rows(side);
    if (rows.empty()) {
        return;
    }
    const Row touch = rows.front();
    std::int64_t size = 0;
    const auto kind = random_.below(100);
    if (kind < 40) {
        size = random_.between(1, 99);  // odd lots: most prints today, never in the depth
    } else if (kind < 85) {
        size = random_.between(1, 3) * 100;
    } else {
        size = random_.between(1, 20) * 100 + (random_.chance(0.3) ? random_.between(1, 99) : 0);
    }
    // Caps the round lots at what the touch row holds but keeps the odd part: 1550 against a row
    // of 200 prints as 250.
    size = std::min(size, touch.size + size % 100);
    const bool off_exchange = random_.chance(0.3);
    const TradePrint trade{touch.price_ticks, size,
                           off_exchange ? kOffExchange : trade_exchange(touch.venue)};
    // The day's figures include the trade before anyone hears of it.
    add_trade(day_, trade);
    sink.on_trade(trade);
    // Off-exchange prints count in the day's figures but take nothing from the book.
    if (off_exchange) {
        return;
    }
    // Only whole lots come off the row: a print of 250 removes 200, and one of 37 leaves the book
    // alone.
    const std::int64_t lots = size / 100 * 100;
    if (lots == 0) {
        return;
    }
    if (lots >= touch.size) {
        erase(side, 0, sink);
        if (static_cast<int>(rows.size()) < kMinRows) {
            add_random_quote(side, sink);
        }
    } else {
        update(side, 0, Row{touch.venue, touch.price_ticks, touch.size - lots}, sink);
    }
}

// The trade count tells the first trade apart, since a low starting at 0 would otherwise never
// rise; it must be incremented after those checks. 100 shares at 1000 and 300 at 1010 give a
// notional of 403000, or 1007.5 a share.
void add_trade(DayFigures& day, const TradePrint& trade) noexcept {
    day.high = day.trades == 0 ? trade.price_ticks : std::max(day.high, trade.price_ticks);
    day.low = day.trades == 0 ? trade.price_ticks : std::min(day.low, trade.price_ticks);
    day.last = trade.price_ticks;
    day.last_size = trade.size;
    day.volume += trade.size;
    day.notional += static_cast<double>(trade.price_ticks) * static_cast<double>(trade.size);
    ++day.trades;
}

// Needs the side exactly as this change left it, because the rows at the window's edge are read
// from it. With a view of 3, an insert at 1 that leaves 4 rows sends a delete at 2, then the
// insert; a delete at 1 that leaves 3 rows sends the delete, then an insert at 2. A negative view
// counts as 0 and yields nothing.
void project_change(const RowChange& change, std::span<const Row> side_after, int view_rows,
                    std::vector<RowChange>& out) {
    const auto n = static_cast<std::size_t>(std::max(view_rows, 0));
    const auto p = static_cast<std::size_t>(change.position);
    if (p >= n) {
        return;
    }
    // The row leaving the window goes first and the row entering it comes last, so a client
    // never holds more rows than it asked for, not even between two messages.
    if (change.op == RowOp::Insert && side_after.size() > n) {
        out.push_back(
            {change.side, static_cast<std::int32_t>(n - 1), RowOp::Delete, side_after[n]});
    }
    out.push_back(change);
    if (change.op == RowOp::Delete && side_after.size() >= n) {
        out.push_back(
            {change.side, static_cast<std::int32_t>(n - 1), RowOp::Insert, side_after[n - 1]});
    }
}

Touch touch_of(const Market& market) {
    Touch t;
    const auto best = [](std::span<const Row> rows, std::int64_t& price, std::int64_t& size) {
        if (rows.empty()) {
            return;
        }
        price = rows.front().price_ticks;
        // Rows are sorted by price, so the sum can stop at the first different one: 200 and 300 at
        // 100, then a row at 99, give 500.
        for (const auto& r : rows) {
            if (r.price_ticks != price) {
                break;
            }
            size += r.size;
        }
    };
    best(market.rows(BookSide::Bid), t.bid_ticks, t.bid_size);
    best(market.rows(BookSide::Ask), t.ask_ticks, t.ask_size);
    return t;
}

void snapshot(std::span<const Row> bids, std::span<const Row> asks, int view_rows,
              std::vector<RowChange>& out) {
    const auto n = static_cast<std::size_t>(std::max(view_rows, 0));
    // Runs to the longer side within the view, and rising positions let each insert land at the
    // end of a list that starts empty.
    for (std::size_t i = 0; i < n && (i < bids.size() || i < asks.size()); ++i) {
        if (i < bids.size()) {
            out.push_back({BookSide::Bid, static_cast<std::int32_t>(i), RowOp::Insert, bids[i]});
        }
        if (i < asks.size()) {
            out.push_back({BookSide::Ask, static_cast<std::int32_t>(i), RowOp::Insert, asks[i]});
        }
    }
}

void snapshot(const Market& market, int view_rows, std::vector<RowChange>& out) {
    snapshot(market.rows(BookSide::Bid), market.rows(BookSide::Ask), view_rows, out);
}

// An insert position may equal the row count, which appends; update and delete need a row that
// exists.
void apply_change(const RowChange& change, std::vector<Row>& side) {
    const auto at = side.begin() + change.position;
    switch (change.op) {
        case RowOp::Insert:
            side.insert(at, change.row);
            break;
        case RowOp::Update:
            *at = change.row;
            break;
        case RowOp::Delete:
            side.erase(at);
            break;
    }
}

}  // namespace tavrin::sim
