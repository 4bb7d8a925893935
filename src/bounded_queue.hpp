#pragma once
// A bounded first-in-first-out queue of record batches between one producer and one consumer
// that may run on different threads. A batch is everything the producer had in hand at once (all
// that one socket read delivered), so the consumer's thread is woken once per batch, not once per
// record. The bound counts records: a batch is accepted while fewer than `capacity` records wait,
// otherwise the producer waits; nothing is dropped or split.
//
// Waiting is split from taking: the consumer awaits readiness (`async_wait_ready`) and then takes
// with `try_receive`. A readiness wait can be cancelled or lose a race against other sources (a
// timer, the task's cancellation) without a batch ever being taken and thrown away, which a
// cancelled "receive" cannot promise.
//
// Each side owns its end; destroying the receiver lets go of the queue (the producer's pending
// and later sends fail, and its release hook runs), destroying the sender ends the stream (the
// consumer drains what is queued and then sees `closed`).
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tavrin {

// Why a stream ended, as its producer tells its consumer; empty when the producer gave no reason.
struct QueueEnd {
    std::error_code code;
    std::string reason;
    friend bool operator==(const QueueEnd&, const QueueEnd&) = default;
};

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
        if (!channel_.try_send(asio::error_code{}, true) && !channel_.ready()) {
            missed_ = true;
        }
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

template <class Record>
struct QueueState {
    QueueState(const asio::any_io_executor& ex, std::size_t cap)
        : capacity(cap), data_ready(ex), room_ready(ex) {}

    std::mutex mutex;
    std::deque<std::vector<Record>> batches;
    std::size_t records = 0;  // in all queued batches
    std::size_t capacity;
    bool ended = false;     // the producer has gone
    QueueEnd end;           // why, as the producer said
    bool released = false;  // the consumer has gone
    std::function<void()> on_release;
    Signal data_ready;
    Signal room_ready;
};

}  // namespace detail

enum class QueueStatus { item, empty, closed };

template <class Record>
class QueueSender {
public:
    using Batch = std::vector<Record>;

    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<detail::QueueState<Record>> state)
        : state_(std::move(state)) {}
    QueueSender(QueueSender&&) noexcept = default;
    QueueSender& operator=(QueueSender&& other) noexcept {
        if (this != &other) {
            end();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~QueueSender() { end(); }

    // Queues the batch and wakes the consumer if there is room. On `full` the batch is left
    // untouched; on `released` it is discarded, as nobody can read it. An empty batch is
    // queued as nothing.
    enum class Push { queued, full, released };
    Push try_push(Batch& batch) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->released) {
                return Push::released;
            }
            if (batch.empty()) {
                return Push::queued;
            }
            if (state_->records >= state_->capacity) {
                return Push::full;
            }
            state_->records += batch.size();
            state_->batches.push_back(std::move(batch));
        }
        state_->data_ready.notify();
        return Push::queued;
    }

    // Waits for room, then queues the batch. False when the consumer has let go (the batch is
    // then discarded).
    asio::awaitable<bool> send(Batch batch) {
        for (;;) {
            switch (try_push(batch)) {
                case Push::queued:
                    co_return true;
                case Push::released:
                    co_return false;
                case Push::full:
                    break;
            }
            co_await state_->room_ready.async_wait(
                asio::experimental::as_tuple(asio::use_awaitable));
        }
    }

    // Runs `hook` once when the consumer lets go, on the consumer's thread (or here and now if
    // it already has). Ending the stream drops the hook: there is nothing left to let go of.
    void on_release(std::function<void()> hook) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->released) {
                state_->on_release = std::move(hook);
                return;
            }
        }
        hook();
    }

    bool released() const {
        std::lock_guard lock(state_->mutex);
        return state_->released;
    }

    // Why the stream ends, for the consumer to read once it finds the queue closed. The stream
    // itself ends when the sender goes: a send waiting for room may still hold it.
    void set_end(QueueEnd end) {
        std::lock_guard lock(state_->mutex);
        state_->end = std::move(end);
    }

    // Ends the stream; the consumer still receives what is queued.
    void end() {
        if (!state_) {
            return;
        }
        std::function<void()> hook;
        {
            std::lock_guard lock(state_->mutex);
            state_->ended = true;
            hook = std::move(state_->on_release);
        }
        state_->data_ready.notify();
        state_.reset();
    }

private:
    std::shared_ptr<detail::QueueState<Record>> state_;
};

template <class Record>
class QueueReceiver {
public:
    using Batch = std::vector<Record>;

    QueueReceiver() = default;
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<Record>> state)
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

    // Takes the oldest batch if there is one; `closed` once the producer has ended and
    // everything queued has been taken.
    QueueStatus try_receive(Batch& out) {
        bool had_no_room = false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->batches.empty()) {
                return state_->ended ? QueueStatus::closed : QueueStatus::empty;
            }
            had_no_room = state_->records >= state_->capacity;
            out = std::move(state_->batches.front());
            state_->batches.pop_front();
            state_->records -= out.size();
        }
        // The producer only ever waits for room after finding the queue full, so only the
        // take that ends a full spell has anyone to wake; the others skip a cross-thread signal.
        if (had_no_room) {
            state_->room_ready.notify();
        }
        return QueueStatus::item;
    }

    // Completes (with an error_code that can be ignored) when a batch or the end may have
    // arrived since the last try_receive. Spurious completions are allowed; callers re-check.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        return state_->data_ready.async_wait(std::forward<Token>(token));
    }

    // Convenience for consumers that wait on nothing else: the next batch, or nullopt at the end.
    asio::awaitable<std::optional<Batch>> receive() {
        for (;;) {
            Batch batch;
            switch (try_receive(batch)) {
                case QueueStatus::item:
                    co_return std::optional<Batch>(std::move(batch));
                case QueueStatus::closed:
                    co_return std::nullopt;
                case QueueStatus::empty:
                    break;
            }
            co_await async_wait_ready(asio::experimental::as_tuple(asio::use_awaitable));
        }
    }

    // Why the stream ended; meaningful once try_receive has said `closed`.
    QueueEnd end() const {
        std::lock_guard lock(state_->mutex);
        return state_->end;
    }

    // Records queued.
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->records;
    }

    // Lets go of the queue: the producer's sends fail from now on and its release hook runs.
    void release() {
        if (!state_) {
            return;
        }
        std::function<void()> hook;
        {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
            state_->batches.clear();
            state_->records = 0;
            hook = std::move(state_->on_release);
        }
        state_->room_ready.notify();
        state_.reset();
        if (hook) {
            hook();
        }
    }

    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

private:
    std::shared_ptr<detail::QueueState<Record>> state_;
};

// Records that may wait before the producer does: about what the gateway sends a busy book in a
// few milliseconds, and at most this plus one read's worth in memory.
inline constexpr std::size_t default_queue_capacity = 1000;

template <class Record>
std::pair<QueueSender<Record>, QueueReceiver<Record>> make_bounded_queue(
    const asio::any_io_executor& ex, std::size_t capacity = default_queue_capacity) {
    auto state = std::make_shared<detail::QueueState<Record>>(ex, capacity);
    return {QueueSender<Record>(state), QueueReceiver<Record>(std::move(state))};
}

}  // namespace tavrin
