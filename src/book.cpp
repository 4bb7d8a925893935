#include "book.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>

#include "log.hpp"

namespace tavrin {

namespace {

constexpr std::string_view log_target = "tavrin::book";

// Reading the precise monotonic clock costs more than the rest of a change on virtual machines
// (tens of nanoseconds with kvm-clock). The coarse reading is the same clock at tick resolution
// (a few milliseconds), ample for a book published every 100 ms, for a fraction of the cost.
L2Book::Clock::time_point coarse_now() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) {
        return L2Book::Clock::now();
    }
    return L2Book::Clock::time_point(std::chrono::duration_cast<L2Book::Clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Rows that hold their position but carry nothing to show: size 0 (the gateway's placeholder)
// and prices that cannot be ordered or keyed (NaN, infinities).
bool shows(const BookRow& row) noexcept {
    return row.size != 0 && std::isfinite(row.price);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

}  // namespace

std::int64_t price_key(double price) noexcept {
    if (std::isnan(price)) {
        return 0;
    }
    const double scaled = price * 10000.0;
    // Below 2^52 the fraction is exact after truncation, so rounding half away from zero is a
    // compare; this runs for every row of every aggregation, where a libm call is not free.
    if (std::fabs(scaled) < 4503599627370496.0) {
        auto whole = static_cast<std::int64_t>(scaled);
        const double fraction = scaled - static_cast<double>(whole);
        if (fraction >= 0.5) {
            ++whole;
        } else if (fraction <= -0.5) {
            --whole;
        }
        return whole;
    }
    // From 2^52 on every double is whole; only the range check remains. 2^63 is exact.
    constexpr double two_to_63 = 9223372036854775808.0;
    if (scaled >= two_to_63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (scaled < -two_to_63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(scaled);
}

L2Book::L2Book(std::string symbol, std::size_t max_rows_per_side)
    : symbol_(std::move(symbol)),
      max_rows_per_side_(std::max<std::size_t>(max_rows_per_side, 1)),
      last_update_(coarse_now()) {}

void L2Book::drop_row() noexcept {
    ++dropped_rows_;
    if (drop_logged_) {
        return;
    }
    drop_logged_ = true;
    try {
        log::warn(log_target,
                  "The gateway's depth table of {} has more than {} rows on one side; rows past "
                  "that are dropped",
                  symbol_, max_rows_per_side_);
    } catch (...) {
        // The drop stands whether or not it could be told.
    }
}

void L2Book::apply_update(DepthUpdate update) {
    SideRows& rows = update.side == Side::Bid ? bids_ : asks_;
    const auto count = static_cast<std::int64_t>(rows.size());
    const std::int64_t position = update.position;

    // The gateway keeps each side as an ordered list and describes changes by index, so inserts
    // and deletes shift the rows behind them. Positions it has not filled yet are tolerated:
    // inserts and updates past the end append, deletes of missing rows do nothing, and a
    // negative position names no row at all. Every change counts, whether or not it moved a row.
    // A full side keeps its rows and drops whatever would stand past its bound.
    const bool full = rows.size() >= max_rows_per_side_;
    if (position >= 0) {
        switch (update.operation) {
            case DepthOperation::Insert:
                if (position >= count && full) {
                    drop_row();
                    break;
                }
                if (full) {
                    rows.pop_back();
                    drop_row();
                }
                rows.insert(
                    rows.begin() + std::min(position, static_cast<std::int64_t>(rows.size())),
                    BookRow{std::move(update.market_maker), update.price, update.size});
                break;
            case DepthOperation::Update:
                if (position < count) {
                    BookRow& row = rows[static_cast<std::size_t>(position)];
                    row.market_maker = std::move(update.market_maker);
                    row.price = update.price;
                    row.size = update.size;
                } else if (full) {
                    drop_row();
                } else {
                    rows.push_back(
                        BookRow{std::move(update.market_maker), update.price, update.size});
                }
                break;
            case DepthOperation::Delete:
                if (position < count) {
                    rows.erase(rows.begin() + position);
                }
                break;
        }
    }
    last_update_ = coarse_now();
    ++update_count_;
}

void L2Book::reset() {
    bids_.clear();
    asks_.clear();
    drop_logged_ = false;
    last_update_ = coarse_now();
}

std::vector<AggregatedLevel> L2Book::aggregate(const SideRows& rows, std::size_t max_levels,
                                               bool descending) {
    std::vector<AggregatedLevel> levels;
    if (max_levels == 0) {
        return levels;
    }

    struct Keyed {
        std::int64_t key;
        std::uint32_t index;
    };
    // Reused between calls: the depth loop aggregates every emission and this is scratch space.
    thread_local std::vector<Keyed> keyed;
    keyed.clear();
    keyed.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (shows(rows[i])) {
            keyed.push_back({price_key(rows[i].price), static_cast<std::uint32_t>(i)});
        }
    }
    // Ordering by (key, position) groups each level's rows in position order, which is the order
    // in which they are met: the first gives the level its price, and equal sizes keep that order.
    // Different keys never share a price, so key order is price order.
    const auto by_key_then_position = [](const Keyed& a, const Keyed& b) {
        return a.key != b.key ? a.key < b.key : a.index < b.index;
    };
    // The gateway lists each side best price first, so rows usually arrive already ordered:
    // asks ascending, bids descending. Both cases are put in order in linear time.
    if (!std::is_sorted(keyed.begin(), keyed.end(), by_key_then_position)) {
        const bool keys_descending =
            std::is_sorted(keyed.begin(), keyed.end(),
                           [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
        if (keys_descending) {
            std::reverse(keyed.begin(), keyed.end());
            for (auto run = keyed.begin(); run != keyed.end();) {
                const auto run_end = std::find_if(
                    run, keyed.end(), [&](const Keyed& k) { return k.key != run->key; });
                std::reverse(run, run_end);
                run = run_end;
            }
        } else {
            std::sort(keyed.begin(), keyed.end(), by_key_then_position);
        }
    }

    levels.reserve(std::min(max_levels, keyed.size()));
    const auto emit_level = [&](std::size_t begin, std::size_t end) {
        AggregatedLevel& level = levels.emplace_back();
        level.price = rows[keyed[begin].index].price;
        level.exchanges.reserve(end - begin);
        for (std::size_t k = begin; k < end; ++k) {
            const BookRow& row = rows[keyed[k].index];
            level.total_size = saturating_add(level.total_size, row.size);
            // Largest first, stable: insertion keeps equal sizes in the order met. Levels hold a
            // handful of rows, so this beats a sort that needs a scratch buffer.
            auto at = level.exchanges.end();
            while (at != level.exchanges.begin() && std::prev(at)->second < row.size) {
                --at;
            }
            level.exchanges.emplace(at, row.market_maker, row.size);
        }
    };

    // The cut comes after grouping and sorting: walk the sorted groups from the chosen end and
    // stop once enough levels are built.
    if (descending) {
        std::size_t end = keyed.size();
        while (end > 0 && levels.size() < max_levels) {
            std::size_t begin = end - 1;
            while (begin > 0 && keyed[begin - 1].key == keyed[end - 1].key) {
                --begin;
            }
            emit_level(begin, end);
            end = begin;
        }
    } else {
        std::size_t begin = 0;
        while (begin < keyed.size() && levels.size() < max_levels) {
            std::size_t end = begin + 1;
            while (end < keyed.size() && keyed[end].key == keyed[begin].key) {
                ++end;
            }
            emit_level(begin, end);
            begin = end;
        }
    }
    return levels;
}

std::optional<double> L2Book::best_bid() const noexcept {
    std::optional<double> best;
    for (const BookRow& row : bids_) {
        if (shows(row) && (!best || row.price > *best)) {
            best = row.price;
        }
    }
    return best;
}

std::optional<double> L2Book::best_ask() const noexcept {
    std::optional<double> best;
    for (const BookRow& row : asks_) {
        if (shows(row) && (!best || row.price < *best)) {
            best = row.price;
        }
    }
    return best;
}

}  // namespace tavrin
