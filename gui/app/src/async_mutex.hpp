#pragma once
// Awaitable locks for state shared by tasks on the worker pool. A task waiting for a lock is
// suspended rather than blocking a worker thread, so a slow holder (a feed start waiting on the
// gateway) never starves the pool. Waiters are served in arrival order.
//
// A waiting task that is cancelled leaves the queue of waiters with Asio's operation_aborted,
// which ends that task; it never ends up owning the lock.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace tavrin::gui {

class AsyncMutex {
public:
    explicit AsyncMutex(const asio::any_io_executor& ex) : token_(ex, 1) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    class [[nodiscard]] Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }

        void unlock() noexcept {
            if (owner_) {
                std::exchange(owner_, nullptr)->release();
            }
        }

    private:
        AsyncMutex* owner_ = nullptr;
    };

    // Holding the lock means having put the one token into a channel of capacity one; the next
    // waiter's send completes when the holder takes the token back out.
    asio::awaitable<Guard> lock() {
        co_await token_.async_send(asio::error_code{}, true, asio::use_awaitable);
        co_return Guard(this);
    }

private:
    void release() noexcept {
        token_.try_receive([](asio::error_code, bool) {});
    }

    asio::experimental::concurrent_channel<void(asio::error_code, bool)> token_;
};

// A value that is only reached through its own AsyncMutex.
template <class T>
class Guarded {
public:
    template <class... A>
    explicit Guarded(const asio::any_io_executor& ex, A&&... init)
        : mutex_(ex), value_(std::forward<A>(init)...) {}

    class [[nodiscard]] Locked {
    public:
        Locked(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }

    private:
        AsyncMutex::Guard guard_;
        T* value_;
    };

    asio::awaitable<Locked> lock() {
        auto guard = co_await mutex_.lock();
        co_return Locked(std::move(guard), &value_);
    }

    asio::awaitable<T> get() {
        auto locked = co_await lock();
        co_return *locked;
    }

    // Taken by reference: GCC 12 destroys a temporary passed by value to a coroutine twice.
    // The caller's co_await keeps the referenced value alive until the assignment is done.
    template <class U>
    asio::awaitable<void> set(U&& value) {
        auto locked = co_await lock();
        *locked = std::forward<U>(value);
    }

    // Moves the value out, leaving a default-constructed one behind.
    asio::awaitable<T> take() {
        auto locked = co_await lock();
        co_return std::exchange(*locked, T{});
    }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace tavrin::gui
