/*
 * Holds the figures of one update and the tracker whose windows and running total carry over
 * between calls, so independent streams of snapshots each need their own tracker.
 */
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "book.hpp"

namespace tavrin {

struct MetricsSnapshot {
    double pressure = 1.0;
    // Empty until min_history_for_z pressures are held; 0.0 when they barely vary.
    std::optional<double> pressure_z;
    double cumulative_delta = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
};

// Order-flow statistics over the published book snapshots.
class MetricsTracker {
public:
    static constexpr std::size_t history_length = 20;
    static constexpr std::size_t min_history_for_z = 5;
    static constexpr double flat_deviation = 1e-9;
    static constexpr double tick_threshold = 0.00001;

    MetricsSnapshot update_metrics(std::span<const AggregatedLevel> bids,
                                   std::span<const AggregatedLevel> asks,
                                   std::optional<double> best_bid);

private:
    std::optional<double> last_best_bid_;
    std::deque<double> pressure_history_;
    // Holds only 1 and -1, since bid moves within tick_threshold are not recorded.
    std::deque<std::int8_t> tick_directions_;
    double cumulative_delta_ = 0.0;
};

}  // namespace tavrin
