#pragma once
// The gateway's own faults on one session, as schedules: what the session has done goes in,
// what the fault wants done comes out, and the session does it. Faults on the bytes of the
// stream (closes, freezes, drops) are in faults.hpp; these are the gateway's answers to a
// client: warnings, resets, halts, connectivity notices and floods. A new one is a schedule
// here and the few lines in the session that act on what it says.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "config.hpp"
#include "market.hpp"

namespace tavrin::sim {

using SessionClock = std::chrono::steady_clock;

// The gateway warns a client that sends faster than its allowance, once in a second.
class MessageRate {
public:
    explicit MessageRate(std::size_t per_second) : limit_(per_second) {}
    // Counts one message; the count so far when it is the first over the limit this second.
    std::optional<std::size_t> count(SessionClock::time_point now);
    std::size_t limit() const noexcept { return limit_; }

private:
    std::size_t limit_;  // 0: unlimited
    SessionClock::time_point window_start_{};
    std::size_t window_count_ = 0;
};

// What the gateway does to a depth subscription after one more market change.
enum class DepthFault : std::uint8_t { none, reset, halt };

// `before` and `after`: the subscription's live changes before and after the change.
DepthFault depth_fault(const SimConfig& config, std::uint64_t before, std::uint64_t after);

// The connectivity notices: once enough frames are out the codes follow one another, the first
// at once and each next one a gap later on the session's own clock; then the count of frames
// starts again. During the sequence the count does not run.
class ConnectivitySchedule {
public:
    explicit ConnectivitySchedule(const SimConfig& config);

    // The first notice, when `frames_sent` has reached the start of a sequence.
    std::optional<std::int32_t> start(std::uint64_t frames_sent);
    // The next notice due by `now`, one at a time.
    std::optional<std::int32_t> due(SessionClock::time_point now);
    // A notice from start() or due() went out, and `frames_sent` counts it.
    void sent(std::uint64_t frames_sent);
    // When due() has the next notice; time_point::min() means at the next reading of the clock.
    std::optional<SessionClock::time_point> deadline() const noexcept;

private:
    void restart(std::uint64_t frames_sent);

    std::vector<std::int32_t> codes_;
    std::uint64_t every_;
    std::chrono::milliseconds gap_;
    std::uint64_t next_after_;  // the sequence starts once this many frames are out
    std::size_t next_ = 0;      // the notice to send next; 0 while waiting for frames
    bool needs_time_ = false;   // a notice went out between clock readings
    std::optional<SessionClock::time_point> due_;
};

// A stop of the market data: after every `every` live depth changes it begins, lasts `lasting`
// and ends; the changes sent meanwhile do not count.
enum class PauseKind : std::uint8_t { trading_halt, farm_outage, competing_session };

class PauseSchedule {
public:
    PauseSchedule(PauseKind kind, std::uint64_t every, std::chrono::milliseconds lasting)
        : kind_(kind), every_(every), lasting_(lasting) {}
    // Every pause the configuration asks for.
    static std::vector<PauseSchedule> from(const SimConfig& config);

    PauseKind kind() const noexcept { return kind_; }
    bool active() const noexcept { return active_; }
    // `changes` more live depth changes went out; true when the pause begins with them. Its
    // time starts at the next reading of the clock.
    bool count(std::uint64_t changes);
    // The clock read `now`: true once, when the pause under way has lasted its time; the count
    // starts again.
    bool ends(SessionClock::time_point now);
    // When ends() has news; time_point::min() means at the next reading of the clock.
    std::optional<SessionClock::time_point> deadline() const noexcept;

private:
    PauseKind kind_;
    std::uint64_t every_;
    std::chrono::milliseconds lasting_;
    std::uint64_t counted_ = 0;
    bool active_ = false;
    std::optional<SessionClock::time_point> ends_at_;
};

// A flood: one subscription's own market, stepped as fast as the client reads, the price still
// walking so that a load test's book moves like a live one.
class DepthFlood {
public:
    DepthFlood(const Listing& listing, std::uint64_t seed);
    const Market& market() const noexcept { return *market_; }
    // One step of the market, as a subscriber of `rows` rows sees it, each change given to
    // `on_rows` (never empty). `on_rows` may end the subscription, and this flood with it.
    void step(int rows, const std::function<void(std::span<const RowChange>)>& on_rows);

    bool done = false;

private:
    // Shared so that a step keeps its market while a halt ends the subscription.
    std::shared_ptr<Market> market_;
    std::uint64_t steps_ = 0;
};

}  // namespace tavrin::sim
