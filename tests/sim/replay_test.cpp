// The replay's parts without sockets: the playback clock as a table of speed changes, and one
// client's playback of a recorded session made up in the test.
#include "replay.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../support/log_capture.hpp"
#include "ibkr/codec.hpp"
#include "sim_harness.hpp"

namespace tavrin::sim {
namespace {

using namespace tavrin::sim::testing;
using Clock = PlaybackClock::Clock;
using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 1'000'000'000;

// Each case drives one clock through its steps; after every step the position has not gone
// backwards, and a frame one recorded second ahead is due at a finite time after now (or never,
// while paused).
TEST(PlaybackClock, SpeedChangesNeverMoveThePositionBackOrTheNextFrameOutOfReach) {
    enum class Op { wait, set_speed, refuse_speed, pause, resume, played };
    struct Step {
        Step(Op o, double v = 0, std::optional<double> p = std::nullopt)
            : op(o), value(v), position(p) {}
        Op op;
        double value;                    // seconds to wait, a speed, or seconds played
        std::optional<double> position;  // seconds past the start, when known
    };
    const auto inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* what;
        double speed;
        bool max_speed;
        std::int64_t start;
        std::vector<Step> steps;
    } cases[] = {
        {"full speed, then speed 10 from where the client has read to",
         1,
         true,
         100 * kSecond,
         {{Op::played, 5, 5}, {Op::wait, 1, 5}, {Op::set_speed, 10, 5}, {Op::wait, 1, 15}}},
        {"pause, a new speed while paused, resume",
         1,
         false,
         100 * kSecond,
         {{Op::wait, 2, 2},
          {Op::pause, 0, 2},
          {Op::wait, 5, 2},
          {Op::set_speed, 4, 2},
          {Op::wait, 5, 2},
          {Op::resume, 0, 2},
          {Op::wait, 1, 6}}},
        {"pause at full speed holds playback until resumed",
         1,
         true,
         100 * kSecond,
         {{Op::played, 3, 3}, {Op::pause, 0, 3}, {Op::wait, 10, 3}, {Op::resume, 0, 3}}},
        {"tiny, huge and unreadable speeds are refused and change nothing",
         2,
         false,
         100 * kSecond,
         {{Op::wait, 1, 2},
          {Op::refuse_speed, 1e-300},
          {Op::refuse_speed, 0},
          {Op::refuse_speed, -1},
          {Op::refuse_speed, 1e300},
          {Op::refuse_speed, inf},
          {Op::refuse_speed, std::nan("")},
          {Op::wait, 1, 4}}},
        {"the slowest speed keeps a frame due within reach",
         1,
         false,
         0,
         {{Op::set_speed, kMinSpeed, 0}, {Op::wait, 1}}},
        {"the fastest speed at the end of the recorded range stops there",
         1,
         false,
         std::numeric_limits<std::int64_t>::max() - kSecond,
         {{Op::set_speed, kMaxSpeed}, {Op::wait, 3600}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlaybackClock clock(c.speed, c.max_speed);
        auto now = Clock::time_point{} + 24h;
        clock.start(c.start, now);
        std::int64_t last = clock.position(now);
        for (const auto& step : c.steps) {
            switch (step.op) {
                case Op::wait:
                    now += std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(step.value));
                    break;
                case Op::set_speed:
                    EXPECT_TRUE(clock.set_speed(step.value, now));
                    break;
                case Op::refuse_speed:
                    EXPECT_FALSE(clock.set_speed(step.value, now)) << step.value;
                    EXPECT_FALSE(parse_speed(fmt::format("{}", step.value))) << step.value;
                    break;
                case Op::pause:
                    clock.pause(now);
                    break;
                case Op::resume:
                    clock.resume(now);
                    break;
                case Op::played:
                    clock.played(c.start + static_cast<std::int64_t>(step.value * 1e9));
                    break;
            }
            const auto position = clock.position(now);
            EXPECT_GE(position, last) << "the position went back";
            last = position;
            if (step.position) {
                EXPECT_EQ(position, c.start + static_cast<std::int64_t>(*step.position * 1e9));
            }
            if (position > std::numeric_limits<std::int64_t>::max() - kSecond) {
                continue;
            }
            const auto due = clock.due(position + kSecond);
            if (clock.paused()) {
                EXPECT_FALSE(due) << "nothing is due while paused";
            } else if (clock.max_speed()) {
                ASSERT_TRUE(due);
                EXPECT_LE(*due, now) << "at full speed every frame is due at once";
            } else {
                ASSERT_TRUE(due);
                EXPECT_GT(*due, now);
                EXPECT_LT(*due, now + std::chrono::hours(24 * 366 * 101));
                EXPECT_GE(clock.due_through(*due), position + kSecond) << "due when it says";
            }
        }
    }
    EXPECT_EQ(parse_speed("10"), 10.0);
    EXPECT_EQ(parse_speed("0.001"), kMinSpeed);
    EXPECT_EQ(parse_speed("1000000"), kMaxSpeed);
    EXPECT_FALSE(parse_speed("10x"));
    EXPECT_FALSE(parse_speed(""));
}

// A recorded session made up here: log-in, contract details, and the timeline given.
RecordedSession recorded(std::vector<RecordedSession::Frame> timeline) {
    RecordedSession s;
    s.number = 1;
    s.server_version = 193;
    s.handshake_reply = std::string(
        "193\0"
        "20260101 14:30:00 UTC\0",
        26);
    s.symbol = "ABAT";
    s.start_ns = timeline.empty() ? 0 : timeline.front().mono_ns;
    s.log_in = {ib::ManagedAccounts{"DU1234567"}, ib::NextValidId{1}};
    s.details = {ib::ContractDataEnd{1}};
    s.timeline = std::move(timeline);
    return s;
}

RecordedSession::Frame depth_at(std::int64_t ns, std::int32_t position, std::int32_t operation,
                                std::int32_t side, double price, double size = 100) {
    return {ns, RecordedSession::Stream::depth,
            ib::MarketDepthL2{1, position, "NSDQ", operation, side, price, size, true}};
}

RecordedSession::Frame trade_at(std::int64_t ns, double price) {
    return {ns, RecordedSession::Stream::trades,
            ib::TickByTickLast{2, 2, 1'767'277'800, price, 100, 0, "NSDQ", {}}};
}

// One client of the replay, fed request frames and read back as messages.
class ReplayPeer {
public:
    ReplayPeer(const RecordedSession& source, ReplayOptions options) : session(source, options, 1) {
        session.receive(std::string_view(ib::encode_handshake({176, 193, {}})).substr(8), now);
        EXPECT_TRUE(ib::decode_handshake_reply(std::string_view(session.outbox()).substr(4)));
        session.outbox().clear();
        send(ib::encode(ib::StartApi{7, {}}));
        EXPECT_EQ(take().size(), 2u) << "the log-in";
    }

    void send(const std::string& frame) { session.receive(std::string_view(frame).substr(4), now); }
    // Plays what is due by now, all of it.
    void play() { session.play(now, std::numeric_limits<std::size_t>::max()); }

    std::vector<ib::ServerMessage> take() {
        auto out = decode_frames(session.outbox());
        session.outbox().clear();
        return out;
    }

    template <class T>
    std::vector<T> take_all() {
        return messages_of<T>(take());
    }

    ReplaySession session;
    Clock::time_point now = Clock::time_point{} + 1h;
};

// Depth changes with a trade every tenth, a millisecond apart.
RecordedSession busy_session(int frames) {
    std::vector<RecordedSession::Frame> timeline;
    for (int i = 0; i < frames; ++i) {
        const std::int64_t at = kSecond + i * 1'000'000;
        timeline.push_back(i % 10 == 9 ? trade_at(at, 10.0 + i * 0.01)
                                       : depth_at(at, 0, i == 0 ? 0 : 1, 1, 10.0 + i * 0.01));
    }
    return recorded(std::move(timeline));
}

std::vector<double> recorded_trades(const RecordedSession& s) {
    std::vector<double> out;
    for (const auto& f : s.timeline) {
        if (const auto* t = std::get_if<ib::TickByTickLast>(&f.message)) {
            out.push_back(t->price);
        }
    }
    return out;
}

// A client that asks for depth, reads, and only then asks for trades gets every recorded trade,
// in order, even at full speed: playback waits for every stream the recording has, or for the
// grace period after the first request.
TEST(ReplaySession, AClientThatAsksForTradesAfterDepthGetsEveryTrade) {
    const auto source = busy_session(1000);
    ReplayOptions full_speed;
    full_speed.max_speed = true;
    {
        ReplayPeer peer(source, full_speed);
        peer.send(depth_request(11, "ABAT", 10));
        peer.play();
        peer.take();
        peer.now += ReplaySession::kSubscribeGrace / 2;
        peer.send(trades_request(12, "ABAT"));
        std::vector<double> trades;
        while (!peer.session.ending()) {
            peer.play();
            for (const auto& t : peer.take_all<ib::TickByTickLast>()) {
                EXPECT_EQ(t.req_id, 12);
                trades.push_back(t.price);
            }
        }
        EXPECT_EQ(trades, recorded_trades(source));
    }
    {
        SCOPED_TRACE("a client that never asks for trades waits out the grace period only");
        ReplayPeer peer(source, full_speed);
        const auto asked = peer.now;
        peer.send(depth_request(11, "ABAT", 10));
        EXPECT_EQ(peer.session.next_due(), asked + ReplaySession::kSubscribeGrace);
        peer.now = asked + ReplaySession::kSubscribeGrace - 1ns;
        peer.play();
        EXPECT_TRUE(peer.take().empty());
        peer.now = asked + ReplaySession::kSubscribeGrace;
        peer.play();
        EXPECT_EQ(peer.take_all<ib::MarketDepthL2>().size(), 900u);
        EXPECT_TRUE(peer.session.ending());
    }
}

// The market data of a recording (ticks, the halted tick, a competing session's 10197) is played
// with the id the client asked for it with, in its place among depth, trades and the
// connection's farm notices; playback waits for the client's market-data request too.
TEST(ReplaySession, MarketDataPlaysWithTheClientsIdInItsPlace) {
    const auto market_at = [](std::int64_t ns, ib::ServerMessage m) {
        return RecordedSession::Frame{ns, RecordedSession::Stream::market, std::move(m)};
    };
    const auto source = recorded({
        depth_at(kSecond, 0, 0, 1, 10.0),
        market_at(kSecond + 1, ib::TickPrice{3, 4, 10.01, 100, 0}),
        trade_at(kSecond + 2, 10.01),
        market_at(kSecond + 3, ib::TickGeneric{3, 49, 1}),
        {kSecond + 4, RecordedSession::Stream::connection,
         ib::ErrorMessage{-1, 2103, "Market data farm connection is broken:usfarm", {}, 0}},
        market_at(
            kSecond + 5,
            ib::ErrorMessage{3, 10197, "No market data during competing live session", {}, 0}),
    });
    ReplayOptions full_speed;
    full_speed.max_speed = true;
    ReplayPeer peer(source, full_speed);
    peer.send(depth_request(11, "ABAT", 10));
    peer.send(trades_request(12, "ABAT"));
    peer.play();
    EXPECT_TRUE(peer.take_all<ib::TickPrice>().empty()) << "waits for the market data request";
    ib::ReqMktData request;
    request.req_id = 13;
    request.contract = ib::stock_contract("ABAT");
    request.generic_tick_list = "233";
    peer.send(ib::encode(request));
    std::vector<ib::ServerMessage> played;
    while (!peer.session.ending()) {
        peer.play();
        for (auto& m : peer.take()) {
            played.push_back(std::move(m));
        }
    }
    ASSERT_EQ(played.size(), 6u);
    EXPECT_EQ(std::get<ib::MarketDepthL2>(played[0]).req_id, 11);
    EXPECT_EQ(std::get<ib::TickPrice>(played[1]), (ib::TickPrice{13, 4, 10.01, 100, 0}));
    EXPECT_EQ(std::get<ib::TickByTickLast>(played[2]).req_id, 12);
    EXPECT_EQ(std::get<ib::TickGeneric>(played[3]), (ib::TickGeneric{13, 49, 1}));
    EXPECT_EQ(std::get<ib::ErrorMessage>(played[4]).id, -1);
    EXPECT_EQ(std::get<ib::ErrorMessage>(played[5]).id, 13);
    EXPECT_EQ(std::get<ib::ErrorMessage>(played[5]).code, 10197);
}

// A client that asks for depth mid-stream gets the rows of that moment as inserts from the top,
// kept as the replay plays: resets empty them, and a hostile recording's rows stop at the cap.
TEST(ReplaySession, DepthAskedForMidStreamStartsFromTheRowsOfThatMoment) {
    const auto ms = [](int n) { return kSecond + n * 1'000'000; };
    const std::vector<RecordedSession::Frame> book = {
        depth_at(ms(1), 0, 0, 1, 10.00),  // bid 10.00
        depth_at(ms(2), 0, 0, 1, 10.01),  // bid 10.01 above it
        depth_at(ms(3), 0, 0, 0, 10.05),  // ask 10.05
        depth_at(ms(4), 1, 1, 1, 9.99, 5),
        depth_at(ms(5), 0, 2, 0, 10.05),  // the ask goes
        depth_at(ms(6), 0, 0, 0, 10.06),
        {ms(7), RecordedSession::Stream::depth,
         ib::ErrorMessage{1, 317, "Market depth data has been RESET.", {}, 0}},
        depth_at(ms(8), 0, 0, 1, 9.50),
    };
    using Row = std::tuple<std::int32_t, std::int32_t, double, double>;  // position, side
    const struct {
        int played;  // frames played before the request; the first plays at the start
        std::vector<Row> rows;
    } cases[] = {
        {1, {{0, 1, 10.00, 100}}},
        {3, {{0, 1, 10.01, 100}, {0, 0, 10.05, 100}, {1, 1, 10.00, 100}}},
        {6, {{0, 1, 10.01, 100}, {0, 0, 10.06, 100}, {1, 1, 9.99, 5}}},
        {7, {}},
        {8, {{0, 1, 9.50, 100}}},
    };
    auto timeline = book;
    timeline.push_back(trade_at(ms(3'600'000), 11.0));  // keeps playback going
    const auto source = recorded(timeline);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "after " << c.played << " frames");
        ReplayPeer peer(source, {});
        peer.send(trades_request(12, "ABAT"));
        peer.now += ReplaySession::kSubscribeGrace;
        peer.play();
        peer.now += std::chrono::milliseconds(c.played - 1);
        peer.play();
        peer.take();
        peer.send(depth_request(11, "ABAT", 10));
        std::vector<Row> got;
        for (const auto& r : peer.take_all<ib::MarketDepthL2>()) {
            EXPECT_EQ(r.req_id, 11);
            EXPECT_EQ(r.operation, 0);
            got.emplace_back(r.position, r.side, r.price, r.size);
        }
        EXPECT_EQ(got, c.rows);
    }

    // Far more rows than any book has: the newest DepthTable::kMaxRows are kept.
    std::vector<RecordedSession::Frame> hostile;
    const int inserts = 3 * static_cast<int>(DepthTable::kMaxRows);
    for (int i = 0; i < inserts; ++i) {
        hostile.push_back(depth_at(kSecond + i, 0, 0, 1, 1.0 + i * 0.01));
    }
    hostile.push_back(trade_at(kSecond + 3600 * kSecond, 11.0));
    const auto flood = recorded(std::move(hostile));
    ReplayPeer peer(flood, {});
    peer.send(trades_request(12, "ABAT"));
    peer.now += ReplaySession::kSubscribeGrace;
    peer.play();
    peer.now += 1s;
    peer.play();
    peer.send(depth_request(11, "ABAT", 10));
    const auto rows = peer.take_all<ib::MarketDepthL2>();
    ASSERT_EQ(rows.size(), DepthTable::kMaxRows);
    EXPECT_EQ(rows.front().price, 1.0 + (inserts - 1) * 0.01);
    EXPECT_EQ(rows.back().position, static_cast<std::int32_t>(DepthTable::kMaxRows) - 1);
}

// A recorded frame that grows past the protocol's limit when written again with the client's
// longer request id is logged and left out; playback goes on.
TEST(ReplaySession, AFrameOverTheLimitIsLoggedAndNotSent) {
#ifndef NDEBUG
    GTEST_SKIP() << "the codec asserts on an overlong frame in a debug build";
#endif
    ib::ErrorMessage notice{1, 2152, "", {}, 0};
    const auto base = ib::encode(notice, 193).size() - 4;
    notice.message.assign(ib::max_frame_length - base - 2, 'x');  // two bytes under the limit
    const auto source = recorded(
        {{kSecond, RecordedSession::Stream::depth, notice}, depth_at(kSecond + 1, 0, 0, 1, 10.0)});
    ReplayOptions full_speed;
    full_speed.max_speed = true;
    test::LogCapture log;
    ReplayPeer peer(source, full_speed);
    peer.send(depth_request(2'000'000'000, "ABAT", 10));
    peer.play();
    const auto sent = peer.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ib::MarketDepthL2>(sent.front()));
    const auto lines = log.lines("tavrin_sim");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("WARN") && l.find("over the limit") != std::string::npos;
    }));
}

}  // namespace
}  // namespace tavrin::sim
