#pragma once
// One socket to the gateway, and nothing but its input and output: a reader that hands every
// frame to the session and every event of the session to its consumer, and a paced writer for
// the session's frames. The protocol itself is the session's. Everything here runs on the
// connection's strand; the reader and the writer hold the connection alive until the socket
// closes.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "ibkr/consumers.hpp"
#include "ibkr/session.hpp"
#include "ibkr/throttle.hpp"
#include "result.hpp"

namespace tavrin::ibkr {

// What has arrived from the gateway, for telling a quiet connection from a dead one.
struct ConnectionHealth {
    std::uint64_t messages = 0;
    // When the last bytes arrived; none before the first.
    std::optional<std::chrono::steady_clock::time_point> last_message;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Strand strand, std::int32_t client_id, SessionLimits limits = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const Strand& strand() const noexcept { return strand_; }

    // On the strand: connects and runs the handshake until the gateway is ready. A failed
    // attempt leaves the socket closed and says why with a code (`Errc`). A stop requested on
    // `stop` ends the attempt at once with `Errc::cancelled`.
    static asio::awaitable<Result<void>> open(std::shared_ptr<Connection> self, std::string host,
                                              std::uint16_t port, std::stop_token stop = {});
    // From any thread.
    ConnectionHealth health() const noexcept;
    // From any thread: closes once everything queued for sending has been written.
    void shutdown();

    // On the strand: `request` registers a request, with its consumer, in the session; what it
    // queued is sent. A refused request has sent nothing, and the session keeps nothing of it.
    Result<RequestId> start(const std::function<Result<RequestId>(Session&)>& request);
    // On the strand: a message that starts no request of its own; what it queued is sent.
    Result<void> send(const std::function<Result<void>(Session&)>& message);
    // The consumer has let go of a subscription.
    void release(RequestId req_id);
    // On the strand: the connection-wide notices from now on go to `sink`, whose stream ends,
    // with the reason, when the connection closes.
    void watch_notices(NoticeSink sink);

private:
    static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);
    static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);
    // Gives the session the time at its next deadline: its probes, its dead-connection rule, its
    // handshake limit and its requests' limits. What that brings is sent and handed out at once.
    static asio::awaitable<void> watch_loop(std::shared_ptr<Connection> self);

    // Hands the session's frames to the writer and its events to their consumers; waits while a
    // consumer's queue is full, which is what holds the gateway back through TCP.
    asio::awaitable<void> deliver();
    void take_frames();
    void close_socket(std::string reason, bool expected);
    void end_notices();
    void record_health();

    Strand strand_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer pacing_timer_;
    asio::steady_timer watch_timer_;
    TokenBucket bucket_;
    std::deque<std::string> outgoing_;
    Wakeup writer_wakeup_;
    // The watcher's call to the reader: time alone gave the session events to hand out.
    Wakeup reader_wakeup_;
    Wakeup opened_;
    Session session_;
    std::atomic<std::uint64_t> messages_{0};
    std::atomic<std::chrono::steady_clock::rep> last_message_{0};

    bool open_settled_ = false;
    bool socket_closed_ = false;
    bool shutting_down_ = false;
    // Why this side closed the socket, for the session to hear once the reader stops.
    std::string close_reason_;
    bool close_expected_ = false;
    // The connection-wide notices belong to no request.
    std::shared_ptr<QueueConsumer<ConnectivityNotice>> notices_;
};

}  // namespace tavrin::ibkr
