#include "replay_server.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <map>

#include "log.hpp"
#include "wire.hpp"

namespace tavrin::sim {

using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "tavrin_sim";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// What one turn of a replay hands to the socket at most, so a replay at full speed goes as fast
// as the client reads and no faster.
constexpr std::size_t kBatchBytes = std::size_t{256} * 1024;
constexpr std::size_t kMaxBacklog = std::size_t{8} * 1024 * 1024;

class ReplayConnection : public std::enable_shared_from_this<ReplayConnection> {
public:
    ReplayConnection(const RecordedSession& source, const ReplayOptions& options,
                     tcp::socket socket, std::uint64_t id)
        : executor_(socket.get_executor()),
          wire_(std::make_shared<Wire>(std::move(socket), kMaxBacklog)),
          session_(source, options, id),
          wake_(executor_) {}

    void start(std::chrono::milliseconds handshake_timeout,
               std::function<void(std::uint64_t)> on_closed) {
        on_closed_ = std::move(on_closed);
        wire_->require_first_frame_within(handshake_timeout);
        asio::co_spawn(executor_, read_loop(shared_from_this()), asio::detached);
        asio::co_spawn(executor_, play_loop(shared_from_this()), asio::detached);
    }
    ReplaySession& session() noexcept { return session_; }
    void wake() { wake_.cancel(); }
    void close(const std::string& reason) {
        wire_->close(reason);
        wake_.cancel();
    }

private:
    void pump() {
        auto& out = session_.outbox();
        if (!out.empty() && !wire_->closing()) {
            if (!wire_->write(out)) {
                log::warn(kTarget, "Replay session {}: client is not reading; closing",
                          session_.id());
                close("client is not reading");
            }
        }
        out.clear();
        if (session_.ending() && !wire_->closing()) {
            wire_->close_after_flush(*session_.ending());
        }
    }

    asio::awaitable<void> read_loop([[maybe_unused]] std::shared_ptr<ReplayConnection> self) {
        const std::function<void(std::string_view, std::chrono::steady_clock::time_point)>
            on_frame = [this](std::string_view payload, auto now) {
                session_.receive(payload, now);
                pump();
                wake();
            };
        co_await wire_->read_frames(on_frame);
        wake_.cancel();
        log::info(kTarget, "Replay session {} closed: {}", session_.id(), wire_->close_reason());
        on_closed_(session_.id());
    }

    asio::awaitable<void> play_loop([[maybe_unused]] std::shared_ptr<ReplayConnection> self) {
        while (!wire_->closing()) {
            const auto now = std::chrono::steady_clock::now();
            session_.play(now, kBatchBytes);
            pump();
            if (wire_->closing()) {
                break;
            }
            const auto due = session_.next_due();
            if (due && *due <= std::chrono::steady_clock::now()) {
                // Behind the recording (or at full speed): as fast as the client reads.
                if (wire_->pending() >= kBatchBytes) {
                    co_await wire_->progress();
                } else {
                    co_await asio::post(executor_, asio::use_awaitable);
                }
                continue;
            }
            wake_.expires_at(due ? *due : asio::steady_timer::time_point::max());
            co_await wake_.async_wait(kTuple);
        }
    }

    asio::any_io_executor executor_;
    std::shared_ptr<Wire> wire_;
    ReplaySession session_;
    asio::steady_timer wake_;
    std::function<void(std::uint64_t)> on_closed_;
};

class ReplayHub final : public Replayer, public std::enable_shared_from_this<ReplayHub> {
public:
    ReplayHub(asio::io_context& io, ReplayConfig config, RecordedSession source)
        : io_(io), config_(std::move(config)), source_(std::move(source)), listeners_(io) {}

    Result<void> start() override {
        if (auto listening =
                open_listeners(io_, shared_from_this(), &ReplayHub::listeners_, config_.host,
                               config_.port, config_.control_port, &ReplayHub::control);
            !listening) {
            return listening;
        }
        if (config_.control_port) {
            log::info(kTarget, "Control port listening on 127.0.0.1:{}",
                      listeners_.bound_control_port.load());
        }
        asio::co_spawn(io_, accept_loop(shared_from_this()), asio::detached);
        const auto& o = config_.options;
        log::info(kTarget, "Replaying session {} ({}, {} frames, server version {}) on {}:{} at {}",
                  source_.number, source_.symbol, source_.timeline.size(), source_.server_version,
                  config_.host, listeners_.bound_port.load(),
                  o.max_speed ? std::string("full speed") : fmt::format("{}x", o.speed));
        return {};
    }

    void stop() override {
        stopped_ = true;
        listeners_.close();
        for (const auto& [id, weak] : connections_) {
            if (auto c = weak.lock()) {
                c->close("replay stopping");
            }
        }
    }

    std::uint16_t port() const noexcept override { return listeners_.bound_port.load(); }
    std::optional<std::uint16_t> control_port() const noexcept override {
        return listeners_.control_port();
    }

private:
    asio::awaitable<void> accept_loop(std::shared_ptr<ReplayHub> self) {
        co_await accept_each(
            listeners_.clients, "client port", [this] { return stopped_; },
            [this, &self](tcp::socket socket) {
                asio::error_code ec;
                if (connections_.size() >= config_.max_clients) {
                    log::warn(kTarget, "Refusing a connection: {} clients already connected",
                              config_.max_clients);
                    socket.close(ec);
                    return;
                }
                socket.set_option(tcp::no_delay(true), ec);
                const auto id = next_id_++;
                auto c = std::make_shared<ReplayConnection>(source_, config_.options,
                                                            std::move(socket), id);
                connections_[id] = c;
                c->start(config_.handshake_timeout,
                         [self](std::uint64_t closed) { self->connections_.erase(closed); });
            });
    }

    // "speed X", "pause", "resume": every client's playback, and every later client's.
    asio::awaitable<std::string> control(std::string line) {
        const auto now = std::chrono::steady_clock::now();
        auto apply = [&](auto change) {
            for (const auto& [id, weak] : connections_) {
                if (auto c = weak.lock()) {
                    change(c->session().clock());
                    c->wake();
                }
            }
        };
        if (stopped_) {
            co_return std::string();
        }
        if (line.starts_with("speed ")) {
            // The range the command line takes; anything else is refused before it reaches a
            // clock.
            const auto speed = parse_speed(std::string_view(line).substr(6));
            if (!speed) {
                co_return "bad speed";
            }
            config_.options.speed = *speed;
            config_.options.max_speed = false;
            apply([&](PlaybackClock& clock) { clock.set_speed(*speed, now); });
            log::info(kTarget, "Control: speed {}x", *speed);
            co_return "ok";
        }
        if (line == "pause" || line == "resume") {
            apply([&](PlaybackClock& clock) {
                line == "pause" ? clock.pause(now) : clock.resume(now);
            });
            log::info(kTarget, "Control: {}", line);
            co_return "ok";
        }
        co_return std::string(kUnknownCommand);
    }

    asio::io_context& io_;
    ReplayConfig config_;
    RecordedSession source_;
    Listeners listeners_;
    bool stopped_ = false;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::weak_ptr<ReplayConnection>> connections_;
};

}  // namespace

std::shared_ptr<Replayer> Replayer::create(asio::io_context& io, ReplayConfig config,
                                           RecordedSession source) {
    return std::make_shared<ReplayHub>(io, std::move(config), std::move(source));
}

}  // namespace tavrin::sim
