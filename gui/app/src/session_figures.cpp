/*
 * Turns a stream of market-data records into the day's figures. `apply` stores what a record
 * carries, has `derive` work out the change from the last price and the previous close, and
 * reports whether the published figures differ from before. The previous close is held outside
 * those figures, so its arrival shows only through the change. Trading status is read separately
 * and leaves no state here.
 */
#include "session_figures.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tavrin::gui {

namespace {

// The tick types, live and delayed (a subscription served delayed data sends the latter).
constexpr int last_price = 4, delayed_last = 68;
constexpr int day_high = 6, delayed_high = 72;
constexpr int day_low = 7, delayed_low = 73;
constexpr int volume = 8, delayed_volume = 74;
constexpr int previous_close = 9, delayed_close = 75;
constexpr int rt_volume = 48;
constexpr int halted = 49;
// US stocks: the day's volume ticks count lots of 100 shares.
constexpr double shares_per_lot = 100.0;

bool is(int type, int live, int delayed) {
    return type == live || type == delayed;
}

// A price the gateway gives: -1 (or any price not above zero) means it has none now.
std::optional<double> price_or_none(double price) {
    return std::isfinite(price) && price > 0.0 ? std::optional<double>(price) : std::nullopt;
}

// The day's VWAP from an RTVolume text, "price;size;time ms;total volume;VWAP;single trade";
// price and size may be empty (a volume-only update).
std::optional<double> vwap_of(std::string_view text) {
    // Drops four fields to reach the fifth: "12.5;100;1700000000000;5000;12.48;true" is cut down
    // to "12.48;true", and then to "12.48". Empty fields still have their semicolons, so the count
    // holds for them too.
    for (int field = 0; field < 4; ++field) {
        const auto semicolon = text.find(';');
        if (semicolon == std::string_view::npos) {
            return std::nullopt;
        }
        text.remove_prefix(semicolon + 1);
    }
    text = text.substr(0, text.find(';'));
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole field must be a number: "12.48x" parses as far as the x and is refused.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return price_or_none(value);
}

}  // namespace

bool SessionFigures::apply(const ibkr::MarketDataRecord& record) {
    const SessionFiguresPayload before = figures_;
    std::visit(
        [this](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, ibkr::TickPrice>) {
                // A price that is not usable becomes nothing and clears the figure it belongs to,
                // unlike an unusable volume or VWAP below, which leaves the earlier value
                // standing.
                const auto price = price_or_none(r.price);
                if (is(r.tick_type, last_price, delayed_last)) {
                    figures_.last = price;
                } else if (is(r.tick_type, day_high, delayed_high)) {
                    figures_.high = price;
                } else if (is(r.tick_type, day_low, delayed_low)) {
                    figures_.low = price;
                } else if (is(r.tick_type, previous_close, delayed_close)) {
                    close_ = price;
                }
            } else if constexpr (std::is_same_v<R, ibkr::TickSize>) {
                // The upper bound keeps the product within a 64-bit integer: 9e16 lots times 100
                // is 9e18, just under the limit of about 9.22e18. A size of 1234 becomes 123400
                // shares.
                if (is(r.tick_type, volume, delayed_volume) && std::isfinite(r.size) &&
                    r.size >= 0.0 && r.size < 9e16) {
                    figures_.volume = std::llround(r.size * shares_per_lot);
                }
            } else if constexpr (std::is_same_v<R, ibkr::TickString>) {
                if (r.tick_type == rt_volume) {
                    if (const auto vwap = vwap_of(r.value)) {
                        figures_.vwap = vwap;
                    }
                }
            } else if constexpr (std::is_same_v<R, ibkr::MarketDataType>) {
                // 3 delayed, 4 delayed-frozen.
                figures_.delayed = r.market_data_type == 3 || r.market_data_type == 4;
            }
        },
        record);
    // Must run before the comparison, so that a changed price and the change that follows from it
    // count as one update.
    derive();
    return !(figures_ == before);
}

void SessionFigures::derive() {
    if (figures_.last && close_) {
        // A last price of 10.5 against a close of 10 gives 0.5 and 5 percent. The close cannot be
        // zero here, since `price_or_none` lets only prices above zero through.
        const double change = *figures_.last - *close_;
        figures_.change = change;
        figures_.change_percent = change / *close_ * 100.0;
    } else {
        figures_.change.reset();
        figures_.change_percent.reset();
    }
}

std::optional<double> trading_status(const ibkr::MarketDataRecord& record) noexcept {
    // A status of 0 is a value in its own right, so callers must tell it apart from nothing, which
    // means the record is of another kind.
    if (const auto* generic = std::get_if<ibkr::TickGeneric>(&record);
        generic && generic->tick_type == halted) {
        return generic->value;
    }
    return std::nullopt;
}

}  // namespace tavrin::gui
