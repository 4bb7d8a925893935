// The synthetic market: every change it sends must be one a list-keeping client applies as sent,
// and its rows must always equal a replay of those changes.
#include "market.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace tavrin::sim {
namespace {

// Steps a market built from a fixed listing and seed, and checks the events it hands to a
// MarketSink. ReplayClient rebuilds a limited view from projected changes, Recorder keeps a run
// for comparison with another, and a local sink checks trades against the book copied just before
// them. The sinks are called from inside the step and advance calls, so a fatal assertion in a
// sink leaves only that callback, and the test has to ask for the failure itself. The listing
// "ABAT" must exist, as the lookup's result is dereferenced directly.
const Listing& abat() {
    return *find_listing("ABAT");
}

// What a client that shows `view_rows` rows per side holds: it applies each change strictly by
// position and fails on anything it could not apply as sent.
struct ReplayClient final : MarketSink {
    explicit ReplayClient(int rows) : view_rows(rows) {}

    void on_change(const RowChange& change, std::span<const Row> side_after) override {
        // The buffer is a member reused between events; emptying it first keeps an earlier event's
        // changes from being applied again.
        projected.clear();
        project_change(change, side_after, view_rows, projected);
        for (const auto& c : projected) {
            apply(c);
        }
        // The size is checked once the whole projection is applied, so what counts is the view a
        // client is left with after the event.
        ASSERT_LE(bids.size(), static_cast<std::size_t>(view_rows)) << "more rows than requested";
        ASSERT_LE(asks.size(), static_cast<std::size_t>(view_rows)) << "more rows than requested";
        ++changes;
        // Counted from the market's own change, not from the projected ones, so the figure does
        // not depend on view_rows and the test can ask the same minimum of a one-row view. Updates
        // are left out because they move no row.
        if (change.position > 0 && static_cast<std::size_t>(change.position) < side_after.size() &&
            change.op != RowOp::Update) {
            ++mid_list;
        }
    }
    void on_trade(const TradePrint& trade) override { trades.push_back(trade); }

    // Also called directly by the replay test for the snapshot, which needs no projection. A
    // negative position turns into a huge std::size_t in the cast and so fails the bounds checks
    // below.
    void apply(const RowChange& c) {
        auto& rows = c.side == BookSide::Bid ? bids : asks;
        const auto p = static_cast<std::size_t>(c.position);
        switch (c.op) {
            case RowOp::Insert:
                // A position equal to the size is allowed here and appends; update and delete need
                // an existing row and use the strict comparison.
                ASSERT_LE(p, rows.size()) << "insert past the end";
                rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(p), c.row);
                break;
            case RowOp::Update:
                ASSERT_LT(p, rows.size()) << "update past the end";
                rows[p] = c.row;
                break;
            case RowOp::Delete:
                ASSERT_LT(p, rows.size()) << "delete past the end";
                // The change must carry the very row it removes, so a wrong position is caught
                // even when it lies within the list.
                ASSERT_EQ(rows[p], c.row) << "delete names another row";
                rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(p));
                break;
        }
    }

    int view_rows;
    std::vector<Row> bids;
    std::vector<Row> asks;
    std::vector<RowChange> projected;
    std::vector<TradePrint> trades;
    int changes = 0;
    int mid_list = 0;
};

std::vector<Row> top(std::span<const Row> rows, int n) {
    // A side with fewer than n rows is returned whole. The explicit std::ptrdiff_t is needed
    // because n is an int and std::min wants both arguments of one type.
    return {rows.begin(), rows.begin() + std::min<std::ptrdiff_t>(n, std::ssize(rows))};
}

void expect_sane_side(const Market& market, BookSide side) {
    const auto rows = market.rows(side);
    std::set<std::pair<std::int64_t, VenueId>> quotes;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_GT(rows[i].size, 0);
        ASSERT_EQ(rows[i].size % 100, 0) << "depth carries round lots only";
        // The key is price and venue together: several venues may share a price and one venue may
        // quote several prices, but the same pair twice makes insert report false.
        ASSERT_TRUE(quotes.insert({rows[i].price_ticks, rows[i].venue}).second)
            << "venue quoted twice at one price";
        if (i > 0) {
            // Equal neighbours pass, since venues can share a price. Bids at 500, 500, 499 are in
            // order; 499 followed by 500 is not.
            const bool best_first = side == BookSide::Bid
                                        ? rows[i].price_ticks <= rows[i - 1].price_ticks
                                        : rows[i].price_ticks >= rows[i - 1].price_ticks;
            ASSERT_TRUE(best_first) << "row " << i << " is better than the row above it";
        }
    }
    ASSERT_LE(rows.size(), static_cast<std::size_t>(Market::kMaxRows));
}

TEST(Market, ReplayOfSentChangesAlwaysEqualsTheMarketsRows) {
    for (const std::uint64_t seed : {1u, 2u, 77u, 4242u}) {
        for (const int rows : {1, 3, 10, Market::kMaxRows, 60}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", rows " << rows);
            Market market(abat(), seed);
            ReplayClient client(rows);
            std::vector<RowChange> first;
            // The snapshot is the client's starting state. It must consist of inserts alone, which
            // build both sides from empty lists.
            snapshot(market, rows, first);
            for (const auto& c : first) {
                ASSERT_EQ(c.op, RowOp::Insert);
                client.apply(c);
            }
            for (int i = 0; i < 3000; ++i) {
                // The test for 50 comes first, so i = 350, a multiple of both, is a move. Of 3000
                // steps, 60 are moves, 420 trades and 2520 depth changes.
                if (i % 50 == 0) {
                    market.step_move(client);
                } else if (i % 7 == 0) {
                    market.step_trade(client);
                } else {
                    market.step_depth(client);
                }
                // An ASSERT that fails in on_change, apply or expect_sane_side returns only from
                // that function. Without this check the loop would go on with a broken view and
                // report the same fault again and again.
                if (HasFatalFailure()) {
                    return;
                }
                ASSERT_EQ(client.bids, top(market.rows(BookSide::Bid), rows))
                    << "after event " << i;
                ASSERT_EQ(client.asks, top(market.rows(BookSide::Ask), rows))
                    << "after event " << i;
                expect_sane_side(market, BookSide::Bid);
                expect_sane_side(market, BookSide::Ask);
                const auto bids = market.rows(BookSide::Bid);
                const auto asks = market.rows(BookSide::Ask);
                // The empty checks come first because they guard the [0] accesses. The comparison
                // is strict, so a bid equal to the ask fails as well.
                ASSERT_TRUE(bids.empty() || asks.empty() ||
                            bids[0].price_ticks < asks[0].price_ticks)
                    << "crossed or locked after event " << i;
            }
            // A real book changes in the middle too, not only at its ends.
            EXPECT_GT(client.mid_list, 100);
        }
    }
}

// The full sequence of events, for comparing runs.
struct Recorder final : MarketSink {
    void on_change(const RowChange& change, std::span<const Row>) override {
        changes.push_back(change);
    }
    void on_trade(const TradePrint& trade) override {
        // Only price and size are kept, so two runs that differ in a trade's exchange alone would
        // compare equal.
        trades.push_back({trade.price_ticks, trade.size});
        // Stores how many changes came before the trade: one that follows three changes records 3.
        // This ties the two separate lists together, so a trade that moves among the changes is
        // noticed.
        order.push_back(changes.size());
    }
    std::vector<RowChange> changes;
    std::vector<std::pair<std::int64_t, std::int64_t>> trades;
    std::vector<std::size_t> order;  // where each trade fell among the changes
};

TEST(Market, SeedRepeatsTheRunHoweverTimeIsSliced) {
    const MarketRates rates{400.0, 30.0};
    Market whole(abat(), 9, rates);
    Recorder a;
    whole.advance(10.0, a);

    Market sliced(abat(), 9, rates);
    Recorder b;
    for (int i = 0; i < 1000; ++i) {
        // A slice of 0.01 s holds about 4 events and 0.3 trades on average, so most trades are due
        // some slices later. The runs agree only if waiting time left at the end of one call
        // carries over into the next.
        sliced.advance(0.01, b);
    }

    EXPECT_EQ(a.changes, b.changes);
    EXPECT_EQ(a.trades, b.trades);
    EXPECT_EQ(a.order, b.order);

    Market other(abat(), 10, rates);
    Recorder c;
    other.advance(10.0, c);
    // Guards the comparisons above: a market that ignored its seed would pass them too.
    EXPECT_NE(a.changes, c.changes);

    // Rates are per second of market time: 10 s at 400 events and 30 trades per second.
    EXPECT_GT(a.changes.size(), 3600u);
    // The rate gives 4000 events, and the bounds are 10% below and 50% above. The list holds
    // changes, not events, and nothing here ties one event to exactly one change.
    EXPECT_LT(a.changes.size(), 6000u);
    // 30 trades per second for 10 s make 300; the bounds allow 20% either way.
    EXPECT_GT(a.trades.size(), 240u);
    EXPECT_LT(a.trades.size(), 360u);
}

TEST(Market, TradesPrintAtTheTouchInRealisticSizes) {
    Market market(abat(), 5);
    struct Watch final : MarketSink {
        std::vector<Row> bids_before, asks_before;
        int odd_lots = 0, round_lots = 0;
        void on_change(const RowChange&, std::span<const Row>) override {}
        void on_trade(const TradePrint& t) override {
            // The empty check guards [0]. A trade on a side without rows cannot count as being at
            // that side's touch.
            const bool at_bid = !bids_before.empty() && t.price_ticks == bids_before[0].price_ticks;
            const bool at_ask = !asks_before.empty() && t.price_ticks == asks_before[0].price_ticks;
            EXPECT_TRUE(at_bid || at_ask) << "trade at " << t.price_ticks << " away from the touch";
            EXPECT_GT(t.size, 0);
            EXPECT_FALSE(t.exchange.empty());
            // The conditional picks which counter to increment: 99 shares count as an odd lot,
            // while 100 and 250 both count as round.
            ++(t.size < 100 ? odd_lots : round_lots);
        }
    } watch;
    for (int i = 0; i < 500; ++i) {
        const auto bids = market.rows(BookSide::Bid);
        const auto asks = market.rows(BookSide::Ask);
        // Copies are taken before the step because on_trade must compare with the touch the trade
        // met, and the market's rows may have changed by the time it is called.
        watch.bids_before.assign(bids.begin(), bids.end());
        watch.asks_before.assign(asks.begin(), asks.end());
        market.step_trade(watch);
    }
    // Holds only if each step_trade call prints exactly one trade.
    EXPECT_EQ(watch.odd_lots + watch.round_lots, 500);
    EXPECT_GT(watch.odd_lots, 100);
    EXPECT_GT(watch.round_lots, 100);
}

TEST(Market, ProjectionKeepsTheWindowFull) {
    // Four rows, a window of two: what enters and leaves the window, case by case.
    const Row a{0, 500, 100}, b{1, 499, 200}, c{2, 498, 300}, x{3, 501, 400};
    struct Case {
        const char* what;
        RowChange change;
        // The side once the change is applied, as on_change receives it. A deleted row is no
        // longer in it, so the change itself has to name that row.
        std::vector<Row> after;
        std::vector<RowChange> seen;
    };
    // Deletes come before inserts, so the view never exceeds two rows. In the first case the
    // client holds a, b; deleting b at 1 and inserting x at 0 leaves x, a. In the first delete
    // case it holds x, a; removing x leaves a, and b enters at 1.
    const std::vector<Case> cases{
        {"insert at the top pushes the second row out",
         {BookSide::Bid, 0, RowOp::Insert, x},
         {x, a, b, c},
         {{BookSide::Bid, 1, RowOp::Delete, b}, {BookSide::Bid, 0, RowOp::Insert, x}}},
        {"insert at the last place of the window",
         {BookSide::Bid, 1, RowOp::Insert, x},
         {a, x, b, c},
         {{BookSide::Bid, 1, RowOp::Delete, b}, {BookSide::Bid, 1, RowOp::Insert, x}}},
        {"insert below the window is not seen",
         {BookSide::Bid, 2, RowOp::Insert, x},
         {a, b, x, c},
         {}},
        {"delete in the window pulls the next row in",
         {BookSide::Bid, 0, RowOp::Delete, x},
         {a, b, c},
         {{BookSide::Bid, 0, RowOp::Delete, x}, {BookSide::Bid, 1, RowOp::Insert, b}}},
        {"delete in the window of a short side pulls nothing",
         {BookSide::Bid, 1, RowOp::Delete, b},
         {a},
         {{BookSide::Bid, 1, RowOp::Delete, b}}},
        {"update in the window",
         {BookSide::Bid, 1, RowOp::Update, b},
         {a, b, c},
         {{BookSide::Bid, 1, RowOp::Update, b}}},
        {"update below the window", {BookSide::Bid, 2, RowOp::Update, c}, {a, b, c}, {}},
    };
    for (const auto& k : cases) {
        std::vector<RowChange> seen;
        // The expected lists are compared whole and in order, so the right changes in another
        // order fail too.
        project_change(k.change, k.after, 2, seen);
        EXPECT_EQ(seen, k.seen) << k.what;
    }
}

}  // namespace
}  // namespace tavrin::sim
