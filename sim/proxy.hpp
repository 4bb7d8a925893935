#pragma once
// The recording proxy: listens as the simulator does, bridges every client to a connection of
// its own to the real gateway, passes every byte through unchanged in both directions, and hands
// each frame with its time of arrival to the recorder.
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "recorder.hpp"
#include "result.hpp"

namespace tavrin::sim {

struct ProxyConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 30401;  // 0 picks a free port
    std::string upstream_host;
    std::uint16_t upstream_port = 0;
    std::size_t max_clients = 32;
    // A client whose version range has not passed by then is closed, so that idle connections
    // cannot hold the max_clients slots.
    std::chrono::milliseconds handshake_timeout{10'000};
    // Every client of the proxy gets a full session on the gateway, orders included, which the
    // gateway sees as coming from this machine: listening where other hosts reach must be asked
    // for.
    bool allow_remote = false;
};

// Whether the proxy may listen on `config.host`: a loopback address, or any with allow_remote.
// The error says what to do.
Result<void> check_listen_address(const ProxyConfig& config);

class Proxy {
public:
    // `recorder` may be null (a plain proxy); it must outlive the proxy's io_context run.
    static std::shared_ptr<Proxy> create(asio::io_context& io, ProxyConfig config,
                                         Recorder* recorder);
    virtual ~Proxy() = default;

    virtual Result<void> start() = 0;
    // Closes the listener and both ends of every bridge.
    virtual void stop() = 0;
    virtual std::uint16_t port() const noexcept = 0;
};

}  // namespace tavrin::sim
