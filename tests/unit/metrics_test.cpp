/*
 * Feeds small made-up books to MetricsTracker::update_metrics and checks the snapshot it returns.
 * A tracker carries its running delta, pressure history and reference bid from one call to the
 * next, so the order of steps matters and each independent case starts with a new tracker. The
 * helpers reduce a book to one total per side.
 */
#include "metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tavrin {
namespace {

// A zero total gives a side with no levels at all, not a level of size zero.
std::vector<AggregatedLevel> volume(std::int64_t total) {
    if (total == 0) {
        return {};
    }
    return {AggregatedLevel{10.0, total, {{"X", total}}}};
}

// Leaving out best_bid keeps bid moves out of the tests that look at volumes alone.
MetricsSnapshot step(MetricsTracker& t, std::int64_t bid, std::int64_t ask,
                     std::optional<double> best_bid = std::nullopt) {
    const auto bids = volume(bid);
    const auto asks = volume(ask);
    return t.update_metrics(bids, asks, best_bid);
}

TEST(Metrics, PressureAndImbalanceOfOneStep) {
    struct Case {
        std::int64_t bid, ask;
        double pressure, delta;
    };
    // For 600 against 400, pressure is 600 / 400 = 1.5 and delta is (600 - 400) / 1000 = 0.2.
    // Without asks there is nothing to divide by, and pressure is 1.0.
    const std::vector<Case> cases = {
        {600, 400, 1.5, 0.2},
        {500, 0, 1.0, 1.0},
        {0, 0, 1.0, 0.0},
        {0, 300, 0.0, -1.0},
    };
    for (const auto& c : cases) {
        MetricsTracker t;
        const auto s = step(t, c.bid, c.ask);
        EXPECT_DOUBLE_EQ(s.pressure, c.pressure) << c.bid << "/" << c.ask;
        EXPECT_DOUBLE_EQ(s.cumulative_delta, c.delta) << c.bid << "/" << c.ask;
        EXPECT_EQ(s.pressure_z, std::nullopt);
        EXPECT_EQ(s.upticks + s.downticks, 0u);
    }
}

TEST(Metrics, VolumesSumEveryGivenLevel) {
    MetricsTracker t;
    const std::vector<AggregatedLevel> bids = {{10.0, 100, {}}, {9.9, 200, {}}};
    const std::vector<AggregatedLevel> asks = {{10.1, 50, {}}, {10.2, 50, {}}};
    // (100 + 200) / (50 + 50) = 3.
    EXPECT_DOUBLE_EQ(t.update_metrics(bids, asks, 10.0).pressure, 3.0);
}

TEST(Metrics, CumulativeDeltaAccumulatesAndEmptyBooksAddNothing) {
    MetricsTracker t;
    step(t, 600, 400);
    step(t, 0, 0);
    // 0.2 + 0 + 1.0: the empty step neither adds to the sum nor resets it.
    EXPECT_DOUBLE_EQ(step(t, 500, 0).cumulative_delta, 1.2);
}

TEST(Metrics, ZScoreFromTheFifthStepOverTheLastTwenty) {
    {
        MetricsTracker t;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(step(t, 100, 100).pressure_z, std::nullopt);
        }
        EXPECT_EQ(step(t, 100, 100).pressure_z, 0.0);  // flat history: present and 0
    }
    {
        MetricsTracker t;  // pressures 1, 1, 1, 1, 2: mean 1.2, deviation 0.4
        for (int i = 0; i < 4; ++i) {
            step(t, 100, 100);
        }
        // The current step belongs to its own window, and the deviation divides by the count: (4 *
        // 0.04 + 0.64) / 5 = 0.16, whose root is 0.4, so z = (2 - 1.2) / 0.4.
        EXPECT_DOUBLE_EQ(*step(t, 200, 100).pressure_z, 2.0);
    }
    {
        // Five early outliers fall out of the window after 25 steps: pressures 2 x5, then
        // 1 x19, then 2 — the window is 1 x19 and 2, mean 1.05, deviation sqrt(0.0475).
        MetricsTracker t;
        for (int i = 0; i < 5; ++i) {
            step(t, 200, 100);
        }
        for (int i = 0; i < 19; ++i) {
            step(t, 100, 100);
        }
        EXPECT_NEAR(*step(t, 200, 100).pressure_z, 0.95 / std::sqrt(0.0475), 1e-12);
    }
}

TEST(Metrics, BestBidMoves) {
    struct Case {
        const char* what;
        std::vector<std::optional<double>> bids;
        std::uint32_t up, down;
    };
    std::vector<std::optional<double>> creeping, rising;
    for (int i = 0; i < 30; ++i) {
        creeping.push_back(10.0 + i * 0.000005);
    }
    // 26 bids make 25 upward moves, of which the last 20 remain counted.
    for (int i = 0; i < 26; ++i) {
        rising.push_back(10.0 + i * 0.01);
    }
    const std::vector<Case> cases = {
        {"up, up, down", {10.00, 10.01, 10.02, 10.01}, 2, 1},
        // The reference follows each small move, so the creep never adds up to a counted move.
        {"moves within the threshold count nothing", creeping, 0, 0},
        {"only the last twenty moves count", rising, 20, 0},
        {"steps without a bid keep the reference",
         {10.00, std::nullopt, std::nullopt, 10.01},
         1,
         0},
        {"first bid sets the reference only", {10.00}, 0, 0},
    };
    for (const auto& c : cases) {
        MetricsTracker t;
        MetricsSnapshot s;
        for (const auto& b : c.bids) {
            s = step(t, 100, 100, b);
        }
        // Just the snapshot of the final step is compared, after the whole bid sequence has run.
        EXPECT_EQ(s.upticks, c.up) << c.what;
        EXPECT_EQ(s.downticks, c.down) << c.what;
    }
}

}  // namespace
}  // namespace tavrin
