#pragma once
// The one shared state of the running program. Every run-time field has its own lock; code
// holds one at a time, except get_state, which takes symbol, connected, depth, ibkr_rows and
// company_info in that order (and anything else needing several of those must too), and the
// feed start, which holds connect_lock around everything it does.
#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async_mutex.hpp"
#include "book.hpp"
#include "config.hpp"
#include "feed_policy.hpp"
#include "ibkr/types.hpp"
#include "metrics.hpp"
#include "payloads.hpp"
#include "settings.hpp"
#include "tape_seam.hpp"
#include "task.hpp"

namespace tavrin::gui {

// A value replaced and read whole from any thread, never held across a wait.
template <class T>
class Latest {
public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        value_.reset();
    }
    std::optional<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

struct AppState {
    // `symbol` is recorded as after a disconnect: the symbol of a feed that is not running.
    AppState(const asio::any_io_executor& ex, Args args, Settings remembered = {},
             std::optional<std::string> recorded_symbol = {})
        : config(std::move(args)),
          book(ex, std::string{}),
          metrics(ex),
          connected(ex, false),
          symbol(ex, std::move(recorded_symbol)),
          company_info(ex),
          ibkr_rows(ex, config.ibkr_rows),
          depth(ex, config.depth),
          feed_task(ex),
          connect_lock(ex),
          settings(std::move(remembered)) {}

    const Args config;
    Guarded<L2Book> book;
    Guarded<MetricsTracker> metrics;
    Guarded<bool> connected;
    Guarded<std::optional<std::string>> symbol;
    Guarded<std::optional<CompanyInfoPayload>> company_info;
    Guarded<std::int32_t> ibkr_rows;
    Guarded<std::uint64_t> depth;
    // The running feed: its connection, subscriptions, loops and recovery, as one task.
    Guarded<std::optional<TaskHandle>> feed_task;
    AsyncMutex connect_lock;
    // The last "feed-status" of the feed, as sent: a page that (re)loads learns from the state
    // that a feed runs, but not whether it is live.
    Latest<std::string> feed_status;
    // The tape the page shows: what the next feed of the same symbol fills the hole from when the
    // page keeps its tape (a restart for more rows).
    Latest<std::shared_ptr<tape::TapeTail>> tape;
    // Read by each feed start; set before the first.
    FeedTimings timings;
    // Set by set_depth, cleared by the feed start and swapped out by the depth loop's tick.
    std::atomic<bool> depth_changed{false};
    // What is kept for the next run; the commands and the window change it as the user does.
    SettingsStore settings;
};

using SharedState = std::shared_ptr<AppState>;

}  // namespace tavrin::gui
