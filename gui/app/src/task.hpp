#pragma once
// A handle to a task spawned on its own strand, so that it can be cancelled and awaited from
// any other task. Cancellation is delivered on the task's strand: Asio's per-operation
// cancellation must not race with the task's own resumption.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "bounded_queue.hpp"

namespace tavrin::gui {

class TaskHandle {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    TaskHandle() = default;

    // Runs `task` on `strand`. An exception leaving the task other than its own cancellation is
    // a bug and ends the process.
    static TaskHandle spawn(const Strand& strand, asio::awaitable<void> task) {
        auto state = std::make_shared<State>(strand);
        asio::co_spawn(strand, std::move(task),
                       asio::bind_cancellation_slot(state->cancel.slot(),
                                                    [state](const std::exception_ptr& error) {
                                                        state->finish();
                                                        rethrow_unless_cancelled(error);
                                                    }));
        TaskHandle handle;
        handle.state_ = std::move(state);
        return handle;
    }

    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

    bool finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    // Requests cancellation and waits until the task has ended, whichever way it ends.
    asio::awaitable<void> cancel_and_wait() {
        auto state = state_;
        asio::dispatch(state->strand,
                       [state] { state->cancel.emit(asio::cancellation_type::terminal); });
        co_await wait();
    }

    asio::awaitable<void> wait() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->finished) {
                    co_return;
                }
            }
            co_await state->done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
    }

private:
    struct State {
        explicit State(Strand s) : strand(std::move(s)), done(strand.get_inner_executor()) {}
        void finish() {
            {
                std::lock_guard lock(mutex);
                finished = true;
            }
            done.notify();
        }
        Strand strand;
        asio::cancellation_signal cancel;
        std::mutex mutex;
        bool finished = false;
        tavrin::detail::Signal done;
    };

    static void rethrow_unless_cancelled(const std::exception_ptr& error) {
        if (!error) {
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::system_error& e) {
            if (e.code() == asio::error::operation_aborted ||
                e.code() == asio::experimental::error::channel_cancelled) {
                return;
            }
            throw;
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace tavrin::gui
