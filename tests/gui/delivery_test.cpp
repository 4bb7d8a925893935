// Delivery of events to the page when it falls behind, and the start-up choices of drawing mode
// and of the way the page's heap is collected.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "collector.hpp"
#include "event_outbox.hpp"
#include "events.hpp"
#include "rendering.hpp"

namespace tavrin::gui {
namespace {

using Batch = std::vector<std::pair<std::string, nlohmann::json>>;

Batch parse(const std::string& text) {
    Batch batch;
    for (const auto& pair : nlohmann::json::parse(text)) {
        batch.emplace_back(pair.at(0).get<std::string>(), pair.at(1));
    }
    return batch;
}

std::string depth(int n) {
    return nlohmann::json{{"update_count", n}}.dump();
}
std::string trade(int n) {
    return nlohmann::json{{"size", n}}.dump();
}

TEST(EventOutbox, AWaitingSnapshotIsReplacedByANewerOneAtItsOwnPlaceInTheOrder) {
    EventOutbox outbox;
    outbox.page_ready();
    EXPECT_TRUE(outbox.push(events::depth_update, depth(1)));  // wakes the deliverer
    auto first = outbox.take();
    ASSERT_TRUE(first);
    EXPECT_EQ(parse(*first), (Batch{{"depth-update", {{"update_count", 1}}}}));

    // While the page has that batch, everything waits; nothing more needs waking.
    EXPECT_FALSE(outbox.push(events::depth_update, depth(2)));
    EXPECT_FALSE(outbox.push(events::trade_update, trade(1)));
    EXPECT_FALSE(outbox.push(events::connection_status, R"({"connected":false})"));
    EXPECT_FALSE(outbox.push(events::depth_update, depth(3)));
    EXPECT_FALSE(outbox.push(events::trade_update, trade(2)));
    EXPECT_FALSE(outbox.take());

    ASSERT_TRUE(outbox.delivered());
    auto second = outbox.take();
    ASSERT_TRUE(second);
    EXPECT_EQ(parse(*second), (Batch{{"trade-update", {{"size", 1}}},
                                     {"connection-status", {{"connected", false}}},
                                     {"depth-update", {{"update_count", 3}}},
                                     {"trade-update", {{"size", 2}}}}));
    EXPECT_FALSE(outbox.delivered());
    EXPECT_FALSE(outbox.take());
    EXPECT_TRUE(outbox.push(events::trade_update, trade(3)));  // idle again: wakes
}

TEST(EventOutbox, OneWakeUpCoversEverythingPushedBeforeTheTake) {
    EventOutbox outbox;
    outbox.page_ready();
    EXPECT_TRUE(outbox.push(events::trade_update, trade(1)));
    EXPECT_FALSE(outbox.push(events::trade_update, trade(2)));
    auto batch = outbox.take();
    ASSERT_TRUE(batch);
    EXPECT_EQ(parse(*batch).size(), 2u);
}

// Until the page has run its script nothing goes out: events of the first second (an
// auto-connect's report) wait, conflated as always, and reach the page in emission order once it
// is ready. A reload holds them again; the batch the old page had does not block the new one.
TEST(EventOutbox, EventsWaitForThePageAndReachItInOrderOnceItIsReady) {
    EventOutbox outbox;
    EXPECT_FALSE(outbox.push(events::connection_status, R"({"connected":true})"));
    EXPECT_FALSE(outbox.push(events::depth_update, depth(1)));
    EXPECT_FALSE(outbox.push(events::trade_update, trade(1)));
    EXPECT_FALSE(outbox.push(events::depth_update, depth(2)));
    EXPECT_FALSE(outbox.take());
    EXPECT_FALSE(outbox.delivered());

    ASSERT_TRUE(outbox.page_ready());
    auto first = outbox.take();
    ASSERT_TRUE(first);
    EXPECT_EQ(parse(*first), (Batch{{"connection-status", {{"connected", true}}},
                                    {"trade-update", {{"size", 1}}},
                                    {"depth-update", {{"update_count", 2}}}}));

    // A reload while that batch is out: the old page's batch is written off at the commit.
    outbox.page_loading();
    EXPECT_FALSE(outbox.push(events::trade_update, trade(2)));
    EXPECT_FALSE(outbox.delivered());
    EXPECT_FALSE(outbox.take());
    ASSERT_TRUE(outbox.page_ready());
    auto second = outbox.take();
    ASSERT_TRUE(second);
    EXPECT_EQ(parse(*second), (Batch{{"trade-update", {{"size", 2}}}}));

    // Ready with nothing waiting: the next push wakes the deliverer as usual.
    EXPECT_FALSE(outbox.delivered());
    EXPECT_FALSE(outbox.page_ready());
    EXPECT_TRUE(outbox.push(events::trade_update, trade(3)));
}

// A producer on another thread against a slow page: the page sees trades in order, missing only
// those that more than a tape of newer ones followed in the same batch, and snapshots only ever
// newer than the last one it saw, ending with the newest.
TEST(EventOutbox, UnderConcurrencyTradesKeepTheirOrderAndSnapshotsNeverGoBack) {
    constexpr int count = 20000;
    EventOutbox outbox;
    outbox.page_ready();
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 1; i <= count; ++i) {
            outbox.push(events::depth_update, depth(i));
            outbox.push(events::trade_update, trade(i));
        }
        done = true;
    });
    int last_depth = 0;
    int last_trade = 0;
    bool monotonic = true;
    bool only_unseeable_trades_left_out = true;
    auto consume = [&] {
        while (auto batch = outbox.take()) {
            int depths_in_batch = 0;
            std::size_t trades_in_batch = 0;
            int first_trade = 0;
            const int last_before = last_trade;
            for (const auto& [name, payload] : parse(*batch)) {
                if (name == "depth-update") {
                    ++depths_in_batch;
                    int n = payload.at("update_count");
                    monotonic = monotonic && n > last_depth;
                    last_depth = n;
                } else {
                    int n = payload.at("size");
                    if (trades_in_batch++ == 0) {
                        first_trade = n;
                    } else {
                        monotonic = monotonic && n == last_trade + 1;
                    }
                    monotonic = monotonic && n > last_trade;
                    last_trade = n;
                }
            }
            if (trades_in_batch > 0 && trades_in_batch <= events::tape_rows) {
                only_unseeable_trades_left_out =
                    only_unseeable_trades_left_out && first_trade == last_before + 1;
            }
            monotonic =
                monotonic && depths_in_batch <= 1 && trades_in_batch <= events::tape_rows + 1;
            outbox.delivered();
        }
    };
    while (!done) {
        consume();
    }
    producer.join();
    consume();
    EXPECT_TRUE(monotonic);
    EXPECT_TRUE(only_unseeable_trades_left_out);
    EXPECT_EQ(last_depth, count);
    EXPECT_EQ(last_trade, count);
}

// The tape as the page draws it from the trades it is handed in order: newest first, at most a
// tape's length, each row coloured against the last earlier trade that had a price.
std::vector<std::pair<int, std::string>> tape_of(const std::vector<nlohmann::json>& trades) {
    std::vector<std::pair<int, std::string>> rows;
    std::optional<double> last;
    for (const auto& t : trades) {
        std::string colour = "flat";
        if (t.at("price").is_number()) {
            const double price = t.at("price");
            if (last && price != *last) {
                colour = price > *last ? "up" : "down";
            }
            last = price;
        }
        rows.emplace_back(t.at("size").get<int>(), colour);
    }
    std::reverse(rows.begin(), rows.end());
    rows.resize(std::min(rows.size(), events::tape_rows));
    return rows;
}

nlohmann::json priced_trade(int n, std::optional<double> price) {
    return {{"time", "14:50:00"},
            {"price", price ? nlohmann::json(*price) : nlohmann::json()},
            {"size", n},
            {"exchange", "ARCA"}};
}

// While no page takes them, trades wait only as many as the tape shows (and the one to colour
// the oldest against), and the page draws from them exactly the tape it would have drawn from
// all of them; the other events keep their order around them.
TEST(EventOutbox, TradesWaitOnlyAsManyAsTheTapeShowsAndDrawTheSameTape) {
    const auto rising = [](int n) { return std::optional<double>(10.0 + n / 100.0); };
    struct Case {
        const char* what;
        int count;
        std::function<std::optional<double>(int)> price;
    };
    const std::vector<Case> cases = {
        {"fewer than a tape", 150, rising},
        {"exactly a tape and one", 201, rising},
        {"rising and falling prices", 1000, [](int n) { return 10.0 + (n * 7 % 13) / 100.0; }},
        {"no price at all", 700, [](int) { return std::optional<double>(); }},
        // The last price before the kept trades lies far back among those let go.
        {"a long run without prices", 1000,
         [](int n) { return n < 300 ? std::optional<double>(10.0 + n % 3) : std::nullopt; }},
        // The oldest priced trade kept must be coloured against the last priced one let go
        // (down from 12), not against what the page showed before (up from 8).
        {"prices only now and then", 1000,
         [](int n) {
             return n % 37 == 0 ? std::optional<double>((n / 37) % 2 ? 12.0 : 9.0) : std::nullopt;
         }},
    };
    for (const auto& c : cases) {
        // The page already shows earlier trades, whose last price colours the next one.
        std::vector<nlohmann::json> shown = {priced_trade(-2, 10.0), priced_trade(-1, 8.0)};
        std::vector<nlohmann::json> sent;
        EventOutbox outbox;
        for (int n = 0; n < c.count; ++n) {
            sent.push_back(priced_trade(n, c.price(n)));
            outbox.push(events::trade_update, sent.back().dump());
            if (n % 100 == 50) {
                outbox.push(events::depth_update, depth(n));
                outbox.push(events::connection_status, nlohmann::json{{"n", n}}.dump());
            }
        }
        ASSERT_TRUE(outbox.page_ready()) << c.what;
        auto batch = outbox.take();
        ASSERT_TRUE(batch) << c.what;
        std::vector<nlohmann::json> taken;
        std::vector<int> statuses;
        for (const auto& [name, payload] : parse(*batch)) {
            if (name == "trade-update") {
                taken.push_back(payload);
            } else if (name == "connection-status") {
                statuses.push_back(payload.at("n"));
            }
        }
        EXPECT_LE(taken.size(), events::tape_rows + 1) << c.what;
        auto with_shown = [&](const std::vector<nlohmann::json>& trades) {
            auto all = shown;
            all.insert(all.end(), trades.begin(), trades.end());
            return tape_of(all);
        };
        EXPECT_EQ(with_shown(taken), with_shown(sent)) << c.what;
        std::vector<int> expected_statuses;
        for (int n = 50; n < c.count; n += 100) {
            expected_statuses.push_back(n);
        }
        EXPECT_EQ(statuses, expected_statuses) << c.what;
    }
}

TEST(Rendering, SoftwareRenderersAreKnownByName) {
    for (const char* name :
         {"llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Software Rasterizer", "swrast"}) {
        EXPECT_TRUE(is_software_renderer(name)) << name;
    }
    for (const char* name : {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "AMD Radeon RX 6600",
                             "NVIDIA GeForce RTX 3060/PCIe/SSE2", ""}) {
        EXPECT_FALSE(is_software_renderer(name)) << name;
    }
}

TEST(Rendering, CompositingGoesOffOnlyForSoftwareGlAndNeverAgainstTheUsersSetting) {
    const std::optional<std::string> software = "llvmpipe (LLVM 15.0.6, 256 bits)";
    const std::optional<std::string> gpu = "AMD Radeon RX 6600";
    struct Case {
        std::optional<std::string_view> user;
        std::optional<std::string> renderer;
        bool disable;
        const char* reason_has;
    };
    const Case cases[] = {
        {std::nullopt, software, true, "compositing turned off"},
        {std::nullopt, gpu, false, "default compositing kept"},
        {std::nullopt, std::nullopt, false, "unknown"},
        {"0", software, false, "WEBKIT_DISABLE_COMPOSITING_MODE=0 set by the user"},
        {"", software, false, "set by the user"},
        {"1", gpu, false, "WEBKIT_DISABLE_COMPOSITING_MODE=1 set by the user"},
    };
    for (const auto& c : cases) {
        auto choice = choose_rendering(c.user, c.renderer);
        EXPECT_EQ(choice.disable_compositing, c.disable) << choice.reason;
        EXPECT_NE(choice.reason.find(c.reason_has), std::string::npos) << choice.reason;
    }
}

TEST(Rendering, TheUsersOwnSettingIsLeftAsItIsAtStart) {
    ASSERT_EQ(setenv(compositing_variable, "0", 1), 0);
    choose_rendering_at_start();
    EXPECT_STREQ(std::getenv(compositing_variable), "0");
    unsetenv(compositing_variable);
}

std::size_t threads_of_this_process() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                      std::filesystem::directory_iterator{}));
}

// The environment is set while the program has one thread: the GL probe, whose drivers start
// threads of their own, runs in a child process and leaves none behind here, whatever it starts,
// however it ends.
TEST(Rendering, TheGlProbeRunsApartAndLeavesNoThreadHere) {
    ASSERT_EQ(threads_of_this_process(), 1u);
    const auto with_a_thread = [] {
        std::thread([] { pause(); }).detach();
        return std::optional<std::string>("llvmpipe (LLVM 15.0.7, 256 bits)");
    };
    EXPECT_EQ(run_apart(with_a_thread, std::chrono::seconds(20)),
              "llvmpipe (LLVM 15.0.7, 256 bits)");
    EXPECT_EQ(run_apart([] { return std::optional<std::string>(); }, std::chrono::seconds(20)),
              std::nullopt);
    EXPECT_EQ(run_apart(
                  []() -> std::optional<std::string> {
                      raise(SIGKILL);
                      return "never";
                  },
                  std::chrono::seconds(20)),
              std::nullopt);
    // A driver that never answers is given up at the limit.
    EXPECT_EQ(run_apart(
                  []() -> std::optional<std::string> {
                      for (;;) pause();
                  },
                  std::chrono::milliseconds(50)),
              std::nullopt);
    // The real probe, whatever this machine's GL stack is.
    const auto renderer = run_apart(&probe_gl_renderer, std::chrono::seconds(20));
    EXPECT_TRUE(!renderer || !renderer->empty());
    EXPECT_EQ(threads_of_this_process(), 1u);
}

TEST(Collector, WholeHeapCollectionsUnlessTheUserChoseTheWay) {
    using Settings = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::optional<std::string_view> generational;
        std::optional<std::string_view> heap_size;
        Settings to_set;
        const char* reason_has;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt,
         Settings{{"JSC_useGenerationalGC", "0"}, {"JSC_largeHeapSize", "4194304"}},
         "collected whole every time"},
        {"1", std::nullopt, Settings{}, "JSC_useGenerationalGC=1 set by the user, kept"},
        {"0", "33554432", Settings{}, "JSC_useGenerationalGC=0 set by the user, kept"},
        {"", std::nullopt, Settings{}, "set by the user, kept"},
        {std::nullopt, "8388608", Settings{{"JSC_useGenerationalGC", "0"}},
         "JSC_largeHeapSize=8388608 set by the user, kept"},
    };
    for (const auto& c : cases) {
        auto choice = choose_collector(c.generational, c.heap_size);
        EXPECT_EQ(choice.to_set, c.to_set) << choice.reason;
        EXPECT_NE(choice.reason.find(c.reason_has), std::string::npos) << choice.reason;
    }
}

TEST(Collector, TheUsersOwnSettingsAreLeftAsTheyAreAtStart) {
    ASSERT_EQ(setenv(generational_variable, "1", 1), 0);
    ASSERT_EQ(unsetenv(heap_size_variable), 0);
    choose_collector_at_start();
    EXPECT_STREQ(std::getenv(generational_variable), "1");
    EXPECT_EQ(std::getenv(heap_size_variable), nullptr);

    ASSERT_EQ(unsetenv(generational_variable), 0);
    ASSERT_EQ(setenv(heap_size_variable, "8388608", 1), 0);
    choose_collector_at_start();
    EXPECT_STREQ(std::getenv(generational_variable), "0");
    EXPECT_STREQ(std::getenv(heap_size_variable), "8388608");
    unsetenv(generational_variable);
    unsetenv(heap_size_variable);
}

}  // namespace
}  // namespace tavrin::gui
