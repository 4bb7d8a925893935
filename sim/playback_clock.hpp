#pragma once
// Where the playback of one replay client stands: a position in recorded time that moves with
// real time times the speed, or as fast as the client reads. Pure: the time goes in, positions
// and due times come out, so every change of speed can be tested as a table.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::sim {

// One range of speeds for the command line and the control port. Below it a frame a second
// apart would be due in years; above it, the recorded spacing is below what a clock can tell.
inline constexpr double kMinSpeed = 1e-3;
inline constexpr double kMaxSpeed = 1e6;

// A speed as the control port takes it ("10", "0.5"); nullopt outside the range.
std::optional<double> parse_speed(std::string_view text);

class PlaybackClock {
public:
    using Clock = std::chrono::steady_clock;

    PlaybackClock(double speed, bool max_speed) : speed_(speed), max_speed_(max_speed) {}

    // Starts (or, for a loop, starts again) at recorded time `position`.
    void start(std::int64_t position, Clock::time_point now);
    // Frames recorded up to this are due at `now`; at full speed, all of them.
    std::int64_t due_through(Clock::time_point now) const;
    // The session has handed on the frame recorded at `at`: at full speed the position is where
    // the client has read to.
    void played(std::int64_t at);
    // Recorded time reached at `now`; it never goes backwards, whatever the speed does.
    std::int64_t position(Clock::time_point now) const;
    // False, and nothing changes, for a speed outside the range.
    bool set_speed(double speed, Clock::time_point now);
    void pause(Clock::time_point now);
    void resume(Clock::time_point now);
    // Real time at which the recorded moment `at` is due: at or after the moment the clock was
    // last anchored, and never further than a finite bound. nullopt while paused.
    std::optional<Clock::time_point> due(std::int64_t at) const;
    bool max_speed() const noexcept { return max_speed_; }
    bool paused() const noexcept { return paused_; }

private:
    double speed_;
    bool max_speed_;
    bool paused_ = false;
    std::int64_t anchor_position_ = 0;
    Clock::time_point anchor_{};
    std::int64_t played_ = 0;
};

}  // namespace tavrin::sim
