// The simulator on loopback, seen from a client: sessions, contracts, streams, faults, scripts.
#include <gtest/gtest.h>

#include <asio/read_until.hpp>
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

TEST(SimServer, NegotiatesTheVersionOrCloses) {
    const struct {
        int server_version = 0;
        ib::VersionRange offer;
        int answer = 0;  // 0: the gateway closes without a reply
    } cases[] = {
        {193, {176, 193, {}}, 193}, {180, {176, 193, {}}, 180}, {193, {176, 180, {}}, 180},
        {193, {100, 175, {}}, 0},   {176, {180, 193, {}}, 0},
    };
    for (const auto& c : cases) {
        SimConfig config;
        config.server_version = c.server_version;
        RunningSim sim(config);
        Client client(sim.port());
        const auto reply = client.handshake(c.offer);
        if (c.answer == 0) {
            EXPECT_FALSE(reply) << "offer v" << c.offer.min << ".." << c.offer.max;
        } else {
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->server_version, c.answer);
            EXPECT_FALSE(reply->connection_time.empty());
        }
    }
}

TEST(SimServer, LogsInWithAccountsNextIdAndFarmNotices) {
    RunningSim sim;
    Client client(sim.port());
    ASSERT_TRUE(client.handshake());
    client.send(ib::encode(ib::StartApi{7, {}}));
    EXPECT_EQ(client.expect<ib::ManagedAccounts>().accounts, "DU1234567");
    EXPECT_GT(client.expect<ib::NextValidId>().order_id, 0);
    for (const int code : {2104, 2106, 2158}) {
        const auto notice = client.expect<ib::ErrorMessage>();
        EXPECT_EQ(notice.id, -1);
        EXPECT_EQ(notice.code, code);
    }
}

TEST(SimServer, TakenOrHeldClientIdGets326AndIsClosedWhileTheHolderGoesOn) {
    SimConfig config;
    config.held_client_ids = {7};
    RunningSim sim(config);

    Client holder(sim.port());
    holder.login(8);
    for (const int id : {7, 8}) {
        Client second(sim.port());
        ASSERT_TRUE(second.handshake());
        second.send(ib::encode(ib::StartApi{id, {}}));
        const auto error = second.expect<ib::ErrorMessage>();
        EXPECT_EQ(error.id, -1);
        EXPECT_EQ(error.code, 326);
        EXPECT_EQ(
            error.message,
            "Unable to connect as the client id is already in use. Retry with a unique client id.");
        EXPECT_TRUE(second.at_eof()) << "client id " << id;
    }
    EXPECT_EQ(round_trip(holder, 1), 0);
    // Once the holder is gone its id is free again.
    holder.socket().close();
    sim.wait_closed(3);
    Client again(sim.port());
    again.login(8);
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

TEST(SimServer, ContractDetailsOfTheUniverse) {
    RunningSim sim;
    Client client(sim.port());
    client.login(1);

    client.send(details_request(11, "ABAT"));
    const auto abat = client.expect<ib::ContractDetails>();
    EXPECT_EQ(abat.req_id, 11);
    EXPECT_EQ(abat.symbol, "ABAT");
    EXPECT_FALSE(abat.long_name.empty());
    EXPECT_FALSE(abat.industry.empty());
    EXPECT_FALSE(abat.category.empty());
    EXPECT_EQ(client.expect<ib::ContractDataEnd>().req_id, 11);

    client.send(details_request(12, "TWIN"));
    const auto first = client.expect<ib::ContractDetails>();
    const auto second = client.expect<ib::ContractDetails>();
    EXPECT_NE(first.con_id, second.con_id);
    EXPECT_NE(first.long_name, second.long_name);
    EXPECT_EQ(client.expect<ib::ContractDataEnd>().req_id, 12);

    client.send(details_request(13, "BLNK"));
    const auto blank = client.expect<ib::ContractDetails>();
    EXPECT_FALSE(blank.long_name.empty());
    EXPECT_EQ(blank.industry, "");
    EXPECT_EQ(blank.category, "");
    EXPECT_EQ(client.expect<ib::ContractDataEnd>().req_id, 13);

    // An unknown symbol: error 200 and no end marker, so the next answer is the next request's.
    client.send(details_request(14, "NOPE"));
    client.send(details_request(15, "ABAT"));
    const auto error = client.expect<ib::ErrorMessage>();
    EXPECT_EQ(error.id, 14);
    EXPECT_EQ(error.code, 200);
    EXPECT_EQ(client.expect<ib::ContractDetails>().req_id, 15);
}

TEST(SimServer, DepthAndTradesStreamUntilCancelled) {
    RunningSim sim(quick_market());
    Client client(sim.port());
    client.login(1);
    client.send(depth_request(2001, "ABAT", 5));
    client.send(trades_request(3001, "ABAT"));

    const auto notice = client.expect<ib::ErrorMessage>();
    EXPECT_EQ(notice.id, 2001);
    EXPECT_EQ(notice.code, 2152);

    StrictBook book;
    int inserts_first = 0;
    bool streaming = false;
    int changes = 0;
    int trades = 0;
    const auto now = std::time(nullptr);
    while (changes < 3000 || trades < 50) {
        const auto r = client.receive();
        if (is<ib::MarketDepthL2>(r)) {
            const auto& m = as<ib::MarketDepthL2>(r);
            ASSERT_EQ(m.req_id, 2001);
            EXPECT_TRUE(m.smart_depth);
            EXPECT_FALSE(m.market_maker.empty());
            if (!streaming && m.operation == 0) {
                ++inserts_first;
            } else {
                streaming = true;
            }
            ASSERT_TRUE(book.apply(m)) << "change " << changes;
            ASSERT_LE(book.bids.size(), 5u);
            ASSERT_LE(book.asks.size(), 5u);
            ASSERT_TRUE(book.well_formed());
            ++changes;
        } else if (is<ib::TickByTickLast>(r)) {
            const auto& t = as<ib::TickByTickLast>(r);
            EXPECT_EQ(t.req_id, 3001);
            EXPECT_EQ(t.tick_type, 2);
            EXPECT_GE(t.time, now - 5);
            EXPECT_GT(t.size, 0);
            EXPECT_FALSE(t.exchange.empty());
            ++trades;
        } else {
            FAIL() << "unexpected frame in the streams";
        }
    }
    EXPECT_GE(inserts_first, 10) << "the first rows arrive as inserts";

    client.send(ib::encode(ib::CancelMktDepth{2001, true}));
    client.send(ib::encode(ib::CancelTickByTickData{3001}));
    round_trip(client, 1);
    EXPECT_EQ(round_trip(client, 2), 0) << "streams went on after their cancellation";
}

// The rows a new subscriber of a fresh simulator receives: its first rows and what follows.
std::vector<ib::MarketDepthL2> first_depth_frames(SimConfig config, int count) {
    RunningSim sim(std::move(config));
    Client client(sim.port());
    client.login(1);
    client.send(depth_request(7, "QUIL", 10));
    std::vector<ib::MarketDepthL2> frames;
    while (static_cast<int>(frames.size()) < count) {
        const auto r = client.receive();
        if (is<ib::MarketDepthL2>(r)) {
            frames.push_back(as<ib::MarketDepthL2>(r));
        } else if (!is<ib::ErrorMessage>(r)) {
            ADD_FAILURE() << "connection ended";
            break;
        }
    }
    return frames;
}

TEST(SimServer, SameSeedSameStream) {
    for (const bool flood : {false, true}) {
        auto config = quick_market();
        config.flood = flood;
        const auto first = first_depth_frames(config, 500);
        EXPECT_EQ(first, first_depth_frames(config, 500)) << "flood " << flood;
        config.seed += 1;
        EXPECT_NE(first, first_depth_frames(config, 500)) << "flood " << flood;
    }
}

TEST(SimServer, QuoteTicksFollowTheTouchOfTheBook) {
    RunningSim sim(quick_market());
    Client client(sim.port());
    client.login(1);
    // Every row of the market, so the client's book is the whole book.
    client.send(depth_request(1, "ABAT", 30));
    client.send(quotes_request(2, "ABAT", "BidAsk"));
    client.send(quotes_request(3, "ABAT", "MidPoint"));
    StrictBook book;
    int bid_asks = 0;
    int mid_points = 0;
    double last_mid = 0;
    while (bid_asks < 200 || mid_points < 10) {
        const auto payload = client.receive_payload();
        ASSERT_TRUE(payload);
        ib::FieldReader r(*payload);
        const auto id = r.int32("id");
        if (id == 13) {
            r.int32("version");
            ib::MarketDepthL2 m;
            m.req_id = r.int32("reqId");
            m.position = r.int32("position");
            m.market_maker = r.string("marketMaker");
            m.operation = r.int32("operation");
            m.side = r.int32("side");
            m.price = r.real("price");
            m.size = r.decimal("size");
            ASSERT_TRUE(book.apply(m));
            continue;
        }
        if (id != 99) {
            continue;
        }
        ASSERT_FALSE(book.bids.empty());
        ASSERT_FALSE(book.asks.empty());
        const auto at_best = [](const std::vector<StrictBook::Row>& rows) {
            double size = 0;
            for (const auto& row : rows) {
                if (row.price == rows.front().price) {
                    size += row.size;
                }
            }
            return size;
        };
        const auto req_id = r.int32("reqId");
        const auto tick_type = r.int32("tickType");
        EXPECT_GT(r.int64("time"), 0);
        if (tick_type == 3) {
            EXPECT_EQ(req_id, 2);
            EXPECT_EQ(r.real("bidPrice"), book.bids.front().price);
            EXPECT_EQ(r.real("askPrice"), book.asks.front().price);
            EXPECT_EQ(r.decimal("bidSize"), at_best(book.bids));
            EXPECT_EQ(r.decimal("askSize"), at_best(book.asks));
            ++bid_asks;
        } else {
            ASSERT_EQ(tick_type, 4);
            EXPECT_EQ(req_id, 3);
            const double mid = r.real("midPoint");
            EXPECT_DOUBLE_EQ(mid, (book.bids.front().price + book.asks.front().price) / 2);
            EXPECT_NE(mid, last_mid) << "a midpoint tick without a new midpoint";
            last_mid = mid;
            ++mid_points;
        }
        ASSERT_TRUE(r.ok()) << r.error();
    }
}

TEST(SimServer, RefusesDepthItCannotServe) {
    const struct {
        const char* what;
        std::optional<std::int32_t> refuse;
        std::string request;
        std::int32_t code;
    } cases[] = {
        {"refused on demand", 10092, depth_request(5, "ABAT", 10), 10092},
        {"allowance used up on demand", 309, depth_request(5, "ABAT", 10), 309},
        {"unknown symbol", std::nullopt, depth_request(5, "NOPE", 10), 200},
        {"SMART without smart depth", std::nullopt, depth_request(5, "ABAT", 10, false), 10092},
    };
    for (const auto& c : cases) {
        SimConfig config;
        config.refuse_depth_code = c.refuse;
        RunningSim sim(config);
        Client client(sim.port());
        client.login(1);
        client.send(c.request);
        const auto error = client.expect<ib::ErrorMessage>();
        EXPECT_EQ(error.id, 5) << c.what;
        EXPECT_EQ(error.code, c.code) << c.what;
        EXPECT_EQ(round_trip(client, 1), 0) << c.what << ": rows after a refusal";
    }
}

TEST(SimServer, DepthAllowanceIsSharedByAllClients) {
    RunningSim sim;
    Client a(sim.port());
    a.login(1);
    Client b(sim.port());
    b.login(2);
    // The error for `req_id`, past the rows and notices of the subscriptions that were granted.
    const auto error_for = [](Client& client, std::int32_t req_id, std::int32_t code) {
        for (;;) {
            const auto r = client.receive();
            ASSERT_TRUE(std::holds_alternative<ib::ServerMessage>(r));
            if (is<ib::ErrorMessage>(r) && as<ib::ErrorMessage>(r).id == req_id) {
                EXPECT_EQ(as<ib::ErrorMessage>(r).code, code);
                return;
            }
        }
    };
    a.send(depth_request(1, "ABAT", 1));
    a.send(depth_request(2, "ABAT", 1));
    round_trip(a, 8);
    b.send(depth_request(3, "QUIL", 1));
    b.send(depth_request(4, "QUIL", 1));
    error_for(b, 4, 309);
    // A cancellation gives the allowance back.
    a.send(ib::encode(ib::CancelMktDepth{1, true}));
    round_trip(a, 9);
    b.send(depth_request(5, "QUIL", 1));
    error_for(b, 5, 2152);
}

TEST(SimServer, WarnsAClientThatSendsTooFastAndStillAnswers) {
    RunningSim sim;
    Client client(sim.port());
    client.login(1);
    // One write, so the gateway reads all 60 requests at once, well inside one second.
    std::string burst;
    for (int i = 1; i <= 60; ++i) {
        burst += details_request(i, "ABAT");
    }
    client.send(burst);
    int warnings = 0;
    for (int answered = 0; answered < 60;) {
        const auto r = client.receive();
        ASSERT_TRUE(std::holds_alternative<ib::ServerMessage>(r));
        if (is<ib::ContractDataEnd>(r)) {
            ++answered;
        }
        if (is<ib::ErrorMessage>(r)) {
            EXPECT_EQ(as<ib::ErrorMessage>(r).id, -1);
            EXPECT_EQ(as<ib::ErrorMessage>(r).code, 100);
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 1);
}

// Applies the stream of one depth request until `stop` says so; 317 empties the book.
template <class Stop>
void follow_depth(Client& client, StrictBook& book, Stop stop) {
    for (;;) {
        const auto r = client.receive();
        if (is<ib::MarketDepthL2>(r)) {
            ASSERT_TRUE(book.apply(as<ib::MarketDepthL2>(r)));
            ASSERT_TRUE(book.well_formed());
        } else if (is<ib::ErrorMessage>(r)) {
            if (as<ib::ErrorMessage>(r).code == 317) {
                book.clear();
            }
        } else {
            FAIL() << "unexpected frame";
        }
        if (stop(r)) {
            return;
        }
    }
}

TEST(SimServer, ResetEveryNChangesStartsTheBookAgain) {
    auto config = quick_market();
    config.reset_every = 40;
    RunningSim sim(config);
    Client client(sim.port());
    client.login(1);
    client.send(depth_request(7, "ABAT", 10));
    StrictBook book;
    int resets = 0;
    bool after_reset = false;
    follow_depth(client, book, [&](const Received& r) {
        if (is<ib::ErrorMessage>(r) && as<ib::ErrorMessage>(r).code == 317) {
            EXPECT_EQ(as<ib::ErrorMessage>(r).id, 7);
            ++resets;
            after_reset = true;
        } else if (after_reset && is<ib::MarketDepthL2>(r)) {
            // The rows come back as inserts from the top.
            EXPECT_EQ(as<ib::MarketDepthL2>(r).operation, 0);
            EXPECT_EQ(as<ib::MarketDepthL2>(r).position, 0);
            after_reset = false;
        }
        return resets == 5;
    });
}

TEST(SimServer, HaltAfterNChangesEndsTheSubscription) {
    auto config = quick_market();
    config.halt_after = 25;
    RunningSim sim(config);
    Client client(sim.port());
    client.login(1);
    client.send(depth_request(7, "ABAT", 5));
    EXPECT_EQ(client.expect<ib::ErrorMessage>().code, 2152);
    StrictBook book;
    int rows = 0;
    follow_depth(client, book, [&](const Received& r) {
        if (is<ib::MarketDepthL2>(r)) {
            ++rows;
        }
        return is<ib::ErrorMessage>(r) && as<ib::ErrorMessage>(r).code == 316;
    });
    // Ten first rows, then 25 changes, or 26 when the 25th pushed a row out of the window.
    EXPECT_GE(rows, 35);
    EXPECT_LE(rows, 36);
    EXPECT_EQ(round_trip(client, 1), 0);
    client.send(ib::encode(ib::CancelMktDepth{7, true}));
    EXPECT_EQ(client.expect<ib::ErrorMessage>().code, 310);
}

TEST(SimServer, CloseAfterNFramesAndMalformedFrame) {
    // Log-in takes six frames: reply, accounts, next id, three notices.
    const struct {
        std::uint64_t close_after;
        std::string request;
    } cases[] = {
        {8, details_request(1, "ABAT")},    // after the end marker
        {7, depth_request(2, "ABAT", 5)},   // on the 2152 notice
        {12, depth_request(2, "ABAT", 5)},  // in the middle of the first rows
    };
    for (const auto& c : cases) {
        SimConfig config;
        config.close_after = c.close_after;
        RunningSim sim(config);
        Client client(sim.port());
        client.login(1);
        client.send(c.request);
        std::uint64_t frames = 6;
        while (std::holds_alternative<ib::ServerMessage>(client.receive())) {
            ++frames;
        }
        EXPECT_EQ(frames, c.close_after);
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

TEST(SimServer, ScriptPlaysExactFramesOnRequestsAndControl) {
    auto script = parse_script(R"(
on contract_details
frame 4|2|$req|200|No security definition has been found for the request|
on mkt_depth
frame 13|1|$depth|0|NSDQ|0|1|10.5|300|1
frame 13|1|$req|0|ARCA|0|0|10.51|200|1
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

    Client client(sim.port());
    client.login(1);
    client.send(details_request(11, "ANYTHING"));
    const auto error = client.expect<ib::ErrorMessage>();
    EXPECT_EQ(error.id, 11);
    EXPECT_EQ(error.code, 200);

    client.send(depth_request(21, "ABAT", 5));
    const auto bid = client.expect<ib::MarketDepthL2>();
    EXPECT_EQ(bid, (ib::MarketDepthL2{21, 0, "NSDQ", 0, 1, 10.5, 300, true}));
    EXPECT_EQ(client.expect<ib::MarketDepthL2>().req_id, 21);

    client.send(trades_request(31, "ABAT"));
    // Control arrives on another connection: make sure the trade request has been read first.
    client.send(details_request(12, "ANYTHING"));
    EXPECT_EQ(client.expect<ib::ErrorMessage>().id, 12);
    EXPECT_EQ(control(control_port, "trade"), "ok\n");
    const auto trade = client.expect<ib::TickByTickLast>();
    EXPECT_EQ(trade, (ib::TickByTickLast{31, 2, 1736866200, 10.5, 100, 0, "ARCA", ""}));

    EXPECT_EQ(control(control_port, "nope"), "unknown\n");
    EXPECT_EQ(control(control_port, "bye"), "ok\n");
    EXPECT_TRUE(client.at_eof());
}

}  // namespace
}  // namespace tavrin::sim
