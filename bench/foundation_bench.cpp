// The depth loop's hot paths: one gateway change applied to the book, and one emission
// (aggregate both sides, one statistics step, serialise the payload).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/payload_reference.hpp"
#include "book.hpp"
#include "metrics.hpp"
#include "payloads.hpp"

namespace {

using namespace tavrin;

const std::vector<std::string> exchanges = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX"};

// Both sides of `rows` rows each, spread over `ticks` cent prices with the five exchanges.
// The gateway lists a side best price first; `ordered` false shuffles that order as a worst case.
L2Book filled_book(std::size_t rows, int ticks, std::uint64_t seed, bool ordered = true) {
    // The same seed gives the same rows on every run: the engine's sequence is fixed by the C++
    // standard, and plain remainders are used instead of a library distribution.
    std::mt19937_64 rng(seed);
    L2Book book("ABAT");
    for (const Side side : {Side::Bid, Side::Ask}) {
        std::vector<BookRow> side_rows;
        for (std::size_t i = 0; i < rows; ++i) {
            const int tick = static_cast<int>(rng() % static_cast<std::uint64_t>(ticks));
            // Bids go down from 10.00 and asks go up from 10.01, so the sides never cross. With 60
            // ticks the bids lie between 9.41 and 10.00 and the asks between 10.01 and 10.60.
            const double price = side == Side::Bid ? 10.00 - tick * 0.01 : 10.01 + tick * 0.01;
            side_rows.push_back(
                BookRow{exchanges[i % 5], price, static_cast<std::int64_t>(100 + rng() % 900)});
        }
        if (ordered) {
            // A stable sort keeps rows of equal price in the order they were drawn, so the result
            // does not depend on the library's sorting algorithm.
            std::stable_sort(side_rows.begin(), side_rows.end(), [&](const auto& a, const auto& b) {
                return side == Side::Bid ? a.price > b.price : a.price < b.price;
            });
        }
        for (std::size_t i = 0; i < rows; ++i) {
            // Each insert names the position just past the rows already placed, so the side is
            // built up from the front in the order of `side_rows`.
            book.apply_update(DepthUpdate{static_cast<std::int32_t>(i), side_rows[i].market_maker,
                                          DepthOperation::Insert, side, side_rows[i].price,
                                          side_rows[i].size});
        }
    }
    return book;
}

// The gateway's steady state: mostly updates of existing rows, with inserts and deletes in
// balance so the side stays near 50 rows.
std::vector<DepthUpdate> change_stream(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<DepthUpdate> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Rolls 0 to 7 are updates, 8 is an insert and 9 is a delete: about 80, 10 and 10 per
        // cent. Equal shares of the last two keep the side from growing or shrinking steadily.
        const auto roll = rng() % 10;
        const auto operation = roll < 8    ? DepthOperation::Update
                               : roll == 8 ? DepthOperation::Insert
                                           : DepthOperation::Delete;
        // Every change goes to the bid side, at a position from 0 to 49. The price is drawn
        // independently of the position, so the side loses its best-first order as the stream is
        // applied.
        out.push_back(DepthUpdate{static_cast<std::int32_t>(rng() % 50), exchanges[rng() % 5],
                                  operation, Side::Bid,
                                  10.0 - static_cast<double>(rng() % 60) * 0.01,
                                  static_cast<std::int64_t>(100 + rng() % 900)});
    }
    return out;
}

// The book is carried from one iteration to the next, and the same 4096 changes are replayed over
// it, so later passes start from the rows that earlier ones left.
void BM_ApplyUpdate_Mixed(benchmark::State& state) {
    L2Book book = filled_book(50, 60, 1);
    const auto changes = change_stream(4096, 2);
    std::size_t i = 0;
    for (auto _ : state) {
        book.apply_update(changes[i]);  // the copy stands for the reader's hand-over
        // The mask wraps the index without a division: 4095 + 1 = 4096, and 4096 & 4095 is 0. This
        // works only while the stream's length is a power of two and the mask is one less.
        i = (i + 1) & 4095;
    }
    benchmark::DoNotOptimize(book.update_count());
}
BENCHMARK(BM_ApplyUpdate_Mixed);

// Insert and delete take turns at position 25, so the side swings between 50 and 51 rows and never
// drifts. The reported time is the mean of the two operations.
void BM_ApplyUpdate_InsertDeleteMidSide(benchmark::State& state) {
    L2Book book = filled_book(50, 60, 1);
    const DepthUpdate insert{25, "NSDQ", DepthOperation::Insert, Side::Bid, 9.75, 300};
    const DepthUpdate remove{25, "", DepthOperation::Delete, Side::Bid, 0.0, 0};
    bool inserting = true;
    for (auto _ : state) {
        book.apply_update(inserting ? insert : remove);
        inserting = !inserting;
    }
    benchmark::DoNotOptimize(book.update_count());
}
BENCHMARK(BM_ApplyUpdate_InsertDeleteMidSide);

// Up to 100 distinct prices a side are cut to at most 50 levels. The flag passed to `aggregate`
// tells the sides apart: true for bids, false for asks.
void BM_AggregateBothSides(benchmark::State& state) {
    const L2Book book = filled_book(200, 100, 3);
    for (auto _ : state) {
        auto bids = L2Book::aggregate(book.bids(), 50, true);
        auto asks = L2Book::aggregate(book.asks(), 50, false);
        benchmark::DoNotOptimize(bids.data());
        benchmark::DoNotOptimize(asks.data());
    }
}
BENCHMARK(BM_AggregateBothSides);

void BM_AggregateBothSides_Unordered(benchmark::State& state) {
    // The seed and the number of draws match the ordered benchmark, so both books hold the same
    // rows. Only their order differs, and the gap between the two results is the price of that
    // disorder.
    const L2Book book = filled_book(200, 100, 3, false);
    for (auto _ : state) {
        auto bids = L2Book::aggregate(book.bids(), 50, true);
        auto asks = L2Book::aggregate(book.asks(), 50, false);
        benchmark::DoNotOptimize(bids.data());
        benchmark::DoNotOptimize(asks.data());
    }
}
BENCHMARK(BM_AggregateBothSides_Unordered);

// Both sides are aggregated once, before the loop, so only the statistics step is timed. The
// tracker lives across the iterations and keeps its history, as it does over a run of emissions.
void BM_StatisticsStep(benchmark::State& state) {
    const L2Book book = filled_book(200, 100, 3);
    const auto bids = L2Book::aggregate(book.bids(), 50, true);
    const auto asks = L2Book::aggregate(book.asks(), 50, false);
    MetricsTracker tracker;
    double bid = 10.0;
    for (auto _ : state) {
        bid = bid == 10.0 ? 10.01 : 10.0;  // a move every step keeps the tick queue busy
        benchmark::DoNotOptimize(tracker.update_metrics(bids, asks, bid));
    }
}
BENCHMARK(BM_StatisticsStep);

DepthUpdatePayload depth_payload(const L2Book& book) {
    DepthUpdatePayload payload;
    payload.bids = L2Book::aggregate(book.bids(), 50, true);
    payload.asks = L2Book::aggregate(book.asks(), 50, false);
    payload.best_bid = book.best_bid();
    payload.best_ask = book.best_ask();
    // Both best prices are dereferenced without a check, so the book passed in must have rows on
    // both sides.
    payload.spread = *payload.best_ask - *payload.best_bid;
    payload.update_count = book.update_count();
    payload.pressure_z = 0.731;
    payload.cumulative_delta = -3.25;
    return payload;
}

void BM_SerialiseDepthUpdate(benchmark::State& state) {
    const L2Book book = filled_book(200, 50, 3);  // 50 levels a side, about four rows each
    const DepthUpdatePayload payload = depth_payload(book);
    for (auto _ : state) {
        benchmark::DoNotOptimize(to_json(payload));
    }
    // The size is taken from one more call after the loop, outside the measured time.
    state.counters["bytes"] = static_cast<double>(to_json(payload).size());
}
BENCHMARK(BM_SerialiseDepthUpdate);

// A busy stock at the default depth of 20 levels a side, about five exchanges quoting each: the
// hand-written writer against the same record built as a JSON library tree and written by it.
DepthUpdatePayload busy_depth_payload() {
    // 100 rows over 20 prices give about five rows a level, and the limit of 20 levels cuts
    // nothing off.
    const L2Book book = filled_book(100, 20, 3);
    DepthUpdatePayload payload;
    payload.bids = L2Book::aggregate(book.bids(), 20, true);
    payload.asks = L2Book::aggregate(book.asks(), 20, false);
    payload.best_bid = book.best_bid();
    payload.best_ask = book.best_ask();
    payload.spread = *payload.best_ask - *payload.best_bid;
    payload.update_count = book.update_count();
    payload.pressure = 1.1834;
    payload.pressure_z = 0.731;
    payload.cumulative_delta = -3.25;
    payload.upticks = 12;
    payload.downticks = 9;
    return payload;
}

// The serialiser is a template argument, so each instantiation calls a function fixed at compile
// time. Its signature also picks the right overload of `to_json` for the payload type.
template <class Payload, std::string (*Serialise)(const Payload&)>
void serialise_bench(benchmark::State& state, const Payload& payload) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(Serialise(payload));
    }
    state.counters["bytes"] = static_cast<double>(Serialise(payload).size());
}

void BM_SerialiseBusyDepth20(benchmark::State& state) {
    // The temporary payload lives until the call returns, so the reference inside
    // `serialise_bench` is valid for the whole loop, and building it is not timed.
    serialise_bench<DepthUpdatePayload, to_json>(state, busy_depth_payload());
}
BENCHMARK(BM_SerialiseBusyDepth20);

void BM_SerialiseBusyDepth20_LibraryTree(benchmark::State& state) {
    serialise_bench<DepthUpdatePayload, reference::library_json>(state, busy_depth_payload());
}
BENCHMARK(BM_SerialiseBusyDepth20_LibraryTree);

const ibkr::TradeUpdate trade{"19:02:06", 4.2537, 300, "ARCA"};

void BM_SerialiseTrade(benchmark::State& state) {
    serialise_bench<ibkr::TradeUpdate, to_json>(state, trade);
}
BENCHMARK(BM_SerialiseTrade);

void BM_SerialiseTrade_LibraryTree(benchmark::State& state) {
    serialise_bench<ibkr::TradeUpdate, reference::library_json>(state, trade);
}
BENCHMARK(BM_SerialiseTrade_LibraryTree);

void BM_SerialiseDepthUpdate_LibraryTree(benchmark::State& state) {
    // Uses the same book and payload as `BM_SerialiseDepthUpdate`, so the two results differ only
    // by the writer.
    serialise_bench<DepthUpdatePayload, reference::library_json>(
        state, depth_payload(filled_book(200, 50, 3)));
}
BENCHMARK(BM_SerialiseDepthUpdate_LibraryTree);

// Everything one emission does after taking the book: the figure to hold against 25 µs.
template <std::string (*Serialise)(const DepthUpdatePayload&)>
void one_emission(benchmark::State& state) {
    // The book never changes, so aggregation does the same work in each iteration, while the
    // tracker gathers history from one iteration to the next.
    const L2Book book = filled_book(200, 100, 3);
    MetricsTracker tracker;
    for (auto _ : state) {
        // A fresh payload each time keeps the allocation of its level lists in the figure.
        DepthUpdatePayload payload;
        payload.bids = L2Book::aggregate(book.bids(), 50, true);
        payload.asks = L2Book::aggregate(book.asks(), 50, false);
        payload.best_bid = book.best_bid();
        payload.best_ask = book.best_ask();
        payload.spread = *payload.best_ask - *payload.best_bid;
        payload.update_count = book.update_count();
        // The statistics are computed from the aggregated levels, so both sides and the best bid
        // must be filled in first.
        const auto stats = tracker.update_metrics(payload.bids, payload.asks, payload.best_bid);
        payload.pressure = stats.pressure;
        payload.pressure_z = stats.pressure_z;
        payload.cumulative_delta = stats.cumulative_delta;
        payload.upticks = stats.upticks;
        payload.downticks = stats.downticks;
        benchmark::DoNotOptimize(Serialise(payload));
    }
}

void BM_OneEmission(benchmark::State& state) {
    one_emission<to_json>(state);
}
BENCHMARK(BM_OneEmission);

void BM_OneEmission_LibraryTree(benchmark::State& state) {
    one_emission<reference::library_json>(state);
}
BENCHMARK(BM_OneEmission_LibraryTree);

}  // namespace
