/*
 * Turns each pair of bid and ask level lists into one set of order-flow figures. Both sides are
 * summed to volumes; their ratio joins a rolling window for the z-score, and their normalised
 * difference is added to a running total. The best bid is compared with the previous one to record
 * up or down moves. Every call changes the tracker, so call it once per snapshot, in order.
 */
#include "metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin {

namespace {

std::int64_t volume(std::span<const AggregatedLevel> levels) noexcept {
    // Sizes come from the gateway; a sum past the 64-bit range saturates instead of wrapping.
    std::int64_t total = 0;
    for (const auto& level : levels) {
        // The builtin stores the wrapped sum on overflow, so total must be replaced. Only operands
        // of the same sign can overflow, so the level's sign picks the limit.
        if (__builtin_add_overflow(total, level.total_size, &total)) {
            total = level.total_size > 0 ? std::numeric_limits<std::int64_t>::max()
                                         : std::numeric_limits<std::int64_t>::min();
        }
    }
    return total;
}

}  // namespace

MetricsSnapshot MetricsTracker::update_metrics(std::span<const AggregatedLevel> bids,
                                               std::span<const AggregatedLevel> asks,
                                               std::optional<double> best_bid) {
    const std::int64_t bid_volume = volume(bids);
    const std::int64_t ask_volume = volume(asks);

    MetricsSnapshot snapshot;
    snapshot.pressure =
        ask_volume > 0 ? static_cast<double>(bid_volume) / static_cast<double>(ask_volume) : 1.0;

    pressure_history_.push_back(snapshot.pressure);
    if (pressure_history_.size() > history_length) {
        pressure_history_.pop_front();
    }

    if (pressure_history_.size() >= min_history_for_z) {
        const auto n = static_cast<double>(pressure_history_.size());
        double sum = 0.0;
        for (const double p : pressure_history_) {
            sum += p;
        }
        const double mean = sum / n;
        double squares = 0.0;
        for (const double p : pressure_history_) {
            squares += (p - mean) * (p - mean);
        }
        const double deviation = std::sqrt(squares / n);
        // The new sample is already in the window: four 1.0 and a new 2.0 give mean 1.2, deviation
        // 0.4 and z 2.0.
        snapshot.pressure_z =
            deviation > flat_deviation ? (snapshot.pressure - mean) / deviation : 0.0;
    }

    // 128-bit so that neither the difference nor the sum can overflow before conversion.
    const __int128 both = static_cast<__int128>(bid_volume) + ask_volume;
    // Volumes 300 and 100 add 200 / 400 = 0.5; two empty sides add nothing, which avoids 0 / 0.
    if (both > 0) {
        const __int128 difference = static_cast<__int128>(bid_volume) - ask_volume;
        cumulative_delta_ += static_cast<double>(difference) / static_cast<double>(both);
    }
    snapshot.cumulative_delta = cumulative_delta_;

    if (best_bid) {
        if (last_best_bid_) {
            std::int8_t direction = 0;
            if (*best_bid > *last_best_bid_ + tick_threshold) {
                direction = 1;
            } else if (*best_bid < *last_best_bid_ - tick_threshold) {
                direction = -1;
            }
            if (direction != 0) {
                tick_directions_.push_back(direction);
                if (tick_directions_.size() > history_length) {
                    tick_directions_.pop_front();
                }
            }
        }
        // Without a best bid the old one stays, so the next bid is compared across the gap.
        last_best_bid_ = best_bid;
    }

    for (const std::int8_t d : tick_directions_) {
        if (d > 0) {
            ++snapshot.upticks;
        } else {
            ++snapshot.downticks;
        }
    }
    return snapshot;
}

}  // namespace tavrin
