// The waiting primitives under the feed: a wake-up must survive a cancelled wait, a queue wakes
// its consumer once per batch and holds its producer back when full, and a lock waiter that is
// cancelled must neither own the lock nor block those behind it.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "async_mutex.hpp"
#include "bounded_queue.hpp"
#include "support.hpp"

namespace tavrin::gui::test {
namespace {

using asio::experimental::as_tuple;

// The sequence that lost wake-ups with Asio 1.22's channel: a wait is cancelled, a notification
// comes before the next wait starts, then the next wait begins.
TEST(Signal, NotificationBetweenACancelledWaitAndTheNextIsKept) {
    asio::io_context io;
    tavrin::detail::Signal signal(io.get_executor());
    asio::cancellation_signal cancel;
    bool first_done = false;
    signal.async_wait(asio::bind_cancellation_slot(
        cancel.slot(), [&](asio::error_code, bool) { first_done = true; }));
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(first_done);

    signal.notify();
    bool second_done = false;
    signal.async_wait([&](asio::error_code ec, bool) { second_done = !ec; });
    io.restart();  // the context stopped when it ran out of work
    io.poll();
    EXPECT_TRUE(second_done);
}

TEST(Signal, NotificationsBeforeAWaitCoalesce) {
    asio::io_context io;
    tavrin::detail::Signal signal(io.get_executor());
    signal.notify();
    signal.notify();
    int woken = 0;
    signal.async_wait([&](asio::error_code, bool) { ++woken; });
    signal.async_wait([&](asio::error_code, bool) { ++woken; });
    io.poll();
    EXPECT_EQ(woken, 1);
}

// A batch wakes the consumer once, however many records it holds; the bound counts records, a
// batch is never split, and a producer that finds the queue full waits until a take makes room.
TEST(BoundedQueue, OneWakeUpPerBatchAndAWaitForRoomWhenFull) {
    asio::io_context io;
    auto [tx, rx] = make_bounded_queue<int>(io.get_executor(), 3);
    using Push = QueueSender<int>::Push;
    int woken = 0;
    const auto wait_ready = [&, &rx = rx] {
        rx.async_wait_ready([&](asio::error_code, bool) { ++woken; });
    };
    const auto poll = [&] {
        io.restart();
        io.poll();
    };

    wait_ready();
    std::vector<int> first{1, 2};
    ASSERT_EQ(tx.try_push(first), Push::queued);
    poll();
    EXPECT_EQ(woken, 1);
    std::vector<int> second{3, 4};  // fewer than three wait: accepted whole, past the bound
    ASSERT_EQ(tx.try_push(second), Push::queued);
    EXPECT_EQ(rx.size(), 4u);

    std::vector<int> third{5};
    ASSERT_EQ(tx.try_push(third), Push::full);
    EXPECT_EQ(third, std::vector<int>{5});  // a refused batch is left to the caller
    std::optional<bool> sent;
    asio::co_spawn(io, tx.send(third), [&](std::exception_ptr, bool ok) { sent = ok; });
    poll();
    EXPECT_FALSE(sent.has_value());

    std::vector<int> taken;
    for (std::vector<int> batch; rx.try_receive(batch) == QueueStatus::item;) {
        taken.insert(taken.end(), batch.begin(), batch.end());
        poll();
    }
    EXPECT_EQ(sent, true);
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4, 5}));
}

// Letting go runs the producer's hook once, at once or when it is set later; ending the stream
// drops the hook unrun.
TEST(BoundedQueue, ReleaseHookRunsOnceAndEndDropsIt) {
    asio::io_context io;
    int runs = 0;
    {
        auto [tx, rx] = make_bounded_queue<int>(io.get_executor());
        tx.on_release([&] { ++runs; });
        rx.release();
        EXPECT_EQ(runs, 1);
        std::vector<int> late{1};
        EXPECT_EQ(tx.try_push(late), QueueSender<int>::Push::released);
        tx.on_release([&] { ++runs; });  // already let go: runs here
        EXPECT_EQ(runs, 2);
    }
    auto held = std::make_shared<int>(0);
    auto [tx, rx] = make_bounded_queue<int>(io.get_executor());
    tx.on_release([&runs, held] { ++runs; });
    tx.end();
    EXPECT_EQ(held.use_count(), 1);  // whatever the hook kept alive is let go with the stream
    rx.release();
    EXPECT_EQ(runs, 2);
}

TEST(AsyncMutex, CancelledWaiterNeitherOwnsNorBlocks) {
    Runtime rt;
    AsyncMutex mutex(rt.executor());
    auto held = rt.run(mutex.lock());

    // Two waiters queue behind the holder; the first is cancelled while it waits.
    asio::cancellation_signal cancel;
    std::promise<bool> first;
    std::promise<void> second;
    auto strand = asio::make_strand(rt.executor());
    asio::co_spawn(
        strand, mutex.lock(),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, AsyncMutex::Guard) {
            first.set_value(e != nullptr);
        }));
    asio::co_spawn(strand, mutex.lock(), [&](std::exception_ptr, AsyncMutex::Guard g) {
        second.set_value();
        g.unlock();
    });
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto first_result = first.get_future();
    ASSERT_EQ(first_result.wait_for(deadline), std::future_status::ready);
    EXPECT_TRUE(first_result.get());  // ended by the cancellation, without the lock

    held.unlock();
    auto second_done = second.get_future();
    EXPECT_EQ(second_done.wait_for(deadline), std::future_status::ready);
    // And the lock is free again afterwards.
    auto again = rt.run(mutex.lock());
    again.unlock();
}

}  // namespace
}  // namespace tavrin::gui::test
