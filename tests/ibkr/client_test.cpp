// The client against a gateway whose every frame the test writes: exact records, exact log
// lines, and what reaches the gateway when the program lets go.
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

// GCC 12 pairs a coroutine frame's sized operator delete with the wrong operator new and warns;
// both are Asio's own frame allocator (a known false positive for coroutines).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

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
        const double nan = std::numeric_limits<double>::quiet_NaN();
        peer.send(encode(MarketDepthL2{id, 0, "IEX", 0, 1, 1.23, 500, true}));
        peer.send(encode(MarketDepth{id, 0, 5, 7, 1.21, 99.9}));
        peer.send(encode(ErrorMessage{id, 2152, "Exchanges - Depth: IEX; Top: BYX;", "", 0}, 193));
        peer.send(encode(
            ErrorMessage{id, 200, "No security definition has been found for the request", "", 0},
            193));
        peer.send(
            encode(ErrorMessage{-1, 2106, "HMDS data farm connection is OK:ushmds", "", 0}, 193));
        peer.send(encode(MarketDepthL2{id, 1, "", 2, 0, 1.25, nan, true}));
        peer.send(encode(ErrorMessage{id, 317,
                                      "Market depth data has been RESET. Please empty deep book "
                                      "contents before applying any new entries.",
                                      "", 0},
                         193));
        peer.send(encode(MarketDepthL2{id, 0, "MEMX", 0, 0, 1.24, 1e30, true}));
        auto cancel = co_await peer.next();
        if (cancel && std::holds_alternative<CancelMktDepth>(*cancel)) {
            cancelled.set_value(std::get<CancelMktDepth>(*cancel));
        }
        auto after = co_await peer.next();
        if (!after) closed.set_value();
    });
    auto req_future = requested.get_future();
    auto cancel_future = cancelled.get_future();
    auto closed_future = closed.get_future();

    LogCapture log;
    Runtime runtime;
    auto connected = runtime.run(connect_to(gateway.port()));
    ASSERT_TRUE(connected.client) << connected.error;
    auto receiver = subscribe_depth(std::move(connected.client), "ABAT", 10);
    const auto records = runtime.run(receive(receiver, 5));

    const ReqMktDepth request = wait_for(req_future);
    EXPECT_EQ(request.contract, stock_contract("ABAT"));
    EXPECT_EQ(request.num_rows, 10);
    EXPECT_TRUE(request.smart_depth);
    EXPECT_TRUE(request.options.empty());

    const std::vector<DepthRecord> expected = {
        DepthUpdate{0, "IEX", DepthOperation::Insert, Side::Bid, 1.23, 500},
        DepthUpdate{0, "", DepthOperation::Update, Side::Ask, 1.21, 99},
        DepthUpdate{1, "", DepthOperation::Delete, Side::Ask, 1.25, 0},
        BookReset{},
        DepthUpdate{0, "MEMX", DepthOperation::Insert, Side::Ask, 1.24,
                    std::numeric_limits<std::int64_t>::max()},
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
                     "WARN Depth notice for ABAT: Exchanges - Depth: IEX; Top: BYX; (code 2152)",
                     "WARN Depth error for ABAT: No security definition has been found for the "
                     "request (code 200)",
                     "WARN Depth error for ABAT: Market depth data has been RESET. Please empty "
                     "deep book contents before applying any new entries. (code 317)",
                     "WARN Market depth stream ended for ABAT"});
    expect_in_order(log.lines(),
                    {"WARN Gateway notice: HMDS data farm connection is OK:ushmds (code 2106)"});
}

// A halt and the gateway's refusals of a depth request end it: nothing more will come for it.
class ClientDepthEnd : public ::testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(ClientDepthEnd, EndsTheStreamAndCancels) {
    const auto [code, text] = GetParam();
    std::promise<CancelMktDepth> cancelled;
    ScriptedGateway gateway([&](GatewayPeer& peer) -> asio::awaitable<void> {
        co_await peer.accept_session();
        auto request = co_await peer.next();
        const int id = std::get<ReqMktDepth>(*request).req_id;
        peer.send(encode(MarketDepthL2{id, 0, "IEX", 0, 1, 1.23, 500, true}));
        peer.send(encode(ErrorMessage{id, code, text, "", 0}, 193));
        peer.send(encode(MarketDepthL2{id, 1, "IEX", 0, 1, 1.22, 100, true}));  // ignored
        auto cancel = co_await peer.next();
        if (cancel) cancelled.set_value(std::get<CancelMktDepth>(*cancel));
        // The gateway had already dropped it.
        peer.send(encode(
            ErrorMessage{id, 310, "Can't find the subscribed market depth with tickerId:1", "", 0},
            193));
        auto lookup = co_await peer.next();
        if (lookup)
            peer.send(encode(ContractDataEnd{std::get<ReqContractDetails>(*lookup).req_id}));
        co_await peer.next();
    });
    auto cancel_future = cancelled.get_future();
    LogCapture log;
    Runtime runtime;
    auto connected = runtime.run(connect_to(gateway.port()));
    ASSERT_TRUE(connected.client) << connected.error;
    auto receiver = subscribe_depth(connected.client, "ABAT", 5);
    const auto records = runtime.run(receive(receiver, 100));  // ends when the queue closes
    EXPECT_EQ(records.size(), 1u);
    EXPECT_TRUE(wait_for(cancel_future).smart_depth);
    // A round trip after the 310, so that it has been read when the log is checked.
    EXPECT_EQ(runtime.run(fetch_company_info(connected.client, "ABAT")), std::nullopt);
    const auto lines = log.lines();
    expect_in_order(lines, {fmt::format("WARN Depth error for ABAT: {} (code {})", text, code),
                            "WARN Market depth stream ended for ABAT",
                            "WARN No contract details found for ABAT"});
    for (const auto& line : lines) EXPECT_EQ(line.find("code 310"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    HaltAndRefusals, ClientDepthEnd,
    ::testing::Values(
        std::pair{316, "Market depth data has been HALTED. Please re-subscribe."},
        std::pair{309, "Max number (3) of market depth requests has been reached"},
        std::pair{10092,
                  "Deep market data is not supported for this combination of security "
                  "type/exchange"},
        std::pair{10089, "Requested market data requires additional subscription for API."},
        std::pair{354, "Requested market data is not subscribed."}));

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
        if (cancel) cancelled.set_value(std::get<CancelMktDepth>(*cancel));
    });
    auto cancel_future = cancelled.get_future();
    Runtime runtime;
    auto connected = runtime.run(connect_to(gateway.port()));
    ASSERT_TRUE(connected.client) << connected.error;
    auto receiver = subscribe_depth(std::move(connected.client), "ABAT", 10);

    // Nobody takes anything until the queue is full; it never holds more than its capacity.
    const std::size_t peak = runtime.run([&]() -> asio::awaitable<std::size_t> {
        while (receiver.size() < default_queue_capacity) {
            co_await receiver.async_wait_ready(asio::experimental::as_tuple(asio::use_awaitable));
        }
        co_return receiver.size();
    }());
    EXPECT_EQ(peak, default_queue_capacity);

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

TEST(ClientTrades, TradesReachTheQueueAndReleaseCancels) {
    std::promise<ReqTickByTickData> requested;
    std::promise<CancelTickByTickData> cancelled;
    ScriptedGateway gateway([&](GatewayPeer& peer) -> asio::awaitable<void> {
        co_await peer.accept_session();
        auto message = co_await peer.next();
        const auto request = std::get<ReqTickByTickData>(*message);
        requested.set_value(request);
        const int id = request.req_id;
        peer.send(encode(TickByTickLast{id, 2, 0, 1.23, 100.0, 0, "NASDAQ", ""}));
        peer.send(encode(ErrorMessage{id, 2152, "a notice is an error here too", "", 0}, 193));
        peer.send(encode(TickByTickLast{id, 2, 61, 1.235, 0.5, 2, "", "I"}));
        peer.send(encode(
            ErrorMessage{id, 10190, "Max number of tick-by-tick requests has been reached.", "", 0},
            193));
        auto cancel = co_await peer.next();
        if (cancel) cancelled.set_value(std::get<CancelTickByTickData>(*cancel));
    });
    auto req_future = requested.get_future();
    auto cancel_future = cancelled.get_future();
    LogCapture log;
    Runtime runtime;
    auto connected = runtime.run(connect_to(gateway.port()));
    ASSERT_TRUE(connected.client) << connected.error;
    auto receiver = subscribe_trades(std::move(connected.client), "ABAT");
    const auto trades = runtime.run(receive(receiver, 2));
    EXPECT_EQ(trades, (std::vector<TradeUpdate>{{"00:00:00", 1.23, 100, "NASDAQ"},
                                                {"00:01:01", 1.235, 0, ""}}));
    const auto request = wait_for(req_future);
    EXPECT_EQ(request.tick_type, "AllLast");
    EXPECT_EQ(request.number_of_ticks, 0);
    EXPECT_FALSE(request.ignore_size);

    receiver = TradeReceiver{};  // lets go
    EXPECT_EQ(wait_for(cancel_future).req_id, request.req_id);
    expect_in_order(log.lines(),
                    {"INFO Subscribing to tick-by-tick trades for ABAT",
                     "INFO Trade tick subscription active for ABAT",
                     "WARN Trade tick error for ABAT: a notice is an error here too (code 2152)",
                     "WARN Trade tick error for ABAT: Max number of tick-by-tick requests has been "
                     "reached. (code 10190)",
                     "WARN Trade tick stream ended for ABAT"});
}

TEST(ClientCompanyInfo, FirstEntryNoEntryErrorEmptyTextsAndALostConnection) {
    std::promise<std::vector<std::int32_t>> ids;
    ScriptedGateway gateway([&](GatewayPeer& peer) -> asio::awaitable<void> {
        co_await peer.accept_session();
        std::vector<std::int32_t> seen;
        for (;;) {
            auto message = co_await peer.next();
            if (!message) break;
            const auto& request = std::get<ReqContractDetails>(*message);
            seen.push_back(request.req_id);
            ContractDetails details;
            details.req_id = request.req_id;
            details.symbol = request.contract.symbol;
            const std::string& symbol = request.contract.symbol;
            if (symbol == "TWIN") {
                details.long_name = "TWIN CLASS A";
                details.industry = "Consumer";
                details.category = "Retail";
                peer.send(encode(details, 193));
                details.long_name = "TWIN CLASS B";
                peer.send(encode(details, 193));
                peer.send(encode(ContractDataEnd{request.req_id}));
            } else if (symbol == "BARE") {
                details.long_name = "BARE HOLDINGS";
                peer.send(encode(details, 193));
                peer.send(encode(ContractDataEnd{request.req_id}));
            } else if (symbol == "NONE") {
                peer.send(encode(ContractDataEnd{request.req_id}));
            } else if (symbol == "ZZZZ") {
                peer.send(encode(
                    ErrorMessage{request.req_id, 200,
                                 "No security definition has been found for the request", "", 0},
                    193));
            } else {
                ids.set_value(seen);
                peer.close();  // never answers this one
                break;
            }
        }
    });
    auto ids_future = ids.get_future();
    LogCapture log;
    Runtime runtime;
    auto connected = runtime.run(connect_to(gateway.port()));
    ASSERT_TRUE(connected.client) << connected.error;
    const auto client = connected.client;

    EXPECT_EQ(runtime.run(fetch_company_info(client, "TWIN")),
              (CompanyInfo{"TWIN CLASS A", "Consumer", "Retail"}));
    EXPECT_EQ(runtime.run(fetch_company_info(client, "BARE")),
              (CompanyInfo{"BARE HOLDINGS", "", ""}));
    EXPECT_EQ(runtime.run(fetch_company_info(client, "NONE")), std::nullopt);
    EXPECT_EQ(runtime.run(fetch_company_info(client, "ZZZZ")), std::nullopt);
    EXPECT_EQ(runtime.run(fetch_company_info(client, "GONE")), std::nullopt);
    // After the connection is gone, a request fails at once instead of waiting.
    EXPECT_EQ(runtime.run(fetch_company_info(client, "LATE")), std::nullopt);

    const auto seen = wait_for(ids_future);
    EXPECT_EQ(std::set<std::int32_t>(seen.begin(), seen.end()).size(), seen.size()) << "ids reused";

    const auto lines = log.lines();
    expect_in_order(
        lines, {"INFO TWIN: TWIN CLASS A | Consumer / Retail", "INFO BARE: BARE HOLDINGS |  / ",
                "WARN No contract details found for NONE",
                "WARN Failed to fetch contract details for ZZZZ: No security definition has been "
                "found for the request (code 200)",
                "WARN Failed to fetch contract details for GONE: The gateway closed the connection",
                "WARN Failed to fetch contract details for LATE: The connection to the gateway is "
                "closed"});
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("TWIN CLASS B") != std::string::npos; }),
              0);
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

TEST(ClientSubscriptions, ASymbolThatCannotBeSentIsRefusedBeforeAnythingGoesOut) {
    std::promise<std::optional<ClientMessage>> after;
    ScriptedGateway gateway([&](GatewayPeer& peer) -> asio::awaitable<void> {
        co_await peer.accept_session();
        auto next = co_await peer.next();
        after.set_value(std::move(next));
    });
    auto after_future = after.get_future();
    LogCapture log;
    Runtime runtime;
    auto connected = runtime.run(connect_to(gateway.port()));
    ASSERT_TRUE(connected.client) << connected.error;
    auto depth = subscribe_depth(connected.client, std::string("AB\0AT", 5), 10);
    EXPECT_TRUE(runtime.run(receive(depth, 10)).empty());
    auto trades = subscribe_trades(connected.client, "AB\nAT");
    EXPECT_TRUE(runtime.run(receive(trades, 10)).empty());
    connected.client.reset();
    EXPECT_EQ(wait_for(after_future),
              std::nullopt);  // the next thing the gateway sees is the close
    expect_in_order(log.lines(), {"ERROR Failed to subscribe to trades for AB\\nAT: Invalid "
                                  "symbol: only printable ASCII characters can be sent"});
}

// Anything the stream cannot be trusted after closes the connection with a text that says
// what was wrong, and every stream on it ends.
TEST(ClientMalformedInput, ClosesTheConnectionAndEndsTheStreams) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string reason;
    };
    using namespace std::string_literals;
    const std::vector<Case> cases = {
        {"empty frame", "\0\0\0\0"s, "Bad message length 0: empty frame"},
        {"length above the limit", "\x7F\xFF\xFF\xFF"s,
         "Bad message length 2147483647: the limit is 16777215 bytes"},
        {"non-numeric position",
         FrameBuilder()
             .add("13")
             .add("1")
             .add("1")
             .add("top")
             .add("IEX")
             .add("0")
             .add("1")
             .add("1.5")
             .add("100")
             .add("1")
             .finish(),
         "Malformed updateMktDepthL2 message: Field 3 (position) is not a 32-bit integer: 'top'"},
        {"missing fields", FrameBuilder().add("12").add("1").add("1").add("0").finish(),
         "Malformed updateMktDepth message: Field 4 (operation) is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedGateway gateway([&](GatewayPeer& peer) -> asio::awaitable<void> {
            co_await peer.accept_session();
            co_await peer.next();  // the depth request
            peer.send(FrameBuilder().add("49").add("skipped").finish());
            peer.send(c.bytes);
            co_await peer.next();  // nothing more: the client hangs up
        });
        LogCapture log;
        Runtime runtime;
        auto connected = runtime.run(connect_to(gateway.port()));
        ASSERT_TRUE(connected.client) << connected.error;
        auto depth = subscribe_depth(connected.client, "ABAT", 10);
        EXPECT_TRUE(runtime.run(receive(depth, 10)).empty());
        expect_in_order(log.lines(), {"WARN Gateway connection closed: " + c.reason,
                                      "WARN Market depth stream ended for ABAT"});
    }
}

TEST(ClientConnect, RefusesAServerVersionOutsideItsRange) {
    for (const int version : {175, 194, 201}) {
        ScriptedGateway gateway([&](GatewayPeer& peer) -> asio::awaitable<void> {
            co_await peer.accept_session(version);
        });
        LogCapture log;
        Runtime runtime;
        auto connected = runtime.run(connect_to(gateway.port()));
        EXPECT_FALSE(connected.client);
        EXPECT_EQ(connected.error,
                  fmt::format("The gateway answered API version {}; this client speaks 176 to 193",
                              version));
        EXPECT_EQ(log.lines().size(), 1u);  // one attempt, no retry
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
        if (std::to_string(port).find(containing) == std::string::npos) continue;
        asio::ip::tcp::acceptor probe(io);
        asio::error_code ec;
        probe.open(asio::ip::tcp::v4(), ec);
        if (!ec) probe.bind({loopback, static_cast<std::uint16_t>(port)}, ec);
        if (!ec) return static_cast<std::uint16_t>(port);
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
