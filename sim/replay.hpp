#pragma once
// Replay of a recording as a gateway: any client that connects gets the recorded session's
// answers. Contract details come from the recording; a depth or trade request for the recorded
// symbol gets the recorded frames of that subscription, request ids rewritten to the client's,
// errors and notices in place, with the recorded spacing scaled by the speed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/messages.hpp"
#include "recording.hpp"
#include "result.hpp"

namespace tavrin::sim {

// One recorded session, read out of the recording and sorted into what a replay needs.
struct RecordedSession {
    enum class Stream : std::uint8_t { depth, trades, connection };
    struct Frame {
        std::int64_t mono_ns = 0;
        Stream stream = Stream::connection;
        ibkr::ServerMessage message;
    };

    std::uint32_t number = 0;
    int server_version = 0;
    std::string handshake_reply;  // payload, as the gateway sent it
    std::string symbol;           // of the first depth or trade request
    std::int64_t start_ns = 0;    // monotonic time of the session's first record
    std::int64_t start_wall_ns = 0;
    std::vector<ibkr::ServerMessage> log_in;   // what followed startApi
    std::vector<ibkr::ServerMessage> details;  // the contract-details answer, end included
    std::vector<Frame> timeline;               // streams and notices, in recorded order
};

// Reads session `number` (0: the first with a depth or trade request) of a recording.
Result<RecordedSession> load_session(std::string_view recording, std::uint32_t number);

// Where --from starts, in seconds after the session's start: "SECONDS", or the UTC time of day
// "HH:MM:SS" on the day the session started. nullopt when the text is neither.
std::optional<double> parse_from(std::string_view text, std::int64_t start_wall_ns);

struct ReplayOptions {
    double speed = 1.0;
    bool max_speed = false;
    // Where playback starts, as seconds after the session's start; the depth rows of that moment
    // are sent first as inserts, so the client's book is right from its first row.
    double from_seconds = 0.0;
    bool loop = false;
};

// Where playback of one client stands: a position in recorded time that moves with real time
// times the speed.
class PlaybackClock {
public:
    using Clock = std::chrono::steady_clock;

    PlaybackClock(double speed, bool max_speed) : speed_(speed), max_speed_(max_speed) {}
    // Recorded nanoseconds reached at `now`.
    std::int64_t position(Clock::time_point now) const;
    void start(std::int64_t position, Clock::time_point now);
    void set_speed(double speed, Clock::time_point now);
    void pause(Clock::time_point now);
    void resume(Clock::time_point now);
    // Real time at which the recorded moment `at` is due.
    Clock::time_point due(std::int64_t at) const;
    bool max_speed() const noexcept { return max_speed_; }

private:
    double speed_;
    bool max_speed_;
    bool paused_ = false;
    std::int64_t anchor_position_ = 0;
    Clock::time_point anchor_{};
};

// One client of the replay, free of sockets, as the simulator's own session is.
class ReplaySession {
public:
    using Clock = std::chrono::steady_clock;

    ReplaySession(const RecordedSession& source, const ReplayOptions& options, std::uint64_t id);

    void receive(std::string_view payload, Clock::time_point now);
    // Moves every frame due by `now` to the outbox, stopping once it holds `max_bytes`.
    void play(Clock::time_point now, std::size_t max_bytes);
    // When the next frame is due; nullopt while nothing is subscribed or the recording is over.
    std::optional<Clock::time_point> next_due() const;

    std::string& outbox() noexcept { return out_; }
    const std::optional<std::string>& ending() const noexcept { return ending_; }
    PlaybackClock& clock() noexcept { return clock_; }
    std::uint64_t id() const noexcept { return id_; }

private:
    void handle_request(const ibkr::ClientMessage& request, Clock::time_point now);
    void start_playing(Clock::time_point now);
    void send(ibkr::ServerMessage message, std::int32_t req_id);
    void send_depth_state_at(std::size_t index);
    void reset_depth();

    const RecordedSession& source_;
    ReplayOptions options_;
    std::uint64_t id_;
    PlaybackClock clock_;
    bool logged_in_ = false;
    bool handshaken_ = false;
    bool playing_ = false;
    std::optional<std::int32_t> depth_req_;
    std::optional<std::int32_t> trades_req_;
    std::size_t start_index_ = 0;  // the first frame at or after --from
    std::size_t next_ = 0;
    std::string out_;
    std::optional<std::string> ending_;
};

}  // namespace tavrin::sim
