/*
 * Lets a test on its own thread steer a feed running on others and see what it did. The feed asks
 * the shell for a tick source, the shell keeps a shared handle to it, and the test fetches that
 * handle by number, fires a tick and waits for the loop to go idle. What the feed sends is stored
 * under the shell's mutex and read back as copies. Blocking waits give up at the shared deadline
 * and report it by false or null, so their results need checking.
 */
#pragma once
// Test doubles for running commands and the live feed without a window: a worker pool, a shell
// that records what the feed does to it, and a publishing cadence driven by hand.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../support/log_capture.hpp"
#include "../support/runtime.hpp"
#include "app_state.hpp"
#include "bounded_queue.hpp"
#include "shell.hpp"
#include "ticker.hpp"

namespace tavrin::gui::test {

using tavrin::test::deadline;
using tavrin::test::LogCapture;
using tavrin::test::Runtime;

// A tick source the test fires by hand. `wait_idle` returns once every fired tick has been
// taken and the loop is parked waiting for its sources again, that is, once it has handled
// everything that was ready.
class ManualTicks {
public:
    explicit ManualTicks(const asio::any_io_executor& ex) : wake_(ex) {}

    // Ticks fired before the loop looks merge into one: after two calls `fired_` is 2, but a
    // single take clears both.
    void tick() {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
            ++fired_;
        }
        // Called after the lock is released, so a loop woken on another thread does not run into
        // the held mutex.
        wake_.notify();
    }

    // Both conditions are needed. Right after a tick the loop may still count as parked, and while
    // it handles a tick the counts already agree. Returns false if the deadline passes first.
    bool wait_idle() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return waiting_ && taken_ == fired_; });
    }

    bool take_due() {
        std::lock_guard lock(mutex_);
        if (!pending_) {
            return false;
        }
        pending_ = false;
        // Catches up with the count instead of adding one, because merged ticks are taken
        // together. `wait_idle` is not woken here; that happens when the loop parks again.
        taken_ = fired_;
        return true;
    }

    // Marks the loop as parked from the moment the coroutine runs until it ends. The guard's
    // destructor clears the mark on every way out, including destruction of the suspended
    // coroutine.
    asio::awaitable<void> wait_due() {
        struct Parked {
            ManualTicks* ticks;
            explicit Parked(ManualTicks* t) : ticks(t) { ticks->set_waiting(true); }
            ~Parked() { ticks->set_waiting(false); }
        } parked(this);
        // The error arrives as a value and is dropped, so a cancelled wait returns normally.
        // Returning therefore does not prove that a tick is due; the caller has to ask `take_due`.
        co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }

private:
    void set_waiting(bool waiting) {
        {
            std::lock_guard lock(mutex_);
            waiting_ = waiting;
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
    bool waiting_ = false;
    // `pending_` is true exactly while `taken_` is behind `fired_`. All of these are guarded by
    // `mutex_`.
    int fired_ = 0;
    int taken_ = 0;
    tavrin::detail::Signal wake_;
};

// The feed owns this wrapper alone, while the ticks behind it are shared with the test. It must
// outlive a wait in progress unless someone else holds the ticks, as the coroutine refers to them
// by plain pointer.
class ManualTicker final : public TickSource {
public:
    explicit ManualTicker(std::shared_ptr<ManualTicks> ticks) : ticks_(std::move(ticks)) {}
    bool take_due() override { return ticks_->take_due(); }
    asio::awaitable<void> wait_due() override { return ticks_->wait_due(); }

private:
    std::shared_ptr<ManualTicks> ticks_;
};

struct Event {
    std::string name;
    nlohmann::json payload;
};

class RecordingShell final : public Shell {
public:
    // With `manual_ticks`, every depth loop of a feed is paced by the test; otherwise by the
    // real 100 ms timer.
    explicit RecordingShell(bool manual_ticks = false) : manual_ticks_(manual_ticks) {}

    void emit(std::string_view event, std::string payload_json) noexcept override {
        {
            std::lock_guard lock(mutex_);
            // The payload must be valid JSON: parsing throws otherwise, and an exception leaving
            // this noexcept function ends the process.
            events_.push_back({std::string(event), nlohmann::json::parse(payload_json)});
        }
        changed_.notify_all();
    }
    // Does not signal `changed_`, nor do the other window calls below, so `wait_for` is no way to
    // wait for them.
    void set_title(std::string title) noexcept override {
        std::lock_guard lock(mutex_);
        titles_.push_back(std::move(title));
    }
    Result<void> set_always_on_top(bool enabled) override {
        std::lock_guard lock(mutex_);
        always_on_top_.push_back(enabled);
        return {};
    }
    Result<void> close_window() override {
        std::lock_guard lock(mutex_);
        ++close_requests_;
        return {};
    }
    Result<void> set_zoom(double level) override {
        std::lock_guard lock(mutex_);
        zooms_.push_back(level);
        return {};
    }
    std::vector<double> zooms() const {
        std::lock_guard lock(mutex_);
        return zooms_;
    }
    std::unique_ptr<TickSource> make_depth_ticker(const asio::any_io_executor& ex) override {
        if (!manual_ticks_) {
            return Shell::make_depth_ticker(ex);
        }
        auto ticks = std::make_shared<ManualTicks>(ex);
        {
            std::lock_guard lock(mutex_);
            // The position in this list is the number `ticks` takes. The shell's share also keeps
            // the handle usable after the feed has dropped its ticker.
            tickers_.push_back(ticks);
        }
        changed_.notify_all();
        return std::make_unique<ManualTicker>(ticks);
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> events_named(const std::string& name) const {
        std::vector<Event> out;
        // Filters a copy, so the lock is not held while comparing.
        for (auto& e : events()) {
            if (e.name == name) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::vector<std::string> titles() const {
        std::lock_guard lock(mutex_);
        return titles_;
    }
    std::vector<bool> always_on_top() const {
        std::lock_guard lock(mutex_);
        return always_on_top_;
    }
    int close_requests() const {
        std::lock_guard lock(mutex_);
        return close_requests_;
    }

    // Waits until `done` holds for the events recorded so far.
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& done) {
        std::unique_lock lock(mutex_);
        // `done` runs with the mutex held, so it may look only at the list it is given; calling
        // `events()` from it would lock the same mutex twice.
        return changed_.wait_for(lock, deadline, [&] { return done(events_); });
    }
    // Counts from the start of the recording, so events that came before the call satisfy it too,
    // and extra ones do no harm.
    bool wait_for_count(const std::string& name, std::size_t count) {
        return wait_for([&](const std::vector<Event>& events) {
            std::size_t n = 0;
            for (auto& e : events) {
                n += e.name == name;
            }
            return n >= count;
        });
    }
    // The hand-driven ticks of the n-th depth loop started (0-based).
    std::shared_ptr<ManualTicks> ticks(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, deadline, [&] { return tickers_.size() > n; });
        // Checked again because the wait may have ended at the deadline; the result is then null,
        // as it is for a shell made without manual ticks.
        return tickers_.size() > n ? tickers_[n] : nullptr;
    }

private:
    bool manual_ticks_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<std::string> titles_;
    std::vector<bool> always_on_top_;
    std::vector<double> zooms_;
    int close_requests_ = 0;
    std::vector<std::shared_ptr<ManualTicks>> tickers_;
};

}  // namespace tavrin::gui::test
