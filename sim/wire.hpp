#pragma once
// The socket of one client: bytes out through one writer with a bounded back-log, bytes in
// through reads the owner awaits, and a close that says why.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::sim {

class Wire : public std::enable_shared_from_this<Wire> {
public:
    Wire(asio::ip::tcp::socket socket, std::size_t max_backlog);

    // "address:port" of the client.
    const std::string& peer() const noexcept { return peer_; }

    // Queues bytes for the client. A client that stops reading is cut off rather than served
    // less: merging changes would break the stream's meaning, and skipping some would leave its
    // book silently wrong while it still looks live. Returns false, queuing nothing, when the
    // bytes would take what waits unsent past the back-log limit.
    bool write(std::string_view bytes);

    // Bytes queued and not yet handed to the socket.
    std::size_t pending() const noexcept { return pending_.size(); }

    // Reads what the client sent into `space`; 0 bytes once the wire is closed or failed (the
    // reason then says why).
    asio::awaitable<std::size_t> read_some(char* space, std::size_t size);

    // Completes when the writer next makes progress or the wire closes.
    asio::awaitable<void> progress();
    // Completes when everything queued so far is written, or the wire has closed.
    asio::awaitable<void> flushed();

    // Closes at once, dropping what is queued; the first reason given is kept.
    void close(const std::string& reason);
    // Writes what is queued, then closes; nothing more is queued meanwhile.
    void close_after_flush(const std::string& reason);

    bool closing() const noexcept { return closing_ || closed_; }
    bool closed() const noexcept { return closed_; }
    const std::string& close_reason() const noexcept { return reason_; }

private:
    void kick_writer();
    void on_written(const asio::error_code& ec, std::size_t bytes);

    asio::ip::tcp::socket socket_;
    std::size_t max_backlog_;
    asio::steady_timer progress_;  // cancelled whenever the writer makes progress
    std::string peer_;
    std::string pending_;
    std::string in_flight_;
    bool writing_ = false;
    bool closing_ = false;
    bool closed_ = false;
    std::string reason_;
    std::uint64_t bytes_queued_ = 0;
    std::uint64_t bytes_written_ = 0;
};

}  // namespace tavrin::sim
