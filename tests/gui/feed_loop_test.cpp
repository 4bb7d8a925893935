// The two publishing loops, driven with queues and ticks held by the test.
#include <gtest/gtest.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "bounded_queue.hpp"
#include "commands.hpp"
#include "feed.hpp"
#include "feed_async.hpp"
#include "ibkr/error.hpp"
#include "support.hpp"

namespace tavrin::gui::test {
namespace {

DepthUpdate bid(std::int32_t position, double price, std::int64_t size, std::string mm = "ARCA") {
    return {position, std::move(mm), DepthOperation::Insert, Side::Bid, price, size};
}
DepthUpdate ask(std::int32_t position, double price, std::int64_t size, std::string mm = "ARCA") {
    return {position, std::move(mm), DepthOperation::Insert, Side::Ask, price, size};
}

asio::awaitable<std::uint64_t> update_count(SharedState state) {
    auto book = co_await state->book.lock();
    co_return book->update_count();
}

// How a loop ended, kept for the test to read after the task's end.
using LoopEnd = std::shared_ptr<std::optional<QueueEnd>>;

asio::awaitable<void> keeping_end(asio::awaitable<std::optional<QueueEnd>> loop, LoopEnd end) {
    *end = co_await std::move(loop);
}

// Coroutine arguments are built as named values first: GCC 12 destroys a temporary argument of
// a coroutine twice.
TaskHandle spawn_depth_loop(const asio::any_io_executor& ex,
                            const std::shared_ptr<RecordingShell>& shell, const SharedState& state,
                            ibkr::DepthReceiver rx,
                            LoopEnd end = std::make_shared<std::optional<QueueEnd>>(),
                            bool rebuilds_book = false) {
    auto strand = asio::make_strand(ex);
    AppHandle app = shell;
    auto ticker = shell->make_depth_ticker(strand);
    auto loop = ibkr_background(app, state, std::move(rx), std::move(ticker), rebuilds_book);
    return TaskHandle::spawn(strand, keeping_end(std::move(loop), std::move(end)));
}

TaskHandle spawn_trade_loop(const asio::any_io_executor& ex,
                            const std::shared_ptr<RecordingShell>& shell, ibkr::TradeReceiver rx,
                            LoopEnd end = std::make_shared<std::optional<QueueEnd>>()) {
    auto strand = asio::make_strand(ex);
    AppHandle app = shell;
    auto loop = ibkr_trades_background(app, std::move(rx));
    return TaskHandle::spawn(strand, keeping_end(std::move(loop), std::move(end)));
}

// One depth loop over a queue that the test fills.
class DepthLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        state = std::make_shared<AppState>(rt.executor(), Args{});
        rt.run(state->symbol.set(std::string("ABAT")));
        rt.run(state->connected.set(true));
        auto [tx, rx] = make_bounded_queue<DepthRecord>(rt.executor());
        sender = std::move(tx);
        task = spawn_depth_loop(rt.executor(), shell, state, std::move(rx), end);
        ticks = shell->ticks(0);
    }
    void TearDown() override { rt.run(task.cancel_and_wait()); }

    // One batch, as one read from the gateway delivers it.
    void push(std::vector<DepthRecord> records) {
        ASSERT_TRUE(rt.run(sender.send(std::move(records))));
    }
    // Fires one tick and returns once the loop has handled it and everything queued before it.
    void tick() {
        ticks->tick();
        ASSERT_TRUE(ticks->wait_idle());
    }
    std::vector<Event> depth_updates() { return shell->events_named("depth-update"); }

    Runtime rt;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>(true);
    SharedState state;
    QueueSender<DepthRecord> sender;
    LoopEnd end = std::make_shared<std::optional<QueueEnd>>();
    TaskHandle task;
    std::shared_ptr<ManualTicks> ticks;
};

TEST_F(DepthLoopTest, PublishesOncePerTickOnlyWhenTheBookChanged) {
    tick();  // the timer's first tick comes at once: nothing has changed yet
    EXPECT_TRUE(depth_updates().empty());

    push({bid(0, 10.0, 100), ask(0, 10.5, 200)});
    tick();
    ASSERT_EQ(depth_updates().size(), 1u);
    const auto first = depth_updates()[0].payload;
    EXPECT_EQ(first["update_count"], 2);

    std::vector<DepthRecord> ten;
    for (int i = 0; i < 10; ++i) {
        auto change = bid(0, 10.0, 100 + i);
        change.operation = DepthOperation::Update;
        ten.push_back(change);
    }
    push(std::move(ten));
    tick();
    ASSERT_EQ(depth_updates().size(), 2u);
    EXPECT_EQ(depth_updates()[1].payload["update_count"], 12);
    EXPECT_EQ(depth_updates()[1].payload["bids"][0]["total_size"], 109);

    tick();  // the book stands still
    EXPECT_EQ(depth_updates().size(), 2u);
}

TEST_F(DepthLoopTest, PayloadCarriesTheSnapshotAndStatistics) {
    push({bid(0, 10.0, 100, ""), bid(1, 9.99, 50), bid(2, 9.98, 10), ask(0, 9.95, 70)});
    tick();
    ASSERT_EQ(depth_updates().size(), 1u);
    const auto p = depth_updates()[0].payload;
    EXPECT_EQ(p["bids"].size(), 3u);
    EXPECT_EQ(p["bids"][0]["exchanges"][0][0], "");  // no market maker
    EXPECT_DOUBLE_EQ(p["best_bid"].get<double>(), 10.0);
    EXPECT_DOUBLE_EQ(p["best_ask"].get<double>(), 9.95);
    EXPECT_LT(p["spread"].get<double>(), 0.0);  // crossed book
    EXPECT_TRUE(p["pressure"].is_number());
    EXPECT_TRUE(p["pressure_z"].is_null());  // fewer than five pressures known
}

TEST_F(DepthLoopTest, OneSidedBookHasNullsForTheMissingSide) {
    push({bid(0, 10.0, 100)});
    tick();
    ASSERT_EQ(depth_updates().size(), 1u);
    const auto p = depth_updates()[0].payload;
    EXPECT_TRUE(p["best_ask"].is_null());
    EXPECT_TRUE(p["spread"].is_null());
    EXPECT_EQ(p["asks"], nlohmann::json::array());
}

TEST_F(DepthLoopTest, DepthChangeWhileTheBookStandsStillPublishesExactlyOnce) {
    push({bid(0, 10.0, 1), bid(1, 9.9, 1), bid(2, 9.8, 1), bid(3, 9.7, 1)});
    rt.run(state->depth.set(2));
    tick();
    ASSERT_EQ(depth_updates().size(), 1u);
    EXPECT_EQ(depth_updates()[0].payload["bids"].size(), 2u);

    auto app = std::static_pointer_cast<Shell>(shell);
    ASSERT_TRUE(rt.run(set_depth(app, state, 3)).ok());  // rows 10 suffice: no restart
    tick();
    ASSERT_EQ(depth_updates().size(), 2u);
    EXPECT_EQ(depth_updates()[1].payload["bids"].size(), 3u);
    EXPECT_EQ(depth_updates()[1].payload["update_count"], 4);

    tick();
    EXPECT_EQ(depth_updates().size(), 2u);
}

TEST_F(DepthLoopTest, PageAskingForTheStateGetsTheStandingBookAtTheNextTick) {
    push({bid(0, 10.0, 100), ask(0, 10.5, 200)});
    tick();
    ASSERT_EQ(depth_updates().size(), 1u);  // sent before the page listened, so it was lost

    const auto reported = rt.run(get_state(state));
    EXPECT_TRUE(reported.connected);
    tick();
    ASSERT_EQ(depth_updates().size(), 2u);
    EXPECT_EQ(depth_updates()[1].payload["bids"][0]["total_size"], 100);
    EXPECT_EQ(depth_updates()[1].payload["update_count"], 2);

    tick();  // one publication only
    EXPECT_EQ(depth_updates().size(), 2u);
}

TEST_F(DepthLoopTest, BookResetEmptiesTheBookAndIsPublished) {
    push({bid(0, 10.0, 100), ask(0, 10.5, 200)});
    tick();
    push({BookReset{}});
    tick();
    ASSERT_EQ(depth_updates().size(), 2u);
    const auto p = depth_updates()[1].payload;
    EXPECT_EQ(p["bids"], nlohmann::json::array());
    EXPECT_EQ(p["asks"], nlohmann::json::array());
    EXPECT_TRUE(p["best_bid"].is_null());
    EXPECT_TRUE(p["best_ask"].is_null());
    EXPECT_EQ(p["update_count"], 2);  // a reset is not a depth change
}

// The end of the stream is the feed's to report; the loop publishes the changes it has not
// shown yet (they were live when they came) and hands back why the stream ended.
TEST_F(DepthLoopTest, EndOfTheStreamPublishesTheLastChangesAndSaysWhy) {
    push({bid(0, 10.0, 100)});
    tick();
    push({bid(1, 9.5, 50)});
    sender.set_end({ibkr::Errc::halted, "Market depth data has been HALTED. (code 316)"});
    sender.end();
    rt.run(task.wait());
    const auto events = shell->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].name, "depth-update");
    EXPECT_EQ(events[1].payload["update_count"], 2);
    EXPECT_EQ(events[1].payload["bids"].size(), 2u);
    ASSERT_TRUE(end->has_value());
    EXPECT_EQ(**end,
              (QueueEnd{ibkr::Errc::halted, "Market depth data has been HALTED. (code 316)"}));
}

// A stream that replaces another on the same book: the old rows stay unpublished until the new
// snapshot arrives, which empties the book first; the count carries on.
TEST(DepthLoop, ANewStreamRebuildsTheBookFromItsFirstBatch) {
    Runtime rt;
    auto shell = std::make_shared<RecordingShell>(true);
    auto state = std::make_shared<AppState>(rt.executor(), Args{});
    rt.run([](SharedState s) -> asio::awaitable<void> {
        auto book = co_await s->book.lock();
        book->apply_update(bid(0, 10.0, 100));
        book->apply_update(ask(0, 10.5, 100));
    }(state));
    auto [tx, rx] = make_bounded_queue<DepthRecord>(rt.executor());
    auto task = spawn_depth_loop(rt.executor(), shell, state, std::move(rx),
                                 std::make_shared<std::optional<QueueEnd>>(), true);
    auto ticks = shell->ticks(0);
    state->depth_changed.store(true);  // the page asks for the book meanwhile
    ticks->tick();
    ASSERT_TRUE(ticks->wait_idle());
    EXPECT_TRUE(shell->events().empty());

    ASSERT_TRUE(rt.run(tx.send({bid(0, 9.9, 10)})));
    ticks->tick();
    ASSERT_TRUE(ticks->wait_idle());
    const auto published = shell->events_named("depth-update");
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(
        published[0].payload["bids"],
        nlohmann::json::parse(R"([{"price":9.9,"total_size":10,"exchanges":[["ARCA",10]]}])"));
    EXPECT_EQ(published[0].payload["asks"], nlohmann::json::array());
    EXPECT_EQ(published[0].payload["update_count"], 3);
    rt.run(task.cancel_and_wait());
}

// However long the flood, the ticker is looked at after every batch: a tick that falls due while
// batches are waiting publishes the book as it stands after the first of them.
TEST(DepthLoop, ATickIsServedAfterEveryBatchOfAFlood) {
    Runtime rt;
    auto shell = std::make_shared<RecordingShell>(true);
    auto state = std::make_shared<AppState>(rt.executor(), Args{});
    auto [tx, rx] = make_bounded_queue<DepthRecord>(rt.executor(), 1'000'000);
    constexpr int batches = 50;
    constexpr int per_batch = 100;
    std::vector<DepthRecord> first{bid(0, 10.0, 1)};
    ASSERT_TRUE(rt.run(tx.send(std::move(first))));
    for (int b = 1; b < batches; ++b) {
        std::vector<DepthRecord> batch;
        for (int i = 0; i < per_batch; ++i) {
            auto change = bid(0, 10.0, b * per_batch + i);
            change.operation = DepthOperation::Update;
            batch.emplace_back(change);
        }
        ASSERT_TRUE(rt.run(tx.send(std::move(batch))));
    }
    auto strand = asio::make_strand(rt.executor());
    auto ticks = std::make_shared<ManualTicks>(strand);
    ticks->tick();  // due before the loop has taken anything
    AppHandle app = shell;
    auto loop = ibkr_background(app, state, std::move(rx), std::make_unique<ManualTicker>(ticks));
    auto task = TaskHandle::spawn(
        strand, keeping_end(std::move(loop), std::make_shared<std::optional<QueueEnd>>()));
    ASSERT_TRUE(ticks->wait_idle());
    constexpr int total = 1 + (batches - 1) * per_batch;
    EXPECT_EQ(rt.run(update_count(state)), static_cast<std::uint64_t>(total));  // all applied
    auto published = shell->events_named("depth-update");
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].payload["update_count"], 1);  // after the first batch, not the last
    ticks->tick();
    ASSERT_TRUE(ticks->wait_idle());
    published = shell->events_named("depth-update");
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[1].payload["update_count"], total);
    rt.run(task.cancel_and_wait());
}

// The feed stop cancels the loop: it ends where it is parked, emits nothing, lets go of its queue
// and says so in the log.
TEST(DepthLoop, CancellationEndsALoopParkedOnItsSources) {
    LogCapture log;
    Runtime rt;
    auto shell = std::make_shared<RecordingShell>(true);
    auto state = std::make_shared<AppState>(rt.executor(), Args{});
    auto [tx, rx] = make_bounded_queue<DepthRecord>(rt.executor());
    auto task = spawn_depth_loop(rt.executor(), shell, state, std::move(rx));
    auto ticks = shell->ticks(0);
    ticks->tick();
    ASSERT_TRUE(ticks->wait_idle());
    rt.run(task.cancel_and_wait());
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(tx.released());
    EXPECT_TRUE(shell->events().empty());
    EXPECT_EQ(log.lines("tavrin_gui"),
              std::vector<std::string>{"INFO IBKR background task shutting down"});
}

// A tick that never falls due. Its wait notes, when cancelled, whether the cancellation arrived
// on the loop's strand, and then ends.
class CancelWatchingTicker final : public TickSource {
public:
    explicit CancelWatchingTicker(TaskHandle::Strand strand) : strand_(std::move(strand)) {}

    bool take_due() override { return false; }

    asio::awaitable<void> wait_due() override {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code)>(
            [this](auto handler) {
                using Handler = decltype(handler);
                auto waiting = std::make_shared<std::optional<Handler>>(std::move(handler));
                asio::get_associated_cancellation_slot(**waiting).assign(
                    [this, waiting](asio::cancellation_type) {
                        if (!*waiting) {
                            return;
                        }
                        note(strand_.running_in_this_thread());
                        auto ended = std::move(**waiting);
                        waiting->reset();
                        auto ex = asio::get_associated_executor(ended);
                        asio::post(ex, [ended = std::move(ended)]() mutable {
                            std::move(ended)(asio::error::operation_aborted);
                        });
                    });
                note_parked();
            },
            asio::use_awaitable);
    }

    // Whether each cancellation so far came on the loop's strand, once there are `count`.
    std::vector<bool> cancellations(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, deadline, [&] { return on_strand_.size() >= count; });
        return on_strand_;
    }
    bool wait_parked(int times) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return parked_ >= times; });
    }

private:
    void note(bool on_strand) {
        std::lock_guard lock(mutex_);
        on_strand_.push_back(on_strand);
        changed_.notify_all();
    }
    void note_parked() {
        std::lock_guard lock(mutex_);
        ++parked_;
        changed_.notify_all();
    }

    TaskHandle::Strand strand_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> on_strand_;
    int parked_ = 0;
};

// The queue wakes its consumer on the producer's executor, here the pool itself. The loop's wait
// for the ticker must still be cancelled on the loop's strand: a cancellation run on another
// thread races with the wait's own end there and once crashed the viewer.
TEST(DepthLoop, ABatchCancelsTheTickerWaitOnTheLoopsStrand) {
    Runtime rt;
    auto shell = std::make_shared<RecordingShell>(true);
    auto state = std::make_shared<AppState>(rt.executor(), Args{});
    auto [tx, rx] = make_bounded_queue<DepthRecord>(rt.executor());
    auto strand = asio::make_strand(rt.executor());
    auto ticker = std::make_unique<CancelWatchingTicker>(strand);
    auto* watching = ticker.get();
    AppHandle app = shell;
    auto loop = ibkr_background(app, state, std::move(rx), std::move(ticker));
    auto task = TaskHandle::spawn(
        strand, keeping_end(std::move(loop), std::make_shared<std::optional<QueueEnd>>()));
    for (int batch = 1; batch <= 3; ++batch) {
        ASSERT_TRUE(watching->wait_parked(batch));
        ASSERT_TRUE(rt.run(tx.send({bid(0, 10.0, batch)})));
        EXPECT_EQ(watching->cancellations(batch), std::vector<bool>(batch, true));
    }
    ASSERT_TRUE(watching->wait_parked(4));
    EXPECT_EQ(rt.run(update_count(state)), 3u);
    rt.run(task.cancel_and_wait());
}

TEST(TradeLoop, PassesTradesOnInOrderAndEndsQuietlyWithTheStream) {
    Runtime rt;
    auto shell = std::make_shared<RecordingShell>();
    auto [tx, rx] = make_bounded_queue<ibkr::TradeUpdate>(rt.executor());
    const std::vector<ibkr::TradeUpdate> trades = {
        {"14:03:07", 10.25, 100, "ARCA"}, {"14:03:07", 10.0, 5, ""}, {"14:03:08", 10.5, 1, "IEX"}};
    std::vector<ibkr::TradeUpdate> first(trades.begin(), trades.begin() + 2);
    std::vector<ibkr::TradeUpdate> last(trades.begin() + 2, trades.end());
    ASSERT_TRUE(rt.run(tx.send(std::move(first))));
    ASSERT_TRUE(rt.run(tx.send(std::move(last))));
    tx.set_end({ibkr::Errc::rejected, "Max number of tick-by-tick requests (code 10190)"});
    tx.end();
    auto end = std::make_shared<std::optional<QueueEnd>>();
    auto task = spawn_trade_loop(rt.executor(), shell, std::move(rx), end);
    rt.run(task.wait());
    EXPECT_EQ(*end,
              (QueueEnd{ibkr::Errc::rejected, "Max number of tick-by-tick requests (code 10190)"}));

    const auto events = shell->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(
        events[0].payload,
        nlohmann::json::parse(R"({"time":"14:03:07","price":10.25,"size":100,"exchange":"ARCA"})"));
    EXPECT_EQ(events[1].payload["exchange"], "");
    EXPECT_EQ(events[2].payload["price"], 10.5);
    for (auto& e : events) {
        EXPECT_EQ(e.name, "trade-update");
    }
}

TEST(TradeLoop, CancellationEndsTheLoopAndLetsGoOfTheQueue) {
    Runtime rt;
    auto shell = std::make_shared<RecordingShell>();
    auto [tx, rx] = make_bounded_queue<ibkr::TradeUpdate>(rt.executor());
    auto task = spawn_trade_loop(rt.executor(), shell, std::move(rx));
    rt.run(task.cancel_and_wait());
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(tx.released());
    EXPECT_TRUE(shell->events().empty());
}

asio::awaitable<Result<std::vector<ibkr::TradeUpdate>>> answer_when(
    std::shared_ptr<OneShot<Result<std::vector<ibkr::TradeUpdate>>>> gate) {
    auto answer = co_await gate->wait();
    co_return std::move(*answer);
}

// The tape's start with history, whichever comes first, the answer or the live trades: history
// in one event, then the live trades it did not have, each once; a refusal is a marker, and a
// live stream that ended meanwhile still gets what was held.
TEST(TradeLoop, HistoryComesFirstAndTheLiveTradesItHadAreDrawnOnce) {
    using Answer = Result<std::vector<ibkr::TradeUpdate>>;
    const ibkr::TradeUpdate a{"15:30:00", 10.25, 100, "ARCA", 1736868600};
    const ibkr::TradeUpdate b{"15:30:01", 10.5, 5, "", 1736868601};
    const struct {
        const char* what;
        Answer answer;
        bool stream_ends_first;
        std::vector<std::string> names;
    } cases[] = {
        {"answered", Answer(std::vector{a}), false, {"tape-history", "trade-update"}},
        {"refused, stream ended",
         Answer(Error{"no data (code 162)", ibkr::Errc::rejected}),
         true,
         {"tape-marker", "trade-update", "trade-update"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Runtime rt;
        auto shell = std::make_shared<RecordingShell>();
        auto [tx, rx] = make_bounded_queue<ibkr::TradeUpdate>(rt.executor());
        auto gate = std::make_shared<OneShot<Answer>>(rt.executor());
        auto asked = std::make_shared<std::optional<ibkr::TradeHistoryWindow>>();
        TapeHistory history;
        history.tail = std::make_shared<tape::TapeTail>();
        history.now = 1736868602;
        history.fetch = [gate, asked](ibkr::TradeHistoryWindow window) {
            *asked = window;
            return answer_when(gate);
        };
        const auto tail = history.tail;
        auto strand = asio::make_strand(rt.executor());
        AppHandle app = shell;
        auto end = std::make_shared<std::optional<QueueEnd>>();
        auto loop = ibkr_trades_background(app, std::move(rx), std::move(history));
        auto task = TaskHandle::spawn(strand, keeping_end(std::move(loop), end));
        ASSERT_TRUE(rt.run(tx.send(std::vector{a, b})));
        if (c.stream_ends_first) {
            tx.end();
        }
        gate->set(c.answer);
        if (!c.stream_ends_first) {
            ASSERT_TRUE(shell->wait_for_count("trade-update", 1));
            tx.end();
        }
        rt.run(task.wait());
        EXPECT_EQ(*asked, (ibkr::TradeHistoryWindow{std::nullopt, 1736868602, 200}));
        std::vector<std::string> names;
        for (const auto& e : shell->events()) {
            names.push_back(e.name);
        }
        EXPECT_EQ(names, c.names);
        const auto events = shell->events();
        const auto first =
            c.stream_ends_first
                ? R"json({"time":"15:30:02","text":"Trade history not available: )json"
                  R"json(no data (code 162)"})json"
                : R"json({"trades":[{"time":"15:30:00","price":10.25,"size":100,)json"
                  R"json("exchange":"ARCA"}]})json";
        EXPECT_EQ(events[0].payload, nlohmann::json::parse(first));
        EXPECT_EQ(events.back().payload["price"], 10.5);
        EXPECT_EQ(tail->end(), (tape::TapeEnd{b.unix_time, {b}}));
    }
}

// The pause before each retry after a loss: 1 s, then doubling, never above 30 s.
TEST(FeedRetry, PausesDoubleFromOneSecondUpToThirtySeconds) {
    using std::chrono::milliseconds;
    const FeedTimings timings;
    const std::vector<std::pair<int, milliseconds>> schedule = {
        {0, milliseconds(1'000)},  {1, milliseconds(2'000)},         {2, milliseconds(4'000)},
        {3, milliseconds(8'000)},  {4, milliseconds(16'000)},        {5, milliseconds(30'000)},
        {6, milliseconds(30'000)}, {1'000'000, milliseconds(30'000)}};
    for (const auto& [retries, pause] : schedule) {
        EXPECT_EQ(retry_delay(timings, retries), pause) << retries;
    }
    FeedTimings quick;
    quick.first_retry = milliseconds(20);
    quick.max_retry = milliseconds(50);
    EXPECT_EQ(retry_delay(quick, 1), milliseconds(40));
    EXPECT_EQ(retry_delay(quick, 2), milliseconds(50));
}

TEST(IntervalTicker, MissedTicksAreSkippedNotBurst) {
    using namespace std::chrono;
    using TP = IntervalTicker::Clock::time_point;
    const auto period = milliseconds(100);
    const TP start{};
    EXPECT_EQ(IntervalTicker::next_deadline(start, start, period), start + period);
    EXPECT_EQ(IntervalTicker::next_deadline(start, start + milliseconds(99), period),
              start + period);
    // 350 ms late: the ticks at 100, 200 and 300 are skipped; the next falls at 400.
    EXPECT_EQ(IntervalTicker::next_deadline(start, start + milliseconds(350), period),
              start + milliseconds(400));
    EXPECT_EQ(IntervalTicker::next_deadline(start + period, start, period), start + period);
}

}  // namespace
}  // namespace tavrin::gui::test
