#include "wire.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tavrin::sim {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// A quiet session hands back a burst's buffer beyond this size.
constexpr std::size_t kKeptBuffer = std::size_t{256} * 1024;

}  // namespace

Wire::Wire(asio::ip::tcp::socket socket, std::size_t max_backlog)
    : socket_(std::move(socket)), max_backlog_(max_backlog), progress_(socket_.get_executor()) {
    progress_.expires_at(asio::steady_timer::time_point::max());
    asio::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("unknown peer")
               : fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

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

asio::awaitable<std::size_t> Wire::read_some(char* space, std::size_t size) {
    if (closed_) {
        co_return 0;
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space, size), kTuple);
    if (closed_) {
        co_return 0;
    }
    if (ec) {
        close(ec == asio::error::eof ? std::string("client closed the connection") : ec.message());
        co_return 0;
    }
    co_return n;
}

void Wire::kick_writer() {
    if (writing_ || pending_.empty() || closed_) {
        return;
    }
    writing_ = true;
    in_flight_.clear();
    std::swap(in_flight_, pending_);
    asio::async_write(socket_, asio::buffer(in_flight_),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t bytes) {
                          self->on_written(ec, bytes);
                      });
}

void Wire::on_written(const asio::error_code& ec, std::size_t bytes) {
    writing_ = false;
    bytes_written_ += bytes;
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
            std::string().swap(in_flight_);
        }
        if (closing_) {
            close(reason_);
        }
        return;
    }
    kick_writer();
}

asio::awaitable<void> Wire::progress() {
    if (!closed_) {
        co_await progress_.async_wait(kTuple);
    }
}

asio::awaitable<void> Wire::flushed() {
    const auto target = bytes_queued_;
    auto self = shared_from_this();
    while (!closed_ && bytes_written_ < target) {
        co_await progress_.async_wait(kTuple);
    }
}

void Wire::close_after_flush(const std::string& reason) {
    if (closing()) {
        return;
    }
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
    closed_ = true;
    reason_ = reason;
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    pending_.clear();
    progress_.cancel();
}

}  // namespace tavrin::sim
