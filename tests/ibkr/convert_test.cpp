/*
 * Checks how raw gateway values turn into the program's own depth and trade types, and how fast
 * queued messages may leave. The conversion tests start with single values (sizes, codes, clock
 * text) and then convert whole messages that combine them. The pacing test feeds a token bucket
 * simulated time, each wait it returns moving the clock forward, so many seconds of sending are
 * checked without sleeping.
 */
#include "ibkr/convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "ibkr/throttle.hpp"

namespace tavrin::ibkr {
namespace {

TEST(Convert, SizesGoTowardZeroAndSaturate) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Casting a double outside the int64 range is undefined in C++, so the extremes and NaN need
    // results of their own. The largest int64 itself rounds up to 2^63 as a double.
    const std::vector<std::pair<double, std::int64_t>> cases = {
        {100.0, 100},
        {99.9, 99},
        {0.5, 0},
        {-3.7, -3},
        {1e30, max},
        {9223372036854775808.0, max},  // 2^63, one past the largest
        {-1e30, min},
        {std::numeric_limits<double>::infinity(), max},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& [size, shares] : cases) EXPECT_EQ(to_shares(size), shares) << size;
}

TEST(Convert, OperationAndSideMapping) {
    EXPECT_EQ(to_operation(0), DepthOperation::Insert);
    EXPECT_EQ(to_operation(1), DepthOperation::Update);
    EXPECT_EQ(to_operation(2), DepthOperation::Delete);
    // Codes outside 0 to 2 fall back to Update, and a side other than 1 reads as Ask.
    EXPECT_EQ(to_operation(5), DepthOperation::Update);
    EXPECT_EQ(to_operation(-1), DepthOperation::Update);
    EXPECT_EQ(to_side(1), Side::Bid);
    EXPECT_EQ(to_side(0), Side::Ask);
    EXPECT_EQ(to_side(7), Side::Ask);

    EXPECT_EQ(to_depth_update(MarketDepth{2001, 3, 0, 1, 1.21, 100}),
              (DepthUpdate{3, "", DepthOperation::Insert, Side::Bid, 1.21, 100}));
    // Operation 2 and side 0 become Delete and Ask, and 1200.7 is cut to 1200.
    EXPECT_EQ(to_depth_update(MarketDepthL2{2001, 1, "EDGEA", 2, 0, 1.25, 1200.7, true}),
              (DepthUpdate{1, "EDGEA", DepthOperation::Delete, Side::Ask, 1.25, 1200}));
}

TEST(Convert, TradeTimeIsUtcTimeOfDayWhateverTheLocalZone) {
    ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30: a local reading would shift minutes too
    ::tzset();
    EXPECT_EQ(utc_time_of_day(0), "00:00:00");
    EXPECT_EQ(utc_time_of_day(61), "00:01:01");
    EXPECT_EQ(utc_time_of_day(1736866200), "14:50:00");
    EXPECT_EQ(utc_time_of_day(86399), "23:59:59");
    // A plain remainder of -1 would be negative; the result must wrap into the previous day.
    EXPECT_EQ(utc_time_of_day(-1), "23:59:59");
    ::unsetenv("TZ");
    ::tzset();

    // Half a share truncates to 0, yet the trade still yields an update with its time and price.
    EXPECT_EQ(to_trade_update(TickByTickLast{3001, 2, 61, 1.235, 0.5, 2, "", "I"}),
              (TradeUpdate{"00:01:01", 1.235, 0, "", 61}));
    EXPECT_EQ(to_trade_update(HistoricalTickLast{1736868059, 0, 1.23, 400.0, "MEMX", " F"}),
              (TradeUpdate{"15:20:59", 1.23, 400, "MEMX", 1736868059}));
}

// The gateway's UTC form of a date-time: across days, leap days, year ends and the epoch.
TEST(Convert, UtcDateTimeForTheGatewaysRequests) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "19700101-00:00:00"},          {1736868600, "20250114-15:30:00"},
        {951782400, "20000229-00:00:00"},  {1704067199, "20231231-23:59:59"},
        {4102444800, "21000101-00:00:00"}, {-1, "19691231-23:59:59"},
    };
    for (const auto& [time, text] : cases) {
        EXPECT_EQ(utc_date_time(time), text) << time;
    }
}

// Send times of `count` messages queued at once, from a fake clock.
std::vector<double> send_times(int count) {
    using Clock = TokenBucket::Clock;
    const Clock::time_point start{};
    TokenBucket bucket(outgoing_rate_per_second, outgoing_burst, start);
    std::vector<double> times;
    Clock::time_point now = start;
    for (int i = 0; i < count; ++i) {
        // Moving the clock by the returned wait makes the next reservation start when this message
        // leaves.
        now += bucket.reserve(now);
        times.push_back(std::chrono::duration<double>(now - start).count());
    }
    return times;
}

TEST(Throttle, AFeedStartGoesOutAtOnceAndNoSecondEverSeesFifty) {
    const auto first = send_times(6);  // startApi, details, depth, trades and two cancels
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](double t) { return t == 0.0; }));

    const auto times = send_times(500);
    for (std::size_t i = 0; i < times.size(); ++i) {
        // The window stops just short of one second, so messages exactly a second apart are not
        // counted together.
        const auto window_end = std::upper_bound(times.begin(), times.end(), times[i] + 0.999999);
        EXPECT_LT(window_end - (times.begin() + static_cast<std::ptrdiff_t>(i)), 50) << i;
    }
    // 490 / 35 is 14 seconds; the bound leaves one second of slack.
    EXPECT_GT(times.back(), 13.0);  // 490 beyond the burst at 35 per second
}

}  // namespace
}  // namespace tavrin::ibkr
