#pragma once
// The simulated gateway: accepts API clients on a TCP port and serves them the handshake,
// contract details, smart depth and tick-by-tick trades of a synthetic market, or the frames of
// a script. Runs on one io_context that must be run by a single thread: sessions and markets
// share state without locks.
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "result.hpp"

namespace tavrin::sim {

// What tests can watch from outside. Called on the server's thread.
struct SimObserver {
    std::function<void(std::uint64_t session, const std::string& reason)> session_closed;
    // The gateway accepts connections again after a time down.
    std::function<void()> gateway_up;
};

class Server {
public:
    Server(asio::io_context& io, SimConfig config, SimObserver observer = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts accepting; the error says which address could not be used.
    Result<void> start();
    // Closes the listeners and every session; safe to call more than once.
    void stop();

    std::uint16_t port() const noexcept;
    std::optional<std::uint16_t> control_port() const noexcept;
    std::size_t session_count() const noexcept;
    // The largest outgoing backlog any session has had, in bytes.
    std::size_t peak_outgoing_bytes() const noexcept;

    class Hub;

private:
    std::shared_ptr<Hub> hub_;
};

}  // namespace tavrin::sim
