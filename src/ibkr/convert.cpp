#include "ibkr/convert.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

namespace tavrin::ibkr {

std::int64_t to_shares(double size) noexcept {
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
    const std::int64_t s = ((unix_seconds % day) + day) % day;
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

TradeUpdate to_trade_update(TickByTickLast&& m) {
    return TradeUpdate{utc_time_of_day(m.time), m.price, to_shares(m.size), std::move(m.exchange)};
}

}  // namespace tavrin::ibkr
