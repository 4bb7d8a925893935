// The gateway's side of one client without sockets: request payloads in, frames out, the shared
// markets stepped by hand. Every rule that does not need a socket is tested here.
#include "session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../support/log_capture.hpp"
#include "../support/protocol_vectors.hpp"
#include "faults.hpp"
#include "history.hpp"
#include "sim_harness.hpp"

namespace tavrin::sim {
namespace {

using namespace tavrin::sim::testing;
using Clock = GatewaySession::Clock;

// What the hub shares between sessions.
struct Gateway {
    // By the time account and markets are built, c has been moved from, so their arguments are
    // read from the member config. A test that wants another limit, seed or rate has to set it in
    // the SimConfig before it makes the Gateway.
    explicit Gateway(SimConfig c = {}, HistoryOptions history = {})
        : config(std::move(c)),
          account(config.max_depth_subscriptions, config.max_tick_subscriptions),
          markets(config.seed, MarketRates{config.depth_rate, config.trade_rate},
                  std::move(history)) {}

    // One market clock step of 10 ms.
    void step(int times = 1) {
        for (int i = 0; i < times; ++i) {
            // Each step is its own call with a hundredth of a second, so step(5) moves the market
            // through five slices rather than one slice of 0.05 s. The sessions' clock does not
            // move with it: pauses and pacing follow Peer::now and on_time().
            markets.advance(0.01);
        }
    }

    // Members are built in the order they are declared. Account and markets read config in their
    // initialisers, so config has to stay first, whatever the order in the constructor's own list.
    SimConfig config;
    Account account;
    MarketBoard markets;
};

// One client: requests are fed as payloads, frames are read back from the outbox.
class Peer {
public:
    // The session is built on the gateway's account and markets, so two peers of one Gateway
    // compete for the same allowances and client ids. The gateway has to be declared before its
    // peers, and outlive them; peers made together get different ids.
    explicit Peer(Gateway& gateway, std::uint64_t id = 1)
        : session(gateway.config, gateway.account, gateway.markets, id, "test peer") {}

    // A request frame as the client encodes it.
    void send(const std::string& frame) { session.receive(std::string_view(frame).substr(4), now); }

    // The version range; the reply, or nullopt when the session ends instead.
    std::optional<ib::HandshakeReply> handshake(const ib::VersionRange& range = {176, 193, {}}) {
        // "API\0", the length, then the range.
        session.receive(std::string_view(ib::encode_handshake(range)).substr(8), now);
        // The reply has a decoder of its own and is not one of the messages take() decodes, so it
        // is read as a raw payload. Any count of frames but one gives nullopt, which covers both a
        // gateway that closes and one that just stays silent.
        const auto frames = payloads();
        if (frames.size() != 1) {
            return std::nullopt;
        }
        auto reply = ib::decode_handshake_reply(frames.front());
        return reply ? std::optional(reply.value()) : std::nullopt;
    }

    // Five frames follow startApi: the accounts, the next valid id and three farm notices. With
    // the handshake reply that makes the six frames of a log-in, which the frame-counting faults
    // include in their count. The outbox is empty afterwards, so a test's first take() holds just
    // the answers to its own requests. A failed assertion here returns from login() and not from
    // the calling test.
    void login(std::int32_t client_id) {
        ASSERT_TRUE(handshake());
        send(ib::encode(ib::StartApi{client_id, {}}));
        ASSERT_EQ(take().size(), 5u);
    }

    // The frames sent since the last take, decoded.
    std::vector<ib::ServerMessage> take() {
        // The bytes are copied before settle() reports them as delivered, since the outbox lets go
        // of them then. Settling the full size says that the client got everything; the test of
        // the logged totals settles less when a fault holds frames back.
        const std::string frames(session.outbox().bytes());
        session.settle(frames.size());
        return decode_frames(frames, session.version());
    }

    // The whole outbox is taken, and messages of other types are dropped rather than kept for a
    // later call. A test that cares about the order of different messages, or about the absence of
    // others, has to use take().
    template <class T>
    std::vector<T> take_all() {
        return messages_of<T>(take());
    }

    // Gives the frames undecoded, for tests that read a message field by field. The decoder is fed
    // before the bytes are settled, and each payload is copied into a string because next() hands
    // out a view that does not outlive this call.
    std::vector<std::string> payloads() {
        ib::FrameDecoder decoder;
        decoder.feed(session.outbox().bytes());
        session.settle(session.outbox().size());
        std::vector<std::string> out;
        std::string_view payload;
        while (decoder.next(payload) == ib::FrameDecoder::Status::frame) {
            out.emplace_back(payload);
        }
        return out;
    }

    GatewaySession session;
    // The time the session is told with each request. A test moves it by hand, so windows of 1, 2
    // or 15 seconds pass without waiting. Each peer has its own, and moving one leaves the others
    // where they were. It does not drive the wall-clock times that trades and the current-time
    // answer carry.
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
};

// Also serves as a predicate for std::count_if and, as a bool added to an integer, as a counter of
// matching frames.
template <class T>
bool is(const ib::ServerMessage& m) {
    return std::holds_alternative<T>(m);
}

// With the seed fixed, a failure that names a change number comes back at the same change on the
// next run, as SameSeedSameStream demands of the market and the flood.
SimConfig quick_market(std::uint64_t seed = 42) {
    SimConfig config;
    config.seed = seed;
    config.depth_rate = 20000;
    config.trade_rate = 2000;
    return config;
}

TEST(GatewaySession, NegotiatesTheVersionOrCloses) {
    // The answer is the lower of the server's version and the end of the offer: 180 both for a
    // server at 180 and for an offer that stops there. In the two refused rows that number would
    // be 175, from an offer that ends before the versions served here, and 176, which lies below
    // the 180 the client starts from.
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
        Gateway gateway(config);
        Peer peer(gateway);
        const auto reply = peer.handshake(c.offer);
        SCOPED_TRACE(::testing::Message() << "offer v" << c.offer.min << ".." << c.offer.max);
        if (c.answer == 0) {
            EXPECT_FALSE(reply);
            // The ending is an optional: set once the session wants its connection closed. With
            // after_flush false the socket need not wait for output, as there is no reply to
            // deliver.
            ASSERT_TRUE(peer.session.ending());
            EXPECT_FALSE(peer.session.ending()->after_flush);
        } else {
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->server_version, c.answer);
            EXPECT_FALSE(reply->connection_time.empty());
            EXPECT_FALSE(peer.session.ending());
        }
    }
    // Not a version range at all, or a gateway that closes on any client: no reply, at once.
    for (const bool close_at_handshake : {false, true}) {
        // The two rounds differ in what is wrong. With the option on, a proper version range is
        // sent and still gets no reply; with it off, the session is given "hello", which is no
        // range. Both must leave an ending that does not wait for a flush.
        SimConfig config;
        config.close_at_handshake = close_at_handshake;
        Gateway gateway(config);
        Peer peer(gateway);
        if (close_at_handshake) {
            EXPECT_FALSE(peer.handshake());
        } else {
            peer.session.receive("hello", peer.now);
            EXPECT_TRUE(peer.payloads().empty());
        }
        ASSERT_TRUE(peer.session.ending());
        EXPECT_FALSE(peer.session.ending()->after_flush);
    }
}

TEST(GatewaySession, LogsInWithAccountsNextIdAndFarmNotices) {
    Gateway gateway;
    Peer peer(gateway);
    ASSERT_TRUE(peer.handshake());
    // Anything before startApi is ignored.
    peer.send(details_request(1, "ABAT"));
    // The log-in is done by hand here, since Peer::login() would leave no room for a request
    // between the handshake and startApi. The ignored request is not kept for later either: the
    // five frames below belong to the log-in alone.
    EXPECT_TRUE(peer.take().empty());
    peer.send(ib::encode(ib::StartApi{7, {}}));
    const auto frames = peer.take();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(std::get<ib::ManagedAccounts>(frames[0]).accounts, "DU1234567");
    EXPECT_GT(std::get<ib::NextValidId>(frames[1]).order_id, 0);
    for (int i = 0; i < 3; ++i) {
        const auto& notice = std::get<ib::ErrorMessage>(frames[2 + i]);
        EXPECT_EQ(notice.id, -1);
        EXPECT_EQ(notice.code, (std::array{2104, 2106, 2158})[i]);
    }
    // An unreadable request is answered with 320 and the session goes on.
    peer.send(ib::FrameBuilder().add(9).add(8).add("x").finish());
    // The frame claims to be a contract request, but its request id is "x" where a number is due.
    // The error is all the client gets, and the absence of an ending shows that one bad request
    // does not cost it the connection.
    const auto error = peer.take_all<ib::ErrorMessage>();
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0].code, 320);
    EXPECT_FALSE(peer.session.ending());
}

// A client probes a quiet connection with reqCurrentTime; the answer is the gateway's Unix time.
TEST(GatewaySession, AnswersTheCurrentTime) {
    Gateway gateway;
    Peer peer(gateway);
    peer.login(7);
    // Taken before the request goes out, so that the answer is at least this value even if a
    // second turns in between. Comparing with a time read afterwards could fail at such a turn.
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    peer.send(ib::FrameBuilder().add("49").add("1").finish());
    const auto payloads = peer.payloads();
    ASSERT_EQ(payloads.size(), 1u);
    // Fields are read in the order they stand in the frame: message id, version, time. The final
    // check for the end of the payload makes an extra field fail too, which comparing the three
    // values would miss.
    ib::FieldReader fields(payloads[0]);
    EXPECT_EQ(fields.int32("message id"), 49);
    EXPECT_EQ(fields.int32("version"), 1);
    EXPECT_GE(fields.int64("time"), before);
    EXPECT_TRUE(fields.ok() && fields.at_end());
}

TEST(GatewaySession, TakenOrHeldClientIdGets326AndEndsWhileTheHolderGoesOn) {
    SimConfig config;
    config.held_client_ids = {7};
    Gateway gateway(config);
    // Held by pointer so that the test can destroy this client in the middle while the gateway
    // lives on. Its session's destruction is what gives client id 8 back for the last log-in.
    auto holder = std::make_unique<Peer>(gateway, 1);
    holder->login(8);
    for (const int id : {7, 8}) {
        // Id 7 is held by the configuration without any session behind it, id 8 by the live
        // holder; both must be refused in the same words. The refused peer is destroyed at the end
        // of each round, and that must not free the id it failed to get, as the holder is still
        // being served afterwards.
        Peer second(gateway, 2);
        ASSERT_TRUE(second.handshake());
        second.send(ib::encode(ib::StartApi{id, {}}));
        const auto frames = second.take();
        ASSERT_EQ(frames.size(), 1u) << "client id " << id;
        const auto& error = std::get<ib::ErrorMessage>(frames[0]);
        EXPECT_EQ(error.id, -1);
        EXPECT_EQ(error.code, 326);
        EXPECT_EQ(
            error.message,
            "Unable to connect as the client id is already in use. Retry with a unique client id.");
        ASSERT_TRUE(second.session.ending());
        EXPECT_TRUE(second.session.ending()->after_flush) << "the 326 must reach the client";
        // A refused session answers nothing more.
        second.send(details_request(1, "ABAT"));
        EXPECT_TRUE(second.take().empty());
    }
    // Two frames, the contract's details and the end marker, show that the refusal of the second
    // client left the holder's session working.
    holder->send(details_request(1, "ABAT"));
    EXPECT_EQ(holder->take().size(), 2u);
    // Once the holder is gone its id is free again.
    holder.reset();
    Peer again(gateway, 3);
    again.login(8);
}

TEST(GatewaySession, ContractDetailsOfTheUniverse) {
    Gateway gateway;
    Peer peer(gateway);
    peer.login(1);

    peer.send(details_request(11, "ABAT"));
    auto frames = peer.take();
    ASSERT_EQ(frames.size(), 2u);
    const auto& abat = std::get<ib::ContractDetails>(frames[0]);
    EXPECT_EQ(abat.req_id, 11);
    EXPECT_EQ(abat.symbol, "ABAT");
    EXPECT_FALSE(abat.long_name.empty());
    EXPECT_FALSE(abat.industry.empty());
    EXPECT_FALSE(abat.category.empty());
    EXPECT_EQ(std::get<ib::ContractDataEnd>(frames[1]).req_id, 11);

    peer.send(details_request(12, "TWIN"));
    frames = peer.take();
    // TWIN stands for two contracts. Each gets a details frame, and one end marker closes the
    // request: 2 + 1 = 3. A client must therefore wait for the marker and cannot take the first
    // details as the whole answer.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NE(std::get<ib::ContractDetails>(frames[0]).con_id,
              std::get<ib::ContractDetails>(frames[1]).con_id);
    EXPECT_NE(std::get<ib::ContractDetails>(frames[0]).long_name,
              std::get<ib::ContractDetails>(frames[1]).long_name);

    peer.send(details_request(13, "BLNK"));
    frames = peer.take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_FALSE(std::get<ib::ContractDetails>(frames[0]).long_name.empty());
    // BLNK has a long name but neither industry nor category. The contract is still answered in
    // full, with both fields empty.
    EXPECT_EQ(std::get<ib::ContractDetails>(frames[0]).industry, "");
    EXPECT_EQ(std::get<ib::ContractDetails>(frames[0]).category, "");

    // An unknown symbol: error 200 and no end marker.
    peer.send(details_request(14, "NOPE"));
    frames = peer.take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::get<ib::ErrorMessage>(frames[0]).id, 14);
    EXPECT_EQ(std::get<ib::ErrorMessage>(frames[0]).code, 200);
}

TEST(GatewaySession, DepthAndTradesStreamUntilCancelled) {
    Gateway gateway(quick_market());
    Peer peer(gateway);
    peer.login(1);
    peer.send(depth_request(2001, "ABAT", 5));
    peer.send(trades_request(3001, "ABAT"));
    auto first = peer.take();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(std::get<ib::ErrorMessage>(first[0]).id, 2001);
    EXPECT_EQ(std::get<ib::ErrorMessage>(first[0]).code, 2152);
    // The first rows arrive as inserts, best first, before anything else.
    ASSERT_EQ(first.size(), 11u);

    // The eleven frames are the 2152 notice and five rows for each side. The book starts empty,
    // takes those rows as inserts and then each later change in order, so the test depends on
    // reading the stream without a gap: a skipped change would leave positions that later ones do
    // not fit.
    StrictBook book;
    for (std::size_t i = 1; i < first.size(); ++i) {
        const auto& m = std::get<ib::MarketDepthL2>(first[i]);
        EXPECT_EQ(m.operation, 0);
        ASSERT_TRUE(book.apply(m));
    }
    int changes = 0;
    int trades = 0;
    const auto now = std::time(nullptr);
    // Both streams must have shown enough before the loop ends, since trades are rarer than depth
    // changes. The wall-clock second read above, less five seconds of slack, is the lower bound
    // for the trades' times.
    while (changes < 3000 || trades < 50) {
        gateway.step();
        for (const auto& m : peer.take()) {
            if (const auto* d = std::get_if<ib::MarketDepthL2>(&m)) {
                ASSERT_EQ(d->req_id, 2001);
                EXPECT_TRUE(d->smart_depth);
                EXPECT_FALSE(d->market_maker.empty());
                ASSERT_TRUE(book.apply(*d)) << "change " << changes;
                // A subscription for five rows may not leave the client with a sixth. When an
                // insert pushes a row out of the window, the gateway has to send its removal in a
                // way that keeps the client's side at five after each change applied here.
                ASSERT_LE(book.bids.size(), 5u);
                ASSERT_LE(book.asks.size(), 5u);
                ASSERT_TRUE(book.well_formed());
                ++changes;
            } else if (const auto* t = std::get_if<ib::TickByTickLast>(&m)) {
                EXPECT_EQ(t->req_id, 3001);
                EXPECT_EQ(t->tick_type, 2);
                EXPECT_GE(t->time, now - 5);
                EXPECT_GT(t->size, 0);
                EXPECT_FALSE(t->exchange.empty());
                ++trades;
            } else {
                FAIL() << "unexpected frame in the streams";
            }
        }
    }
    peer.send(ib::encode(ib::CancelMktDepth{2001, true}));
    peer.send(ib::encode(ib::CancelTickByTickData{3001}));
    EXPECT_TRUE(peer.take().empty());
    // No answer comes to either cancellation, and with the last subscription gone the market has
    // no watcher. The ten steps that follow would bring frames if either stream were still
    // attached.
    EXPECT_FALSE(gateway.markets.watched());
    gateway.step(10);
    EXPECT_TRUE(peer.take().empty()) << "streams went on after their cancellation";
}

// The rows a new subscriber of a fresh gateway receives: its first rows and what follows.
std::vector<ib::MarketDepthL2> first_depth_frames(SimConfig config, std::size_t count) {
    // A fresh gateway for each call is what makes two calls comparable: nothing of an earlier run,
    // such as the market's position in its random sequence, can carry over.
    Gateway gateway(std::move(config));
    Peer peer(gateway);
    peer.login(1);
    peer.send(depth_request(7, "QUIL", 10));
    std::vector<ib::MarketDepthL2> frames;
    while (frames.size() < count) {
        // A flood is made by the session itself when it is asked for more bytes, without the
        // market clock. The shared market produces changes only as it is stepped. The two ways are
        // kept apart here and in follow_depth().
        if (gateway.config.flood) {
            peer.session.flood(std::size_t{16} * 1024);
        } else {
            gateway.step();
        }
        for (auto& m : peer.take_all<ib::MarketDepthL2>()) {
            frames.push_back(std::move(m));
        }
    }
    // The last batch can go past the count. Cutting the surplus gives vectors of equal length, so
    // that comparing two of them compares frames and not batch sizes.
    frames.resize(count);
    return frames;
}

TEST(GatewaySession, SameSeedSameStream) {
    for (const bool flood : {false, true}) {
        auto config = quick_market();
        config.flood = flood;
        const auto first = first_depth_frames(config, 500);
        EXPECT_EQ(first, first_depth_frames(config, 500)) << "flood " << flood;
        // The other seed guards against a stream that ignores its seed, which would pass the
        // comparison above.
        config.seed += 1;
        EXPECT_NE(first, first_depth_frames(config, 500)) << "flood " << flood;
    }
}

TEST(GatewaySession, QuoteTicksFollowTheTouchOfTheBook) {
    Gateway gateway(quick_market());
    Peer peer(gateway);
    peer.login(1);
    // Every row of the market, so the client's book is the whole book.
    peer.send(depth_request(1, "ABAT", 30));
    peer.send(quotes_request(2, "ABAT", "BidAsk"));
    peer.send(quotes_request(3, "ABAT", "MidPoint"));
    StrictBook book;
    int bid_asks = 0;
    int mid_points = 0;
    double last_mid = 0;
    // Several rows may stand at the best price, one for each market maker, and a quote carries
    // their sum. With rows of 300 and 200 at 10.50 and 100 at 10.49, the size at the best is 500.
    const auto at_best = [](const std::vector<StrictBook::Row>& rows) {
        double size = 0;
        for (const auto& row : rows) {
            if (row.price == rows.front().price) {
                size += row.size;
            }
        }
        return size;
    };
    while (bid_asks < 200 || mid_points < 10) {
        // The payloads are read one by one in the order sent, because a quote is compared with the
        // book as it stands at that moment. The depth changes behind a new touch must therefore
        // come before the quote that reports it; a quote sent ahead of them would be checked
        // against the old rows.
        for (const auto& payload : peer.payloads()) {
            ib::FieldReader r(payload);
            const auto id = r.int32("id");
            if (id == 13) {
                // The reader moves on with each call, so the version is read although nothing uses
                // it; without that, each later field would be off by one. The flag at the end of
                // the frame is left unread.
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
            // Message 99 carries both kinds of quotes, and the fields after the time depend on the
            // tick type: 3 is followed by two prices and two sizes, 4 by the midpoint alone. The
            // type has to be read before anything behind it.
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
                // A midpoint tick is due when the midpoint moves, so two equal ones in a row are
                // wrong, while a bid and ask tick may follow a change of size alone. The start
                // value 0 lets the first one pass.
                EXPECT_NE(mid, last_mid) << "a midpoint tick without a new midpoint";
                last_mid = mid;
                ++mid_points;
            }
            ASSERT_TRUE(r.ok()) << r.error();
        }
        gateway.step();
    }
}

TEST(GatewaySession, RefusesRequestsItCannotServe) {
    // The first two rows are refused because the configuration says so; the rest fail on their own
    // content. All use request id 5 on a fresh gateway, and exactly one frame is allowed, so a
    // refused depth request may not get the 2152 notice or rows besides its error.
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
        {"unknown tick type", std::nullopt, quotes_request(5, "ABAT", "Bogus"), 10189},
        {"trades of an unknown symbol", std::nullopt, trades_request(5, "NOPE"), 200},
        {"cancel of no depth", std::nullopt, ib::encode(ib::CancelMktDepth{5, true}), 310},
        {"cancel of no ticks", std::nullopt, ib::encode(ib::CancelTickByTickData{5}), 300},
    };
    for (const auto& c : cases) {
        SimConfig config;
        config.refuse_depth_code = c.refuse;
        Gateway gateway(config);
        Peer peer(gateway);
        peer.login(1);
        peer.send(c.request);
        const auto frames = peer.take();
        ASSERT_EQ(frames.size(), 1u) << c.what;
        EXPECT_EQ(std::get<ib::ErrorMessage>(frames[0]).id, 5) << c.what;
        EXPECT_EQ(std::get<ib::ErrorMessage>(frames[0]).code, c.code) << c.what;
        // A refusal must leave nobody registered with the markets. A leftover watcher would keep a
        // market running for a subscription the client believes it does not have.
        EXPECT_FALSE(gateway.markets.watched()) << c.what;
    }
}

TEST(GatewaySession, AllowancesAreSharedByAllClients) {
    Gateway gateway;
    Peer a(gateway, 1);
    a.login(1);
    Peer b(gateway, 2);
    b.login(2);
    // Gives the code of the first error for the request, or 0 when there is none. It empties the
    // peer's outbox, so it has to be asked right after the request it is about. 2152, the notice
    // of an accepted depth request, counts as a code like the refusals.
    const auto error_code = [](Peer& peer, std::int32_t req_id) {
        for (const auto& e : peer.take_all<ib::ErrorMessage>()) {
            if (e.id == req_id) {
                return e.code;
            }
        }
        return 0;
    };
    // Three depth requests fit in the account. Ids 1 and 2 of one client and 3 of the other fill
    // it, so 4 gets 309. Cancelling 1 makes room for 5, and 6 is refused again until the first
    // client ends and its request 2 is given back.
    a.send(depth_request(1, "ABAT", 1));
    a.send(depth_request(2, "ABAT", 1));
    b.send(depth_request(3, "QUIL", 1));
    EXPECT_EQ(error_code(b, 3), 2152);
    b.send(depth_request(4, "QUIL", 1));
    EXPECT_EQ(error_code(b, 4), 309);
    // A cancellation gives the allowance back, and so does a client that goes.
    a.send(ib::encode(ib::CancelMktDepth{1, true}));
    b.send(depth_request(5, "QUIL", 1));
    EXPECT_EQ(error_code(b, 5), 2152);
    b.send(depth_request(6, "QUIL", 1));
    EXPECT_EQ(error_code(b, 6), 309);
    // Ending the session is enough: the Peer object still exists when the other client's request 6
    // is accepted, so the allowance does not wait for the destructor.
    a.session.end();
    b.send(depth_request(6, "QUIL", 1));
    EXPECT_EQ(error_code(b, 6), 2152);

    // Five tick-by-tick subscriptions across all clients.
    Peer c(gateway, 3);
    c.login(3);
    // These five by one client use up the tick allowance, so the other client's first tick request
    // is the sixth of the account and gets 10190. That code differs from the 309 for depth.
    for (int id = 10; id < 15; ++id) {
        c.send(trades_request(id, "ABAT"));
    }
    b.send(trades_request(15, "ABAT"));
    EXPECT_EQ(error_code(b, 15), 10190);
}

TEST(GatewaySession, WarnsAClientThatSendsTooFastOncePerSecondAndStillAnswers) {
    Gateway gateway;
    Peer peer(gateway);
    peer.login(1);  // one message of this second's allowance
    // Each burst is sent at one instant of peer.now. The count of end markers proves that a warned
    // client is still served in full; what comes back is the number of warnings with code 100.
    const auto burst = [&](int count) {
        for (int i = 0; i < count; ++i) {
            peer.send(details_request(i, "ABAT"));
        }
        const auto frames = peer.take();
        EXPECT_EQ(std::count_if(frames.begin(), frames.end(), is<ib::ContractDataEnd>), count);
        return std::count_if(frames.begin(), frames.end(), [](const auto& m) {
            return is<ib::ErrorMessage>(m) && std::get<ib::ErrorMessage>(m).code == 100;
        });
    };
    // Fifty messages a second are allowed. The startApi of the log-in and these 49 reach the limit
    // without passing it. The next 20 are all over it and bring one warning, not twenty. After a
    // second the count begins again: 50 pass, and the one after them is warned about.
    EXPECT_EQ(burst(49), 0);
    EXPECT_EQ(burst(20), 1);
    peer.now += std::chrono::seconds(1);
    EXPECT_EQ(burst(50), 0);
    EXPECT_EQ(burst(1), 1);
}

// A logged-in client with one depth request 7 for ABAT, served from the shared market or a flood.
struct DepthStream {
    // The flag has to be in the configuration before the Gateway is built from it, and that
    // happens in the initialiser list. Hence a function that returns the changed copy rather than
    // an assignment in the constructor's body.
    static SimConfig with_flood(SimConfig config, bool flood) {
        config.flood = flood;
        return config;
    }
    DepthStream(SimConfig config, bool flood, int rows)
        : gateway(with_flood(std::move(config), flood)), peer(gateway) {
        peer.login(1);
        peer.send(depth_request(7, "ABAT", rows));
    }
    // The order of the two members matters twice. The peer is built on the gateway and must be
    // destroyed before it, and the tests take the pair apart with auto& [gateway, peer], which
    // goes by position.
    Gateway gateway;
    Peer peer;
};

// Applies one depth request's stream while the market runs, until `stop` says so; 317 empties
// the book as a client must.
template <class Stop>
void follow_depth(Gateway& gateway, Peer& peer, StrictBook& book, Stop stop) {
    // The limit on steps turns a stream that does not reach its goal into a failure instead of an
    // endless loop. Frames are read before the first step, so what the request itself produced is
    // applied first. A failed assertion returns from this helper only, and the calling test goes
    // on.
    for (int steps = 0; steps < 10000; ++steps) {
        // A batch is applied whole, so nothing the session sent is left unread.
        bool done = false;
        for (const auto& m : peer.take()) {
            if (const auto* d = std::get_if<ib::MarketDepthL2>(&m)) {
                ASSERT_TRUE(book.apply(*d));
                ASSERT_TRUE(book.well_formed());
            } else if (const auto* e = std::get_if<ib::ErrorMessage>(&m)) {
                if (e->code == 317) {
                    book.clear();
                }
            } else {
                FAIL() << "unexpected frame";
            }
            // The call to stop() stands on the left on purpose: with the operands exchanged, it
            // would be skipped for the rest of a batch once done is true, and callers that count
            // rows in it would come out short.
            done = stop(m) || done;
        }
        if (done) {
            return;
        }
        if (gateway.config.flood) {
            peer.session.flood(4096);
        } else {
            gateway.step();
        }
    }
    FAIL() << "the stream never got there";
}

TEST(GatewaySession, ResetEveryNChangesStartsTheBookAgain) {
    for (const bool flood : {false, true}) {
        auto config = quick_market();
        config.reset_every = 40;
        DepthStream stream(config, flood, 10);
        auto& [gateway, peer] = stream;
        // The strict book fails on any row the client could not apply, so a reset whose rows
        // differ from the market's breaks the changes that follow it.
        StrictBook book;
        // The lambda below is called for each message of a batch, also for those behind the fifth
        // reset. It then returns at once, so those are applied to the book but not counted as
        // resets. The same book goes on into the second follow_depth(), which therefore needs no
        // new start.
        int resets = 0;
        bool after_reset = false;
        follow_depth(gateway, peer, book, [&](const ib::ServerMessage& m) {
            if (resets == 5) {
                return true;
            }
            if (is<ib::ErrorMessage>(m) && std::get<ib::ErrorMessage>(m).code == 317) {
                EXPECT_EQ(std::get<ib::ErrorMessage>(m).id, 7);
                ++resets;
                after_reset = true;
            } else if (after_reset && is<ib::MarketDepthL2>(m)) {
                // The rows come back as inserts from the top.
                EXPECT_EQ(std::get<ib::MarketDepthL2>(m).operation, 0);
                EXPECT_EQ(std::get<ib::MarketDepthL2>(m).position, 0);
                // Only the first row after a reset is held to be an insert at position 0. The rest
                // is left to the strict book, which was emptied at the 317 and accepts further
                // rows just where they fit.
                after_reset = false;
            }
            return resets == 5;
        });
        // The stream goes on consistently after the last reset.
        follow_depth(gateway, peer, book,
                     [&, seen = 0](const ib::ServerMessage&) mutable { return ++seen == 200; });
    }
}

TEST(GatewaySession, HaltAfterNChangesEndsTheSubscription) {
    for (const bool flood : {false, true}) {
        SCOPED_TRACE(flood ? "flood" : "market");
        auto config = quick_market();
        config.halt_after = 25;
        DepthStream stream(config, flood, 5);
        auto& [gateway, peer] = stream;
        // The halt is applied through follow_depth(), which reads the batch holding the 316 to its
        // end. Rows sent after the 316 would therefore still be counted and break the upper bound
        // below.
        StrictBook book;
        int rows = 0;
        follow_depth(gateway, peer, book, [&](const ib::ServerMessage& m) {
            rows += is<ib::MarketDepthL2>(m);
            return is<ib::ErrorMessage>(m) && std::get<ib::ErrorMessage>(m).code == 316;
        });
        // Ten first rows, then 25 changes, or 26 when the 25th pushed a row out of the window.
        EXPECT_GE(rows, 35);
        EXPECT_LE(rows, 36);
        // The gateway ended this subscription by itself, so it must have let go of the market as a
        // cancellation does. The client's own late cancellation then finds nothing and gets 310,
        // the answer for a depth request that does not exist.
        EXPECT_FALSE(gateway.markets.watched());
        gateway.step(10);
        EXPECT_TRUE(peer.take().empty());
        EXPECT_FALSE(peer.session.flooding());
        peer.send(ib::encode(ib::CancelMktDepth{7, true}));
        EXPECT_EQ(peer.take_all<ib::ErrorMessage>().at(0).code, 310);
    }
}

TEST(GatewaySession, FloodSendsExactlyTheCountAsListChanges) {
    SimConfig config;
    config.flood_count = 20000;
    DepthStream stream(config, true, 10);
    auto& peer = stream.peer;
    StrictBook book;
    int rows = 0;
    // The first pass asks for nothing and reads what the request already produced: the 2152
    // notice, which is taken off, and any rows. Those rows belong to the 20000. Later passes ask
    // for more until the session says the flood is over, and the test checks that the total is
    // exact, neither short by a batch nor over.
    for (bool first = true; peer.session.flooding(); first = false) {
        if (!first) {
            peer.session.flood(std::size_t{64} * 1024);
        }
        auto batch = peer.take();
        if (first) {
            ASSERT_EQ(std::get<ib::ErrorMessage>(batch.front()).code, 2152);
            batch.erase(batch.begin());
        }
        for (const auto& message : batch) {
            const auto& m = std::get<ib::MarketDepthL2>(message);
            ASSERT_TRUE(book.apply(m)) << "change " << rows;
            ++rows;
        }
    }
    EXPECT_EQ(rows, 20000);
}

TEST(GatewaySession, ScriptPlaysExactFramesOnRequests) {
    auto script = parse_script(R"(
on contract_details
frame 4|2|$req|200|No security definition has been found for the request|
on mkt_depth
frame 13|1|$depth|0|NSDQ|0|1|10.5|300|1
frame 13|1|$req|0|ARCA|0|0|10.51|200|1
on tick_by_tick
frame 99|$ticks|2|1736866200|10.5|100|0|ARCA|
frame 99|$contract|2|1736866200|10.5|100|0|ARCA|
close
)");
    ASSERT_TRUE(script) << script.error();
    SimConfig config;
    config.script = std::move(script.value());
    Gateway gateway(config);
    Peer peer(gateway);
    peer.login(1);
    // No listing goes by this symbol; the script's block answers all the same. With a block for
    // the trigger, the built-in answer is replaced and not added to: one frame comes here, and the
    // depth request below gets two, without a 2152 notice or rows of the market.
    peer.send(details_request(11, "ANYTHING"));
    auto frames = peer.take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::get<ib::ErrorMessage>(frames[0]).id, 11);
    EXPECT_EQ(std::get<ib::ErrorMessage>(frames[0]).code, 200);

    peer.send(depth_request(21, "ABAT", 5));
    frames = peer.take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(std::get<ib::MarketDepthL2>(frames[0]),
              (ib::MarketDepthL2{21, 0, "NSDQ", 0, 1, 10.5, 300, true}));
    // The second frame uses $req where the first has $depth. On a depth request both stand for its
    // id, 21.
    EXPECT_EQ(std::get<ib::MarketDepthL2>(frames[1]).req_id, 21);

    peer.send(trades_request(31, "ABAT"));
    frames = peer.take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(std::get<ib::TickByTickLast>(frames[0]),
              (ib::TickByTickLast{31, 2, 1736866200, 10.5, 100, 0, "ARCA", ""}));
    // Here $contract still gives 11, the id of the contract request two requests earlier. The
    // session remembers the latest id of each kind, so a block may refer to requests other than
    // the one that triggered it.
    EXPECT_EQ(std::get<ib::TickByTickLast>(frames[1]).req_id, 11);
    ASSERT_TRUE(peer.session.ending());
    // The close follows two frames in the same block. They would be lost if the connection went
    // down at once, so the ending has to wait until the output is written.
    EXPECT_TRUE(peer.session.ending()->after_flush);
}

// Gateways that hang: each keeps the connection open and sends nothing from some point on,
// not even the answer to a probe.
TEST(GatewaySession, HungGatewaysStaySilentAndOpen) {
    enum Fault { no_handshake, no_next_valid_id, frozen };
    // The three hang at different points: before the handshake reply, after a log-in that lacks
    // the next valid id, and in the middle of a depth stream. After that point each gets the same
    // three requests and market steps, and must neither answer nor ask for its connection to be
    // closed.
    for (const auto fault : {no_handshake, no_next_valid_id, frozen}) {
        SCOPED_TRACE(fault);
        SimConfig config = quick_market();
        config.no_handshake = fault == no_handshake;
        config.no_next_valid_id = fault == no_next_valid_id;
        Gateway gateway(config);
        Peer peer(gateway);
        EXPECT_EQ(peer.handshake().has_value(), fault != no_handshake);
        peer.send(ib::encode(ib::StartApi{1, {}}));
        std::vector<int> codes;
        for (const auto& m : peer.take()) {
            // Each log-in frame becomes one number so that the order can be compared at a glance:
            // an error its code, the next valid id 9 and anything else 15, which in a log-in is
            // the list of accounts.
            codes.push_back(is<ib::ErrorMessage>(m)  ? std::get<ib::ErrorMessage>(m).code
                            : is<ib::NextValidId>(m) ? 9
                                                     : 15);
        }
        const std::vector<int> login = fault == no_handshake ? std::vector<int>{}
                                       : fault == no_next_valid_id
                                           ? std::vector{15, 2104, 2106, 2158}
                                           : std::vector{15, 9, 2104, 2106, 2158};
        EXPECT_EQ(codes, login);
        if (fault == frozen) {
            peer.send(depth_request(7, "ABAT", 5));
            peer.take();
            // The depth stream is running and its first rows are taken, so silence afterwards
            // comes from the freeze. It is set on the session directly because a Peer reads the
            // outbox itself and has no OutgoingFaults in between.
            peer.session.freeze();
        }
        peer.send(ib::FrameBuilder().add("49").add("1").finish());
        peer.send(details_request(2, "ABAT"));
        peer.send(trades_request(3, "ABAT"));
        gateway.step(20);
        EXPECT_TRUE(peer.payloads().empty());
        EXPECT_FALSE(peer.session.ending());
    }
}

std::vector<std::string> ended_lines(const test::LogCapture& log) {
    std::vector<std::string> out;
    for (auto& line : log.lines("tavrin_sim")) {
        if (line.find(" ended (") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// However a subscription ends, the log says how many changes and trades it sent, and the number
// is what the client received: frames held back by a fault do not count.
TEST(GatewaySession, EveryEndingLogsWhatTheSubscriptionSent) {
    enum Ending { cancel, halt, data_lost, client_gone, freeze };
    // The reasons differ within a row where an ending concerns one stream alone. A halt ends the
    // depth request with 316, while the trades go on until the client leaves. Lost data ends both.
    // A freeze ends neither, so both are logged when the connection closes.
    const struct {
        Ending ending;
        const char* depth_reason;
        const char* trades_reason;
    } cases[] = {
        {cancel, "cancelled", "cancelled"},
        {halt, "halted (316)", "client closed the connection"},
        {data_lost, "data lost (1101)", "data lost (1101)"},
        {client_gone, "client closed the connection", "client closed the connection"},
        {freeze, "client closed the connection", "client closed the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth_reason);
        auto config = quick_market();
        // A fault with a count of 0 stays off. Each row thus switches on at most one of the three,
        // and the connectivity codes can be set for all of them, having no effect while
        // connectivity_after is 0.
        config.halt_after = c.ending == halt ? 60 : 0;
        config.connectivity_after = c.ending == data_lost ? 80 : 0;
        config.connectivity = {1101};
        // Log-in (6), the notice and the first rows (11), then a market change that the
        // freeze cuts in two.
        config.freeze_after = c.ending == freeze ? 30 : 0;
        Gateway gateway(config);
        Peer peer(gateway);
        peer.login(1);
        // This takes the place of the socket's side: what the session makes goes through the
        // faults, and the client sees only what they let pass. It is built from the same
        // configuration as the gateway.
        OutgoingFaults faults(config, 1);
        std::string login;
        for (int frame = 0; frame < 6; ++frame) {
            faults.pass(ib::encode(ib::NextValidId{1}), login);  // the log-in's frames
        }
        test::LogCapture log;
        peer.send(depth_request(7, "ABAT", 5));
        peer.send(trades_request(8, "ABAT"));
        std::uint64_t changes = 0;
        std::uint64_t trades = 0;
        bool done = false;
        for (int step = 0; step < 5000 && !done; ++step) {
            std::string passed;
            // The size made and the size let through are kept apart. The session is told the
            // second, and its totals for the log must follow that. In the freeze case the test
            // insists that the two differ, for otherwise it would not show whether held-back
            // frames are left out.
            const auto made = peer.session.outbox().size();
            const auto reached = faults.pass(peer.session.outbox().bytes(), passed);
            peer.session.settle(reached);
            for (const auto& m : decode_frames(passed)) {
                changes += is<ib::MarketDepthL2>(m);
                trades += is<ib::TickByTickLast>(m);
                if (const auto* e = std::get_if<ib::ErrorMessage>(&m)) {
                    done = done || e->code == 316 || e->code == 1101;
                }
            }
            if (faults.frozen()) {
                ASSERT_LT(reached, made) << "the freeze should cut a batch";
                peer.session.freeze();
                done = true;
            }
            // Cancelling and leaving are the client's own doing, so no frame announces them. These
            // rows stop after 300 changes, while the others wait for their code or for the freeze.
            done = done || ((c.ending == cancel || c.ending == client_gone) && changes > 300);
            // No further step once the end is reached: the market would put frames in the outbox
            // that the client here does not read, and the totals counted above could no longer be
            // compared with the log.
            if (!done) {
                gateway.step();
            }
        }
        ASSERT_TRUE(done);
        if (c.ending == cancel) {
            peer.send(ib::encode(ib::CancelMktDepth{7, true}));
            peer.send(ib::encode(ib::CancelTickByTickData{8}));
        }
        // Called for each row, also after both subscriptions are gone. The comparison with exactly
        // two lines then shows that an ended subscription is not logged a second time when its
        // client leaves.
        peer.session.end("client closed the connection");
        // Without this a row could pass with 0 trades on both sides and say nothing about the
        // count.
        EXPECT_GT(trades, 0u);
        EXPECT_EQ(
            ended_lines(log),
            (std::vector<std::string>{
                fmt::format("INFO Client 1: depth 7 of ABAT ended ({}): sent {} depth changes",
                            c.depth_reason, changes),
                fmt::format("INFO Client 1: trades 8 of ABAT ended ({}): sent {} trades",
                            c.trades_reason, trades)}));
    }
}

// A logged-in client with depth 7 and trades 8 of ABAT; what it receives is sorted as a
// client would.
struct Streams {
    std::size_t changes = 0;
    std::size_t trades = 0;
    std::vector<ib::ErrorMessage> notices;
};
// Empties the outbox and sorts what was in it. The notices hold any error message, the 2152 of a
// depth request included, so callers look for the code they mean or read after the outbox was
// emptied.
Streams read_streams(Peer& peer) {
    Streams out;
    for (const auto& m : peer.take()) {
        if (is<ib::MarketDepthL2>(m)) {
            ++out.changes;
        } else if (is<ib::TickByTickLast>(m)) {
            ++out.trades;
        } else if (const auto* e = std::get_if<ib::ErrorMessage>(&m)) {
            out.notices.push_back(*e);
        }
    }
    return out;
}

// 1100 silences the market; 1102 brings the same subscriptions back, 1101 ends them so that
// they must be asked for again. The notices follow one another at the configured gap on the
// session's own clock, and the sequence comes back after as many frames again.
TEST(GatewaySession, ConnectivityNoticesPlayInTurn) {
    // Rows with two codes first lose the connection and then restore it; rows with one go straight
    // to the restoring notice and have no silent stretch. Whether the subscriptions survive
    // depends on the last code: 1102 keeps them, 1101 ends them.
    const struct {
        std::vector<std::int32_t> codes;
        bool subscriptions_kept;
    } cases[] = {
        {{1100, 1102}, true},
        {{1100, 1101}, false},
        {{1101}, false},
        {{1102}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.codes.front() << " first, " << c.codes.size());
        SimConfig config;
        config.seed = 42;
        config.connectivity = c.codes;
        config.connectivity_after = 200;
        config.connectivity_gap = std::chrono::seconds(2);
        Gateway gateway(config);
        Peer peer(gateway);
        peer.login(1);
        peer.send(depth_request(7, "ABAT", 5));
        peer.send(trades_request(8, "ABAT"));
        // Runs the market until a notice from 1100 to 1102 comes, and gives back the first. The
        // frames around it are dropped with the batch. The number of steps is limited, so a
        // sequence that does not come round again fails here instead of hanging.
        const auto next_notice = [&] {
            for (int step = 0; step < 1000; ++step) {
                gateway.step();
                const auto streams = read_streams(peer);
                for (const auto& e : streams.notices) {
                    if (e.code >= 1100 && e.code <= 1102) {
                        return e;
                    }
                }
            }
            ADD_FAILURE() << "no connectivity notice";
            return ib::ErrorMessage{};
        };
        for (int round = 0; round < 2; ++round) {
            auto notice = next_notice();
            EXPECT_EQ(notice.id, -1);
            EXPECT_EQ(notice.code, c.codes.front());
            EXPECT_NE(notice.message.find("Connectivity between IB and Trader Workstation"),
                      std::string::npos);
            if (c.codes.size() == 2) {
                // Lost: nothing streams, though the gateway itself still answers.
                gateway.step(50);
                // The probe shows that silence means a lost market and not a dead gateway. Exactly
                // one payload after fifty steps is the answer to the probe, so no depth change or
                // trade slipped through.
                peer.send(ib::FrameBuilder().add("49").add("1").finish());
                EXPECT_EQ(peer.payloads().size(), 1u) << "the time, and nothing else";
                // The session does not read the clock when a notice falls due in the middle of its
                // output. The smallest time point as deadline means "as soon as you can", and the
                // first on_time() then starts the gap: from that moment two seconds run, so 1999
                // ms bring nothing and 2000 ms bring the second code.
                ASSERT_EQ(peer.session.deadline(), Clock::time_point::min());
                peer.session.on_time(peer.now);
                EXPECT_EQ(peer.session.deadline(), peer.now + std::chrono::seconds(2));
                peer.session.on_time(peer.now + std::chrono::milliseconds(1999));
                EXPECT_TRUE(peer.payloads().empty());
                peer.session.on_time(peer.now + std::chrono::seconds(2));
                const auto restored = read_streams(peer);
                ASSERT_EQ(restored.notices.size(), 1u);
                EXPECT_EQ(restored.notices[0].code, c.codes[1]);
            }
            // With the sequence played, nothing is waiting for the clock until enough frames have
            // passed again.
            EXPECT_FALSE(peer.session.deadline());
            gateway.step(5);
            const auto after = read_streams(peer);
            EXPECT_EQ(after.changes > 0, c.subscriptions_kept);
            EXPECT_EQ(gateway.markets.watched(), c.subscriptions_kept);
            if (!c.subscriptions_kept) {
                // The old ids are gone at the gateway; the same ids may be asked for again.
                peer.send(ib::encode(ib::CancelMktDepth{7, true}));
                EXPECT_EQ(read_streams(peer).notices.at(0).code, 310);
                peer.send(depth_request(7, "ABAT", 5));
                peer.send(trades_request(8, "ABAT"));
                // Ten rows, five a side, show that the old ids are accepted as new subscriptions.
                // The second round depends on this too: the sequence is started by frames sent,
                // and without a subscription there would be none.
                EXPECT_EQ(read_streams(peer).changes, 10u);
            }
        }
    }
}

// Frames numbered from 1 pass the faults; what the client gets, frame by frame, and what is
// held back from it, so that the session counts only what passed.
TEST(OutgoingFaults, StreamFaultsActOnFrameNumbers) {
    const auto frame = [](int n) { return ib::encode(ib::NextValidId{n}); };
    const auto frames = [&](int from, int to) {
        std::string out;
        for (int n = from; n <= to; ++n) {
            out += frame(n);
        }
        return out;
    };
    // The literal is in three pieces because an escape takes in digits that follow it: \x00
    // directly before the 4, or \0 directly before the 2, would be read as another character. The
    // length 8 is passed since the text holds NULs, where a plain conversion would stop.
    const std::string bad(
        "\x01\x00\x00\x00"
        "4\0"
        "2\0",
        8);
    enum End { open, closes, drops, freezes };
    // Each row names the fault's frame number, then what the client gets, what is held back and
    // how the connection stands. Where two faults meet, the earlier frame decides: with a freeze
    // at 2 and a drop at 3, frame 3 does not go out and the drop does not happen. At the same
    // frame, the malformed one is still sent before the close.
    const struct {
        const char* what;
        std::uint64_t close_after = 0;
        std::uint64_t malformed_after = 0;
        std::uint64_t drop_after = 0;
        std::uint64_t freeze_after = 0;
        std::string passed;
        std::string withheld;
        End end = open;
    } cases[] = {
        {"no fault", 0, 0, 0, 0, frames(1, 4), "", open},
        {"close", 2, 0, 0, 0, frames(1, 2), frames(3, 4), closes},
        {"malformed", 0, 3, 0, 0, frames(1, 3) + bad + frame(4), "", open},
        {"malformed, then close", 3, 3, 0, 0, frames(1, 3) + bad, frame(4), closes},
        {"close before malformed", 2, 3, 0, 0, frames(1, 2), frames(3, 4), closes},
        {"drop", 0, 0, 3, 0, frames(1, 3), frame(4), drops},
        {"freeze", 0, 0, 0, 2, frames(1, 2), frames(3, 4), freezes},
        {"freeze at the last frame", 0, 0, 0, 4, frames(1, 4), "", freezes},
        {"freeze before a drop", 0, 0, 3, 2, frames(1, 2), frames(3, 4), freezes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimConfig config;
        config.close_after = c.close_after;
        config.malformed_after = c.malformed_after;
        config.drop_after = c.drop_after;
        config.freeze_after = c.freeze_after;
        OutgoingFaults faults(config, 1);
        std::string out;
        // pass() returns how many bytes of the batch went through, so the rest of the batch is
        // what it withheld; an inserted malformed frame is not part of that number. Closing at 2
        // shows it: of the batch with frames 2 and 3 one frame passes and 3 is left, and of the
        // next batch nothing passes.
        std::string withheld;
        // Frames come in batches of any size; what does not pass of a batch is its end.
        for (const auto& batch : {frame(1), frame(2) + frame(3), frame(4)}) {
            withheld += batch.substr(faults.pass(batch, out));
        }
        EXPECT_EQ(out, c.passed);
        EXPECT_EQ(withheld, c.withheld);
        // A drop gives a reason for closing as well, and dropping() tells it from a plain close. A
        // frozen connection has none, because it is to stay open.
        EXPECT_EQ(faults.close_reason().has_value(), c.end == closes || c.end == drops);
        EXPECT_EQ(faults.dropping(), c.end == drops);
        EXPECT_EQ(faults.frozen(), c.end == freezes);
    }
}

// ---- symbol search and colour groups, against the recorded context sessions

using test::unhex;

nlohmann::json context_vectors(int version) {
    return test::load_protocol_vectors(fmt::format("sv{}_context.json", version));
}

// The recorded frame whose message name starts with `message` (and, for the gateway's, whose
// position among its frames is `s2c_index`).
std::string recorded(const nlohmann::json& vectors, const std::string& message,
                     int s2c_index = -1) {
    for (const auto& f : vectors["frames"]) {
        if (f.value("message", "").starts_with(message) &&
            (s2c_index < 0 || f.value("s2cIndex", -1) == s2c_index)) {
            return unhex(f["hex"]);
        }
    }
    // The helper returns a value, so a fatal assertion cannot be used in it. The failure is
    // recorded and the empty string goes back to the caller.
    ADD_FAILURE() << "no recorded frame " << message;
    return {};
}

// The recorded client's requests get the recorded workstation's answers byte for byte: the
// group list, each group's contract on subscribing (ABAT in group 1, nothing in group 7), and
// the change the workstation's user makes. The search answers with the universe's rows.
TEST(GatewaySessionContext, AnswersTheRecordedRequestsAsTheRecordedWorkstation) {
    for (const int version : {176, 193}) {
        SCOPED_TRACE(version);
        const auto vectors = context_vectors(version);
        // The recording fixes the server version, because the layout of messages depends on it:
        // frames recorded at 176 are compared with a session that negotiated 176.
        SimConfig config;
        config.server_version = version;
        Gateway gateway(config);
        Peer peer(gateway);
        peer.login(7);
        Peer other(gateway, 2);
        other.login(8);

        peer.send(recorded(vectors, "QUERY_DISPLAY_GROUPS"));
        peer.send(recorded(vectors, "SUBSCRIBE_TO_GROUP_EVENTS"));
        // The outbox is compared as raw bytes, length prefixes included, and before take() empties
        // it. Decoding both sides could hide a difference in how a field is written.
        EXPECT_EQ(std::string(peer.session.outbox().bytes()),
                  recorded(vectors, "displayGroupList", 62) +
                      recorded(vectors, "displayGroupUpdated", 63));
        peer.take();
        // The second subscription of the recording is to group 7.
        peer.send(ib::encode(ib::SubscribeToGroupEvents{7003, 7}));
        EXPECT_EQ(std::string(peer.session.outbox().bytes()),
                  recorded(vectors, "displayGroupUpdated", 64));
        peer.take();

        // Another client follows group 1 and changes it: the recorded one is told, not the
        // one that made the change.
        other.send(ib::encode(ib::SubscribeToGroupEvents{1, 1}));
        other.take();
        // The result is thrown away to clear what was noted so far. The true that is expected
        // after the update then belongs to that update.
        gateway.account.groups().take_told();
        other.send(ib::encode(ib::UpdateDisplayGroup{1, "500000101@SMART"}));
        EXPECT_TRUE(gateway.account.groups().take_told());
        EXPECT_TRUE(other.take().empty());
        EXPECT_EQ(std::string(peer.session.outbox().bytes()),
                  recorded(vectors, "displayGroupUpdated", 65));
        peer.take();
        peer.send(recorded(vectors, "UNSUBSCRIBE_FROM_GROUP_EVENTS"));
        // The other client changes the group once more after the recorded one has left it. An
        // empty outbox shows that unsubscribing took effect.
        other.send(ib::encode(ib::UpdateDisplayGroup{1, "500000002@SMART"}));
        EXPECT_TRUE(peer.take().empty());

        peer.send(recorded(vectors, "REQ_MATCHING_SYMBOLS"));
        const auto samples = peer.take_all<ib::SymbolSamples>();
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples[0].req_id, 6001);
        ASSERT_EQ(samples[0].descriptions.size(), 1u);
        const ib::ContractDescription abat{500000001,
                                           "ABAT",
                                           "STK",
                                           "NASDAQ",
                                           "USD",
                                           {"CFD", "OPT"},
                                           "ABATON BATTERY TECHNOLOGIES INC",
                                           ""};
        EXPECT_EQ(samples[0].descriptions[0], abat);
    }
}

TEST(GatewaySessionContext, SearchesByTickerOrNameAtMostOnceASecond) {
    Gateway gateway;
    Peer peer(gateway);
    peer.login(1);
    // The clock moves on by a second after each search, so the limit on searches does not disturb
    // the table. An error is turned into an entry of the list; otherwise a refused search would
    // look like one without matches, which two of the rows expect.
    const auto search = [&peer](std::int32_t id, const std::string& pattern) {
        peer.send(ib::encode(ib::ReqMatchingSymbols{id, pattern}));
        peer.now += std::chrono::seconds(1);
        std::vector<std::string> symbols;
        for (const auto& m : peer.take()) {
            if (const auto* samples = std::get_if<ib::SymbolSamples>(&m)) {
                for (const auto& d : samples->descriptions) {
                    symbols.push_back(d.symbol + "@" + d.primary_exchange);
                }
            } else {
                symbols.push_back("error " + std::to_string(std::get<ib::ErrorMessage>(m).code));
            }
        }
        return symbols;
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"QU", {"QUIL@NASDAQ"}},
        {"quil", {"QUIL@NASDAQ"}},
        {"HARBOR", {"HRBR@NYSE"}},  // a word of the name
        {"TWIN", {"TWIN@NYSE", "TWIN@ARCA"}},
        {"ATON", {}},  // inside a word is no match
        {"ZZZZ", {}},
    };
    std::int32_t id = 1;
    // A pattern matches at the start of a ticker, whatever its case, or at the start of a word of
    // the name. TWIN gives both of its listings, while ATON sits inside ABATON and gives none.
    for (const auto& [pattern, symbols] : cases) {
        EXPECT_EQ(search(id++, pattern), symbols) << pattern;
    }
    // A second after the last one is soon enough; at once again is not.
    peer.send(ib::encode(ib::ReqMatchingSymbols{id++, "AB"}));
    peer.send(ib::encode(ib::ReqMatchingSymbols{id, "AB"}));
    const auto frames = peer.take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(is<ib::SymbolSamples>(frames[0]));
    // After the first request's increment, id is the number of the second. The error must name the
    // refused search, and the search before it is still answered.
    EXPECT_EQ(std::get<ib::ErrorMessage>(frames[1]).id, id);
}

TEST(GatewaySessionContext, AHeadlessGatewayAnswersNoGroupRequestAndContractsAreFoundById) {
    SimConfig config;
    config.no_display_groups = true;
    Gateway gateway(config);
    Peer peer(gateway);
    peer.login(1);
    peer.send(ib::encode(ib::QueryDisplayGroups{1}));
    peer.send(ib::encode(ib::SubscribeToGroupEvents{2, 1}));
    peer.send(ib::encode(ib::UpdateDisplayGroup{2, "500000002@SMART"}));
    // A gateway without display groups does not even send an error, so a client has to get along
    // without an answer here.
    EXPECT_TRUE(peer.take().empty());

    ib::ReqContractDetails by_id;
    by_id.req_id = 3;
    by_id.contract.con_id = 500000006;  // TWIN's second class
    peer.send(ib::encode(by_id));
    by_id.req_id = 4;
    by_id.contract.con_id = 42;
    peer.send(ib::encode(by_id));
    // The request by contract id alone finds one of TWIN's two contracts, not both: its details
    // and the end marker. The unknown id 42 gets error 200 without an end marker, which makes
    // three frames.
    const auto frames = peer.take();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(std::get<ib::ContractDetails>(frames[0]).long_name, "TWINPEAK HOLDINGS CLASS B");
    EXPECT_EQ(std::get<ib::ContractDataEnd>(frames[1]).req_id, 3);
    EXPECT_EQ(std::get<ib::ErrorMessage>(frames[2]).code, 200);
}

// ---- history of trades ----

constexpr std::int64_t jan14_1531 = 1736868660;  // 2025-01-14 15:31:00 UTC

// A gateway whose markets have run the two minutes before 15:31:00 when first asked for.
HistoryOptions two_minutes_before_1531() {
    // A fixed clock keeps the trades' times independent of the day the test runs. The past starts
    // at 15:29:00, so an end of 15:30:00, as most requests below use, falls in its middle: there
    // are trades to return and later ones that must be left out.
    return HistoryOptions{10'000, 120, [] { return jan14_1531; }};
}

std::string vector_request(int version, std::int32_t req_id) {
    // The recorded request is decoded, given the id the test wants and encoded again; everything
    // else in it stays as recorded. The first four bytes are the frame's length and are no part of
    // the payload that is decoded.
    const auto doc = context_vectors(version);
    for (const auto& frame : doc["frames"]) {
        if (frame["dir"] == "client->server" &&
            frame["message"].get<std::string>().starts_with("REQ_HISTORICAL_TICKS") &&
            // "5001" as it stands in the frame's bytes.
            frame["hex"].get<std::string>().find("0035303031") != std::string::npos) {
            const auto bytes = unhex(frame["hex"]);
            auto request = ib::decode_client_message(std::string_view(bytes).substr(4));
            EXPECT_TRUE(request.ok());
            auto& m = std::get<ib::ReqHistoricalTicks>(request.value());
            EXPECT_EQ(m.req_id, 5001);
            m.req_id = req_id;
            return ib::encode(m);
        }
    }
    ADD_FAILURE() << "no request 5001 in the vectors";
    return {};
}

// The vectors' request 5001 (the newest 1000 trades up to 15:30:00 UTC), at both versions: the
// answer is the market's own trades up to then, newest last, the earliest second completed, in
// one message marked done, as the captured gateway answered (1003 ticks for 1000).
TEST(GatewayHistory, AnswersTheVectorsRequestFromTheMarketsOwnTrades) {
    for (const int version : {176, 193}) {
        SCOPED_TRACE(version);
        Gateway gateway(SimConfig{}, two_minutes_before_1531());
        Peer peer(gateway);
        peer.login(1);
        peer.send(trades_request(3001, "ABAT"));  // the market is made, with its past
        (void)peer.take();
        peer.send(vector_request(version, 5001));
        const auto answers = peer.take_all<ib::HistoricalTicksLast>();
        ASSERT_EQ(answers.size(), 1u);
        const auto& answer = answers[0];
        EXPECT_EQ(answer.req_id, 5001);
        EXPECT_TRUE(answer.done);
        ASSERT_GE(answer.ticks.size(), 1000u);
        const auto& made = gateway.markets.history("ABAT");
        // Exactly the market's trades up to 15:30:00, the newest of them.
        std::vector<ib::HistoricalTickLast> expected;
        // Builds the expected answer from the market's own record: prices turned from ticks into
        // money, and trades after 15:30:00 left out.
        for (const auto& t : made) {
            if (t.time <= jan14_1531 - 60) {
                expected.push_back({t.time, 0, price_of(t.price_ticks), static_cast<double>(t.size),
                                    std::string(t.exchange), ""});
            }
        }
        // There must be more trades than were answered, or the test could not tell the newest ones
        // from simply everything. The older surplus is then cut from the front, as both lists run
        // from old to new.
        ASSERT_GT(expected.size(), answer.ticks.size());
        expected.erase(expected.begin(),
                       expected.end() - static_cast<std::ptrdiff_t>(answer.ticks.size()));
        EXPECT_EQ(answer.ticks, expected);
        EXPECT_EQ(answer.ticks.back().time, jan14_1531 - 60);
        // The earliest second is whole: nothing older of that second was left out, and only it
        // goes past the thousand.
        const auto earliest = answer.ticks.front().time;
        const auto cut = std::count_if(made.begin(), made.end(),
                                       [&](const TradePrint& t) { return t.time == earliest; });
        EXPECT_EQ(std::count_if(answer.ticks.begin(), answer.ticks.end(),
                                [&](const auto& t) { return t.time == earliest; }),
                  cut);
        // The excess over a thousand must be smaller than the number of trades in the earliest
        // second, because at least one of them was within the thousand. If that second had five
        // trades and two were within, three are added: 1003 ticks, and 3 < 5.
        EXPECT_LT(answer.ticks.size() - 1000, static_cast<std::size_t>(cut));
    }
}

// The live stream and the history say the same of the same trade: a client that asks history
// up to now after trading has gone on finds every trade it was sent live, last, in order.
TEST(GatewayHistory, HoldsEveryTradeSentLiveUpToTheRequest) {
    Gateway gateway(quick_market(), HistoryOptions{10'000, 1, {}});
    Peer peer(gateway);
    peer.login(1);
    peer.send(trades_request(3001, "ABAT"));
    std::vector<ib::HistoricalTickLast> live;
    while (live.size() < 30) {
        gateway.step();
        for (const auto& t : peer.take_all<ib::TickByTickLast>()) {
            // The live trade is rewritten in the form history uses, so that the two lists can be
            // compared directly.
            live.push_back({t.time, 0, t.price, t.size, t.exchange, ""});
        }
    }
    ib::ReqHistoricalTicks request;
    request.req_id = 5001;
    request.contract = ib::stock_contract("ABAT");
    // An end far in the future cuts off nothing that has been made. The answer also holds trades
    // from before the subscription, so only its tail, as long as the live list, is compared.
    request.end_date_time = "20991231-00:00:00";
    request.number_of_ticks = 1000;
    request.what_to_show = "Trades";
    peer.send(ib::encode(request));
    const auto answers = peer.take_all<ib::HistoricalTicksLast>();
    ASSERT_EQ(answers.size(), 1u);
    const auto& ticks = answers[0].ticks;
    ASSERT_GE(ticks.size(), live.size());
    EXPECT_EQ(std::vector(ticks.end() - static_cast<std::ptrdiff_t>(live.size()), ticks.end()),
              live);
}

// Requests the farm refuses, in its words: asked not to serve, pacing, what it cannot read.
TEST(GatewayHistory, RefusalsAndPacing) {
    const auto request = [](std::int32_t id, std::string start, std::string end,
                            std::int32_t count = 100, std::string what = "TRADES") {
        ib::ReqHistoricalTicks r;
        r.req_id = id;
        r.contract = ib::stock_contract("ABAT");
        r.start_date_time = std::move(start);
        r.end_date_time = std::move(end);
        r.number_of_ticks = count;
        r.what_to_show = std::move(what);
        return ib::encode(r);
    };
    const std::string farm = "Historical Market Data Service error message:";
    const std::string invalid = "Error validating request.-'bW' : cause - ";
    // Two kinds of refusal. Requests that cannot be read or are not served get 321 with the
    // validation prefix; valid ones that the farm turns down get 162 with its prefix. An end in
    // the year 2000 is valid but has no trades before it, hence 162, while 1001 ticks are one too
    // many, hence 321.
    const struct {
        const char* what;
        std::optional<HistoryRefusal> refuse;
        std::string request;
        int code;
        std::string text;
    } cases[] = {
        {"asked to: pacing", HistoryRefusal::pacing, request(1, "", "20250114-15:30:00"), 162,
         farm + "Historical data request pacing violation"},
        {"asked to: no data", HistoryRefusal::no_data, request(1, "", "20250114-15:30:00"), 162,
         farm + "HMDS query returned no data: ABAT@SMART Trades"},
        {"asked to: permissions", HistoryRefusal::permissions, request(1, "", "20250114-15:30:00"),
         162, farm + "No market data permissions for NASDAQ STK"},
        {"quotes", std::nullopt, request(1, "", "20250114-15:30:00", 100, "BID_ASK"), 321,
         invalid + "only TRADES history is served"},
        {"both ends", std::nullopt, request(1, "20250114-15:00:00", "20250114-15:30:00"), 321,
         invalid + "exactly one of startDateTime and endDateTime must be set"},
        {"a zone not known here", std::nullopt, request(1, "20250114 09:30:00 US/Eastern", ""), 321,
         invalid + "the date-time '20250114 09:30:00 US/Eastern' is not in UTC "
                   "(yyyymmdd-hh:mm:ss)"},
        {"more than a thousand", std::nullopt, request(1, "", "20250114-15:30:00", 1001), 321,
         invalid + "numberOfTicks must be 1 to 1000"},
        {"before any trade", std::nullopt, request(1, "", "20000101-00:00:00"), 162,
         farm + "HMDS query returned no data: ABAT@SMART Trades"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimConfig config;
        config.refuse_history = c.refuse;
        // A new gateway for each row, so that the near-identical requests do not run into the
        // pacing rules tested further down.
        Gateway gateway(config, two_minutes_before_1531());
        Peer peer(gateway);
        peer.login(1);
        peer.send(c.request);
        const auto errors = peer.take_all<ib::ErrorMessage>();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].id, 1);
        EXPECT_EQ(errors[0].code, c.code);
        EXPECT_EQ(errors[0].message, c.text);
    }

    // Pacing across the account's clients: the same request again within 15 s, or a sixth for
    // the contract within 2 s.
    Gateway gateway(SimConfig{}, two_minutes_before_1531());
    Peer one(gateway, 1);
    Peer two(gateway, 2);
    one.login(1);
    two.login(2);
    one.send(trades_request(3001, "ABAT"));  // the market is made, with its past
    (void)one.take();
    // True for an answer of exactly one frame with ticks; a pacing refusal gives false. It takes
    // the peer's frames, so each call speaks for the latest request.
    const auto served = [](Peer& peer) {
        const auto got = peer.take();
        return got.size() == 1 && std::holds_alternative<ib::HistoricalTicksLast>(got[0]);
    };
    one.send(request(1, "", "20250114-15:30:00"));
    EXPECT_TRUE(served(one));
    // The second client has sent nothing yet and is refused for what the first one asked. After 15
    // seconds the same request passes, even with the id changed to 2, so what counts as the same
    // is the content.
    two.send(request(1, "", "20250114-15:30:00"));
    EXPECT_FALSE(served(two));
    two.now += std::chrono::seconds(15);
    two.send(request(2, "", "20250114-15:30:00"));
    EXPECT_TRUE(served(two));
    // The request just served and these four make five for the contract at the same instant;
    // different ends keep them from counting as repeats. The sixth is refused for the number
    // alone, and two seconds later there is room again.
    for (int i = 0; i < 4; ++i) {
        two.send(request(3 + i, "", "20250114-15:30:0" + std::to_string(i + 1)));
        EXPECT_TRUE(served(two)) << i;
    }
    two.send(request(9, "", "20250114-15:30:09"));
    EXPECT_FALSE(served(two));
    two.now += std::chrono::seconds(2);
    two.send(request(10, "", "20250114-15:30:10"));
    EXPECT_TRUE(served(two));
}

// History is kept while the gateway is away: a market held running makes trades with nobody
// watching, and stops once let go.
TEST(GatewayHistory, AMarketHeldRunningKeepsItsHistoryGrowing) {
    Gateway gateway(quick_market(), HistoryOptions{10'000, 0, {}});
    {
        Peer peer(gateway);
        peer.login(1);
        peer.send(trades_request(3001, "ABAT"));
        gateway.step(5);
        // The hold is placed while the subscription still exists, since it concerns the markets
        // being watched at that moment. The peer is destroyed at the brace, and from there on the
        // hold alone keeps the market running.
        gateway.markets.hold_watched();
    }  // the client is gone
    const auto before = gateway.markets.history("ABAT").size();
    gateway.step(5);
    EXPECT_GT(gateway.markets.history("ABAT").size(), before);
    // With the hold released and no client left, the market stops at once: the last five steps
    // must not add a trade.
    gateway.markets.release_held();
    EXPECT_FALSE(gateway.markets.watched());
    const auto held = gateway.markets.history("ABAT").size();
    gateway.step(5);
    EXPECT_EQ(gateway.markets.history("ABAT").size(), held);
}

}  // namespace
}  // namespace tavrin::sim

namespace tavrin::sim {
namespace {

using nlohmann::json;

// The exact request frames a client sent in the context vectors.
std::vector<std::string> vector_requests(const std::string& file, const std::string& message) {
    const json doc = test::load_protocol_vectors(file);
    std::vector<std::string> frames;
    for (const auto& frame : doc["frames"]) {
        if (frame["dir"] == "client->server" && frame["message"] == message) {
            // The frame keeps its length prefix, as Peer::send() expects a whole frame and strips
            // the first four bytes itself.
            frames.push_back(unhex(frame["hex"]));
        }
    }
    return frames;
}

std::string market_data_request(std::int32_t req_id, std::string symbol,
                                std::string generic = "233") {
    // The default generic tick 233 asks for RTVolume, the text that arrives as tick type 48 and
    // that Figures keeps in rt_volume.
    ib::ReqMktData m;
    m.req_id = req_id;
    m.contract = ib::stock_contract(std::move(symbol));
    m.generic_tick_list = std::move(generic);
    return ib::encode(m);
}

// The figures as a client would keep them from the ticks.
struct Figures {
    std::map<std::int32_t, double> prices;  // by tick type
    std::map<std::int32_t, double> sizes;
    // Optional, so that a tick that has not come can be told from one that said 0.
    std::optional<double> halted;
    std::string rt_volume;
    std::vector<std::int32_t> types;  // 58's served data types, in order
    // Prices, sizes and texts keep their latest value, as a client's display would. The data types
    // are appended instead, which lets a test see that the type was announced once and not again.
    // Messages of other kinds are passed over, so a whole batch can be fed in.
    void take(const ib::ServerMessage& m) {
        if (const auto* p = std::get_if<ib::TickPrice>(&m)) {
            prices[p->tick_type] = p->price;
        } else if (const auto* s = std::get_if<ib::TickSize>(&m)) {
            sizes[s->tick_type] = s->size;
        } else if (const auto* g = std::get_if<ib::TickGeneric>(&m); g && g->tick_type == 49) {
            halted = g->value;
        } else if (const auto* t = std::get_if<ib::TickString>(&m); t && t->tick_type == 48) {
            rt_volume = t->value;
        } else if (const auto* d = std::get_if<ib::MarketDataType>(&m)) {
            types.push_back(d->market_data_type);
        }
    }
};

// The requests of the vectors at both versions are served as the vectors' gateway serves them:
// the request's parameters, the data type, then every figure; the last, the day's high, low and
// volume, the VWAP and the touch agree with the market's own trades and book as they go on; a
// cancellation ends it, and a second one is answered 300.
TEST(GatewaySession, MarketDataAgreesWithTheMarketsTradesAndBook) {
    for (const auto* file : {"sv176_context.json", "sv193_context.json"}) {
        SCOPED_TRACE(file);
        Gateway gateway(quick_market());
        Peer peer(gateway);
        peer.login(1);
        // A market that has traded before the subscriber comes.
        peer.send(trades_request(3001, "ABAT"));
        gateway.step(20);
        (void)peer.take();
        for (const auto& frame : vector_requests(file, "REQ_MARKET_DATA_TYPE")) {
            peer.send(frame);
        }
        const auto requests = vector_requests(file, "REQ_MKT_DATA");
        ASSERT_FALSE(requests.empty());
        peer.send(requests.front());  // 4001 ABAT, "233,236,165,225,375", streaming
        auto first = peer.take();
        ASSERT_GE(first.size(), 3u);
        EXPECT_EQ(std::get<ib::TickReqParams>(first[0]).req_id, 4001);
        EXPECT_EQ(std::get<ib::MarketDataType>(first[1]), (ib::MarketDataType{4001, 1}));
        Figures figures;
        for (const auto& m : first) {
            figures.take(m);
        }
        // A reference to the live market, not a copy: check() asks it for the day and the touch
        // afresh, so the same lambda serves before and after the fifty steps.
        const Market& market = gateway.markets.market(*find_listing("ABAT"));
        const auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            const DayFigures& day = market.day();
            const Touch touch = touch_of(market);
            ASSERT_GT(day.trades, 0);
            EXPECT_EQ(figures.prices[4], price_of(day.last));
            EXPECT_EQ(figures.prices[6], price_of(day.high));
            EXPECT_EQ(figures.prices[7], price_of(day.low));
            EXPECT_EQ(figures.prices[9], price_of(day.previous_close));
            // Volume goes out in whole hundreds of shares, so 12,345 shares are sent as 123.
            EXPECT_EQ(figures.sizes[8], static_cast<double>(day.volume / 100));
            EXPECT_EQ(figures.prices[1], price_of(touch.bid_ticks));
            EXPECT_EQ(figures.prices[2], price_of(touch.ask_ticks));
            EXPECT_EQ(figures.sizes[0], static_cast<double>(touch.bid_size));
            EXPECT_EQ(figures.halted, 0.0);
            // price;size;time ms;total;VWAP;single trade
            std::vector<std::string> fields;
            std::stringstream text(figures.rt_volume);
            for (std::string f; std::getline(text, f, ';');) {
                fields.push_back(f);
            }
            ASSERT_EQ(fields.size(), 6u);
            EXPECT_EQ(std::stod(fields[0]), price_of(day.last));
            EXPECT_EQ(std::stoll(fields[3]), day.volume / 100);
            // The day's notional is in price ticks times shares, and a tick is a hundredth. 100
            // shares at 1050 and 300 at 1054 make 421,200; divided by 400 that is 1053, or 10.53.
            // The tolerance allows for the digits of the text.
            EXPECT_NEAR(std::stod(fields[4]),
                        day.notional / static_cast<double>(day.volume) / 100.0, 1e-8);
        };
        check("the first figures");
        for (int i = 0; i < 50; ++i) {
            gateway.step();
            for (const auto& m : peer.take()) {
                figures.take(m);
            }
        }
        check("after fifty steps of trading");
        // The trades subscription must go first. It watches the same market, and watched() would
        // stay true after the market data is cancelled.
        peer.send(ib::encode(ib::CancelTickByTickData{3001}));
        EXPECT_EQ(figures.types, std::vector<std::int32_t>{1});
        peer.send(ib::encode(ib::CancelMktData{4001}));
        EXPECT_TRUE(peer.take().empty());
        EXPECT_FALSE(gateway.markets.watched());
        peer.send(ib::encode(ib::CancelMktData{4001}));
        EXPECT_EQ(peer.take_all<ib::ErrorMessage>().at(0).code, 300);
    }
}

// Refusals with the gateway's codes; delayed data only for a client that said it takes it, with
// the delayed tick types.
TEST(GatewaySession, MarketDataRefusalsAndDelayedData) {
    // The option 10167 offers delayed data. It is served to clients that announced type 3 or 4,
    // while type 1 is refused with 10168 instead. The other codes refuse the request as they
    // stand, also for a client that would take delayed data.
    const struct {
        std::int32_t option;
        std::int32_t client_type;
        std::int32_t code;
        bool served;
    } cases[] = {
        {354, 1, 354, false},    {10089, 3, 10089, false}, {10168, 3, 10168, false},
        {101, 1, 101, false},    {10167, 1, 10168, false}, {10167, 3, 10167, true},
        {10167, 4, 10167, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.option << " to type " << c.client_type);
        auto config = quick_market();
        config.refuse_market_data_code = c.option;
        Gateway gateway(config);
        Peer peer(gateway);
        peer.login(1);
        peer.send(trades_request(3001, "ABAT"));
        gateway.step(20);
        (void)peer.take();
        peer.send(ib::encode(ib::ReqMarketDataType{c.client_type}));
        peer.send(market_data_request(9, "ABAT"));
        const auto got = peer.take();
        ASSERT_FALSE(got.empty());
        const auto& error = std::get<ib::ErrorMessage>(got[0]);
        EXPECT_EQ(error.id, 9);
        EXPECT_EQ(error.code, c.code);
        // Without the trades subscription that gave the market a past, watched() tells whether the
        // market data request itself was kept.
        peer.send(ib::encode(ib::CancelTickByTickData{3001}));
        EXPECT_EQ(gateway.markets.watched(), c.served);
        if (c.served) {
            Figures figures;
            for (const auto& m : got) {
                figures.take(m);
            }
            // A client that announced type 4 is also served as type 3. The delayed figures have
            // tick types of their own, 68 for the last price and 74 for the volume, and the live
            // last price, type 4, must not appear next to them.
            EXPECT_EQ(figures.types, std::vector<std::int32_t>{3});
            EXPECT_TRUE(figures.prices.contains(68));  // delayed last
            EXPECT_TRUE(figures.sizes.contains(74));   // delayed volume
            EXPECT_FALSE(figures.prices.contains(4));
            EXPECT_TRUE(figures.rt_volume.empty());  // RTVolume is not served delayed
        }
    }
}

// Everything a market shows: its rows and its day.
std::tuple<std::vector<Row>, std::vector<Row>, DayFigures> market_snapshot(Gateway& gateway) {
    // The rows are copied into vectors, so that a snapshot keeps its values while the market moves
    // on and can be compared with a later one.
    const Market& market = gateway.markets.market(*find_listing("ABAT"));
    const auto bids = market.rows(BookSide::Bid);
    const auto asks = market.rows(BookSide::Ask);
    return {{bids.begin(), bids.end()}, {asks.begin(), asks.end()}, market.day()};
}

TEST(PauseSchedule, BeginsAfterEveryNChangesAndLastsFromTheNextClockReading) {
    PauseSchedule pause(PauseKind::farm_outage, 10, std::chrono::milliseconds(500));
    const auto t = Clock::time_point{} + std::chrono::hours(1);
    // Six changes stay under the ten; five more make eleven, and the pause begins. It has no end
    // yet, as count() is not told the time: the deadline is the smallest time point until the
    // first ends() call reads the clock and starts the 500 ms.
    EXPECT_FALSE(pause.count(6));
    EXPECT_FALSE(pause.deadline());
    EXPECT_TRUE(pause.count(5));
    EXPECT_TRUE(pause.active());
    EXPECT_EQ(pause.deadline(), Clock::time_point::min());
    EXPECT_FALSE(pause.count(100));  // changes during a pause do not count
    EXPECT_FALSE(pause.ends(t));
    EXPECT_EQ(pause.deadline(), t + std::chrono::milliseconds(500));
    EXPECT_FALSE(pause.ends(t + std::chrono::milliseconds(499)));
    EXPECT_TRUE(pause.ends(t + std::chrono::milliseconds(500)));
    EXPECT_FALSE(pause.active());
    // Nine changes are not enough again. Had the eleventh change of the first count, or the
    // hundred made during the pause, been carried over, nine would have begun a new pause.
    EXPECT_FALSE(pause.count(9));  // the count starts again from nothing
    EXPECT_TRUE(pause.count(1));
}

// Each pause of the market data as the client sees it: what begins it, silence (and for a halt a
// market that stands still), and what ends it; the book the client keeps stays right throughout.
TEST(GatewaySession, PausesOfTheMarketDataBeginGoSilentAndEnd) {
    const struct {
        const char* what;
        PauseKind kind;
        int halt_kind;
        std::int32_t begins;  // error code, or 0 for the halted tick
        std::int32_t ends;    // error code, or 0 for the halted tick back at 0
    } cases[] = {
        {"trading halt", PauseKind::trading_halt, 1, 0, 0},
        {"volatility pause", PauseKind::trading_halt, 2, 0, 0},
        {"farm outage", PauseKind::farm_outage, 1, 2103, 2104},
        {"competing session", PauseKind::competing_session, 1, 10197, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = quick_market();
        config.halt_kind = c.halt_kind;
        const auto lasting = std::chrono::milliseconds(2000);
        // One pause is switched on for each row, after 40 changes and for two seconds, so that
        // whatever goes silent below has a single cause.
        switch (c.kind) {
            case PauseKind::trading_halt:
                config.trading_halt_after = 40;
                config.trading_halt_for = lasting;
                break;
            case PauseKind::farm_outage:
                config.farm_outage_after = 40;
                config.farm_outage_for = lasting;
                break;
            case PauseKind::competing_session:
                config.competing_session_after = 40;
                config.competing_session_for = lasting;
                break;
        }
        Gateway gateway(config);
        Peer peer(gateway);
        peer.login(1);
        peer.send(depth_request(7, "ABAT", 5));
        peer.send(trades_request(8, "ABAT"));
        peer.send(market_data_request(9, "ABAT"));
        StrictBook book;
        Figures figures;
        std::vector<ib::ErrorMessage> notices;
        // Reads what came and keeps the client's state up to date: 317 empties the book before new
        // rows arrive, 2152 is ignored, and other errors are kept as notices. The two counts
        // returned cover this one call, so {0, 0} means silence since the last call.
        const auto read = [&] {
            int changes = 0;
            int trades = 0;
            for (const auto& m : peer.take()) {
                if (const auto* d = std::get_if<ib::MarketDepthL2>(&m)) {
                    EXPECT_TRUE(book.apply(*d));
                    ++changes;
                } else if (const auto* e = std::get_if<ib::ErrorMessage>(&m)) {
                    if (e->code == 317) {
                        book.clear();
                    } else if (e->code != 2152) {
                        notices.push_back(*e);
                    }
                } else if (is<ib::TickByTickLast>(m)) {
                    ++trades;
                }
                figures.take(m);
            }
            return std::pair{changes, trades};
        };
        read();
        // Until the pause begins.
        for (int step = 0; step < 1000 && peer.session.deadline() == std::nullopt; ++step) {
            gateway.step();
            read();
        }
        // The pause has begun but its end is not fixed, as the session has not been told the time
        // yet. The on_time() call further down sets it to two seconds from then.
        ASSERT_EQ(peer.session.deadline(), Clock::time_point::min());
        if (c.begins == 0) {
            EXPECT_EQ(figures.halted, static_cast<double>(c.halt_kind));
            EXPECT_TRUE(notices.empty());
        } else {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].code, c.begins);
            // A competing session is reported on the market data request, id 9. A farm outage
            // belongs to no request and has id -1.
            EXPECT_EQ(notices[0].id, c.begins == 10197 ? 9 : -1);
        }
        // The notice that began the pause is removed, so that the check after the pause sees just
        // the one that ends it.
        notices.clear();
        const auto held = market_snapshot(gateway);
        peer.session.on_time(peer.now);
        EXPECT_EQ(peer.session.deadline(), peer.now + lasting);
        gateway.step(100);
        EXPECT_EQ(read(), (std::pair{0, 0})) << "nothing streams during the pause";
        // Only a halt stops the market itself. In the other pauses the session holds back its
        // streams, so the market is not required to match the snapshot.
        if (c.kind == PauseKind::trading_halt) {
            EXPECT_EQ(market_snapshot(gateway), held) << "a halted market stands still";
        }
        peer.session.on_time(peer.now + lasting - std::chrono::milliseconds(1));
        EXPECT_TRUE(peer.take().empty());
        peer.session.on_time(peer.now + lasting);
        read();
        if (c.ends == 0) {
            EXPECT_EQ(figures.halted, 0.0);
        } else {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].code, c.ends);
        }
        EXPECT_FALSE(peer.session.deadline());
        const Market& market = gateway.markets.market(*find_listing("ABAT"));
        // The client's rows and figures are the market's again, and the streams go on.
        const auto rows = market.rows(BookSide::Bid);
        ASSERT_GE(book.bids.size(), 1u);
        EXPECT_EQ(book.bids[0].price, price_of(rows.front().price_ticks));
        EXPECT_EQ(figures.sizes[8], static_cast<double>(market.day().volume / 100));
        int changes = 0;
        // Steps until a depth change arrives, with a limit, since a single step need not bring one
        // into the client's five rows.
        for (int step = 0; step < 200 && changes == 0; ++step) {
            gateway.step();
            changes += read().first;
        }
        EXPECT_GT(changes, 0);
    }
}

}  // namespace
}  // namespace tavrin::sim
