#pragma once
// The replay's listener and control hub: every client that connects gets its own playback of the
// recorded session, and the control port steers them all.
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "replay.hpp"
#include "result.hpp"

namespace tavrin::sim {

struct ReplayConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 30401;
    std::optional<std::uint16_t> control_port;
    ReplayOptions options;
    std::size_t max_clients = 32;
    // A client that has not sent its version range by then is closed.
    std::chrono::milliseconds handshake_timeout{10'000};
};

// The replay's listener and control port ("speed 10", "pause", "resume").
class Replayer {
public:
    static std::shared_ptr<Replayer> create(asio::io_context& io, ReplayConfig config,
                                            RecordedSession source);
    virtual ~Replayer() = default;

    virtual Result<void> start() = 0;
    virtual void stop() = 0;
    virtual std::uint16_t port() const noexcept = 0;
    virtual std::optional<std::uint16_t> control_port() const noexcept = 0;
};

}  // namespace tavrin::sim
