// The client's input and output against a gateway on loopback whose every frame the test writes:
// records through the socket and the queue, back-pressure down to TCP, what reaches the gateway
// when the program lets go, lost connections and the client-id retries. The protocol's rules
// themselves are the session's tests.
#include "ibkr/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "ibkr/gateway.hpp"
#include "support.hpp"

namespace tavrin::ibkr {
namespace {

using namespace test;

// Each expected line appears, in this order (other lines may come between).
void expect_in_order(const std::vector<std::string>& lines,
                     const std::vector<std::string>& expected) {
    auto at = lines.begin();
    for (const auto& want : expected) {
        auto found = std::find(at, lines.end(), want);
        ASSERT_NE(found, lines.end()) << "missing or out of order: " << want << "\nlog:\n"
                                      << ::testing::PrintToString(lines);
        at = found + 1;
    }
}

std::string address(std::uint16_t port) {
    return fmt::format("127.0.0.1:{}", port);
}

TEST(ClientDepth, RecordsReachTheQueueInGatewayOrderAndReleaseCancelsAtOnce) {
    std::promise<ReqMktDepth> requested;
    std::promise<CancelMktDepth> cancelled;
    std::promise<void> closed;
    ScriptedGateway gateway([&](GatewayPeer& peer) -> asio::awaitable<void> {
        co_await peer.accept_session();
        auto request = co_await peer.next();
        const auto depth = std::get<ReqMktDepth>(*request);
        requested.set_value(depth);
        const int id = depth.req_id;
        peer.send(encode(MarketDepthL2{id, 0, "IEX", 0, 1, 1.23, 500, true}));
        peer.send(encode(MarketDepth{id, 0, 5, 7, 1.21, 99.9}));
        peer.send(
            encode(ErrorMessage{-1, 2106, "HMDS data farm connection is OK:ushmds", "", 0}, 193));
        peer.send(encode(MarketDepthL2{id, 0, "MEMX", 0, 0, 1.24, 300, true}));
        auto cancel = co_await peer.next();
        if (cancel && std::holds_alternative<CancelMktDepth>(*cancel)) {
            cancelled.set_value(std::get<CancelMktDepth>(*cancel));
        }
        auto after = co_await peer.next();
        if (!after) {
            closed.set_value();
        }
    });
    auto req_future = requested.get_future();
    auto cancel_future = cancelled.get_future();
    auto closed_future = closed.get_future();

    LogCapture log;
    Runtime runtime;
    auto connected = runtime.run(connect_to(gateway.port()));
    ASSERT_TRUE(connected.client) << connected.error;
    auto receiver = subscribe_depth(std::move(connected.client), "ABAT", 10);
    const auto records = runtime.run(receive(receiver, 3));

    const ReqMktDepth request = wait_for(req_future);
    EXPECT_EQ(request.contract, stock_contract("ABAT"));
    EXPECT_EQ(request.num_rows, 10);
    EXPECT_TRUE(request.smart_depth);
    EXPECT_TRUE(request.options.empty());

    const std::vector<DepthRecord> expected = {
        DepthUpdate{0, "IEX", DepthOperation::Insert, Side::Bid, 1.23, 500},
        DepthUpdate{0, "", DepthOperation::Update, Side::Ask, 1.21, 99},
        DepthUpdate{0, "MEMX", DepthOperation::Insert, Side::Ask, 1.24, 300},
    };
    EXPECT_EQ(records, expected);

    // Nothing more is coming: the reader is idle, and must still notice the release at once.
    receiver.release();
    const CancelMktDepth cancel = wait_for(cancel_future);
    EXPECT_EQ(cancel.req_id, request.req_id);
    EXPECT_TRUE(cancel.smart_depth);
    wait_for(closed_future);  // nothing holds the client any more

    expect_in_order(log.lines(),
                    {"INFO Connecting to IBKR at " + address(gateway.port()) + " (client_id=7)",
                     "INFO Connected to IBKR at " + address(gateway.port()),
                     "INFO Subscribing to market depth for ABAT (10 rows, smart_depth=true)",
                     "INFO Market depth subscription active for ABAT",
                     "WARN Market depth stream ended for ABAT"});
    expect_in_order(log.lines(),
                    {"WARN Gateway notice: HMDS data farm connection is OK:ushmds (code 2106)"});
}

// The reader stops reading once a thousand records wait (a batch is never split, so the queue
// holds at most that plus one read's worth), and the gateway waits in TCP; nothing is lost.
TEST(ClientDepth, ProducerWaitsAtAThousandAndLosesNothing) {
    constexpr int total = 3000;
    std::promise<CancelMktDepth> cancelled;
    ScriptedGateway gateway([&](GatewayPeer& peer) -> asio::awaitable<void> {
        co_await peer.accept_session();
        auto request = co_await peer.next();
        const int id = std::get<ReqMktDepth>(*request).req_id;
        for (int i = 0; i < total; ++i) {
            peer.send(
                encode(MarketDepthL2{id, i, "NSDQ", 1, i % 2, 10.0 + i * 0.01, 100.0 + i, true}));
        }
        auto cancel = co_await peer.next();
        if (cancel) {
            cancelled.set_value(std::get<CancelMktDepth>(*cancel));
        }
    });
    auto cancel_future = cancelled.get_future();
    Runtime runtime;
    auto connected = runtime.run(connect_to(gateway.port()));
    ASSERT_TRUE(connected.client) << connected.error;
    auto receiver = subscribe_depth(std::move(connected.client), "ABAT", 10);

    // Nobody takes anything until the queue is full.
    const std::size_t peak = runtime.run([&]() -> asio::awaitable<std::size_t> {
        while (receiver.size() < default_queue_capacity) {
            co_await receiver.async_wait_ready(asio::experimental::as_tuple(asio::use_awaitable));
        }
        co_return receiver.size();
    }());
    EXPECT_GE(peak, default_queue_capacity);
    EXPECT_LT(peak, static_cast<std::size_t>(total));

    const auto records = runtime.run(receive(receiver, total));
    ASSERT_EQ(records.size(), static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) {
        const auto& update = std::get<DepthUpdate>(records[static_cast<std::size_t>(i)]);
        ASSERT_EQ(update.position, i);
        ASSERT_EQ(update.size, 100 + i);
        ASSERT_EQ(update.side, i % 2 ? Side::Bid : Side::Ask);
    }
    receiver.release();
    EXPECT_TRUE(wait_for(cancel_future).smart_depth);
}

// The lookup as the feed sees it: an answer without entries, a connection lost while waiting,
// and a request after that, which fails at once instead of waiting.
TEST(ClientCompanyInfo, NoEntryALostConnectionAndALateRequest) {
    ScriptedGateway gateway([&](GatewayPeer& peer) -> asio::awaitable<void> {
        co_await peer.accept_session();
        auto first = co_await peer.next();
        peer.send(encode(ContractDataEnd{std::get<ReqContractDetails>(*first).req_id}));
        co_await peer.next();
        peer.close();  // never answers the second
    });
    LogCapture log;
    Runtime runtime;
    auto connected = runtime.run(connect_to(gateway.port()));
    ASSERT_TRUE(connected.client) << connected.error;
    const auto client = connected.client;
    EXPECT_EQ(runtime.run(fetch_company_info(client, "NONE")), std::nullopt);
    EXPECT_EQ(runtime.run(fetch_company_info(client, "GONE")), std::nullopt);
    EXPECT_EQ(runtime.run(fetch_company_info(client, "LATE")), std::nullopt);
    expect_in_order(
        log.lines(),
        {"WARN No contract details found for NONE",
         "WARN Failed to fetch contract details for GONE: The gateway closed the connection",
         "WARN Failed to fetch contract details for LATE: The connection to the gateway is "
         "closed"});
}

// A gateway that goes quiet after a contract-details request: the timeout is the session's, and
// it must reach the waiting lookup when it falls due, not when the socket next has something to
// read. The probe is set beyond the test's own deadline, so nothing else can wake the reader.
TEST(ClientCompanyInfo, ATimeoutOnASilentGatewayArrivesAtTheLimit) {
    ScriptedGateway gateway([&](GatewayPeer& peer) -> asio::awaitable<void> {
        co_await peer.accept_session();
        co_await peer.next();  // never answered
        co_await peer.next();
    });
    LogCapture log;
    Runtime runtime;
    GatewaySettings settings{"127.0.0.1", gateway.port(), 7};
    settings.limits.contract_details = std::chrono::milliseconds(100);
    settings.limits.probe_after = 2 * deadline;
    struct Failure {
        std::error_code code;
        std::string text;
    };
    const auto failure = runtime.run([&]() -> asio::awaitable<Failure> {
        auto connecting = connect(settings);
        auto connected = co_await std::move(connecting);
        if (!connected) {
            co_return Failure{connected.code(), connected.error()};
        }
        auto looking_up = lookup_company(connected.value(), "SLOW");
        auto answer = co_await std::move(looking_up);
        if (answer) {
            co_return Failure{};
        }
        co_return Failure{answer.code(), answer.error()};
    }());
    EXPECT_EQ(failure.code, Errc::timed_out);
    EXPECT_EQ(failure.text,
              fmt::format("Gateway at {} did not answer the contract details request within 0.1 s",
                          address(gateway.port())));
}

TEST(ClientSubscriptions, RequestsOnALostConnectionFailWithOneErrorLineAndAClosedQueue) {
    ScriptedGateway gateway([&](GatewayPeer& peer) -> asio::awaitable<void> {
        co_await peer.accept_session();
        peer.close();
    });
    LogCapture log;
    Runtime runtime;
    auto connected = runtime.run(connect_to(gateway.port()));
    ASSERT_TRUE(connected.client) << connected.error;
    // The gateway hangs up at once; a company lookup is the way to know the client saw it.
    EXPECT_EQ(runtime.run(fetch_company_info(connected.client, "ABAT")), std::nullopt);

    auto depth = subscribe_depth(connected.client, "ABAT", 10);
    auto trades = subscribe_trades(connected.client, "ABAT");
    EXPECT_TRUE(runtime.run(receive(depth, 10)).empty());
    EXPECT_TRUE(runtime.run(receive(trades, 10)).empty());
    const auto lines = log.lines();
    expect_in_order(lines, {"ERROR Failed to subscribe to market depth for ABAT: The connection to "
                            "the gateway is closed"});
    expect_in_order(
        lines,
        {"ERROR Failed to subscribe to trades for ABAT: The connection to the gateway is closed"});
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("subscription active"), std::string::npos) << line;
        EXPECT_EQ(line.find("stream ended"), std::string::npos) << line;
    }
}

TEST(ClientConnect, AnEarlyCloseIsRetriedAndTheIdWrapsAtTheTop) {
    std::promise<std::vector<std::int32_t>> seen_ids;
    std::vector<std::int32_t> ids;
    ScriptedGateway gateway([&](GatewayPeer& peer) -> asio::awaitable<void> {
        co_await peer.next_handshake_and_reply();
        auto start = co_await peer.next();
        const auto id = std::get<StartApi>(*start).client_id;
        ids.push_back(id);
        if (id == std::numeric_limits<std::int32_t>::max()) {
            peer.close();  // a gateway that hangs up before saying why
            co_return;
        }
        peer.send(encode(NextValidId{1}));
        seen_ids.set_value(ids);
        co_await peer.next();
    });
    auto ids_future = seen_ids.get_future();
    LogCapture log;
    Runtime runtime;
    auto connected =
        runtime.run(connect_to(gateway.port(), std::numeric_limits<std::int32_t>::max()));
    ASSERT_TRUE(connected.client) << connected.error;
    EXPECT_EQ(wait_for(ids_future), (std::vector<std::int32_t>{2147483647, -2147483647 - 1}));
    const std::string at = address(gateway.port());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "INFO Connecting to IBKR at " + at + " (client_id=2147483647)",
                  "WARN Client ID 2147483647 in use, trying -2147483648",
                  "INFO Connecting to IBKR at " + at + " (client_id=-2147483648, retry 2/10)",
                  "WARN Connected with alternate client_id=-2147483648 (original 2147483647 was in "
                  "use)"}));
}

// A port nobody listens on whose number contains `containing`: bound once to prove it free,
// then let go.
std::uint16_t unused_port(std::string_view containing) {
    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    for (std::uint32_t port = 1024; port <= 65535; ++port) {
        if (std::to_string(port).find(containing) == std::string::npos) {
            continue;
        }
        asio::ip::tcp::acceptor probe(io);
        asio::error_code ec;
        probe.open(asio::ip::tcp::v4(), ec);
        if (!ec) probe.bind({loopback, static_cast<std::uint16_t>(port)}, ec);
        if (!ec) {
            return static_cast<std::uint16_t>(port);
        }
    }
    ADD_FAILURE() << "no free port containing " << containing;
    return 0;
}

// A refused connection is never a taken id, even when the address itself contains "326".
TEST(ClientConnect, NothingListeningFailsOnceWithoutRetry) {
    for (const std::string_view containing : {"", "326"}) {
        const auto port = unused_port(containing);
        LogCapture log;
        Runtime runtime;
        auto connected = runtime.run(connect_to(port));
        EXPECT_FALSE(connected.client);
        EXPECT_EQ(connected.error,
                  fmt::format("Cannot connect to 127.0.0.1:{}: Connection refused", port));
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Connecting to IBKR at " +
                                                         address(port) + " (client_id=7)"}));
    }
}

}  // namespace
}  // namespace tavrin::ibkr
