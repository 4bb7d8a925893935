// Delivery of events to the page when it falls behind, and the start-up choices of drawing mode
// and of the way the page's heap is collected.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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

// A producer on another thread against a slow page: the page sees every trade once, in order,
// and snapshots only ever newer than the last one it saw, ending with the newest.
TEST(EventOutbox, UnderConcurrencyTradesAreAllKeptInOrderAndSnapshotsNeverGoBack) {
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
    auto consume = [&] {
        while (auto batch = outbox.take()) {
            int depths_in_batch = 0;
            for (const auto& [name, payload] : parse(*batch)) {
                if (name == "depth-update") {
                    ++depths_in_batch;
                    int n = payload.at("update_count");
                    monotonic = monotonic && n > last_depth;
                    last_depth = n;
                } else {
                    int n = payload.at("size");
                    monotonic = monotonic && n == last_trade + 1;
                    last_trade = n;
                }
            }
            monotonic = monotonic && depths_in_batch <= 1;
            outbox.delivered();
        }
    };
    while (!done) {
        consume();
    }
    producer.join();
    consume();
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(last_depth, count);
    EXPECT_EQ(last_trade, count);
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
