// The waiting primitives under the feed: a wake-up must survive a cancelled wait, a queue's
// batched wake-ups must never leave its consumer asleep on queued items, and a lock waiter that
// is cancelled must neither own the lock nor block those behind it.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include <exception>
#include <optional>
#include <vector>

#include "async_mutex.hpp"
#include "bounded_queue.hpp"
#include "stop_signal.hpp"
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

// Items queued with try_push wake the consumer at the flush; a producer that finds the queue
// full wakes it before waiting for room, or both sides would wait for ever.
TEST(BoundedQueue, BatchedItemsWakeTheConsumerAtTheFlushAndBeforeAWaitForRoom) {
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
    for (int v : {1, 2}) {
        ASSERT_EQ(tx.try_push(v), Push::queued);
    }
    poll();
    EXPECT_EQ(woken, 0);
    tx.flush();
    poll();
    EXPECT_EQ(woken, 1);

    int third = 3;
    ASSERT_EQ(tx.try_push(third), Push::queued);
    int fourth = 4;
    ASSERT_EQ(tx.try_push(fourth), Push::full);
    EXPECT_EQ(fourth, 4);  // a refused value is left to the caller
    wait_ready();
    std::optional<bool> sent;
    asio::co_spawn(io, tx.send(fourth), [&](std::exception_ptr, bool ok) { sent = ok; });
    poll();
    EXPECT_EQ(woken, 2);  // told of the unflushed third item before the producer waits
    EXPECT_FALSE(sent.has_value());

    std::vector<int> taken;
    for (int v = 0; rx.try_receive(v) == QueueStatus::item;) {
        taken.push_back(v);
        poll();
    }
    EXPECT_EQ(sent, true);
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4}));
}

TEST(StopSignal, ValueAndSenderLifetime) {
    asio::io_context io;
    auto sender = std::make_unique<StopSender>();
    EXPECT_FALSE(sender->has_receivers());
    EXPECT_FALSE(sender->send(true));  // nobody to tell
    auto late = sender->subscribe(io.get_executor());
    EXPECT_TRUE(late.stop_requested());  // a value sent earlier is still seen

    StopSender fresh;
    auto rx = fresh.subscribe(io.get_executor());
    EXPECT_FALSE(rx.stop_requested());
    EXPECT_TRUE(fresh.send(false));
    EXPECT_FALSE(rx.stop_requested());
    bool woken = false;
    rx.async_wait_changed([&](asio::error_code, bool) { woken = true; });
    io.restart();
    io.poll();
    EXPECT_TRUE(woken);  // a change to false still wakes; the loop re-reads and goes on

    {
        StopSender dropped;
        auto orphan = dropped.subscribe(io.get_executor());
        EXPECT_FALSE(orphan.stop_requested());
        dropped = StopSender();  // the old sender goes away without sending
        EXPECT_TRUE(orphan.stop_requested());
    }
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
