#pragma once
// The stop signal of one live feed: a watched flag with one sender and a receiver per
// publishing loop. A receiver can read the current value at any time and wait for a change.
// A sender that goes away without having sent true also counts as a stop for its receivers,
// since nobody could ever stop them otherwise.
#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "bounded_queue.hpp"

namespace tavrin::gui {

namespace detail {

using Wakeup = tavrin::detail::Signal;

struct StopState {
    std::mutex mutex;
    bool value = false;
    bool sender_alive = true;
    std::vector<std::shared_ptr<Wakeup>> receivers;

    void wake_all() {
        std::vector<std::shared_ptr<Wakeup>> to_wake;
        {
            std::lock_guard lock(mutex);
            to_wake = receivers;
        }
        for (auto& w : to_wake) {
            w->notify();
        }
    }
};

}  // namespace detail

class StopReceiver {
public:
    StopReceiver() = default;
    StopReceiver(std::shared_ptr<detail::StopState> state, const asio::any_io_executor& ex)
        : state_(std::move(state)), wakeup_(std::make_shared<detail::Wakeup>(ex)) {
        std::lock_guard lock(state_->mutex);
        state_->receivers.push_back(wakeup_);
    }
    StopReceiver(StopReceiver&&) noexcept = default;
    StopReceiver& operator=(StopReceiver&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
            wakeup_ = std::move(other.wakeup_);
        }
        return *this;
    }
    ~StopReceiver() { detach(); }

    // True once the sender has sent true or has gone away.
    bool stop_requested() const {
        std::lock_guard lock(state_->mutex);
        return state_->value || !state_->sender_alive;
    }

    // Completes (with a code callers may ignore) after the value may have changed; callers
    // re-read it.
    template <class Token>
    auto async_wait_changed(Token&& token) {
        return wakeup_->async_wait(std::forward<Token>(token));
    }

private:
    void detach() {
        if (!state_) {
            return;
        }
        std::lock_guard lock(state_->mutex);
        auto& r = state_->receivers;
        r.erase(std::remove(r.begin(), r.end(), wakeup_), r.end());
        state_.reset();
    }

    std::shared_ptr<detail::StopState> state_;
    std::shared_ptr<detail::Wakeup> wakeup_;
};

class StopSender {
public:
    StopSender() : state_(std::make_shared<detail::StopState>()) {}
    StopSender(StopSender&&) noexcept = default;
    StopSender& operator=(StopSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~StopSender() { drop(); }

    StopReceiver subscribe(const asio::any_io_executor& ex) const { return {state_, ex}; }

    bool has_receivers() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receivers.empty();
    }

    // False when no receiver exists; the value is stored all the same.
    bool send(bool value) {
        {
            std::lock_guard lock(state_->mutex);
            state_->value = value;
        }
        state_->wake_all();
        return has_receivers();
    }

private:
    void drop() {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
        }
        state_->wake_all();
        state_.reset();
    }

    std::shared_ptr<detail::StopState> state_;
};

}  // namespace tavrin::gui
