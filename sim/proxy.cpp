/*
 * Accepts clients and gives each a bridge coroutine, which connects to the gateway and then runs
 * two passes, one per direction, until either ends. Bytes are forwarded before they are split into
 * frames, so recording follows the traffic and never gates it. A deadline timer runs beside each
 * bridge from the moment of accept and closes the session unless the client's first frame comes
 * through. The bridge, the timer and stop() share one Ends object, and closing its sockets is how
 * the timer and stop() make the passes finish.
 */
#include "proxy.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <map>
#include <vector>

#include "ibkr/codec.hpp"
#include "log.hpp"
#include "wire.hpp"

namespace tavrin::sim {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "tavrin_sim";
// Errors come back as the first tuple element instead of being thrown, so a lost connection is an
// ordinary result in the coroutines below.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The most one read takes, not a limit on a frame: the decoder joins a frame that spans several
// reads.
constexpr std::size_t kReadSize = std::size_t{64} * 1024;

// Both sockets of one session and its timer. The bridge coroutine owns it; the session table and
// the timer's handler hold weak pointers, so it goes away when the bridge is done.
struct Ends {
    Ends(tcp::socket client_socket, asio::io_context& io)
        : client(std::move(client_socket)), upstream(io), handshake_deadline(io) {}

    tcp::socket client;
    tcp::socket upstream;
    asio::steady_timer handshake_deadline;
    std::string timed_out;  // why the proxy closed both ends itself, when it did

    // Errors are ignored because the upstream may never have connected and a second call finds the
    // sockets closed already: the timer or stop() may close first, and the bridge closes again on
    // its way out.
    void close() {
        asio::error_code ec;
        client.shutdown(tcp::socket::shutdown_both, ec);
        client.close(ec);
        upstream.shutdown(tcp::socket::shutdown_both, ec);
        upstream.close(ec);
    }
};

// Takes numeric addresses only: a host name such as "localhost" is an error here, not false.
Result<bool> is_loopback(const std::string& host) {
    asio::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
        return make_error(fmt::format("Bad listen address '{}': {}", host, ec.message()));
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.is_loopback();
}

// Has to live in a shared_ptr, as Proxy::create makes it: start() calls shared_from_this(), and
// the accept loop and the bridges each hold a reference that keeps the object alive while they
// run.
class Bridges final : public Proxy, public std::enable_shared_from_this<Bridges> {
public:
    Bridges(asio::io_context& io, ProxyConfig config, Recorder* recorder)
        : io_(io), config_(std::move(config)), recorder_(recorder), acceptor_(io) {}

    Result<void> start() override {
        // Checked before the socket is opened, so a refused address never listens, not even
        // briefly.
        if (auto allowed = check_listen_address(config_); !allowed) {
            return allowed;
        }
        if (auto listening = listen_on(acceptor_, config_.host, config_.port); !listening) {
            return listening;
        }
        // Read back from the socket because a configured port of 0 lets the system choose one.
        bound_port = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept_loop(shared_from_this()), asio::detached);
        log::info(kTarget, "Recording proxy listening on {}:{}, gateway at {}:{}", config_.host,
                  bound_port.load(), config_.upstream_host, config_.upstream_port);
        // Reached with a non-loopback address only when allow_remote let it through the check
        // above.
        if (const auto loopback = is_loopback(config_.host); loopback && !loopback.value()) {
            log::warn(kTarget,
                      "Every host that reaches {}:{} gets a full session on the gateway, orders "
                      "included (--allow-remote)",
                      config_.host, bound_port.load());
        }
        return {};
    }

    void stop() override {
        // Set before the acceptor closes, so that the accept loop's stop test already holds when
        // its pending accept fails.
        stopped_ = true;
        asio::error_code ec;
        acceptor_.close(ec);
        // close() runs no completion handler inline, so the table does not change under this loop;
        // the bridges notice and wind down later, on the io_context.
        for (const auto& [id, weak] : ends_) {
            if (auto ends = weak.lock()) {
                ends->close();
            }
        }
    }

    std::uint16_t port() const noexcept override { return bound_port.load(); }

private:
    // Atomic so that port() can be read from another thread than the one that runs start(); 0
    // until the listener is bound.
    std::atomic<std::uint16_t> bound_port{0};
    asio::awaitable<void> accept_loop([[maybe_unused]] std::shared_ptr<Bridges> self) {
        co_await accept_each(
            acceptor_, "client port", [this] { return stopped_; },
            [this, &self](tcp::socket socket) {
                // Finished bridges leave expired entries behind. They are swept only here, before
                // the count, or dead sessions would use up the slots.
                std::erase_if(ends_, [](const auto& entry) { return entry.second.expired(); });
                // With max_clients at 32, the 33rd connection is closed at once, without a session
                // number or a record.
                if (ends_.size() >= config_.max_clients) {
                    log::warn(kTarget, "Refusing a connection: {} clients already connected",
                              config_.max_clients);
                    asio::error_code ec;
                    socket.close(ec);
                    return;
                }
                const auto session = next_session_++;
                auto ends = std::make_shared<Ends>(std::move(socket), io_);
                ends_[session] = ends;
                // Armed before the bridge starts, so the time spent resolving and connecting to
                // the gateway counts against the limit too.
                arm_handshake_deadline(ends, session);
                asio::co_spawn(io_, bridge(self, std::move(ends), session), asio::detached);
            });
    }

    // The deadline is cancelled when the client's version range has passed.
    void arm_handshake_deadline(const std::shared_ptr<Ends>& ends, std::uint32_t session) {
        ends->handshake_deadline.expires_after(config_.handshake_timeout);
        // Weak pointers, so a waiting timer prolongs neither the session nor the proxy. When the
        // bridge ends first, the timer is cancelled and the handler returns on its error code.
        ends->handshake_deadline.async_wait(
            [weak = std::weak_ptr<Ends>(ends), owner = weak_from_this(), session,
             limit = config_.handshake_timeout](const asio::error_code& ec) {
                const auto ends = weak.lock();
                const auto self = owner.lock();
                if (ec || !ends || !self) {
                    return;
                }
                // Set before close(), because the bridge reads it after its passes fail and
                // reports it in place of the socket error.
                ends->timed_out = fmt::format("no handshake within {} ms", limit.count());
                log::warn(kTarget, "Session {}: {}; closing", session, ends->timed_out);
                // The slot is free from here, not from when the bridge has wound down.
                self->ends_.erase(session);
                ends->close();
            });
    }

    void record(RecordKind kind, std::uint32_t session, std::string_view data) {
        if (recorder_ != nullptr) {
            recorder_->record(kind, session, data);
        }
    }

    // Runs one session from connect to close. `self` is held only to keep the proxy alive, since
    // the coroutine uses its members after every suspension. A session that never reaches the
    // gateway still gets both its opened and its closed record.
    asio::awaitable<void> bridge(std::shared_ptr<Bridges> self, std::shared_ptr<Ends> ends,
                                 std::uint32_t session) {
        asio::error_code ec;
        // The client may have gone already; the session then goes on under a placeholder name
        // instead of throwing.
        const auto peer = ends->client.remote_endpoint(ec);
        const auto from = ec ? std::string("unknown peer")
                             : fmt::format("{}:{}", peer.address().to_string(), peer.port());
        record(RecordKind::session_opened, session, from);
        tcp::resolver resolver(io_);
        auto [rec, endpoints] = co_await resolver.async_resolve(
            config_.upstream_host, std::to_string(config_.upstream_port), kTuple);
        if (!rec) {
            std::tie(rec, std::ignore) =
                co_await asio::async_connect(ends->upstream, endpoints, kTuple);
        }
        std::string reason;
        if (rec) {
            reason = fmt::format("cannot reach the gateway at {}:{}: {}", config_.upstream_host,
                                 config_.upstream_port, rec.message());
            log::warn(kTarget, "Session {} from {}: {}", session, from, reason);
        } else {
            log::info(kTarget, "Session {} from {}: bridged to {}:{}", session, from,
                      config_.upstream_host, config_.upstream_port);
            // Sends small writes at once instead of letting TCP hold them back to merge them,
            // which would alter the timing between the two sides. A failure to set it is ignored.
            ends->client.set_option(tcp::no_delay(true), ec);
            ends->upstream.set_option(tcp::no_delay(true), ec);
            // Whichever side ends first ends the bridge; the other direction is cancelled.
            auto ended = co_await (pass(ends->client, ends->upstream, RecordKind::from_client,
                                        session, "client", &ends->handshake_deadline) ||
                                   pass(ends->upstream, ends->client, RecordKind::from_gateway,
                                        session, "gateway", nullptr));
            // Both alternatives are strings; whichever pass ended first holds the reason.
            reason = std::visit([](std::string& r) { return std::move(r); }, ended);
        }
        // After a timeout the passes only saw their sockets closed, so the deadline's own reason
        // replaces theirs.
        if (!ends->timed_out.empty()) {
            reason = ends->timed_out;
        }
        // Still pending if the gateway was out of reach or the session ended before the client's
        // first frame.
        ends->handshake_deadline.cancel();
        ends->close();
        record(RecordKind::session_closed, session, reason);
        log::info(kTarget, "Session {} closed: {}", session, reason);
        (void)self;
    }

    // Passes bytes from one side to the other as they come, and records the frames they hold
    // once they are on their way. `handshake_deadline`, when given, is cancelled once the first
    // frame (the client's version range) has passed. Gives why it ended.
    asio::awaitable<std::string> pass(tcp::socket& from, tcp::socket& to, RecordKind kind,
                                      std::uint32_t session, std::string_view side,
                                      asio::steady_timer* handshake_deadline) {
        std::vector<char> buffer(kReadSize);
        // One decoder per direction, kept across reads, because a read can end in the middle of a
        // frame or hold several.
        ibkr::FrameDecoder frames(kind == RecordKind::from_client);
        bool recording = recorder_ != nullptr;
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
            if (ec) {
                co_return ec == asio::error::eof ? fmt::format("{} closed the connection", side)
                                                 : fmt::format("{}: {}", side, ec.message());
            }
            // Taken before the write, so a slow receiver does not shift the recorded arrival time.
            const auto mono = monotonic_ns();
            const auto wall = wall_ns();
            // Waits until the whole chunk is written before reading again. The buffer is reused,
            // and a slow receiver thus slows the sender instead of filling memory. If the write
            // fails, the chunk is not recorded.
            auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
            if (wec) {
                co_return fmt::format("writing to the {}: {}",
                                      side == "client" ? "gateway" : "client", wec.message());
            }
            // With nothing to record and no deadline to cancel, frames need not be found. Without
            // a recorder, the gateway's direction always takes this path, and the client's does
            // after its first frame.
            if (!recording && handshake_deadline == nullptr) {
                continue;
            }
            frames.feed({buffer.data(), n});
            std::string_view payload;
            for (;;) {
                const auto status = frames.next(payload);
                if (status == ibkr::FrameDecoder::Status::need_more) {
                    break;
                }
                if (status == ibkr::FrameDecoder::Status::error) {
                    // The bytes still pass; only the recording of this direction ends. A client
                    // that has not sent a version range this far is left to its deadline.
                    if (recording) {
                        const auto why = fmt::format("the {}'s stream can no longer be split: {}",
                                                     side, frames.error());
                        log::warn(kTarget, "Session {}: {}; not recorded from here", session, why);
                        recorder_->record(RecordKind::stopped, session, why);
                    }
                    recording = false;
                    break;
                }
                if (handshake_deadline != nullptr) {
                    handshake_deadline->cancel();
                    // Cleared so that the timer is cancelled once, and so that a pass without
                    // recording can skip the decoder from the next read on.
                    handshake_deadline = nullptr;
                }
                if (recording) {
                    // Frames completed by the same read share its times; a frame split over two
                    // reads carries the times of the second.
                    recorder_->record(Record{kind, session, mono, wall, payload});
                }
            }
        }
    }

    asio::io_context& io_;
    ProxyConfig config_;
    Recorder* recorder_;
    tcp::acceptor acceptor_;
    bool stopped_ = false;
    // Starts at 1; the recorder uses session 0 for the record that says it stopped by itself.
    std::uint32_t next_session_ = 1;
    std::map<std::uint32_t, std::weak_ptr<Ends>> ends_;
};

}  // namespace

Result<void> check_listen_address(const ProxyConfig& config) {
    const auto loopback = is_loopback(config.host);
    if (!loopback) {
        return make_error(loopback.error());
    }
    if (loopback.value() || config.allow_remote) {
        return {};
    }
    return make_error(fmt::format(
        "Refusing to listen on {} with --upstream: any host that reaches it would get a full "
        "session on the gateway at {}:{}, orders included, seen by the gateway as this machine. "
        "Listen on 127.0.0.1, or give --allow-remote if that is meant",
        config.host, config.upstream_host, config.upstream_port));
}

std::shared_ptr<Proxy> Proxy::create(asio::io_context& io, ProxyConfig config, Recorder* recorder) {
    return std::make_shared<Bridges>(io, std::move(config), recorder);
}

}  // namespace tavrin::sim
