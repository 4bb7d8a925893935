#include "fault_schedules.hpp"

#include <utility>

#include "fanout.hpp"

namespace tavrin::sim {

std::optional<std::size_t> MessageRate::count(SessionClock::time_point now) {
    if (limit_ == 0) {
        return std::nullopt;
    }
    if (now - window_start_ >= std::chrono::seconds(1)) {
        window_start_ = now;
        window_count_ = 0;
    }
    if (++window_count_ == limit_ + 1) {
        return window_count_;
    }
    return std::nullopt;
}

DepthFault depth_fault(const SimConfig& config, std::uint64_t before, std::uint64_t after) {
    if (config.halt_after != 0 && before < config.halt_after && after >= config.halt_after) {
        return DepthFault::halt;
    }
    const auto every = config.reset_every;
    if (every != 0 && before / every != after / every) {
        return DepthFault::reset;
    }
    return DepthFault::none;
}

ConnectivitySchedule::ConnectivitySchedule(const SimConfig& config)
    : codes_(config.connectivity),
      every_(config.connectivity_after),
      gap_(config.connectivity_gap),
      next_after_(config.connectivity_after) {}

std::optional<std::int32_t> ConnectivitySchedule::start(std::uint64_t frames_sent) {
    if (codes_.empty() || every_ == 0 || next_ != 0 || frames_sent < next_after_) {
        return std::nullopt;
    }
    next_ = 1;
    needs_time_ = true;
    return codes_.front();
}

std::optional<std::int32_t> ConnectivitySchedule::due(SessionClock::time_point now) {
    if (std::exchange(needs_time_, false)) {
        due_ = now + gap_;
    }
    if (!due_ || now < *due_ || next_ == 0 || next_ >= codes_.size()) {
        return std::nullopt;
    }
    const auto code = codes_[next_];
    if (++next_ < codes_.size()) {
        *due_ += gap_;
    }
    return code;
}

void ConnectivitySchedule::sent(std::uint64_t frames_sent) {
    if (next_ == codes_.size()) {
        restart(frames_sent);
    }
}

// The sequence is over; it plays again after as many frames more.
void ConnectivitySchedule::restart(std::uint64_t frames_sent) {
    next_ = 0;
    needs_time_ = false;
    due_.reset();
    next_after_ = frames_sent + every_;
}

std::optional<SessionClock::time_point> ConnectivitySchedule::deadline() const noexcept {
    if (needs_time_) {
        return SessionClock::time_point::min();
    }
    return due_;
}

DepthFlood::DepthFlood(const Listing& listing, std::uint64_t seed)
    : market_(std::make_shared<Market>(listing, symbol_seed(seed, listing.symbol),
                                       MarketRates{0.0, 0.0})) {}

void DepthFlood::step(int rows, const std::function<void(std::span<const RowChange>)>& on_rows) {
    // The market reports to a relay of this step alone; a private market has nobody else to
    // tell.
    struct Relay final : MarketSink {
        const std::function<void(std::span<const RowChange>)>& on_rows;
        int rows;
        std::vector<RowChange> projected;
        Relay(const std::function<void(std::span<const RowChange>)>& f, int r)
            : on_rows(f), rows(r) {}
        void on_change(const RowChange& change, std::span<const Row> side_after) override {
            projected.clear();
            project_change(change, side_after, rows, projected);
            if (!projected.empty()) {
                on_rows(projected);
            }
        }
        void on_trade(const TradePrint&) override {}
    } relay(on_rows, rows);
    const auto market = market_;
    if (++steps_ % 512 == 0) {
        market->step_move(relay);
    } else {
        market->step_depth(relay);
    }
}

}  // namespace tavrin::sim
