#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin {

enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };
enum class Side : std::uint8_t { Bid = 0, Ask = 1 };

// One change of one row of the gateway's depth table.
struct DepthUpdate {
    std::int32_t position = 0;
    std::string market_maker;
    DepthOperation operation = DepthOperation::Insert;
    Side side = Side::Bid;
    double price = 0.0;
    std::int64_t size = 0;

    friend bool operator==(const DepthUpdate&, const DepthUpdate&) = default;
};

// The gateway has reset its depth table (code 317): both sides start again from empty.
struct BookReset {
    friend bool operator==(const BookReset&, const BookReset&) = default;
};

// What the depth reader queues for the depth loop, in gateway order.
using DepthRecord = std::variant<DepthUpdate, BookReset>;

struct BookRow {
    std::string market_maker;
    double price = 0.0;
    std::int64_t size = 0;

    friend bool operator==(const BookRow&, const BookRow&) = default;
};

struct AggregatedLevel {
    double price = 0.0;
    std::int64_t total_size = 0;
    std::vector<std::pair<std::string, std::int64_t>> exchanges;

    friend bool operator==(const AggregatedLevel&, const AggregatedLevel&) = default;
};

// round(price * 10000), half away from zero, saturating; NaN gives 0.
std::int64_t price_key(double price) noexcept;

// The gateway's depth table, one ordered list of rows per side. Rows of size 0 and rows whose
// price is not finite keep their place (later positions stay aligned with the gateway) but take
// no part in aggregation or best prices. `last_update` has the resolution of the coarse
// monotonic clock (a few milliseconds).
//
// Each side holds at most `max_rows_per_side` rows. Below that bound the list behaves exactly as
// the gateway's; a row that would stand at or past it (an insert or an update past the end of a
// full side, or the last row pushed out by an insert) is dropped and counted, and the first drop
// since the book was made or reset is logged.
class L2Book {
public:
    using Clock = std::chrono::steady_clock;
    using SideRows = std::vector<BookRow>;  // indexed by the gateway's position

    // Ten times the most rows per side the program ever asks a gateway for (100): a gateway sends
    // at most about what was asked, so only a faulty one comes near this, and a side this long
    // still costs well under a millisecond to aggregate.
    static constexpr std::size_t default_max_rows_per_side = 1000;

    explicit L2Book(std::string symbol, std::size_t max_rows_per_side = default_max_rows_per_side);

    void apply_update(DepthUpdate update);
    // Empties both sides; marks the book changed but does not count as a depth change.
    void reset();

    static std::vector<AggregatedLevel> aggregate(const SideRows& rows, std::size_t max_levels,
                                                  bool descending);
    std::optional<double> best_bid() const noexcept;
    std::optional<double> best_ask() const noexcept;

    const std::string& symbol() const noexcept { return symbol_; }
    Clock::time_point last_update() const noexcept { return last_update_; }
    const SideRows& bids() const noexcept { return bids_; }
    const SideRows& asks() const noexcept { return asks_; }
    std::uint64_t update_count() const noexcept { return update_count_; }
    std::size_t max_rows_per_side() const noexcept { return max_rows_per_side_; }
    // Rows dropped at the bound since the book was made; a reset does not clear it.
    std::uint64_t dropped_rows() const noexcept { return dropped_rows_; }

private:
    void drop_row() noexcept;

    std::string symbol_;
    std::size_t max_rows_per_side_;
    Clock::time_point last_update_;
    SideRows bids_;
    SideRows asks_;
    std::uint64_t update_count_ = 0;
    std::uint64_t dropped_rows_ = 0;
    bool drop_logged_ = false;
};

}  // namespace tavrin
