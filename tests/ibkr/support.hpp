#pragma once
// Test doubles for the gateway client: the program's runtime in small, a capture of the log
// lines, and a gateway whose every frame the test writes itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/log_capture.hpp"
#include "../support/runtime.hpp"
#include "ibkr/codec.hpp"
#include "ibkr/gateway.hpp"
#include "ibkr/messages.hpp"

namespace tavrin::ibkr::test {

using tavrin::test::deadline;
using tavrin::test::LogCapture;
using tavrin::test::Runtime;

struct Connected {
    ClientHandle client;
    std::string error;
};

inline asio::awaitable<Connected> connect_to(std::uint16_t port, std::int32_t client_id = 7) {
    // The settings are named, not a temporary of the co_await expression: GCC 12 can destroy
    // such temporaries twice.
    GatewaySettings settings{"127.0.0.1", port, client_id};
    auto connecting = connect(std::move(settings));
    auto result = co_await std::move(connecting);
    if (!result) co_return Connected{nullptr, result.error()};
    co_return Connected{std::move(result.value()), {}};
}

// Every record up to the end of the stream, or until at least `limit` records have come.
template <class T>
asio::awaitable<std::vector<T>> receive(QueueReceiver<T>& receiver, std::size_t limit) {
    std::vector<T> out;
    while (out.size() < limit) {
        auto batch = co_await receiver.receive();
        if (!batch) {
            break;
        }
        for (auto& record : *batch) {
            out.push_back(std::move(record));
        }
    }
    co_return out;
}

template <class T>
T wait_for(std::future<T>& future) {
    if (future.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "the gateway never saw what the test waits for";
        std::terminate();
    }
    return future.get();
}

// One client's connection as the scripted gateway sees it.
class GatewayPeer {
public:
    explicit GatewayPeer(asio::ip::tcp::socket socket)
        : socket_(std::move(socket)), decoder_(true) {}

    // The next request, or nullopt once the client has closed the connection.
    asio::awaitable<std::optional<ClientMessage>> next() {
        if (!pending_.empty()) {
            co_await flush();
        }
        auto payload = co_await next_payload();
        if (!payload) {
            co_return std::nullopt;
        }
        auto decoded = decode_client_message(*payload);
        if (!decoded.ok()) {
            ADD_FAILURE() << decoded.error();
            co_return std::nullopt;
        }
        co_return std::move(decoded.value());
    }

    // Handshake, startApi, then managedAccounts, nextValidId and a farm notice. Returns the
    // client id, or nullopt when the client did not get that far.
    asio::awaitable<std::optional<std::int32_t>> accept_session(int version = 193) {
        if (!co_await next_handshake_and_reply(version)) {
            co_return std::nullopt;
        }
        auto start = co_await next();
        if (!start || !std::holds_alternative<StartApi>(*start)) {
            co_return std::nullopt;
        }
        send(encode(ManagedAccounts{"DU1234567"}));
        send(encode(NextValidId{1}));
        send(encode(ErrorMessage{-1, 2104, "Market data farm connection is OK:usfarm", "", 0},
                    version));
        co_await flush();
        co_return std::get<StartApi>(*start).client_id;
    }

    // Reads the client's version range and answers with `version`.
    asio::awaitable<bool> next_handshake_and_reply(int version = 193) {
        auto range = co_await next_payload();
        if (!range) {
            co_return false;
        }
        send(encode(HandshakeReply{version, "20250114 09:30:00 EST"}));
        co_await flush();
        co_return true;
    }

    // Frames are queued and written on the next flush(), which next() does first. (Queuing keeps
    // temporaries out of co_await expressions, which GCC 12 can destroy twice.)
    void send(std::string bytes) { pending_ += bytes; }

    asio::awaitable<void> flush() {
        std::string bytes = std::move(pending_);
        pending_.clear();
        co_await asio::async_write(socket_, asio::buffer(bytes),
                                   asio::experimental::as_tuple(asio::use_awaitable));
    }

    // Sends what is queued, then closes.
    asio::awaitable<void> close_after_flush() {
        co_await flush();
        close();
    }

    void close() {
        asio::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    asio::awaitable<std::optional<std::string>> next_payload() {
        for (;;) {
            std::string_view payload;
            const auto status = decoder_.next(payload);
            if (status == FrameDecoder::Status::frame) {
                co_return std::string(payload);
            }
            if (status == FrameDecoder::Status::error) {
                co_return std::nullopt;
            }
            auto [ec, n] =
                co_await socket_.async_read_some(asio::buffer(decoder_.prepare(4096), 4096),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return std::nullopt;
            }
            decoder_.commit(n);
        }
    }

    asio::ip::tcp::socket socket_;
    FrameDecoder decoder_;
    std::string pending_;
};

// A gateway on a loopback port of its own that runs `session` for every connection.
class ScriptedGateway {
public:
    using Session = std::function<asio::awaitable<void>(GatewayPeer&)>;

    explicit ScriptedGateway(Session session)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), session_(std::move(session)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ScriptedGateway() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            asio::co_spawn(io_, run_session(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> run_session(asio::ip::tcp::socket socket) {
        GatewayPeer peer(std::move(socket));
        co_await session_(peer);
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    Session session_;
    std::thread thread_;
};

}  // namespace tavrin::ibkr::test
