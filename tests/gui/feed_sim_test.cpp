// The live feed end to end without a window: the feed start, stop and recovery against the
// gateway simulator on a loopback port, with the real gateway client and the real 100 ms
// cadence. Assertions are about the order and content of events, never about timing; the
// feed's waits are shortened so that recoveries come quickly. What the feed decides on each path
// is tested by tables in feed_policy_test.cpp; these show that the decisions are carried out.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <future>
#include <optional>
#include <thread>

#include "../support/running_sim.hpp"
#include "commands.hpp"
#include "feed.hpp"
#include "ibkr/error.hpp"
#include "support.hpp"

namespace tavrin::gui::test {
namespace {

using namespace std::chrono_literals;
using tavrin::test::RunningSim;

std::ptrdiff_t index_of(const std::vector<Event>& events, const std::string& name,
                        std::size_t nth = 0) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].name == name && nth-- == 0) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

// The "feed-status" states in order, each state once however often it was repeated (the
// health reports repeat the current one).
std::vector<std::string> states_of(const std::vector<Event>& events) {
    std::vector<std::string> states;
    for (const auto& e : events) {
        if (e.name == "feed-status" &&
            (states.empty() || states.back() != e.payload["state"].get<std::string>())) {
            states.push_back(e.payload["state"]);
        }
    }
    return states;
}

// The first "feed-status" at or after `from` whose state is `state`.
std::optional<Event> status_after(const std::vector<Event>& events, std::ptrdiff_t from,
                                  const std::string& state) {
    for (auto i = std::max<std::ptrdiff_t>(from, 0); i < static_cast<std::ptrdiff_t>(events.size());
         ++i) {
        if (events[i].name == "feed-status" && events[i].payload["state"] == state) {
            return events[i];
        }
    }
    return std::nullopt;
}

bool has_state_after(const std::vector<Event>& events, const std::string& first,
                     const std::string& then) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].name == "feed-status" && events[i].payload["state"] == first) {
            return status_after(events, static_cast<std::ptrdiff_t>(i), then).has_value();
        }
    }
    return false;
}

FeedTimings quick_timings() {
    FeedTimings timings;
    timings.first_retry = 20ms;
    timings.max_retry = 80ms;
    timings.health_period = 100ms;
    return timings;
}

class FeedTest : public ::testing::Test {
protected:
    explicit FeedTest(sim::SimConfig config = {}) : sim(std::move(config)) {
        Args args;
        args.port = sim.port();
        state = std::make_shared<AppState>(rt.executor(), args);
        state->timings = quick_timings();
    }
    ~FeedTest() override { rt.run(disconnect_inner(state)); }

    Result<void> start(std::string symbol) { return rt.run(connect_inner(app, state, symbol)); }
    // Waits for the feed's task to end by itself (it then retries nothing more).
    bool feed_ends() {
        return rt.run([](SharedState s) -> asio::awaitable<bool> {
            std::optional<TaskHandle> task;
            {
                auto stored = co_await s->feed_task.lock();
                task = *stored;
            }
            if (!task) {
                co_return false;
            }
            co_await task->wait();
            co_return true;
        }(state));
    }
    // The page's get_state through the dispatcher, as a (re)loading page asks; the number of
    // "feed-status" events it brought.
    std::size_t statuses_brought_by_get_state() {
        const auto before = shell->events_named("feed-status").size();
        auto answer = std::make_shared<std::promise<void>>();
        auto answered = answer->get_future();
        EXPECT_TRUE(dispatch(rt.executor(), app, state, "get_state", "",
                             [answer](const Result<std::string>&) { answer->set_value(); }));
        EXPECT_EQ(answered.wait_for(deadline), std::future_status::ready);
        return shell->events_named("feed-status").size() - before;
    }
    std::uint64_t last_count(const std::vector<Event>& events, std::ptrdiff_t before) {
        std::uint64_t count = 0;
        for (std::ptrdiff_t i = 0; i < before; ++i) {
            if (events[i].name == "depth-update") {
                count = events[i].payload["update_count"];
            }
        }
        return count;
    }

    RunningSim sim;
    Runtime rt;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    AppHandle app = shell;
    SharedState state;
};

TEST_F(FeedTest, StartReportsBeforeItPublishesAndStopEndsEverything) {
    ASSERT_TRUE(start("ABAT").ok());
    ASSERT_TRUE(shell->wait_for_count("depth-update", 3));
    ASSERT_TRUE(shell->wait_for_count("trade-update", 1));
    // While live, the health is reported again and again with the gateway's figures.
    ASSERT_TRUE(shell->wait_for([](const std::vector<Event>& all) {
        return std::count_if(all.begin(), all.end(), [](const Event& e) {
                   return e.name == "feed-status" && e.payload["message_rate"] > 0;
               }) >= 1;
    }));

    auto events = shell->events();
    const auto company = index_of(events, "company-info");
    const auto status = index_of(events, "connection-status");
    ASSERT_GE(company, 0);
    EXPECT_LT(company, status);
    EXPECT_LT(status, index_of(events, "feed-status"));
    EXPECT_LT(status, index_of(events, "depth-update"));
    EXPECT_LT(status, index_of(events, "trade-update"));
    EXPECT_EQ(events[status].payload,
              nlohmann::json::parse(R"({"connected":true,"symbol":"ABAT","ibkr_rows":10})"));
    EXPECT_FALSE(events[company].payload["long_name"].get<std::string>().empty());
    EXPECT_EQ(shell->titles(), std::vector<std::string>{"ABAT Quillmark"});
    for (const auto& e : shell->events_named("feed-status")) {
        EXPECT_EQ(e.payload["symbol"], "ABAT");
        EXPECT_EQ(e.payload["state"], "live");
        EXPECT_TRUE(e.payload["live"].get<bool>());
        EXPECT_TRUE(e.payload["reason"].is_null());
    }
    const auto health = shell->events_named("feed-status").back().payload;
    EXPECT_GE(health["last_message_age_ms"].get<std::int64_t>(), 0);

    const auto st = rt.run(get_state(state));
    EXPECT_TRUE(st.connected);
    EXPECT_EQ(st.symbol, "ABAT");
    ASSERT_TRUE(st.company_info.has_value());
    EXPECT_EQ(st.company_info->long_name, events[company].payload["long_name"]);
    // A page that reloads hears whether the feed is live along with the state.
    EXPECT_GE(statuses_brought_by_get_state(), 1u);
    EXPECT_EQ(shell->events_named("feed-status").back().payload["state"], "live");

    rt.run(disconnect(app, state));
    // Everything of the feed has ended before the stop is reported, so that report is the last
    // event, and the gateway sees the connection go.
    events = shell->events();
    EXPECT_EQ(events.back().name, "connection-status");
    EXPECT_EQ(events.back().payload,
              nlohmann::json::parse(R"({"connected":false,"symbol":"ABAT","ibkr_rows":10})"));
    EXPECT_FALSE(rt.run(get_state(state)).connected);
    EXPECT_EQ(shell->titles().back(), "Quillmark");
    EXPECT_EQ(sim.wait_closed(1).size(), 1u);
    EXPECT_EQ(statuses_brought_by_get_state(), 0u);
}

TEST_F(FeedTest, DepthBeyondTheRowsRestartsTheFeed) {
    ASSERT_TRUE(start("ABAT").ok());
    ASSERT_TRUE(shell->wait_for_count("depth-update", 2));

    ASSERT_TRUE(rt.run(set_depth(app, state, 11)).ok());
    auto events = shell->events();
    const auto restarted = index_of(events, "connection-status", 1);
    ASSERT_GT(restarted, 0);
    EXPECT_EQ(events[restarted].payload,
              nlohmann::json::parse(R"({"connected":true,"symbol":"ABAT","ibkr_rows":11})"));
    // The company is looked up again, and no stop is reported in between.
    EXPECT_GT(index_of(events, "company-info", 1), index_of(events, "connection-status", 0));
    EXPECT_LT(index_of(events, "company-info", 1), restarted);
    for (auto i = index_of(events, "connection-status", 0) + 1; i < restarted; ++i) {
        EXPECT_NE(events[i].name, "connection-status");
        if (events[i].name == "feed-status") {
            EXPECT_EQ(events[i].payload["state"], "live");
        }
    }
    auto st = rt.run(get_state(state));
    EXPECT_EQ(st.ibkr_rows, 11);
    EXPECT_EQ(st.depth, 11u);

    // The new feed publishes a fresh book: counts start again and only grow.
    ASSERT_TRUE(shell->wait_for([&](const std::vector<Event>& all) {
        return std::count_if(all.begin() + restarted, all.end(),
                             [](auto& e) { return e.name == "depth-update"; }) >= 3;
    }));
    events = shell->events();
    std::uint64_t last = 0;
    for (auto i = restarted + 1; i < static_cast<std::ptrdiff_t>(events.size()); ++i) {
        if (events[i].name != "depth-update") {
            continue;
        }
        const auto count = events[i].payload["update_count"].get<std::uint64_t>();
        EXPECT_GE(count, last);
        last = count;
        EXPECT_LE(events[i].payload["bids"].size(), 11u);
    }

    // After a stop the symbol stays recorded, so a depth beyond the rows starts the feed again.
    rt.run(disconnect(app, state));
    const auto before = shell->events().size();
    ASSERT_TRUE(rt.run(set_depth(app, state, 30)).ok());
    events = shell->events();
    const auto again = std::find_if(events.begin() + before, events.end(),
                                    [](auto& e) { return e.name == "connection-status"; });
    ASSERT_NE(again, events.end());
    EXPECT_EQ(again->payload,
              nlohmann::json::parse(R"({"connected":true,"symbol":"ABAT","ibkr_rows":30})"));
}

TEST_F(FeedTest, OverlappingStartsLeaveOneFeed) {
    // Two starts at once: the second stops the first, or the first's start if it is still under
    // way, which then fails as cancelled.
    const std::string symbol = "ABAT";
    auto first = asio::co_spawn(rt.executor(), connect_inner(app, state, symbol), asio::use_future);
    auto second =
        asio::co_spawn(rt.executor(), connect_inner(app, state, symbol), asio::use_future);
    ASSERT_EQ(first.wait_for(deadline), std::future_status::ready);
    ASSERT_EQ(second.wait_for(deadline), std::future_status::ready);
    // Both are spawned at once, so either may take the start lock first; the one that runs
    // last must succeed, and the other either succeeded before it or was cancelled.
    const auto first_result = first.get();
    const auto second_result = second.get();
    EXPECT_TRUE(first_result.ok() || second_result.ok());
    for (const auto* result : {&first_result, &second_result}) {
        EXPECT_TRUE(result->ok() || result->code() == ibkr::Errc::cancelled);
    }
    const auto events = shell->events();
    EXPECT_EQ(
        index_of(events, "connection-status", first_result.ok() && second_result.ok() ? 2 : 1), -1);
    EXPECT_TRUE(rt.run(get_state(state)).connected);
}

// A symbol the gateway does not know: its contract-details answer is a 200, the start fails with
// the gateway's message, nothing is subscribed and nothing is tried again.
TEST_F(FeedTest, AnUnknownSymbolFailsTheStartWithoutRetry) {
    const auto started = start("ZZZZNOPE");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "No security definition has been found for the request (code 200)");
    EXPECT_TRUE(feed_ends());
    const auto events = shell->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload,
              nlohmann::json::parse(R"({"connected":false,"symbol":"ZZZZNOPE","ibkr_rows":10})"));
    EXPECT_EQ(events[1].name, "feed-status");
    EXPECT_EQ(events[1].payload["state"], "ended");
    EXPECT_EQ(events[1].payload["reason"], started.error());
    EXPECT_EQ(sim.wait_closed(1).size(), 1u);
    EXPECT_EQ(sim.server().session_count(), 0u);
}

// 316 on a live connection: the depth is asked for again after a pause, on the same connection;
// the book is rebuilt from the new snapshot while its count carries on.
class HaltingFeedTest : public FeedTest {
protected:
    static sim::SimConfig halting() {
        sim::SimConfig config;
        config.halt_after = 25;
        return config;
    }
    HaltingFeedTest() : FeedTest(halting()) {}
};

TEST_F(HaltingFeedTest, AHaltIsFollowedByANewSubscription) {
    ASSERT_TRUE(start("ABAT").ok());
    ASSERT_TRUE(shell->wait_for([](const std::vector<Event>& all) {
        return has_state_after(all, "resubscribing", "live");
    }));
    auto events = shell->events();
    const auto halted = status_after(events, 0, "resubscribing");
    EXPECT_EQ(halted->payload["reason"], "Re-subscribing — depth halted by the gateway (316)");
    EXPECT_FALSE(halted->payload["live"].get<bool>());
    const auto resumed = std::find_if(events.begin(), events.end(), [](const Event& e) {
        return e.name == "feed-status" && e.payload["state"] == "resubscribing";
    });
    const auto from = resumed - events.begin();
    // Fresh rows after the new request, counted on from the old ones.
    ASSERT_TRUE(shell->wait_for([&](const std::vector<Event>& all) {
        return index_of(std::vector<Event>(all.begin() + from, all.end()), "depth-update") >= 0;
    }));
    events = shell->events();
    const auto before = last_count(events, from);
    EXPECT_GE(before, 25u);
    const auto next =
        from + index_of(std::vector<Event>(events.begin() + from, events.end()), "depth-update");
    EXPECT_GT(events[next].payload["update_count"].get<std::uint64_t>(), before);
    EXPECT_EQ(index_of(events, "connection-status", 1), -1);
    EXPECT_EQ(sim.closed_count(), 0u);  // the same connection throughout
}

// The gateway goes away and refuses connections for a while: the feed says so, tries again
// after growing pauses, and once the gateway is back it subscribes again with no new start
// reported.
class DroppingFeedTest : public FeedTest {
protected:
    static sim::SimConfig dropping() {
        sim::SimConfig config;
        config.drop_after = 60;
        config.down_for = 300ms;
        return config;
    }
    DroppingFeedTest() : FeedTest(dropping()) {}
};

TEST_F(DroppingFeedTest, ALostGatewayIsConnectedToAgainWhenItIsBack) {
    ASSERT_TRUE(start("ABAT").ok());
    ASSERT_TRUE(shell->wait_for(
        [](const std::vector<Event>& all) { return has_state_after(all, "connecting", "live"); }));
    const auto events = shell->events();
    const auto states = states_of(events);
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + 3),
              (std::vector<std::string>{"live", "reconnecting", "connecting"}));
    const auto lost = status_after(events, 0, "reconnecting");
    EXPECT_TRUE(lost->payload["reason"].get<std::string>().starts_with(
        "Reconnecting in 0.02 s — connection lost: "));
    EXPECT_FALSE(lost->payload["live"].get<bool>());
    EXPECT_TRUE(lost->payload["last_message_age_ms"].is_null());
    EXPECT_EQ(status_after(events, 0, "connecting")->payload["reason"],
              fmt::format("Reconnecting to 127.0.0.1:{} (attempt 1)…", sim.port()));
    // While the gateway was down, attempts failed and the pauses grew. (Through the proxy an
    // attempt is accepted and then closed, so only the pause and that no feed was lost is
    // certain.)
    const auto refused = std::find_if(events.begin(), events.end(), [](const Event& e) {
        if (e.name != "feed-status" || !e.payload["reason"].is_string()) return false;
        const auto reason = e.payload["reason"].get<std::string>();
        return reason.starts_with("Reconnecting in 0.04 s — ") &&
               reason.find("connection lost") == std::string::npos;
    });
    ASSERT_NE(refused, events.end());
    EXPECT_EQ(index_of(events, "connection-status", 1), -1);
    EXPECT_TRUE(rt.run(get_state(state)).connected);
    EXPECT_GE(sim.wait_up(1), 1u);
}

// The gateway loses the broker (1100) and gets it back with the data lost (1101): the feed is
// not live in between, and afterwards it subscribes again on the same connection.
class ConnectivityFeedTest : public FeedTest {
protected:
    static sim::SimConfig flapping() {
        sim::SimConfig config;
        config.connectivity_after = 40;
        config.connectivity = {1100, 1101};
        config.connectivity_gap = 50ms;
        return config;
    }
    ConnectivityFeedTest() : FeedTest(flapping()) {}
};

TEST_F(ConnectivityFeedTest, LostThenRestoredWithDataLostSubscribesAgain) {
    ASSERT_TRUE(start("ABAT").ok());
    ASSERT_TRUE(shell->wait_for([](const std::vector<Event>& all) {
        return has_state_after(all, "resubscribing", "live");
    }));
    const auto events = shell->events();
    const auto states = states_of(events);
    ASSERT_GE(states.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + 4),
              (std::vector<std::string>{"live", "interrupted", "resubscribing", "live"}));
    const auto interrupted = status_after(events, 0, "interrupted");
    EXPECT_FALSE(interrupted->payload["live"].get<bool>());
    const auto interrupted_text = interrupted->payload["reason"].get<std::string>();
    EXPECT_TRUE(interrupted_text.starts_with("Waiting for the gateway to reconnect to IB — "));
    EXPECT_TRUE(interrupted_text.ends_with("(code 1100)"));
    const auto resubscribing_text =
        status_after(events, 0, "resubscribing")->payload["reason"].get<std::string>();
    EXPECT_TRUE(resubscribing_text.starts_with("Re-subscribing — "));
    EXPECT_TRUE(resubscribing_text.ends_with("(code 1101)"));
    EXPECT_EQ(sim.closed_count(), 0u);
    EXPECT_EQ(index_of(events, "connection-status", 1), -1);
}

// A start nobody awaits (the command line's) that fails: the page hears the feed has ended, and
// why, once.
TEST(UnattendedStart, AFailureIsReportedAsTheEndOfTheFeed) {
    Runtime rt;
    auto shell = std::make_shared<RecordingShell>();
    AppHandle app = shell;
    Args args;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        args.port = probe.local_endpoint().port();
    }  // nothing listens there any more
    auto state = std::make_shared<AppState>(rt.executor(), args);
    const auto started = rt.run(connect_inner(app, state, "ABAT", true));
    ASSERT_FALSE(started.ok());
    EXPECT_TRUE(started.error().starts_with(
        fmt::format("IBKR connect failed: Cannot connect to 127.0.0.1:{}", args.port)));
    const auto events = shell->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload,
              nlohmann::json::parse(R"({"connected":false,"symbol":"ABAT","ibkr_rows":10})"));
    EXPECT_EQ(events[1].payload["state"], "ended");
    EXPECT_EQ(events[1].payload["reason"], started.error());
}

// A gateway that accepts the connection and never answers.
class SilentGateway {
public:
    explicit SilentGateway(asio::io_context& io)
        : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Waits for the client to connect; the connection is then held open, unanswered.
    asio::ip::tcp::socket accept() { return acceptor_.accept(); }

private:
    asio::ip::tcp::acceptor acceptor_;
};

class SilentGatewayTest : public ::testing::Test {
protected:
    SilentGatewayTest() {
        Args args;
        args.port = gateway.port();
        state = std::make_shared<AppState>(rt.executor(), args);
        state->timings = quick_timings();
    }
    asio::io_context io;
    SilentGateway gateway{io};
    Runtime rt;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    AppHandle app = shell;
    SharedState state;
};

TEST_F(SilentGatewayTest, TheHandshakeLimitFailsTheStart) {
    state->timings.session.handshake = 200ms;
    const auto started = rt.run(connect_inner(app, state, "ABAT"));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.code(), ibkr::Errc::timed_out);
    EXPECT_EQ(started.error(),
              fmt::format("Gateway at 127.0.0.1:{} did not complete the handshake within 0.2 s",
                          gateway.port()));
    EXPECT_TRUE(shell->events().empty());  // no feed was running: the error says it all
}

// Disconnect while the gateway keeps the handshake waiting (here for an hour): the start ends at
// once, as cancelled, and the connection is let go.
TEST_F(SilentGatewayTest, DisconnectDuringTheHandshakeEndsTheStartAtOnce) {
    state->timings.session.handshake = std::chrono::hours(1);
    auto started =
        asio::co_spawn(rt.executor(), connect_inner(app, state, "ABAT"), asio::use_future);
    auto peer = gateway.accept();
    // The start has stored its task before it connects.
    rt.run(disconnect(app, state));
    ASSERT_EQ(started.wait_for(deadline), std::future_status::ready);
    const auto result = started.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.code(), ibkr::Errc::cancelled);
    char byte = 0;
    asio::error_code ec;
    // What the client sent (its version handshake), then the end of the connection.
    std::vector<char> hello(64);
    for (;;) {
        const auto n = peer.read_some(asio::buffer(hello), ec);
        if (ec || n == 0) {
            break;
        }
    }
    EXPECT_EQ(ec, asio::error::eof);
    (void)byte;
    const auto events = shell->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["connected"], false);
}

}  // namespace
}  // namespace tavrin::gui::test
