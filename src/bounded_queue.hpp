#pragma once
// A bounded first-in-first-out queue between one producer task and one consumer task that may
// run on different threads. A full queue makes the producer wait; nothing is dropped.
//
// Waiting is split from taking: the consumer awaits readiness (`async_wait_ready`) and then takes
// with `try_receive`. A readiness wait can be cancelled or lose a race against other sources
// (stop signal, timer) without an item ever being taken and thrown away, which a cancelled
// "receive" cannot promise.
//
// Each side owns its end; destroying the receiver lets go of the queue (the producer's pending
// and later sends fail, and `async_wait_released` completes), destroying the sender ends the
// stream (the consumer drains what is queued and then sees `closed`).
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace tavrin {

namespace detail {

// Edge-triggered wake-up that coalesces: several notifications before a wait count as one.
// Safe to notify from any thread; one waiter at a time.
class Signal {
public:
    explicit Signal(const asio::any_io_executor& ex) : channel_(ex, 1) {}

    void notify() {
        std::lock_guard lock(mutex_);
        // Asio 1.22 leaves a buffered channel refusing sends, with nothing buffered, after a
        // waiting receive has been cancelled, until the next receive starts. A notification
        // falling into that window is kept here and handed to that next receive.
        if (!channel_.try_send(asio::error_code{}, true) && !channel_.ready()) missed_ = true;
    }

    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(asio::error_code, bool)>(
            [this](auto handler) {
                std::lock_guard lock(mutex_);
                channel_.async_receive(std::move(handler));
                if (missed_) {
                    missed_ = false;
                    channel_.try_send(asio::error_code{}, true);
                }
            },
            token);
    }

private:
    std::mutex mutex_;
    bool missed_ = false;
    // A lone error_code signature is ambiguous among Asio 1.22's channel traits; the flag
    // carries nothing.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

template <class T>
struct QueueState {
    QueueState(const asio::any_io_executor& ex, std::size_t cap)
        : capacity(cap), data_ready(ex), room_ready(ex), released_signal(ex) {}

    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity;
    bool ended = false;     // the producer has gone
    bool released = false;  // the consumer has gone
    Signal data_ready;
    Signal room_ready;
    Signal released_signal;
};

}  // namespace detail

enum class QueueStatus { item, empty, closed };

template <class T>
class QueueSender {
public:
    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    QueueSender(QueueSender&& other) noexcept
        : state_(std::move(other.state_)), unflushed_(std::exchange(other.unflushed_, false)) {}
    QueueSender& operator=(QueueSender&& other) noexcept {
        if (this != &other) {
            end();
            state_ = std::move(other.state_);
            unflushed_ = std::exchange(other.unflushed_, false);
        }
        return *this;
    }
    ~QueueSender() { end(); }

    // Queues the value at once if there is room, without waking the consumer yet: a producer
    // that has a batch in hand queues all of it and then calls `flush`, so the consumer's
    // thread is woken once per batch rather than once per item. On `full` the value is left
    // untouched; on `released` it is discarded, as nobody can read it.
    enum class Push { queued, full, released };
    Push try_push(T& value) {
        std::lock_guard lock(state_->mutex);
        if (state_->released) return Push::released;
        if (state_->items.size() >= state_->capacity) return Push::full;
        state_->items.push_back(std::move(value));
        unflushed_ = true;
        return Push::queued;
    }

    // Wakes the consumer for what `try_push` has queued since the last wake-up. A producer
    // must flush before it waits for anything, or the consumer may sleep on a full queue.
    void flush() {
        if (!unflushed_) return;
        unflushed_ = false;
        state_->data_ready.notify();
    }

    // Waits for room, then queues the value and wakes the consumer (for anything queued before
    // it too). False when the consumer has let go (the value is then discarded).
    asio::awaitable<bool> send(T value) {
        flush();
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->released) co_return false;
                if (state_->items.size() < state_->capacity) {
                    state_->items.push_back(std::move(value));
                    break;
                }
            }
            co_await state_->room_ready.async_wait(
                asio::experimental::as_tuple(asio::use_awaitable));
        }
        state_->data_ready.notify();
        co_return true;
    }

    // Completes once the consumer has let go of the queue, or as soon as the wait is cancelled,
    // so that a reader can race it against its other sources (`||` of Asio's awaitable
    // operators cancels the loser and waits for it to finish).
    asio::awaitable<void> wait_released() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->released) co_return;
            }
            auto [ec, unused] = co_await state_->released_signal.async_wait(
                asio::experimental::as_tuple(asio::use_awaitable));
            (void)unused;
            if (ec) co_return;
        }
    }

    bool released() const {
        std::lock_guard lock(state_->mutex);
        return state_->released;
    }

    // Ends the stream; the consumer still receives what is queued.
    void end() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->ended = true;
        }
        state_->data_ready.notify();
        state_.reset();
    }

private:
    std::shared_ptr<detail::QueueState<T>> state_;
    bool unflushed_ = false;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state)
        : state_(std::move(state)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~QueueReceiver() { release(); }

    // Takes the oldest item if there is one; `closed` once the producer has ended and
    // everything queued has been taken.
    QueueStatus try_receive(T& out) {
        bool was_full = false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->items.empty()) return state_->ended ? QueueStatus::closed : QueueStatus::empty;
            was_full = state_->items.size() >= state_->capacity;
            out = std::move(state_->items.front());
            state_->items.pop_front();
        }
        // The producer only ever waits for room after finding the queue full, so only the
        // take that ends a full spell has anyone to wake; the others skip a cross-thread signal.
        if (was_full) state_->room_ready.notify();
        return QueueStatus::item;
    }

    // Completes (with an error_code that can be ignored) when an item or the end may have
    // arrived since the last try_receive. Spurious completions are allowed; callers re-check.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        return state_->data_ready.async_wait(std::forward<Token>(token));
    }

    // Convenience for consumers that wait on nothing else: the next item, or nullopt at the end.
    asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            T item;
            switch (try_receive(item)) {
                case QueueStatus::item: co_return std::optional<T>(std::move(item));
                case QueueStatus::closed: co_return std::nullopt;
                case QueueStatus::empty: break;
            }
            co_await async_wait_ready(asio::experimental::as_tuple(asio::use_awaitable));
        }
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    // Lets go of the queue: the producer's sends fail from now on and its release wait ends.
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
            state_->items.clear();
        }
        state_->room_ready.notify();
        state_->released_signal.notify();
        state_.reset();
    }

    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

inline constexpr std::size_t default_queue_capacity = 1000;

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(
    const asio::any_io_executor& ex, std::size_t capacity = default_queue_capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(ex, capacity);
    return {QueueSender<T>(state), QueueReceiver<T>(std::move(state))};
}

}  // namespace tavrin
