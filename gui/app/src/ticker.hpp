#pragma once
// The publishing cadence of the depth loop. The loop polls `take_due` after every batch it applies
// and waits on `wait_due` only when nothing else is ready, so a tick is served within one batch
// of falling due, however long the flood.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

namespace tavrin::gui {

class TickSource {
public:
    virtual ~TickSource() = default;
    // Consumes the due tick, if there is one.
    virtual bool take_due() = 0;
    // Completes when a tick may be due. Cancellable; spurious completions are allowed.
    virtual asio::awaitable<void> wait_due() = 0;
};

// A fixed-period timer whose first tick is due at once. Ticks missed while the loop was busy
// are skipped, not delivered in a burst: the next one falls on the period grid after now.
class IntervalTicker final : public TickSource {
public:
    using Clock = std::chrono::steady_clock;

    IntervalTicker(const asio::any_io_executor& ex, Clock::duration period)
        : timer_(ex), period_(period), next_(Clock::now()) {}

    bool take_due() override {
        const auto now = Clock::now();
        if (now < next_) {
            return false;
        }
        next_ = next_deadline(next_, now, period_);
        return true;
    }

    asio::awaitable<void> wait_due() override;

    // The first deadline after `now` on the grid of `deadline` + k * `period`.
    static Clock::time_point next_deadline(Clock::time_point deadline, Clock::time_point now,
                                           Clock::duration period) {
        if (now < deadline) {
            return deadline;
        }
        const auto periods_passed = (now - deadline) / period;
        return deadline + (periods_passed + 1) * period;
    }

private:
    asio::steady_timer timer_;
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace tavrin::gui
