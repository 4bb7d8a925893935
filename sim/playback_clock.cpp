#include "playback_clock.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tavrin::sim {

namespace {

constexpr auto kFar = std::numeric_limits<std::int64_t>::max();
// The furthest a due time lies ahead: a frame further than this at the slowest speed waits
// this long, which is well within the clock's range from any point of its life.
constexpr double kLongestWaitNs = 100.0 * 365 * 86400 * 1e9;

// position + delta, saturating at the far end; delta is never negative.
std::int64_t advance(std::int64_t position, double delta) {
    if (!(delta > 0)) {
        return position;
    }
    const double room = static_cast<double>(kFar) - static_cast<double>(position);
    if (delta >= room) {
        return kFar;
    }
    return position + static_cast<std::int64_t>(delta);
}

}  // namespace

std::optional<double> parse_speed(std::string_view text) {
    double speed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), speed);
    if (ec != std::errc() || end != text.data() + text.size() || !(speed >= kMinSpeed) ||
        !(speed <= kMaxSpeed)) {
        return std::nullopt;
    }
    return speed;
}

void PlaybackClock::start(std::int64_t position, Clock::time_point now) {
    anchor_position_ = position;
    anchor_ = now;
    played_ = position;
}

std::int64_t PlaybackClock::position(Clock::time_point now) const {
    if (paused_) {
        return anchor_position_;
    }
    if (max_speed_) {
        return std::max(anchor_position_, played_);
    }
    const auto real = std::chrono::duration<double, std::nano>(now - anchor_).count();
    return advance(anchor_position_, real * speed_);
}

std::int64_t PlaybackClock::due_through(Clock::time_point now) const {
    return max_speed_ && !paused_ ? kFar : position(now);
}

void PlaybackClock::played(std::int64_t at) {
    played_ = std::max(played_, at);
}

bool PlaybackClock::set_speed(double speed, Clock::time_point now) {
    if (!(speed >= kMinSpeed) || !(speed <= kMaxSpeed)) {
        return false;
    }
    anchor_position_ = position(now);
    anchor_ = now;
    speed_ = speed;
    max_speed_ = false;
    return true;
}

void PlaybackClock::pause(Clock::time_point now) {
    if (!paused_) {
        anchor_position_ = position(now);
        anchor_ = now;
        paused_ = true;
    }
}

void PlaybackClock::resume(Clock::time_point now) {
    if (paused_) {
        paused_ = false;
        anchor_ = now;
    }
}

std::optional<PlaybackClock::Clock::time_point> PlaybackClock::due(std::int64_t at) const {
    if (paused_) {
        return std::nullopt;
    }
    if (max_speed_ || at <= anchor_position_) {
        return anchor_;
    }
    // The difference of two positions fits an unsigned 64-bit number even when it does not
    // fit a signed one.
    const auto ahead = static_cast<double>(static_cast<std::uint64_t>(at) -
                                           static_cast<std::uint64_t>(anchor_position_));
    const auto wait = std::min(ahead / speed_, kLongestWaitNs);
    return anchor_ + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double, std::nano>(std::ceil(wait)));
}

}  // namespace tavrin::sim
