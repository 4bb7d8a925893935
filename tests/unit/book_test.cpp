#include "book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../support/log_capture.hpp"

namespace tavrin {
namespace {

DepthUpdate op(DepthOperation operation, std::int32_t position, std::string mm = "",
               double price = 10.0, std::int64_t size = 100, Side side = Side::Bid) {
    return DepthUpdate{position, std::move(mm), operation, side, price, size};
}
DepthUpdate ins(std::int32_t p, std::string mm, double price = 10.0, std::int64_t size = 100) {
    return op(DepthOperation::Insert, p, std::move(mm), price, size);
}
DepthUpdate upd(std::int32_t p, std::string mm, double price = 10.0, std::int64_t size = 100) {
    return op(DepthOperation::Update, p, std::move(mm), price, size);
}
DepthUpdate del(std::int32_t p) {
    return op(DepthOperation::Delete, p);
}

std::vector<std::string> names(const L2Book::SideRows& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        out.push_back(r.market_maker);
    }
    return out;
}

TEST(PriceKey, RoundsHalfAwayFromZeroAndSaturates) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, std::int64_t>> cases = {
        {0.0, 0},          {12.34, 123400},    {12.34004, 123400},
        {12.3401, 123401}, {12.34005, 123401}, {-12.34005, -123401},
        {0.00005, 1},      {-0.00005, -1},     {0.00004, 0},
        {std::nan(""), 0}, {inf, max},         {-inf, min},
        {1e300, max},      {-1e300, min},      {9.2e14, 9200000000000000000},
    };
    for (const auto& [price, key] : cases) {
        EXPECT_EQ(price_key(price), key) << price;
    }
    // Away from the edges the key is the library's rounding of the scaled price, including
    // exact halves and values near 2^52 where the fraction vanishes.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 100000; ++i) {
        const double scaled =
            std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 64)) *
            (rng() % 2 ? 1.0 : -1.0);
        const double price = scaled / 10000.0;
        EXPECT_EQ(price_key(price), std::llround(price * 10000.0)) << price;
    }
}

struct ShiftCase {
    const char* what;
    std::vector<DepthUpdate> ops;
    std::vector<std::string> expected;
};

TEST(L2Book, RowsFollowTheGatewaysPositions) {
    const std::vector<ShiftCase> cases = {
        {"inserts in order", {ins(0, "A"), ins(1, "B"), ins(2, "C")}, {"A", "B", "C"}},
        {"insert at the top shifts the rest down",
         {ins(0, "A"), ins(1, "B"), ins(0, "N")},
         {"N", "A", "B"}},
        {"insert in the middle", {ins(0, "A"), ins(1, "B"), ins(1, "N")}, {"A", "N", "B"}},
        {"insert past the end appends", {ins(0, "A"), ins(7, "B")}, {"A", "B"}},
        {"delete shifts later rows up",
         {ins(0, "A"), ins(1, "B"), ins(2, "C"), del(0)},
         {"B", "C"}},
        {"delete of a missing position is ignored", {ins(0, "A"), del(1), del(100)}, {"A"}},
        {"update replaces the row, market maker included",
         {ins(0, "A"), ins(1, "B"), upd(1, "Z")},
         {"A", "Z"}},
        {"update past the end appends", {ins(0, "A"), upd(3, "B")}, {"A", "B"}},
        {"negative positions change nothing",
         {ins(0, "A"), ins(-1, "X"), upd(-1, "X"), del(-1)},
         {"A"}},
        {"size 0 keeps its place",
         {ins(0, "A"), ins(1, "Z", 10.0, 0), ins(2, "C"), del(1)},
         {"A", "C"}},
    };
    for (const auto& c : cases) {
        L2Book book("ABAT");
        for (const auto& u : c.ops) {
            book.apply_update(u);
        }
        EXPECT_EQ(names(book.bids()), c.expected) << c.what;
        EXPECT_TRUE(book.asks().empty()) << c.what;
        EXPECT_EQ(book.update_count(), c.ops.size()) << c.what;
    }
}

// A side holds at most its bound of rows: below it the list is exactly the gateway's, and what
// would stand past it is dropped and counted. (A bound of 3 here; the program's is far above
// anything a gateway sends.)
TEST(L2Book, ASideKeepsAtMostItsBoundOfRows) {
    struct Case {
        const char* what;
        std::vector<DepthUpdate> ops;
        std::vector<std::string> expected;
        std::uint64_t dropped;
    };
    const std::vector<Case> cases = {
        {"up to the bound nothing is dropped",
         {ins(0, "A"), ins(1, "B"), ins(2, "C")},
         {"A", "B", "C"},
         0},
        {"an insert past the end of a full side is dropped",
         {ins(0, "A"), ins(1, "B"), ins(2, "C"), ins(3, "D"), ins(9, "E")},
         {"A", "B", "C"},
         2},
        {"an update past the end of a full side is dropped",
         {ins(0, "A"), ins(1, "B"), ins(2, "C"), upd(3, "D")},
         {"A", "B", "C"},
         1},
        {"an insert inside a full side pushes the last row out",
         {ins(0, "A"), ins(1, "B"), ins(2, "C"), ins(0, "N"), ins(2, "M")},
         {"N", "A", "M"},
         2},
        {"an insert at the last place of a full side",
         {ins(0, "A"), ins(1, "B"), ins(2, "C"), ins(2, "N")},
         {"A", "B", "N"},
         1},
        {"updates and deletes inside a full side work as ever",
         {ins(0, "A"), ins(1, "B"), ins(2, "C"), upd(1, "Z"), del(0), ins(5, "D")},
         {"Z", "C", "D"},
         0},
        {"negative positions are still ignored on a full side",
         {ins(0, "A"), ins(1, "B"), ins(2, "C"), ins(-1, "X"), upd(-4, "X")},
         {"A", "B", "C"},
         0},
    };
    for (const auto& c : cases) {
        L2Book book("ABAT", 3);
        for (const auto& u : c.ops) {
            book.apply_update(u);
        }
        EXPECT_EQ(names(book.bids()), c.expected) << c.what;
        EXPECT_EQ(book.dropped_rows(), c.dropped) << c.what;
        EXPECT_EQ(book.update_count(), c.ops.size()) << c.what;
    }
}

// A gateway that never stops appending cannot grow the book without limit; the first drop of a
// book's life (and again after each reset, which starts a new table) is logged once.
TEST(L2Book, AGatewayThatKeepsAppendingIsHeldAtTheBoundAndToldOnce) {
    test::LogCapture log;
    L2Book book("ABAT");
    constexpr std::size_t bound = L2Book::default_max_rows_per_side;
    for (std::int32_t i = 0; i < 3 * static_cast<std::int32_t>(bound); ++i) {
        book.apply_update(upd(i, "ARCA", 10.0 - i / 100.0));
        book.apply_update(op(DepthOperation::Insert, 0, "IEX", 11.0 + i / 100.0, 1, Side::Ask));
    }
    EXPECT_EQ(book.bids().size(), bound);
    EXPECT_EQ(book.asks().size(), bound);
    EXPECT_EQ(book.dropped_rows(), 4 * bound);
    // The rows kept are the gateway's first ones: the best prices stay right.
    EXPECT_EQ(book.bids().back().price, 10.0 - (bound - 1) / 100.0);
    EXPECT_EQ(book.best_ask(), 11.0 + (2 * bound) / 100.0);
    book.reset();
    for (std::size_t i = 0; i <= bound; ++i) {
        book.apply_update(ins(0, "NSDQ"));
    }
    const std::string told =
        "WARN The gateway's depth table of ABAT has more than 1000 rows on one side; rows past "
        "that are dropped";
    EXPECT_EQ(log.lines("tavrin::book"), (std::vector<std::string>{told, told}));
}

TEST(L2Book, UpdateReplacesPriceAndSizeAndSidesAreSeparate) {
    L2Book book("ABAT");
    book.apply_update(op(DepthOperation::Insert, 0, "ARCA", 10.0, 100, Side::Ask));
    book.apply_update(op(DepthOperation::Insert, 0, "NSDQ", 9.0, 200, Side::Bid));
    book.apply_update(op(DepthOperation::Update, 0, "IEX", 10.5, 300, Side::Ask));
    EXPECT_EQ(book.asks(), (L2Book::SideRows{{"IEX", 10.5, 300}}));
    EXPECT_EQ(book.bids(), (L2Book::SideRows{{"NSDQ", 9.0, 200}}));
}

TEST(L2Book, ResetEmptiesBothSidesWithoutCounting) {
    L2Book book("ABAT");
    book.apply_update(ins(0, "A"));
    book.apply_update(op(DepthOperation::Insert, 0, "B", 11.0, 5, Side::Ask));
    const auto before = book.last_update();
    book.reset();
    EXPECT_TRUE(book.bids().empty());
    EXPECT_TRUE(book.asks().empty());
    EXPECT_EQ(book.update_count(), 2u);
    EXPECT_GE(book.last_update(), before);
    EXPECT_EQ(book.best_bid(), std::nullopt);
    book.apply_update(ins(0, "C"));
    EXPECT_EQ(names(book.bids()), std::vector<std::string>{"C"});
    EXPECT_EQ(book.update_count(), 3u);
}

TEST(L2Book, BestPricesComeFromShowableRows) {
    L2Book book("ABAT");
    EXPECT_EQ(book.best_bid(), std::nullopt);
    EXPECT_EQ(book.best_ask(), std::nullopt);
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& [price, size] : std::vector<std::pair<double, std::int64_t>>{
             {10.0, 100}, {10.5, 0}, {9.5, 100}, {nan, 100}, {inf, 100}}) {
        book.apply_update(op(DepthOperation::Insert, 99, "X", price, size, Side::Bid));
        book.apply_update(op(DepthOperation::Insert, 99, "X", price - 1.0, size, Side::Ask));
    }
    EXPECT_EQ(book.best_bid(), 10.0);   // 10.5 is a size-0 placeholder
    EXPECT_EQ(book.best_ask(), 8.5);    // non-finite prices never win
    EXPECT_EQ(book.bids().size(), 5u);  // every row holds its place
}

TEST(Aggregate, GroupsByPriceKeyAndOrdersExchanges) {
    const L2Book::SideRows rows = {
        {"X", 12.34, 300}, {"Y", 12.34004, 500}, {"Z", 12.3401, 50},       {"", 12.34005, 70},
        {"X", 12.34, 300}, {"W", 12.34, 0},      {"N", std::nan(""), 900},
    };
    const auto levels = L2Book::aggregate(rows, 10, true);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0], (AggregatedLevel{12.3401, 120, {{"", 70}, {"Z", 50}}}));
    // The level takes the price of its first row; equal sizes keep their row order.
    EXPECT_EQ(levels[1], (AggregatedLevel{12.34, 1100, {{"Y", 500}, {"X", 300}, {"X", 300}}}));
}

TEST(Aggregate, OrdersLevelsAndCutsAfterSorting) {
    L2Book::SideRows rows;
    // Eight distinct prices, out of order, so a cut before sorting would keep the wrong ones.
    for (const double p : {10.03, 10.07, 10.01, 10.05, 10.00, 10.06, 10.02, 10.04}) {
        rows.push_back({"X", p, 100});
    }
    auto prices = [](const std::vector<AggregatedLevel>& levels) {
        std::vector<double> out;
        for (const auto& l : levels) {
            out.push_back(l.price);
        }
        return out;
    };
    EXPECT_EQ(prices(L2Book::aggregate(rows, 5, true)),
              (std::vector<double>{10.07, 10.06, 10.05, 10.04, 10.03}));
    EXPECT_EQ(prices(L2Book::aggregate(rows, 3, false)),
              (std::vector<double>{10.00, 10.01, 10.02}));
    EXPECT_EQ(L2Book::aggregate(rows, 100, false).size(), 8u);
    EXPECT_TRUE(L2Book::aggregate(rows, 0, true).empty());
    EXPECT_TRUE(L2Book::aggregate({}, 5, true).empty());
}

// A deliberately plain model of the gateway's table and of aggregation by price, written
// straight from the rules, to check the book against over random operation sequences.
struct ModelBook {
    std::vector<BookRow> sides[2];
    std::uint64_t count = 0;

    void apply(const DepthUpdate& u) {
        auto& rows = sides[static_cast<int>(u.side)];
        const long p = u.position;
        const long n = static_cast<long>(rows.size());
        const BookRow row{u.market_maker, u.price, u.size};
        if (p >= 0) {
            if (u.operation == DepthOperation::Insert) {
                if (p <= n) {
                    rows.insert(rows.begin() + p, row);
                } else {
                    rows.push_back(row);
                }
            } else if (u.operation == DepthOperation::Update) {
                if (p < n) {
                    rows[p] = row;
                } else {
                    rows.push_back(row);
                }
            } else if (p < n) {
                rows.erase(rows.begin() + p);
            }
        }
        ++count;
    }

    static std::vector<AggregatedLevel> aggregate(const std::vector<BookRow>& rows, std::size_t max,
                                                  bool descending) {
        std::map<std::int64_t, AggregatedLevel> by_key;
        for (const auto& r : rows) {
            if (r.size == 0 || !std::isfinite(r.price)) {
                continue;
            }
            auto [it, fresh] = by_key.try_emplace(price_key(r.price));
            if (fresh) {
                it->second.price = r.price;
            }
            it->second.total_size += r.size;
            it->second.exchanges.emplace_back(r.market_maker, r.size);
        }
        std::vector<AggregatedLevel> levels;
        for (auto& [key, level] : by_key) {
            std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                             [](auto& a, auto& b) { return a.second > b.second; });
            levels.push_back(level);
        }
        std::stable_sort(levels.begin(), levels.end(), [&](auto& a, auto& b) {
            return descending ? a.price > b.price : a.price < b.price;
        });
        if (levels.size() > max) {
            levels.resize(max);
        }
        return levels;
    }
};

// NaN prices are kept in their rows, so rows compare with NaN equal to NaN.
bool same_rows(const std::vector<BookRow>& a, const std::vector<BookRow>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const BookRow& x, const BookRow& y) {
                          const bool same_price =
                              x.price == y.price || (std::isnan(x.price) && std::isnan(y.price));
                          return same_price && x.size == y.size && x.market_maker == y.market_maker;
                      });
}

TEST(L2BookProperty, MatchesAPlainModelOverRandomOperations) {
    std::mt19937_64 rng(20261216);
    const std::vector<std::string> makers = {"", "ARCA", "NSDQ", "IEX", "EDGX"};
    // Few distinct prices, some within a key of each other, so levels collide often.
    const std::vector<double> prices = {9.99,  10.0,  10.00004,     10.00005, 10.0001,
                                        10.01, 10.02, std::nan(""), 10.03};
    for (int run = 0; run < 50; ++run) {
        L2Book book("ABAT");
        ModelBook model;
        for (int step = 0; step < 400; ++step) {
            if (rng() % 97 == 0) {
                book.reset();
                model.sides[0].clear();
                model.sides[1].clear();
            } else {
                DepthUpdate u;
                u.operation = static_cast<DepthOperation>(rng() % 3);
                u.side = static_cast<Side>(rng() % 2);
                u.position = static_cast<std::int32_t>(rng() % 24) - 2;  // a few out of range
                u.market_maker = makers[rng() % makers.size()];
                u.price = prices[rng() % prices.size()];
                u.size = static_cast<std::int64_t>(rng() % 5) * 100;  // includes 0
                model.apply(u);
                book.apply_update(u);
            }
            const std::size_t depth = rng() % 8;
            ASSERT_EQ(book.update_count(), model.count);
            ASSERT_TRUE(same_rows(book.bids(), model.sides[0]));
            ASSERT_TRUE(same_rows(book.asks(), model.sides[1]));
            ASSERT_EQ(L2Book::aggregate(book.bids(), depth, true),
                      ModelBook::aggregate(model.sides[0], depth, true));
            ASSERT_EQ(L2Book::aggregate(book.asks(), depth, false),
                      ModelBook::aggregate(model.sides[1], depth, false));
            const auto all_bids = ModelBook::aggregate(model.sides[0], SIZE_MAX, true);
            const auto all_asks = ModelBook::aggregate(model.sides[1], SIZE_MAX, false);
            ASSERT_EQ(book.best_bid().has_value(), !all_bids.empty());
            ASSERT_EQ(book.best_ask().has_value(), !all_asks.empty());
            // Best prices are row prices, so they match the first level only to the key.
            if (book.best_bid()) {
                ASSERT_EQ(price_key(*book.best_bid()), price_key(all_bids[0].price));
            }
            if (book.best_ask()) {
                ASSERT_EQ(price_key(*book.best_ask()), price_key(all_asks[0].price));
            }
        }
    }
}

}  // namespace
}  // namespace tavrin
