/*
 * Lets a test drive the simulator over a real loopback socket and check what comes back. Bytes go
 * out through the client as already encoded requests; bytes coming in pass through a frame
 * decoder, then a message decoder that needs the server version agreed in the handshake, so the
 * handshake comes before any message is received. Free functions build requests and decode or
 * filter captured frames. A strict depth table replays depth changes and reports the first one
 * that does not fit.
 */
#pragma once
// The simulator on its own thread, and a plain blocking API client to talk to it. The
// client reads with blocking calls, so tests wait for data, never for time.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <string>
#include <variant>
#include <vector>

#include "../support/running_sim.hpp"
#include "ibkr/codec.hpp"
#include "ibkr/messages.hpp"
#include "server.hpp"

namespace tavrin::sim::testing {

namespace ib = tavrin::ibkr;

using tavrin::test::RunningSim;

// Stands for any failed read, a reset as well as an orderly close; bytes of an unfinished frame
// are dropped without notice.
struct Eof {};
// Covers both a stream the decoder cannot split into frames and a whole frame whose payload does
// not decode as a server message.
struct FramingError {
    std::string text;
};
using Received = std::variant<ib::ServerMessage, Eof, FramingError>;

class Client {
public:
    // A small receive buffer makes a client that stops reading felt by the gateway sooner.
    explicit Client(std::uint16_t port, int receive_buffer = 0) : socket_(io_) {
        // Opened by hand because the receive buffer has to be set before connecting: TCP settles
        // its window scaling during the connection handshake.
        socket_.open(asio::ip::tcp::v4());
        if (receive_buffer > 0) {
            socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        }
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }

    // A gateway that has closed shows in the next read, not here.
    void send(std::string_view bytes) {
        asio::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
    }

    // Sends the API prefix and version range; returns the handshake reply, or nullopt when the
    // gateway closed instead.
    std::optional<ib::HandshakeReply> handshake(const ib::VersionRange& range = {176, 193, {}}) {
        send(ib::encode_handshake(range));
        const auto payload = next_payload();
        if (!payload) {
            return std::nullopt;
        }
        // The reply arrives framed like any other message. One that does not decode also gives
        // nullopt, and version_ then keeps its earlier value.
        auto reply = ib::decode_handshake_reply(*payload);
        if (!reply) {
            return std::nullopt;
        }
        version_ = reply.value().server_version;
        return reply.value();
    }

    // Handshake and startApi, then everything up to the last start-up notice.
    void login(std::int32_t client_id) {
        ASSERT_TRUE(handshake());
        send(ib::encode(ib::StartApi{client_id, {}}));
        // Counts five frames without checking their types. A failed assertion returns from login
        // only, so the calling test carries on unless it checks for fatal failures.
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(std::holds_alternative<ib::ServerMessage>(receive()))
                << "start-up frame " << i;
        }
    }

    Received receive() {
        const auto payload = next_payload();
        if (!payload) {
            // next_payload returns nullopt for both endings; the stored text is what tells a
            // broken stream from a closed one.
            if (!framing_error_.empty()) {
                return FramingError{framing_error_};
            }
            return Eof{};
        }
        auto message = ib::decode_server_message(*payload, version_);
        if (!message) {
            return FramingError{message.error()};
        }
        return std::move(message.value());
    }

    // The next message, which must be of type T.
    template <class T>
    T expect() {
        // The message is consumed even when its type is wrong. The failure is non-fatal and a
        // default-built T is returned, so the test continues with empty values.
        auto r = receive();
        if (auto* m = std::get_if<ib::ServerMessage>(&r)) {
            if (auto* t = std::get_if<T>(m)) {
                return *t;
            }
            ADD_FAILURE() << "unexpected message, variant index " << m->index();
        } else {
            ADD_FAILURE() << "connection ended: "
                          << (std::holds_alternative<Eof>(r) ? "eof"
                                                             : std::get<FramingError>(r).text);
        }
        return T{};
    }

    // Blocks until a frame or the end arrives, and uses up the message if there is one. A framing
    // error counts as false.
    bool at_eof() { return std::holds_alternative<Eof>(receive()); }

    // The next frame's payload, undecoded; nullopt when the connection has ended.
    std::optional<std::string> receive_payload() { return next_payload(); }

    int version() const { return version_; }
    asio::ip::tcp::socket& socket() { return socket_; }

private:
    std::optional<std::string> next_payload() {
        // The decoder is asked before the socket, so frames already buffered are handed out
        // without blocking. If one read brings three frames, the next two calls do not touch the
        // socket.
        for (;;) {
            std::string_view payload;
            const auto status = decoder_.next(payload);
            if (status == ib::FrameDecoder::Status::frame) {
                // Copied so the result does not depend on the decoder's storage, which later reads
                // reuse.
                return std::string(payload);
            }
            if (status == ib::FrameDecoder::Status::error) {
                framing_error_ = decoder_.error();
                return std::nullopt;
            }
            char* space = decoder_.prepare(std::size_t{64} * 1024);
            asio::error_code ec;
            // read_some returns as soon as some bytes are there; a read that waited for the full
            // 64 KiB would hang on a short reply. A partial frame just sends the loop round again.
            const auto n = socket_.read_some(asio::buffer(space, std::size_t{64} * 1024), ec);
            if (ec) {
                return std::nullopt;
            }
            decoder_.commit(n);
        }
    }

    // Declared before socket_, which is built on it and must be destroyed first.
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    ib::FrameDecoder decoder_;
    std::string framing_error_;
    int version_ = 193;
};

// The server messages in `frames` (whole frames, one after another), as `version` lays them out.
inline std::vector<ib::ServerMessage> decode_frames(std::string_view frames, int version = 193) {
    ib::FrameDecoder decoder;
    decoder.feed(frames);
    std::vector<ib::ServerMessage> out;
    std::string_view payload;
    // Stops at the first status other than a frame, so an incomplete tail adds nothing. A payload
    // that does not decode fails the test but is skipped, and later frames are still read.
    while (decoder.next(payload) == ib::FrameDecoder::Status::frame) {
        auto m = ib::decode_server_message(payload, version);
        EXPECT_TRUE(m.ok()) << m.error();
        if (m) {
            out.push_back(std::move(m.value()));
        }
    }
    return out;
}

// The messages of one kind, in order.
template <class T>
std::vector<T> messages_of(std::vector<ib::ServerMessage> messages) {
    std::vector<T> out;
    for (auto& m : messages) {
        if (auto* t = std::get_if<T>(&m)) {
            out.push_back(std::move(*t));
        }
    }
    return out;
}

inline std::string depth_request(std::int32_t req_id, std::string symbol, std::int32_t rows,
                                 bool smart = true) {
    ib::ReqMktDepth m;
    m.req_id = req_id;
    m.contract = ib::stock_contract(std::move(symbol));
    m.num_rows = rows;
    m.smart_depth = smart;
    return ib::encode(m);
}

inline std::string details_request(std::int32_t req_id, std::string symbol) {
    ib::ReqContractDetails m;
    m.req_id = req_id;
    m.contract = ib::stock_contract(std::move(symbol));
    return ib::encode(m);
}

inline std::string quotes_request(std::int32_t req_id, std::string symbol, std::string tick_type) {
    ib::ReqTickByTickData m;
    m.req_id = req_id;
    m.contract = ib::stock_contract(std::move(symbol));
    m.tick_type = std::move(tick_type);
    return ib::encode(m);
}

inline std::string trades_request(std::int32_t req_id, std::string symbol) {
    ib::ReqTickByTickData m;
    m.req_id = req_id;
    m.contract = ib::stock_contract(std::move(symbol));
    m.tick_type = "AllLast";
    return ib::encode(m);
}

// A client's depth table kept strictly by position: any change it cannot apply as sent is a
// fault of the sender.
class StrictBook {
public:
    struct Row {
        std::string market_maker;
        double price = 0;
        double size = 0;
        friend bool operator==(const Row&, const Row&) = default;
    };

    ::testing::AssertionResult apply(const ib::MarketDepthL2& m) {
        auto& rows = m.side == 1 ? bids : asks;
        // A negative position wraps to a huge value here, but the check below returns before p is
        // used.
        const auto p = static_cast<std::size_t>(m.position);
        const Row row{m.market_maker, m.price, m.size};
        if (m.position < 0) {
            return ::testing::AssertionFailure() << "negative position";
        }
        switch (m.operation) {
            case 0:
                // Inserting at the size appends: with two rows, position 2 is accepted and 3 is
                // refused. Update and delete need an existing row, so there 2 is refused as well.
                if (p > rows.size()) {
                    return ::testing::AssertionFailure()
                           << "insert at " << p << " of " << rows.size();
                }
                rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(p), row);
                break;
            case 1:
                if (p >= rows.size()) {
                    return ::testing::AssertionFailure()
                           << "update at " << p << " of " << rows.size();
                }
                rows[p] = row;
                break;
            case 2:
                if (p >= rows.size()) {
                    return ::testing::AssertionFailure()
                           << "delete at " << p << " of " << rows.size();
                }
                // A delete must repeat the row's market maker, price and size exactly. For a row
                // of size 5, a delete carrying size 0 fails and leaves the table unchanged.
                if (!(rows[p] == row)) {
                    return ::testing::AssertionFailure() << "delete names another row at " << p;
                }
                rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(p));
                break;
            default:
                return ::testing::AssertionFailure() << "operation " << m.operation;
        }
        return ::testing::AssertionSuccess();
    }

    // Best-first on both sides and never crossed.
    ::testing::AssertionResult well_formed() const {
        // Equal neighbouring prices are allowed, since several rows may share a price. Starting at
        // 1 lets an empty or single-row side pass.
        for (std::size_t i = 1; i < bids.size(); ++i) {
            if (bids[i].price > bids[i - 1].price) {
                return ::testing::AssertionFailure() << "bids out of order at " << i;
            }
        }
        for (std::size_t i = 1; i < asks.size(); ++i) {
            if (asks[i].price < asks[i - 1].price) {
                return ::testing::AssertionFailure() << "asks out of order at " << i;
            }
        }
        // A bid equal to the ask counts as crossed too; with one side empty there is nothing to
        // compare.
        if (!bids.empty() && !asks.empty() && bids[0].price >= asks[0].price) {
            return ::testing::AssertionFailure() << "crossed book";
        }
        return ::testing::AssertionSuccess();
    }

    // Afterwards the first insert on either side has to be at position 0.
    void clear() {
        bids.clear();
        asks.clear();
    }

    std::vector<Row> bids;
    std::vector<Row> asks;
};

}  // namespace tavrin::sim::testing
