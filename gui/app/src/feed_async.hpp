#pragma once
// Small pieces of Asio the feed's tasks share: a cancellation check, the token that keeps a
// parallel wait on the waiting task's strand, a value handed between tasks, and work run outside
// the caller's cancellation.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::gui {

inline constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

inline asio::awaitable<bool> cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

// The token for each operation of a parallel group: the operation completes on `strand`, the
// waiting task's own. The group cancels the other operations from inside the first one's
// completion, and an Asio cancellation must not run on one thread while the operation it cancels
// ends on another. A queue's readiness completes on its producer's strand: unbound, it once
// cancelled the ticker's coroutine while that coroutine was ending on the loop's strand, and the
// viewer crashed.
template <class Strand>
auto group_member_on(const Strand& strand) {
    return asio::bind_executor(strand, asio::experimental::deferred);
}

// A value handed once from one task to another that may run on another thread. The wait ends
// at once when the waiting task is cancelled, with nothing.
template <class T>
class OneShot {
public:
    explicit OneShot(const asio::any_io_executor& ex) : done_(ex, 1) {}

    // Later values are ignored.
    void set(T value) {
        {
            std::lock_guard lock(mutex_);
            if (value_) {
                return;
            }
            value_.emplace(std::move(value));
        }
        done_.try_send(asio::error_code{}, true);
    }

    // The wait as an operation, for racing it against another; `take` then has the value.
    template <class Token>
    auto async_wait(Token&& token) {
        return done_.async_receive(std::forward<Token>(token));
    }
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }

    asio::awaitable<std::optional<T>> wait() {
        auto [ec, unused] = co_await done_.async_receive(as_tuple_awaitable);
        (void)ec;
        (void)unused;
        std::lock_guard lock(mutex_);
        co_return std::move(value_);
    }

private:
    std::mutex mutex_;
    std::optional<T> value_;
    // A lone error_code signature is ambiguous among Asio 1.22's channel traits.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> done_;
};

// Runs `work` on `ex`, outside the caller's cancellation, and waits for its result. The gateway
// client's work runs on the connection's strand, where a cancellation emitted from the caller's
// thread must not reach; a cancelled caller stops waiting at once and tells the work to stop by
// other means (a stop request, letting go of the connection).
template <class T>
asio::awaitable<std::optional<T>> await_detached(const asio::any_io_executor& ex,
                                                 asio::awaitable<T> work) {
    auto result = std::make_shared<OneShot<T>>(ex);
    asio::co_spawn(
        ex,
        [result, work = std::move(work)]() mutable -> asio::awaitable<void> {
            result->set(co_await std::move(work));
        },
        asio::detached);
    co_return co_await result->wait();
}

}  // namespace tavrin::gui
