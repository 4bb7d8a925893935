#pragma once
// Pacing of outgoing messages. The gateway allows 50 messages per second from a client and
// disconnects those that keep exceeding it.
#include <algorithm>
#include <chrono>

namespace tavrin::ibkr {

// A token bucket: up to `burst` messages go out at once, then `rate` per second. In any window
// of T seconds at most burst + rate * T messages are sent, so burst 10 and rate 35 keep every
// one-second window at 45 or fewer, and the handful of requests of a feed start are not delayed.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    TokenBucket(double rate_per_second, double burst, Clock::time_point now) noexcept
        : rate_(rate_per_second), burst_(burst), tokens_(burst), last_(now) {}

    // Reserves the next send and tells how long to wait before it may go out. Reservations queue
    // up: the n-th one past the burst waits n / rate.
    Clock::duration reserve(Clock::time_point now) noexcept {
        if (now > last_) {
            const std::chrono::duration<double> elapsed = now - last_;
            tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
            last_ = now;
        }
        tokens_ -= 1.0;
        if (tokens_ >= 0.0) return Clock::duration::zero();
        return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
    }

private:
    double rate_;
    double burst_;
    double tokens_;
    Clock::time_point last_;
};

inline constexpr double outgoing_rate_per_second = 35.0;
inline constexpr double outgoing_burst = 10.0;

}  // namespace tavrin::ibkr
