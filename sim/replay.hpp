#pragma once
// Replay of a recording as a gateway: any client that connects gets the recorded session's
// answers. Contract details come from the recording, and so do the answers to requests for past
// trades, in the order they were asked; a depth or trade request for the recorded symbol gets
// the recorded frames of that subscription, request ids rewritten to the client's, errors and
// notices in place, with the recorded spacing scaled by the speed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "depth_table.hpp"
#include "ibkr/messages.hpp"
#include "playback_clock.hpp"
#include "recording.hpp"
#include "result.hpp"

namespace tavrin::sim {

// One recorded session, read out of the recording and sorted into what a replay needs.
struct RecordedSession {
    enum class Stream : std::uint8_t { depth, trades, market, connection };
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
    // The answers to the session's requests for past trades, each with its request's id.
    std::vector<std::pair<std::int32_t, std::vector<ibkr::ServerMessage>>> history;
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

// One client of the replay, free of sockets, as the simulator's own session is.
//
// Playback starts once the client has asked for every stream the recorded session has (depth,
// trades, market data), or kSubscribeGrace after its first request for one, whichever comes first:
// a client that asks for depth and then for trades gets every trade, even at full speed. A stream
// asked for after that joins where playback stands (depth with the rows of that moment).
class ReplaySession {
public:
    using Clock = std::chrono::steady_clock;
    // Long enough for a client that reads one answer before it asks for the next stream; short
    // enough that a client asking for one stream only does not feel it as a stall.
    static constexpr auto kSubscribeGrace = std::chrono::seconds(1);

    ReplaySession(const RecordedSession& source, const ReplayOptions& options, std::uint64_t id);

    void receive(std::string_view payload, Clock::time_point now);
    // Moves every frame due by `now` to the outbox, stopping once it holds `max_bytes`.
    void play(Clock::time_point now, std::size_t max_bytes);
    // When the next frame (or the start) is due; nullopt while nothing is subscribed, while
    // paused, or once the recording is over.
    std::optional<Clock::time_point> next_due() const;

    std::string& outbox() noexcept { return out_; }
    const std::optional<std::string>& ending() const noexcept { return ending_; }
    PlaybackClock& clock() noexcept { return clock_; }
    std::uint64_t id() const noexcept { return id_; }

private:
    void handle_request(const ibkr::ClientMessage& request, Clock::time_point now);
    void asked_for_stream(Clock::time_point now);
    void start_playing(Clock::time_point now);
    void send(ibkr::ServerMessage message, std::int32_t req_id);
    // Every frame to the client goes through here: one over the protocol's limit is not sent.
    void emit(const std::string& frame);
    void send_depth_state();
    void reset_depth();

    const RecordedSession& source_;
    ReplayOptions options_;
    std::uint64_t id_;
    PlaybackClock clock_;
    bool logged_in_ = false;
    bool handshaken_ = false;
    bool playing_ = false;
    bool has_depth_ = false;   // the recording has depth frames
    bool has_trades_ = false;  // ... and trade frames
    bool has_market_ = false;  // ... and market-data frames
    std::optional<Clock::time_point> first_request_;
    std::optional<std::int32_t> depth_req_;
    std::optional<std::int32_t> trades_req_;
    std::optional<std::int32_t> market_req_;
    std::size_t history_answered_ = 0;
    std::size_t start_index_ = 0;  // the first frame at or after --from
    DepthTable start_table_;       // the rows before start_index_
    std::size_t next_ = 0;
    DepthTable table_;  // the rows before next_
    std::string out_;
    std::optional<std::string> ending_;
};

}  // namespace tavrin::sim
