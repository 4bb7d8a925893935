// The client against the gateway simulator, in-process on a loopback port of its own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>
#include <set>

#include "../support/running_sim.hpp"
#include "ibkr/client.hpp"
#include "ibkr/gateway.hpp"
#include "support.hpp"

namespace tavrin::ibkr {
namespace {

using namespace test;

using tavrin::test::RunningSim;

// The connection's own lines, without the farm notices the simulator sends at any moment.
std::vector<std::string> connect_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (auto& line : log.lines()) {
        // rfind with position 0 looks only at the start of the line, so a line that merely
        // contains the notice text further on is kept.
        if (line.rfind("WARN Gateway notice:", 0) != 0) {
            out.push_back(line);
        }
    }
    return out;
}

TEST(ClientAgainstSimulator, IdSevenTakenAndEightFree) {
    sim::SimConfig config;
    // The first id the client tries is 7, so this forces exactly one retry.
    config.held_client_ids = {7};
    RunningSim simulator(config);
    LogCapture log;
    Runtime runtime;
    auto connected = runtime.run(connect_to(simulator.port()));
    ASSERT_TRUE(connected.client) << connected.error;
    const std::string at = fmt::format("127.0.0.1:{}", simulator.port());
    // The whole list is compared, so a line too many fails as well. "retry 2/10" numbers the
    // attempt, not the retry: the first connection counts as 1.
    EXPECT_EQ(connect_lines(log),
              (std::vector<std::string>{
                  "INFO Connecting to IBKR at " + at + " (client_id=7)",
                  "WARN Client ID 7 in use, trying 8",
                  "INFO Connecting to IBKR at " + at + " (client_id=8, retry 2/10)",
                  "WARN Connected with alternate client_id=8 (original 7 was in use)"}));
}

TEST(ClientAgainstSimulator, IdsSevenToSixteenAllTaken) {
    sim::SimConfig config;
    // Ten ids, as many as the client has attempts, so the last attempt fails too.
    for (std::int32_t id = 7; id <= 16; ++id) {
        config.held_client_ids.push_back(id);
    }
    RunningSim simulator(config);
    LogCapture log;
    Runtime runtime;
    auto connected = runtime.run(connect_to(simulator.port()));
    ASSERT_FALSE(connected.client);
    // 326 is the gateway's code for a client id already in use. It must survive into the error the
    // caller gets after the last attempt.
    EXPECT_NE(connected.error.find("326"), std::string::npos) << connected.error;

    const std::string at = fmt::format("127.0.0.1:{}", simulator.port());
    // The first attempt is logged without a retry count, so it stands outside the loop.
    std::vector<std::string> expected = {"INFO Connecting to IBKR at " + at + " (client_id=7)"};
    // k = 1 gives "7 in use, trying 8" and "retry 2/10"; k = 9 gives "15 in use, trying 16" and
    // "retry 10/10". The refusal of 16 adds no log line, since there is no further id to try.
    for (int k = 1; k < 10; ++k) {
        expected.push_back(fmt::format("WARN Client ID {} in use, trying {}", 6 + k, 7 + k));
        expected.push_back(fmt::format("INFO Connecting to IBKR at {} (client_id={}, retry {}/10)",
                                       at, 7 + k, k + 1));
    }
    EXPECT_EQ(connect_lines(log), expected);
}

TEST(ClientAgainstSimulator, CompanyInformationCases) {
    RunningSim simulator;
    LogCapture log;
    Runtime runtime;
    auto connected = runtime.run(connect_to(simulator.port()));
    ASSERT_TRUE(connected.client) << connected.error;
    const auto client = connected.client;

    // All four lookups run one after another on the same connection, so the refused one must come
    // back as an answer and not as a lost client.
    EXPECT_EQ(
        runtime.run(fetch_company_info(client, "ABAT")),
        (CompanyInfo{"ABATON BATTERY TECHNOLOGIES INC", "Industrial", "Electrical Compon&Equip"}));
    EXPECT_EQ(runtime.run(fetch_company_info(client, "TWIN")),
              (CompanyInfo{"TWINPEAK HOLDINGS CLASS A", "Consumer, Cyclical", "Lodging"}));
    // Empty industry and category are still a valid entry. Only a symbol the gateway doesn't know
    // gives nullopt.
    EXPECT_EQ(runtime.run(fetch_company_info(client, "BLNK")),
              (CompanyInfo{"BLANKSLATE ACQUISITION CORP", "", ""}));
    EXPECT_EQ(runtime.run(fetch_company_info(client, "ZZZZNOPE")), std::nullopt);
    const auto lines = log.lines();
    for (const char* want :
         {"INFO ABAT: ABATON BATTERY TECHNOLOGIES INC | Industrial / Electrical Compon&Equip",
          "INFO TWIN: TWINPEAK HOLDINGS CLASS A | Consumer, Cyclical / Lodging",
          "INFO BLNK: BLANKSLATE ACQUISITION CORP |  / ",
          "WARN Failed to fetch contract details for ZZZZNOPE: No security definition has been "
          "found for the request (code 200)"}) {
        // Each line must appear exactly once; their order is not checked. The BLNK line keeps its
        // separators around the empty fields.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;
    }
}

// A live market: the first rows arrive as inserts, every record is a well-formed row change,
// and every trade has a UTC time of day.
TEST(ClientAgainstSimulator, DepthAndTradesReachTheQueuesAndReleaseCancelsBoth) {
    sim::SimConfig config;
    config.depth_rate = 2000;
    config.trade_rate = 200;
    RunningSim simulator(config);
    LogCapture log;
    Runtime runtime;
    auto connected = runtime.run(connect_to(simulator.port()));
    ASSERT_TRUE(connected.client) << connected.error;
    // The client is passed on without a move, so the test still holds it beside the two
    // subscriptions. That is why it has to be let go separately below.
    auto depth = subscribe_depth(connected.client, "ABAT", 10);
    auto trades = subscribe_trades(connected.client, "ABAT");

    const auto records = runtime.run(receive(depth, 300));
    // Must stop the test when it fails, because front() on an empty vector is undefined.
    ASSERT_GE(records.size(), 300u);
    const auto& first = std::get<DepthUpdate>(records.front());
    EXPECT_EQ(first.operation, DepthOperation::Insert);
    for (const auto& record : records) {
        // std::get throws if the record is a BookReset, so a reset in this stream fails the test
        // too.
        const auto& update = std::get<DepthUpdate>(record);
        EXPECT_GE(update.position, 0);
        EXPECT_FALSE(update.market_maker.empty());
        EXPECT_GT(update.price, 0.0);
        EXPECT_GE(update.size, 0);
    }

    const auto ticks = runtime.run(receive(trades, 5));
    ASSERT_GE(ticks.size(), 5u);
    const std::regex time_of_day("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]");
    for (const auto& trade : ticks) {
        // regex_match wants the whole string to fit, so a date or a zone around the time would
        // fail.
        EXPECT_TRUE(std::regex_match(trade.time, time_of_day)) << trade.time;
        EXPECT_GT(trade.price, 0.0);
        EXPECT_GT(trade.size, 0);
        EXPECT_FALSE(trade.exchange.empty());
    }

    // Read before anything is let go. Taken later, the count might already include this
    // connection, and the wait below would be for a close that never comes.
    const auto closed_before = simulator.closed_count();
    // The test's own reference and both subscriptions must all be gone before the connection
    // closes.
    depth.release();
    trades.release();
    connected.client.reset();  // nothing holds the client now: the connection closes
    simulator.wait_closed(closed_before + 1);
    // Taken only after the close, when the simulator has read what the client sent before hanging
    // up.
    const auto sim_lines = log.lines("tavrin_sim");
    const auto has = [&](const std::string& part) {
        return std::any_of(sim_lines.begin(), sim_lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    // The ids follow the order of subscribing: depth came first and has 1, trades have 2. Swapping
    // the two subscriptions above would swap these numbers.
    EXPECT_TRUE(has("cancelMktDepth 1 smart_depth=true"));
    EXPECT_TRUE(has("cancelTickByTickData 2"));
    for (const char* want :
         {"WARN Market depth stream ended for ABAT", "WARN Trade tick stream ended for ABAT"}) {
        const auto lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;
    }
}

TEST(ClientAgainstSimulator, ResetEmptiesTheBookInOrderAndHaltEndsTheStream) {
    sim::SimConfig config;
    config.depth_rate = 2000;
    // With a reset every 40 and a halt after 100, resets fall at 40 and 80; the next, at 120,
    // would come after the halt. Changing either number changes the count of two expected below.
    config.reset_every = 40;
    config.halt_after = 100;
    RunningSim simulator(config);
    LogCapture log;
    Runtime runtime;
    auto connected = runtime.run(connect_to(simulator.port()));
    ASSERT_TRUE(connected.client) << connected.error;
    // The client is moved in, so the subscription alone keeps the connection alive.
    auto depth = subscribe_depth(std::move(connected.client), "ABAT", 10);
    // The count is only an upper limit: the call returns with fewer records once the queue is
    // closed and empty.
    const auto records = runtime.run(receive(depth, 100000));  // until the halt closes the queue

    std::size_t resets = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!std::holds_alternative<BookReset>(records[i])) {
            continue;
        }
        // A reset may not be the last record, and the assertion below also guards the read at i +
        // 1.
        ++resets;
        // The gateway sends its table again from the top after a reset.
        ASSERT_LT(i + 1, records.size());
        EXPECT_EQ(std::get<DepthUpdate>(records[i + 1]).operation, DepthOperation::Insert);
    }
    EXPECT_EQ(resets, 2u);
    const auto lines = log.lines();
    // Only the start of the reset line is compared, as the text after it is not fixed here; the
    // halt line is compared whole.
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) {
                      return l.rfind("WARN Depth error for ABAT: Market depth data has been RESET",
                                     0) == 0;
                  }),
              2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARN Depth error for ABAT: Market depth data has been HALTED. Please "
                         "re-subscribe. (code 316)"),
              1);
    // The test never releases the subscription, so this line comes from the halt itself, and must
    // come only once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN Market depth stream ended for ABAT"), 1);
}

}  // namespace
}  // namespace tavrin::ibkr
