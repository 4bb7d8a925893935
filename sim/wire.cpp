/*
 * Moves bytes between sockets and the simulator. Wire collects outgoing bytes in one buffer while
 * another is being sent, and each finished send starts the next, wakes waiting coroutines or
 * carries out a delayed close. Its reading side splits input into frames and hands them to a
 * callback until the wire closes. The rest opens listeners, rides out failed accepts and serves
 * the line-based control port. Handlers can resume after a close, so they look at the closed flag
 * before going on.
 */
#include "wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "ibkr/codec.hpp"
#include "log.hpp"

namespace tavrin::sim {

namespace {

constexpr std::string_view kTarget = "tavrin_sim";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// A quiet session hands back a burst's buffer beyond this size.
constexpr std::size_t kKeptBuffer = std::size_t{256} * 1024;

}  // namespace

// Both timers take their executor from socket_, which is declared before them and so already
// built; the `socket` parameter has been moved from by then.
Wire::Wire(asio::ip::tcp::socket socket, std::size_t max_backlog)
    : socket_(std::move(socket)),
      max_backlog_(max_backlog),
      progress_(socket_.get_executor()),
      first_frame_deadline_(socket_.get_executor()) {
    // With no reachable expiry, a wait on this timer ends through cancel() alone, which makes it a
    // wake-up signal rather than a clock.
    progress_.expires_at(asio::steady_timer::time_point::max());
    asio::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("unknown peer")
               : fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

// False means the back-log limit and nothing else, so a closing wire drops the bytes and still
// returns true. The limit covers pending_, not the batch being sent: with a limit of 1000 and 900
// waiting, 100 more bytes fit and 101 are refused.
bool Wire::write(std::string_view bytes) {
    if (closing()) {
        return true;
    }
    if (pending_.size() + bytes.size() > max_backlog_) {
        return false;
    }
    bytes_queued_ += bytes.size();
    pending_.append(bytes);
    kick_writer();
    return true;
}

// Zero is the one sign of an ended wire, whether by end of stream, error or a close from
// elsewhere; read_frames() stops on it.
asio::awaitable<std::size_t> Wire::read_some(char* space, std::size_t size) {
    if (closed_) {
        co_return 0;
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space, size), kTuple);
    // The wire may have been closed during the wait. The error seen then is a result of that
    // close, not a new reason.
    if (closed_) {
        co_return 0;
    }
    if (ec) {
        close(ec == asio::error::eof ? std::string("client closed the connection") : ec.message());
        co_return 0;
    }
    co_return n;
}

asio::awaitable<std::optional<std::string>> Wire::read_frames(
    const std::function<void(std::string_view payload, std::chrono::steady_clock::time_point)>&
        on_frame) {
    ibkr::FrameDecoder decoder(/*expect_api_prefix=*/true);
    constexpr std::size_t kReadSize = std::size_t{64} * 1024;
    while (!closed_) {
        char* space = decoder.prepare(kReadSize);
        const auto n = co_await read_some(space, kReadSize);
        if (n == 0) {
            break;
        }
        decoder.commit(n);
        // Taken once per read, so all frames completed by the same read carry the same time.
        const auto now = std::chrono::steady_clock::now();
        std::string_view payload;
        // One read may complete several frames or none; the decoder keeps a partial frame until a
        // later read fills it.
        for (;;) {
            const auto status = decoder.next(payload);
            if (status == ibkr::FrameDecoder::Status::need_more) {
                break;
            }
            if (status == ibkr::FrameDecoder::Status::error) {
                close(decoder.error());
                co_return decoder.error();
            }
            if (!first_frame_read_) {
                first_frame_read_ = true;
                first_frame_deadline_.cancel();
            }
            on_frame(payload, now);
            // The callback may have closed the wire, in which case frames already buffered are
            // dropped.
            if (closed_) {
                co_return std::nullopt;
            }
        }
    }
    co_return std::nullopt;
}

void Wire::require_first_frame_within(std::chrono::steady_clock::duration limit) {
    first_frame_deadline_.expires_after(limit);
    // The weak pointer keeps a pending deadline from holding the wire alive. The wire must already
    // be owned by a shared_ptr here, or lock() finds nothing and the deadline has no effect.
    first_frame_deadline_.async_wait([weak = weak_from_this(), limit](const asio::error_code& ec) {
        const auto self = weak.lock();
        // cancel() cannot recall a handler already queued with success, so the flag is tested as
        // well as the error.
        if (ec || !self || self->first_frame_read_) {
            return;
        }
        self->close(
            fmt::format("no handshake within {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    });
}

// Allows one async_write at a time, since overlapping ones could interleave their bytes. Calls
// made during a write return at once, and on_written() picks up what gathered meanwhile.
void Wire::kick_writer() {
    if (writing_ || pending_.empty() || closed_) {
        return;
    }
    writing_ = true;
    in_flight_.clear();
    // The swap gives pending_ the emptied old buffer with its capacity, while in_flight_ holds
    // still until the handler runs, as asio needs.
    std::swap(in_flight_, pending_);
    asio::async_write(socket_, asio::buffer(in_flight_),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t bytes) {
                          self->on_written(ec, bytes);
                      });
}

void Wire::on_written(const asio::error_code& ec, std::size_t bytes) {
    writing_ = false;
    bytes_written_ += bytes;
    // Comes after the byte count is updated, so that woken waiters see the new total.
    progress_.cancel();
    if (closed_) {
        return;
    }
    if (ec) {
        close(fmt::format("write failed: {}", ec.message()));
        return;
    }
    if (pending_.empty()) {
        if (in_flight_.capacity() > kKeptBuffer) {
            // clear() would keep the capacity; swapping with a temporary releases it.
            std::string().swap(in_flight_);
        }
        // The delayed half of close_after_flush(): the last batch has gone out and nothing more
        // was queued.
        if (closing_) {
            close(reason_);
        }
        return;
    }
    kick_writer();
}

asio::awaitable<void> Wire::progress() {
    // Once closed, no further cancel() would come to end the wait.
    if (!closed_) {
        co_await progress_.async_wait(kTuple);
    }
}

// Waits for the total queued at the time of the call, so later writes do not prolong it. With 500
// bytes queued and 200 written, it ends once the written total reaches 500 or more.
asio::awaitable<void> Wire::flushed() {
    const auto target = bytes_queued_;
    // Keeps the wire alive across the waits, as the loop reads its members after each one.
    auto self = shared_from_this();
    while (!closed_ && bytes_written_ < target) {
        co_await progress_.async_wait(kTuple);
    }
}

void Wire::close_after_flush(const std::string& reason) {
    if (closing()) {
        return;
    }
    // Set first so that write() takes nothing more; if a write is running, on_written() closes
    // once the queue is empty.
    closing_ = true;
    reason_ = reason;
    if (!writing_ && pending_.empty()) {
        close(reason);
    }
}

void Wire::close(const std::string& reason) {
    if (closed_) {
        return;
    }
    // Set before the socket is closed, so handlers ended by the close find it and return quietly.
    closed_ = true;
    reason_ = reason;
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    // in_flight_ is left alone because an unfinished write may still refer to it.
    pending_.clear();
    progress_.cancel();
    first_frame_deadline_.cancel();
}

std::optional<std::chrono::milliseconds> accept_retry_delay(const asio::error_code& ec,
                                                            int failures_in_a_row) {
    // A wait cut short by closing the acceptor gives the first error, an accept on an already
    // closed one the second.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        return std::nullopt;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) {
        return std::chrono::milliseconds(0);
    }
    // Failures 1 to 5 wait 50, 100, 200, 400 and 800 ms; the sixth gives 1600, cut to 1000. The
    // clamp also keeps the shift small however long the run of failures.
    const int doublings = std::clamp(failures_in_a_row - 1, 0, 5);
    return std::min(std::chrono::milliseconds(50) * (1 << doublings),
                    std::chrono::milliseconds(1000));
}

asio::awaitable<bool> recover_from_accept_error(const asio::error_code& ec, int failures_in_a_row,
                                                std::string_view listener) {
    const auto delay = accept_retry_delay(ec, failures_in_a_row);
    if (!delay) {
        co_return false;
    }
    log::warn(kTarget, "Accept on the {} failed: {}{}", listener, ec.message(),
              delay->count() > 0 ? fmt::format("; trying again in {} ms", delay->count())
                                 : std::string());
    // A zero delay skips the timer, and the caller accepts again straight away.
    if (delay->count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, *delay);
        co_await timer.async_wait(kTuple);
    }
    co_return true;
}

asio::error_code open_listener(asio::ip::tcp::acceptor& acceptor,
                               const asio::ip::tcp::endpoint& endpoint) {
    asio::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // Must precede bind(), which is where the option is consulted. Each step runs only if
        // those before it succeeded, so the first error is the one returned.
        acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    return ec;
}

Result<void> listen_on(asio::ip::tcp::acceptor& acceptor, const std::string& host,
                       std::uint16_t port) {
    asio::error_code ec;
    // Takes a numeric address only; a name such as "localhost" is not resolved and ends in the
    // error below.
    const auto address = asio::ip::make_address(host, ec);
    if (ec) {
        return make_error(fmt::format("Bad listen address '{}': {}", host, ec.message()));
    }
    ec = open_listener(acceptor, {address, port});
    if (ec) {
        return make_error(fmt::format("Cannot listen on {}:{}: {}", host, port, ec.message()));
    }
    return {};
}

Result<void> Listeners::open(const std::string& host, std::uint16_t port,
                             std::optional<std::uint16_t> control_port) {
    if (auto listening = listen_on(clients, host, port); !listening) {
        return listening;
    }
    // Read back from the socket because port 0 asks the system to pick one.
    bound_port = clients.local_endpoint().port();
    if (control_port) {
        const auto ec = open_listener(control, {asio::ip::address_v4::loopback(), *control_port});
        if (ec) {
            // The listeners open together or not at all, so a failed control port takes the client
            // port down too.
            clients.close();
            return make_error(fmt::format("Cannot listen on 127.0.0.1:{} for control: {}",
                                          *control_port, ec.message()));
        }
        bound_control_port = control.local_endpoint().port();
    }
    return {};
}

void Listeners::close() {
    // Set before closing so that the control accept loop, woken by the close, sees it and stops.
    closed_ = true;
    asio::error_code ec;
    clients.close(ec);
    control.close(ec);
    // Closing a socket makes its pending read fail, which ends its serve_lines().
    for (const auto& weak : control_sockets_) {
        if (auto socket = weak.lock()) {
            socket->close(ec);
        }
    }
}

asio::awaitable<void> Listeners::serve_control(
    const std::function<asio::awaitable<std::string>(std::string line)>& answer) {
    co_await accept_each(
        control, "control port", [this] { return closed_; },
        [this, &answer](asio::ip::tcp::socket accepted) {
            auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(accepted));
            // Connections own their sockets and the list only watches them; dropping ended ones at
            // each accept keeps it from growing without end.
            std::erase_if(control_sockets_, [](const auto& weak) { return weak.expired(); });
            control_sockets_.push_back(socket);
            asio::co_spawn(
                control.get_executor(),
                [socket, answer]() -> asio::awaitable<void> {
                    co_await serve_lines(*socket, answer);
                },
                asio::detached);
        });
}

asio::awaitable<void> serve_lines(
    asio::ip::tcp::socket& socket,
    const std::function<asio::awaitable<std::string>(std::string line)>& answer) {
    std::string buffer;
    for (;;) {
        // A command is short; a line longer than this is not one of ours.
        auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, 4096),
                                                       '\n', kTuple);
        if (ec) {
            co_return;
        }
        // n counts the newline. From "a\r\nb", n is 3, the line becomes "a" once the "\r" is cut,
        // and "b" stays for the next round.
        std::string line = buffer.substr(0, n - 1);
        buffer.erase(0, n);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        auto reply = co_await answer(std::move(line));
        if (reply.empty()) {
            co_return;
        }
        // Compared before the newline is added, after which it could no longer match. The reply is
        // still sent before the connection ends.
        const bool known = reply != kUnknownCommand;
        reply += '\n';
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(reply), kTuple);
        if (wec || !known) {
            co_return;
        }
    }
}

}  // namespace tavrin::sim
