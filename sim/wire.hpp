#pragma once
// The socket of one client: bytes out through one writer with a bounded back-log, bytes in
// through reads the owner awaits, and a close that says why.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tavrin::sim {

// A client that has not sent its "API\0" prefix and version range by then is closed: clients that
// connect and say nothing would otherwise hold every client slot for good.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};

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

    // Reads the client's frames (its "API\0" prefix first) and hands each payload, with the time
    // of its read, to `on_frame` until the wire closes. A stream that can no longer be split
    // closes the wire; its text is returned.
    asio::awaitable<std::optional<std::string>> read_frames(
        const std::function<void(std::string_view payload, std::chrono::steady_clock::time_point)>&
            on_frame);

    // Closes the wire, with a reason that says so, unless the client's first frame (its version
    // range) has been read within `limit`.
    void require_first_frame_within(std::chrono::steady_clock::duration limit);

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
    asio::awaitable<std::size_t> read_some(char* space, std::size_t size);
    void kick_writer();
    void on_written(const asio::error_code& ec, std::size_t bytes);

    asio::ip::tcp::socket socket_;
    std::size_t max_backlog_;
    asio::steady_timer progress_;  // cancelled whenever the writer makes progress
    asio::steady_timer first_frame_deadline_;
    bool first_frame_read_ = false;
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

// Opens, binds and listens, reusing the address so a restarted simulator does not wait out
// TIME_WAIT on its own port.
asio::error_code open_listener(asio::ip::tcp::acceptor& acceptor,
                               const asio::ip::tcp::endpoint& endpoint);
// The same for "host" and port, with a text that names the address when it fails.
Result<void> listen_on(asio::ip::tcp::acceptor& acceptor, const std::string& host,
                       std::uint16_t port);

// What an accept loop does after a failed accept: nullopt to stop (the listener was closed),
// else how long to wait before accepting again. A client that gave up before it was accepted is
// no reason to wait; a lack of file descriptors or memory lasts, and retrying at once would spin
// the loop, so the wait doubles with each failure in a row, up to a second.
std::optional<std::chrono::milliseconds> accept_retry_delay(const asio::error_code& ec,
                                                            int failures_in_a_row);

// Waits as accept_retry_delay says after the `failures_in_a_row`th failure of `listener`'s
// accept, logging it; false when the loop should stop.
asio::awaitable<bool> recover_from_accept_error(const asio::error_code& ec, int failures_in_a_row,
                                                std::string_view listener);

// Every listener's accept loop: accepts on `acceptor` until `stopped()` holds or the listener is
// closed, riding out failed accepts as recover_from_accept_error says, and hands each accepted
// socket to `on_client`. The caller keeps what `stopped` and `on_client` refer to alive.
template <class Stopped, class OnClient>
asio::awaitable<void> accept_each(asio::ip::tcp::acceptor& acceptor, std::string_view listener,
                                  Stopped stopped, OnClient on_client) {
    int failures = 0;
    while (!stopped()) {
        auto [ec, socket] =
            co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (stopped()) {
            co_return;
        }
        if (ec) {
            if (!co_await recover_from_accept_error(ec, ++failures, listener)) {
                co_return;
            }
            continue;
        }
        failures = 0;
        on_client(std::move(socket));
    }
}

// A gateway's listener for clients and its optional control port (loopback only, since whoever
// reaches it can drive every session), with the control connections it has accepted.
class Listeners {
public:
    explicit Listeners(asio::io_context& io) : clients(io), control(io) {}

    Result<void> open(const std::string& host, std::uint16_t port,
                      std::optional<std::uint16_t> control_port);
    // Closes both listeners and every control connection.
    void close();
    // Serves every control connection with `answer` (see serve_lines) until close().
    asio::awaitable<void> serve_control(
        const std::function<asio::awaitable<std::string>(std::string line)>& answer);

    std::optional<std::uint16_t> control_port() const noexcept {
        const auto port = bound_control_port.load();
        return port == 0 ? std::nullopt : std::optional(port);
    }

    asio::ip::tcp::acceptor clients;
    asio::ip::tcp::acceptor control;
    std::atomic<std::uint16_t> bound_port{0};
    std::atomic<std::uint16_t> bound_control_port{0};

private:
    bool closed_ = false;
    std::vector<std::weak_ptr<asio::ip::tcp::socket>> control_sockets_;
};

// Opens `owner`'s listeners and, with a control port, serves it for as long as it is open, each
// line answered by `owner`'s `control`. The serving coroutine holds `owner` (and with it the
// listeners) alive.
template <class Owner>
Result<void> open_listeners(asio::io_context& io, const std::shared_ptr<Owner>& owner,
                            Listeners Owner::*listeners, const std::string& host,
                            std::uint16_t port, std::optional<std::uint16_t> control_port,
                            asio::awaitable<std::string> (Owner::*control)(std::string)) {
    if (auto listening = ((*owner).*listeners).open(host, port, control_port); !listening) {
        return listening;
    }
    if (control_port) {
        asio::co_spawn(
            io,
            [owner, listeners, control]() -> asio::awaitable<void> {
                const std::function<asio::awaitable<std::string>(std::string)> answer =
                    [owner, control](std::string line) {
                        return ((*owner).*control)(std::move(line));
                    };
                co_await ((*owner).*listeners).serve_control(answer);
            },
            asio::detached);
    }
    return {};
}

// Callbacks are taken by reference and must live until the coroutine ends: GCC 12 can destroy a
// temporary of a co_await expression twice, so callers name them.
//
// A control connection: each line read is answered with what `answer` gives, plus a newline,
// until the peer goes or `answer` gives an empty text. A line that is not a command is answered
// kUnknownCommand and ends the connection: the port takes any local connection, and a web page
// in a local browser can send it a POST whose body would otherwise be read as commands.
inline constexpr std::string_view kUnknownCommand = "unknown";
asio::awaitable<void> serve_lines(
    asio::ip::tcp::socket& socket,
    const std::function<asio::awaitable<std::string>(std::string line)>& answer);

}  // namespace tavrin::sim
