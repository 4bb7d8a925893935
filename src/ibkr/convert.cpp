/*
 * Converts decoded gateway messages into the program's depth and trade records, with sizes as
 * whole shares and times as UTC text. The message overloads combine the small converters above
 * them, and those taking an rvalue move its string out. Calendar dates are computed with integer
 * arithmetic alone, so times before 1970 work too.
 */
#include "ibkr/convert.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

namespace tavrin::ibkr {

std::int64_t to_shares(double size) noexcept {
    // NaN fails both comparisons below and would reach the cast, which is undefined for values
    // outside the integer's range.
    if (std::isnan(size)) return 0;
    // 2^63 is exactly representable; every double below it and above -2^63 fits after truncation.
    constexpr double limit = 9223372036854775808.0;
    if (size >= limit) return std::numeric_limits<std::int64_t>::max();
    if (size < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(size);
}

DepthOperation to_operation(std::int32_t operation) noexcept {
    switch (operation) {
        case 0:
            return DepthOperation::Insert;
        case 2:
            return DepthOperation::Delete;
        default:
            return DepthOperation::Update;
    }
}

Side to_side(std::int32_t side) noexcept {
    return side == 1 ? Side::Bid : Side::Ask;
}

DepthUpdate to_depth_update(const MarketDepth& m) {
    return DepthUpdate{m.position,      {},      to_operation(m.operation),
                       to_side(m.side), m.price, to_shares(m.size)};
}

DepthUpdate to_depth_update(MarketDepthL2&& m) {
    return DepthUpdate{
        m.position, std::move(m.market_maker), to_operation(m.operation), to_side(m.side),
        m.price,    to_shares(m.size)};
}

std::string utc_time_of_day(std::int64_t unix_seconds) {
    constexpr std::int64_t day = 86400;
    // The remainder is negative before 1970: -1 becomes 86399, which prints as 23:59:59.
    const std::int64_t s = ((unix_seconds % day) + day) % day;
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string utc_date_time(std::int64_t unix_seconds) {
    // Days since 1970-01-01 to a civil date (proleptic Gregorian), without the C library's
    // time zone or its range limits.
    constexpr std::int64_t day = 86400;
    std::int64_t days = unix_seconds / day;
    // Division truncates toward zero, so second -1 gives day 0 and must step back to day -1.
    if (unix_seconds % day < 0) {
        --days;
    }
    // Counts days from 1 March of year 0, which puts the leap day at the end of each counted year.
    const std::int64_t z = days + 719468;
    // An era is 400 years or 146097 days; the offset for negative z makes the division round down.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, hence the added 1. Day 0 gives era 4, yoe
    // 369, doy 306 and mp 10, so 1 January 1970.
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    const std::string time = utc_time_of_day(unix_seconds);
    return fmt::format("{:04}{:02}{:02}-{}", y, m, d, time);
}

TradeUpdate to_trade_update(TickByTickLast&& m) {
    return TradeUpdate{utc_time_of_day(m.time), m.price, to_shares(m.size), std::move(m.exchange),
                       m.time};
}

TradeUpdate to_trade_update(HistoricalTickLast&& m) {
    return TradeUpdate{utc_time_of_day(m.time), m.price, to_shares(m.size), std::move(m.exchange),
                       m.time};
}

}  // namespace tavrin::ibkr
