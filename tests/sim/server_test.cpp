// The simulator on loopback, seen from a client: the hub (listener, client limit, market clock,
// control port) and the wire (flood pacing, back-log limit). The rules of a session are tested
// without sockets in session_test.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/read_until.hpp>
#include <chrono>
#include <ctime>

#include "sim_harness.hpp"

namespace tavrin::sim {
namespace {

using namespace tavrin::sim::testing;

SimConfig quick_market() {
    SimConfig config;
    config.seed = 42;
    config.depth_rate = 20000;
    config.trade_rate = 2000;
    return config;
}

template <class T>
bool is(const Received& r) {
    const auto* m = std::get_if<ib::ServerMessage>(&r);
    return m != nullptr && std::holds_alternative<T>(*m);
}
template <class T>
const T& as(const Received& r) {
    return std::get<T>(std::get<ib::ServerMessage>(r));
}

// Sends a contract request and reads until its end marker, skipping stream frames; returns how
// many stream frames came first.
int round_trip(Client& client, std::int32_t req_id) {
    client.send(details_request(req_id, "ABAT"));
    int streamed = 0;
    for (;;) {
        const auto r = client.receive();
        if (is<ib::ContractDataEnd>(r) && as<ib::ContractDataEnd>(r).req_id == req_id) {
            return streamed;
        }
        if (is<ib::MarketDepthL2>(r) || is<ib::TickByTickLast>(r)) {
            ++streamed;
        }
        if (!std::holds_alternative<ib::ServerMessage>(r)) {
            ADD_FAILURE() << "connection ended during a round trip";
            return streamed;
        }
    }
}

TEST(SimServer, AcceptsThirtyTwoClientsAndClosesTheNext) {
    RunningSim sim;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 32; ++i) {
        clients.push_back(std::make_unique<Client>(sim.port()));
        clients.back()->login(100 + i);
        if (HasFatalFailure()) {
            return;
        }
    }
    Client extra(sim.port());
    EXPECT_FALSE(extra.handshake()) << "a 33rd client was served";

    clients.front()->socket().close();
    sim.wait_closed(1);
    Client replacement(sim.port());
    replacement.login(999);
}

TEST(SimServer, TheSharedMarketReachesEveryClient) {
    RunningSim sim(quick_market());
    Client a(sim.port());
    a.login(1);
    Client b(sim.port());
    b.login(2);
    a.send(depth_request(1, "ABAT", 5));
    b.send(depth_request(2, "ABAT", 10));
    for (auto* client : {&a, &b}) {
        EXPECT_EQ(client->expect<ib::ErrorMessage>().code, 2152);
        StrictBook book;
        for (int i = 0; i < 2000; ++i) {
            ASSERT_TRUE(book.apply(client->expect<ib::MarketDepthL2>())) << "change " << i;
            ASSERT_TRUE(book.well_formed());
        }
    }
}

// What the session and the faults decide reaches the socket: a refusal is written before the
// close, a frame limit closes after the frame, a malformed frame arrives as sent.
TEST(SimServer, EndingsAndFaultsReachTheWire) {
    {
        SimConfig config;
        config.held_client_ids = {7};
        RunningSim sim(config);
        Client client(sim.port());
        ASSERT_TRUE(client.handshake());
        client.send(ib::encode(ib::StartApi{7, {}}));
        EXPECT_EQ(client.expect<ib::ErrorMessage>().code, 326);
        EXPECT_TRUE(client.at_eof());
        EXPECT_EQ(sim.wait_closed(1).at(0), "client id 7 in use");
    }
    {
        // Log-in takes six frames: reply, accounts, next id, three notices.
        SimConfig config;
        config.close_after = 12;
        RunningSim sim(config);
        Client client(sim.port());
        client.login(1);
        client.send(depth_request(2, "ABAT", 5));
        std::uint64_t frames = 6;
        while (std::holds_alternative<ib::ServerMessage>(client.receive())) {
            ++frames;
        }
        EXPECT_EQ(frames, 12u);
    }
    {
        SimConfig config;
        config.malformed_after = 6;
        RunningSim sim(config);
        Client client(sim.port());
        client.login(1);
        const auto r = client.receive();
        ASSERT_TRUE(std::holds_alternative<FramingError>(r));
        EXPECT_NE(std::get<FramingError>(r).text.find("Bad message length"), std::string::npos);
    }
}

// Reads frames until the connection ends; how many came.
std::uint64_t frames_until_eof(Client& client) {
    std::uint64_t frames = 0;
    while (client.receive_payload()) {
        ++frames;
    }
    return frames;
}

asio::error_code try_connect(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return ec;
}

// The gateway goes away for everyone once one session has had its frames: the clients see the
// connection end, and a new connection is refused until the gateway comes back, when it serves
// again and drops the new session after as many frames.
TEST(SimServer, DropTakesEveryClientAndTheListenerDownForAWhile) {
    for (const auto down_for : {std::chrono::milliseconds(60'000), std::chrono::milliseconds(0)}) {
        SCOPED_TRACE(down_for.count());
        // Log-in takes six frames; the depth request's notice and first rows pass the tenth.
        SimConfig config = quick_market();
        config.drop_after = 10;
        config.down_for = down_for;
        RunningSim sim(config);
        Client a(sim.port());
        a.login(1);
        Client b(sim.port());
        b.login(2);
        a.send(depth_request(7, "ABAT", 5));
        EXPECT_EQ(frames_until_eof(a), 4u);
        EXPECT_EQ(frames_until_eof(b), 0u);
        EXPECT_EQ(
            sim.wait_closed(2),
            std::vector<std::string>(2, fmt::format("gateway down for {} ms", down_for.count())));
        if (down_for.count() != 0) {
            EXPECT_EQ(try_connect(sim.port()), asio::error::connection_refused);
            continue;
        }
        ASSERT_EQ(sim.wait_up(1), 1u);
        Client c(sim.port());
        c.login(3);
        c.send(depth_request(7, "ABAT", 5));
        EXPECT_EQ(frames_until_eof(c), 4u);
        EXPECT_EQ(sim.wait_up(2), 2u);
    }
}

// A frozen gateway keeps the socket open with its streams running dry: the client sees nothing
// more, and only the client's own close ends the connection.
TEST(SimServer, FrozenConnectionStaysOpenUntilTheClientCloses) {
    SimConfig config = quick_market();
    config.freeze_after = 8;
    RunningSim sim(config);
    Client client(sim.port());
    client.login(1);
    client.send(depth_request(7, "ABAT", 5));
    client.send(trades_request(8, "ABAT"));
    EXPECT_EQ(client.expect<ib::ErrorMessage>().code, 2152);
    client.expect<ib::MarketDepthL2>();
    client.send(ib::FrameBuilder().add("49").add("1").finish());
    EXPECT_EQ(sim.closed_count(), 0u);
    client.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
    EXPECT_EQ(frames_until_eof(client), 0u);
    EXPECT_EQ(sim.wait_closed(1).at(0), "client closed the connection");
}

// The notices after the first come from the connection's clock: nothing streams between 1100
// and 1102, the same subscription streams after, and the sequence comes round again.
TEST(SimServer, ConnectivityNoticesFollowOnTheConnectionsClock) {
    SimConfig config = quick_market();
    config.connectivity = {1100, 1102};
    config.connectivity_after = 12;
    config.connectivity_gap = std::chrono::milliseconds(5);
    RunningSim sim(config);
    Client client(sim.port());
    client.login(1);
    client.send(depth_request(7, "ABAT", 5));
    EXPECT_EQ(client.expect<ib::ErrorMessage>().code, 2152);
    for (int row = 0; row < 10; ++row) {
        client.expect<ib::MarketDepthL2>();
    }
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            // The depth frames until the next 1100 were counted towards it.
            Received r;
            while (is<ib::MarketDepthL2>(r = client.receive())) {
            }
            ASSERT_TRUE(is<ib::ErrorMessage>(r));
            EXPECT_EQ(as<ib::ErrorMessage>(r).code, 1100);
        } else {
            EXPECT_EQ(client.expect<ib::ErrorMessage>().code, 1100);
        }
        const auto restored = client.expect<ib::ErrorMessage>();
        EXPECT_EQ(restored.code, 1102);
        EXPECT_EQ(restored.id, -1);
        EXPECT_EQ(client.expect<ib::MarketDepthL2>().req_id, 7);
    }
}

TEST(SimServer, FloodSendsExactlyTheCountAsListChanges) {
    SimConfig config;
    config.flood = true;
    config.flood_count = 20000;
    RunningSim sim(config);
    Client client(sim.port());
    client.login(1);
    client.send(depth_request(7, "ABAT", 10));
    EXPECT_EQ(client.expect<ib::ErrorMessage>().code, 2152);
    StrictBook book;
    for (int i = 0; i < 20000; ++i) {
        const auto m = client.expect<ib::MarketDepthL2>();
        ASSERT_TRUE(book.apply(m)) << "change " << i;
    }
    EXPECT_EQ(round_trip(client, 1), 0) << "more than the flood count";
}

TEST(SimServer, StalledReaderIsCutOffAtTheBound) {
    // One market slice (10 ms) at this rate is far below the bound, so only a backlog that
    // grows across slices can reach it.
    auto config = quick_market();
    config.depth_rate = 100000;
    config.max_outgoing_bytes = std::size_t{512} * 1024;
    RunningSim sim(config);
    Client client(sim.port(), 4096);
    client.login(1);
    client.send(depth_request(7, "ABAT", 30));
    // The client reads nothing more; the gateway must give up on it rather than keep buffering.
    const auto reasons = sim.wait_closed(1);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0], "client is not reading");
    EXPECT_LE(sim.server().peak_outgoing_bytes(), config.max_outgoing_bytes + 128);
}

std::string control(std::uint16_t port, const std::string& line) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(line + "\n"));
    std::string answer;
    asio::read_until(socket, asio::dynamic_buffer(answer), '\n');
    return answer;
}

// Control arrives on a connection of its own and plays to every logged-in session; the answer
// comes once the frames are written.
TEST(SimServer, ControlPortPlaysBlocksToEverySession) {
    auto script = parse_script(R"(
on tick_by_tick
frame 4|2|$req|2104|ticks requested|
on control:trade
frame 99|$ticks|2|1736866200|10.5|100|0|ARCA|
on control:bye
close
)");
    ASSERT_TRUE(script) << script.error();
    SimConfig config;
    config.script = std::move(script.value());
    config.control_port = 0;
    RunningSim sim(config);
    const auto control_port = *sim.server().control_port();

    Client a(sim.port());
    a.login(1);
    Client b(sim.port());
    b.login(2);
    a.send(trades_request(31, "ABAT"));
    b.send(trades_request(41, "ABAT"));
    // The trigger's answer shows the request has been read before control arrives.
    EXPECT_EQ(a.expect<ib::ErrorMessage>().id, 31);
    EXPECT_EQ(b.expect<ib::ErrorMessage>().id, 41);
    EXPECT_EQ(control(control_port, "trade"), "ok\n");
    EXPECT_EQ(a.expect<ib::TickByTickLast>(),
              (ib::TickByTickLast{31, 2, 1736866200, 10.5, 100, 0, "ARCA", ""}));
    EXPECT_EQ(b.expect<ib::TickByTickLast>().req_id, 41);

    EXPECT_EQ(control(control_port, "nope"), "unknown\n");
    EXPECT_EQ(control(control_port, "bye"), "ok\n");
    EXPECT_TRUE(a.at_eof());
    EXPECT_TRUE(b.at_eof());
}

}  // namespace
}  // namespace tavrin::sim
