// The live feed end to end without a window: the feed start and stop against the gateway
// simulator on a loopback port, with the real gateway client and the real 100 ms cadence.
// Assertions are about the order and content of events, never about timing.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "../support/running_sim.hpp"
#include "commands.hpp"
#include "feed.hpp"
#include "support.hpp"

namespace tavrin::gui::test {
namespace {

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

class FeedTest : public ::testing::Test {
protected:
    explicit FeedTest(sim::SimConfig config = {}) : sim(std::move(config)) {
        Args args;
        args.port = sim.port();
        state = std::make_shared<AppState>(rt.executor(), args);
    }
    Result<void> start(std::string symbol) { return rt.run(connect_inner(app, state, symbol)); }
    // Waits for the depth loop of the running feed to end by itself.
    bool depth_loop_ends() {
        return rt.run([](SharedState s) -> asio::awaitable<bool> {
            std::optional<TaskHandle> task;
            {
                auto stored = co_await s->depth_task.lock();
                task = *stored;
            }
            if (!task) {
                co_return false;
            }
            co_await task->wait();
            co_return true;
        }(state));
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

    auto events = shell->events();
    const auto company = index_of(events, "company-info");
    const auto status = index_of(events, "connection-status");
    ASSERT_GE(company, 0);
    EXPECT_LT(company, status);
    EXPECT_LT(status, index_of(events, "depth-update"));
    EXPECT_LT(status, index_of(events, "trade-update"));
    EXPECT_EQ(events[status].payload,
              nlohmann::json::parse(R"({"connected":true,"symbol":"ABAT","ibkr_rows":10})"));
    EXPECT_FALSE(events[company].payload["long_name"].get<std::string>().empty());
    EXPECT_EQ(shell->titles(), std::vector<std::string>{"ABAT Quillmark"});

    const auto st = rt.run(get_state(state));
    EXPECT_TRUE(st.connected);
    EXPECT_EQ(st.symbol, "ABAT");
    ASSERT_TRUE(st.company_info.has_value());
    EXPECT_EQ(st.company_info->long_name, events[company].payload["long_name"]);

    rt.run(disconnect(app, state));
    // Both loops have ended before the stop is reported, so that report is the last event.
    events = shell->events();
    EXPECT_EQ(events.back().name, "connection-status");
    EXPECT_EQ(events.back().payload,
              nlohmann::json::parse(R"({"connected":false,"symbol":"ABAT","ibkr_rows":10})"));
    EXPECT_FALSE(rt.run(get_state(state)).connected);
    EXPECT_EQ(shell->titles().back(), "Quillmark");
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
    rt.run(disconnect_inner(state));
}

TEST_F(FeedTest, OverlappingStartsAreSerialised) {
    // Two starts at once: the second waits for the first, then stops its feed.
    const std::string symbol = "ABAT";
    auto first = asio::co_spawn(rt.executor(), connect_inner(app, state, symbol), asio::use_future);
    auto second =
        asio::co_spawn(rt.executor(), connect_inner(app, state, symbol), asio::use_future);
    ASSERT_EQ(first.wait_for(deadline), std::future_status::ready);
    ASSERT_EQ(second.wait_for(deadline), std::future_status::ready);
    EXPECT_TRUE(first.get().ok());
    EXPECT_TRUE(second.get().ok());
    const auto events = shell->events();
    // Each start reports once, and the first feed's loops were gone before the second report.
    EXPECT_EQ(index_of(events, "connection-status", 2), -1);
    EXPECT_GT(index_of(events, "connection-status", 1), 0);
    EXPECT_TRUE(rt.run(get_state(state)).connected);
    rt.run(disconnect_inner(state));
}

class HaltingFeedTest : public FeedTest {
protected:
    static sim::SimConfig halting() {
        sim::SimConfig config;
        config.halt_after = 25;
        return config;
    }
    HaltingFeedTest() : FeedTest(halting()) {}
};

TEST_F(HaltingFeedTest, EndOfTheDepthStreamIsReportedAsDisconnected) {
    ASSERT_TRUE(start("ABAT").ok());
    ASSERT_TRUE(shell->wait_for_count("connection-status", 2));
    const auto events = shell->events();
    const auto ended = index_of(events, "connection-status", 1);
    EXPECT_EQ(events[ended].payload,
              nlohmann::json::parse(R"({"connected":false,"symbol":"ABAT","ibkr_rows":10})"));
    EXPECT_FALSE(rt.run(get_state(state)).connected);
    EXPECT_TRUE(depth_loop_ends());
    // The stream end is the depth loop's last word.
    const auto after = shell->events();
    for (auto i = ended + 1; i < static_cast<std::ptrdiff_t>(after.size()); ++i) {
        EXPECT_NE(after[i].name, "depth-update");
    }

    rt.run(disconnect(app, state));  // cleans up what the ended feed left stored
    EXPECT_FALSE(rt.run(get_state(state)).connected);
}

}  // namespace
}  // namespace tavrin::gui::test
