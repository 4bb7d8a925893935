#pragma once
// A handle to a task spawned on its own strand, so that it can be cancelled and awaited from
// any other task. Cancellation is Asio's own, delivered on the task's strand: Asio's
// per-operation cancellation must not race with the task's own resumption. The end of the task
// closes a channel, which every later wait sees at once.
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
#include <system_error>
#include <utility>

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
                                                        state->done.close();
                                                        rethrow_unless_cancelled(error);
                                                    }));
        TaskHandle handle;
        handle.state_ = std::move(state);
        return handle;
    }

    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

    bool finished() const { return !state_->done.is_open(); }

    // Asks the task to end; it sees the request at its next wait or check.
    void cancel() const {
        asio::dispatch(state_->strand,
                       [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
    }

    // Completes once the task has ended, whichever way it ends.
    asio::awaitable<void> wait() const {
        auto state = state_;
        auto [ec, unused] = co_await state->done.async_receive(
            asio::experimental::as_tuple(asio::use_awaitable));
        (void)ec;
        (void)unused;
    }

    asio::awaitable<void> cancel_and_wait() const {
        cancel();
        co_await wait();
    }

private:
    struct State {
        explicit State(Strand s) : strand(std::move(s)), done(strand.get_inner_executor()) {}
        Strand strand;
        asio::cancellation_signal cancel;
        // Nothing is ever sent: closing it is the end of the task. (A lone error_code
        // signature is ambiguous among Asio 1.22's channel traits.)
        asio::experimental::concurrent_channel<void(asio::error_code, bool)> done;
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
