/*
 * Decides when a session's faults begin and end, from counts and clock readings the caller passes
 * in; nothing here reads the clock itself. Pauses and connectivity notices begin on a count and
 * get their timing from the next call that brings a reading. ConnectivitySchedule needs sent()
 * after each code from start() or due(), since that call rewinds it after the last one. DepthFlood
 * instead steps a market of its own and hands each projected change straight to a callback.
 */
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
    // Equality, not greater-than, keeps it to one warning a window: with a limit of 50, message 51
    // returns 51 and message 52 returns nothing.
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
    // Comparing quotients finds a multiple crossed inside a jump: with 100, going from 98 to 103
    // gives 0 and 1, so a reset.
    if (every != 0 && before / every != after / every) {
        return DepthFault::reset;
    }
    return DepthFault::none;
}

std::vector<PauseSchedule> PauseSchedule::from(const SimConfig& config) {
    std::vector<PauseSchedule> pauses;
    if (config.trading_halt_after != 0) {
        pauses.emplace_back(PauseKind::trading_halt, config.trading_halt_after,
                            config.trading_halt_for);
    }
    if (config.farm_outage_after != 0) {
        pauses.emplace_back(PauseKind::farm_outage, config.farm_outage_after,
                            config.farm_outage_for);
    }
    if (config.competing_session_after != 0) {
        pauses.emplace_back(PauseKind::competing_session, config.competing_session_after,
                            config.competing_session_for);
    }
    return pauses;
}

bool PauseSchedule::count(std::uint64_t changes) {
    if (every_ == 0 || active_) {
        return false;
    }
    counted_ += changes;
    if (counted_ < every_) {
        return false;
    }
    // The excess is not carried over: with 100, 90 counted and 25 more begin the pause and leave
    // 0.
    counted_ = 0;
    active_ = true;
    return true;
}

bool PauseSchedule::ends(SessionClock::time_point now) {
    if (!active_) {
        return false;
    }
    // The end is empty from count() until this first call, so the pause runs its full length from
    // here, however late the call comes.
    if (!ends_at_) {
        ends_at_ = now + lasting_;
    }
    if (now < *ends_at_) {
        return false;
    }
    active_ = false;
    ends_at_.reset();
    return true;
}

std::optional<SessionClock::time_point> PauseSchedule::deadline() const noexcept {
    if (!active_) {
        return std::nullopt;
    }
    return ends_at_ ? *ends_at_ : SessionClock::time_point::min();
}

ConnectivitySchedule::ConnectivitySchedule(const SimConfig& config)
    : codes_(config.connectivity),
      every_(config.connectivity_after),
      gap_(config.connectivity_gap),
      next_after_(config.connectivity_after) {}

std::optional<std::int32_t> ConnectivitySchedule::start(std::uint64_t frames_sent) {
    // A nonzero next_ means a sequence is under way, which keeps its own frames from starting
    // another.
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
    // The next time builds on the planned one, not on `now`, so a late call does not delay the
    // rest: with a 100 ms gap, a code due at 100 but taken at 250 leaves the next due at 200.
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
    // After a sequence of one code this flag is still set, and deadline() would go on asking for a
    // clock reading.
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
            // The buffer is reused for each change, so the span given to on_rows holds only during
            // that call.
            projected.clear();
            project_change(change, side_after, rows, projected);
            if (!projected.empty()) {
                on_rows(projected);
            }
        }
        void on_trade(const TradePrint&) override {}
    } relay(on_rows, rows);
    const auto market = market_;
    // Steps 512, 1024 and so on go to step_move(), the rest to step_depth(). The count is updated
    // first because the flood may be gone once the market has stepped.
    if (++steps_ % 512 == 0) {
        market->step_move(relay);
    } else {
        market->step_depth(relay);
    }
}

}  // namespace tavrin::sim
