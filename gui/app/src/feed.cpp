#include "feed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <limits>
#include <mutex>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "events.hpp"
#include "ibkr/client.hpp"
#include "ibkr/error.hpp"
#include "log.hpp"
#include "payloads.hpp"

namespace tavrin::gui {

std::int32_t depth_as_rows(std::uint64_t depth) noexcept {
    constexpr auto max_rows = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(depth, max_rows));
}

std::chrono::milliseconds retry_delay(const FeedTimings& timings, int retries) noexcept {
    auto delay = timings.first_retry;
    for (int i = 0; i < retries && delay < timings.max_retry; ++i) {
        delay *= 2;
    }
    return std::min(delay, timings.max_retry);
}

asio::awaitable<void> IntervalTicker::wait_due() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<bool> cancelled() {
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

// "The gateway closed the connection" → "gateway closed the connection", to follow a colon.
std::string as_clause(std::string text) {
    if (text.starts_with("The ")) {
        text.erase(0, 4);
    }
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

asio::awaitable<void> publish_depth(const AppHandle& app, const SharedState& state) {
    const auto depth = co_await state->depth.get();
    DepthUpdatePayload payload;
    {
        // One lock over the whole snapshot, so it never mixes two states of the book.
        auto book = co_await state->book.lock();
        payload.bids = L2Book::aggregate(book->bids(), depth, true);
        payload.asks = L2Book::aggregate(book->asks(), depth, false);
        payload.best_bid = book->best_bid();
        payload.best_ask = book->best_ask();
        payload.update_count = book->update_count();
    }
    if (payload.best_bid && payload.best_ask) {
        payload.spread = *payload.best_ask - *payload.best_bid;
    }
    MetricsSnapshot stats;
    {
        auto metrics = co_await state->metrics.lock();
        stats = metrics->update_metrics(payload.bids, payload.asks, payload.best_bid);
    }
    payload.pressure = stats.pressure;
    payload.pressure_z = stats.pressure_z;
    payload.cumulative_delta = stats.cumulative_delta;
    payload.upticks = stats.upticks;
    payload.downticks = stats.downticks;
    app->emit(events::depth_update, to_json(payload));
}

}  // namespace

asio::awaitable<std::optional<QueueEnd>> ibkr_background(AppHandle app, SharedState state,
                                                         ibkr::DepthReceiver depth_rx,
                                                         std::unique_ptr<TickSource> ticker,
                                                         bool rebuilds_book) {
    // The loop looks for its cancellation itself, once a pass, so that it can say why it ends.
    co_await asio::this_coro::throw_if_cancelled(false);
    bool dirty = false;
    bool awaiting_first_batch = rebuilds_book;
    std::vector<DepthRecord> batch;
    // Each pass takes at most one batch and then looks at the ticker; the loop only waits when
    // neither is ready. The waits only signal readiness and take nothing, so the one that loses
    // the race can be cancelled without losing a record.
    for (;;) {
        if (co_await cancelled()) {
            log::info(log_target, "IBKR background task shutting down");
            co_return std::nullopt;
        }

        const auto status = depth_rx.try_receive(batch);
        if (status == QueueStatus::item) {
            auto book = co_await state->book.lock();
            if (awaiting_first_batch) {
                // The new snapshot rebuilds the book from empty, as after a 317.
                book->reset();
                awaiting_first_batch = false;
            }
            for (auto& record : batch) {
                std::visit(
                    [&](auto&& r) {
                        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, DepthUpdate>) {
                            book->apply_update(std::forward<decltype(r)>(r));
                        } else {
                            book->reset();
                        }
                    },
                    std::move(record));
            }
            dirty = true;
        } else if (status == QueueStatus::closed) {
            log::info(log_target, "IBKR depth stream ended");
            // The changes since the last tick happened while the stream was live; they are
            // shown before anyone hears of the end.
            if (dirty) {
                co_await publish_depth(app, state);
            }
            co_return depth_rx.end();
        }

        if (ticker->take_due()) {
            // Until the new stream has delivered, the book still holds the old one's rows: a
            // requested publication waits for the fresh rows rather than show those as live.
            // Otherwise the request is cleared on every tick, so it is served once and only once.
            if (!awaiting_first_batch) {
                const bool depth_changed = state->depth_changed.exchange(false);
                if (depth_changed || dirty) {
                    co_await publish_depth(app, state);
                    dirty = false;
                }
            }
            continue;
        }
        if (status == QueueStatus::item) {
            continue;
        }

        auto executor = co_await asio::this_coro::executor;
        co_await asio::experimental::make_parallel_group(
            depth_rx.async_wait_ready(group_member_on(executor)),
            asio::co_spawn(executor, ticker->wait_due(), group_member_on(executor)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }
}

asio::awaitable<std::optional<QueueEnd>> ibkr_trades_background(AppHandle app,
                                                                ibkr::TradeReceiver trades_rx) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::vector<ibkr::TradeUpdate> batch;
    for (;;) {
        if (co_await cancelled()) {
            co_return std::nullopt;
        }
        const auto status = trades_rx.try_receive(batch);
        if (status == QueueStatus::item) {
            for (const auto& trade : batch) {
                app->emit(events::trade_update, to_json(trade));
            }
            continue;
        }
        if (status == QueueStatus::closed) {
            co_return trades_rx.end();
        }
        co_await trades_rx.async_wait_ready(as_tuple_awaitable);
    }
}

// Kept for a page that loads later (get_state sends it again), then sent.
void publish_feed_status(Shell& app, AppState& state, const FeedStatusPayload& status) {
    auto json = to_json(status);
    state.feed_status.set(json);
    app.emit(events::feed_status, std::move(json));
}

asio::awaitable<void> report_feed_ended(AppHandle app, SharedState state, std::string reason) {
    log::warn(log_target, "Feed ended: {}", reason);
    app->set_title(std::string(product_name));
    co_await state->connected.set(false);
    auto symbol = co_await state->symbol.get();
    const auto rows = co_await state->ibkr_rows.get();
    app->emit(events::connection_status, to_json(ConnectionStatusPayload{false, symbol, rows}));
    FeedStatusPayload status;
    status.symbol = std::move(symbol);
    status.state = "ended";
    status.reason = std::move(reason);
    publish_feed_status(*app, *state, status);
}

namespace {

// How a publishing loop of the feed ended: which one, of which subscription, and why (nothing
// when the feed cancelled it).
struct LoopEnded {
    bool depth = false;
    std::uint64_t subscription = 0;
    std::optional<QueueEnd> end;
};

// What the loops report to the feed, from their own strands.
class LoopReports {
public:
    explicit LoopReports(const asio::any_io_executor& ex) : signal_(ex) {}

    void post(LoopEnded report) {
        {
            std::lock_guard lock(mutex_);
            reports_.push_back(std::move(report));
        }
        signal_.notify();
    }
    std::vector<LoopEnded> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(reports_, {});
    }
    template <class Token>
    auto async_wait(Token&& token) {
        return signal_.async_wait(std::forward<Token>(token));
    }

private:
    std::mutex mutex_;
    std::vector<LoopEnded> reports_;
    tavrin::detail::Signal signal_;
};

asio::awaitable<void> report_loop_end(std::shared_ptr<LoopReports> reports, bool depth,
                                      std::uint64_t subscription,
                                      asio::awaitable<std::optional<QueueEnd>> loop) {
    auto end = co_await std::move(loop);
    reports->post(LoopEnded{depth, subscription, std::move(end)});
}

// How one connection of the feed ended.
struct Lost {
    std::string reason;
};
struct Ended {
    std::string reason;
};
struct Stopped {};
using ConnectionOutcome = std::variant<Lost, Ended, Stopped>;

// One live feed from its start to its end: connects, looks the symbol up, subscribes, runs the
// loops and watches the connection; when the connection is lost it connects again, and when the
// gateway halts or loses the subscriptions it subscribes again, until the gateway refuses the
// feed for good or the task is cancelled (Disconnect, a new start). Runs on its own strand; the
// loops run on theirs and report here when they end.
class Feed : public std::enable_shared_from_this<Feed> {
public:
    Feed(AppHandle app, SharedState state, std::string symbol, const asio::any_io_executor& ex,
         std::shared_ptr<OneShot<Result<void>>> started)
        : app_(std::move(app)),
          state_(std::move(state)),
          symbol_(std::move(symbol)),
          timings_(state_->timings),
          address_(fmt::format("{}:{}", state_->config.host, state_->config.port)),
          executor_(ex),
          strand_(asio::make_strand(ex)),
          started_(std::move(started)),
          reports_(std::make_shared<LoopReports>(strand_)),
          timer_(strand_) {}

    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

    static asio::awaitable<void> run(std::shared_ptr<Feed> self);

private:
    asio::awaitable<std::optional<Result<ibkr::ClientHandle>>> open_connection();
    asio::awaitable<ConnectionOutcome> watch();
    asio::awaitable<bool> wait_before_retry(const std::string& what);
    asio::awaitable<bool> sleep_until(Clock::time_point when);
    void start_depth(bool rebuilds_book);
    void start_trades();
    static asio::awaitable<void> stop_loop(std::optional<TaskHandle>& loop);
    asio::awaitable<void> let_go_of_connection();
    void handle_loop_end(const LoopEnded& report, std::optional<ConnectionOutcome>& outcome);
    void handle_notice(const ibkr::ConnectivityNotice& notice);
    void set_status(std::string state, std::optional<std::string> reason, bool live = false);
    void emit_status();
    void sample_health(Clock::time_point now);

    AppHandle app_;
    SharedState state_;
    const std::string symbol_;
    const FeedTimings timings_;
    const std::string address_;
    asio::any_io_executor executor_;
    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<OneShot<Result<void>>> started_;
    std::shared_ptr<LoopReports> reports_;
    asio::steady_timer timer_;
    std::stop_source stop_connecting_;

    std::int32_t rows_ = 0;
    ibkr::ClientHandle client_;
    std::optional<ibkr::NoticeReceiver> notices_;
    std::optional<TaskHandle> depth_task_;
    std::optional<TaskHandle> trades_task_;
    std::uint64_t subscriptions_ = 0;
    std::uint64_t depth_subscription_ = 0;
    std::uint64_t trades_subscription_ = 0;

    // Retries since the feed was last live for `stable_after`; the backoff grows with them.
    int retries_ = 0;
    Clock::time_point live_since_{};
    std::optional<Clock::time_point> resubscribe_at_;
    bool resubscribe_depth_ = false;
    bool resubscribe_trades_ = false;

    FeedStatusPayload status_;
    std::optional<std::string> tape_note_;
    std::uint64_t sampled_messages_ = 0;
    Clock::time_point sampled_at_{};
};

asio::awaitable<void> Feed::run(std::shared_ptr<Feed> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // Whichever way the task ends before the feed is up, the start hears of it.
    struct StartSettled {
        std::shared_ptr<OneShot<Result<void>>> started;
        ~StartSettled() {
            started->set(make_error(ibkr::Errc::cancelled, "Connect was cancelled"));
        }
    } settled{self->started_};

    self->status_.symbol = self->symbol_;
    bool first = true;
    int attempt = 0;
    for (;;) {
        if (!first) {
            ++attempt;
            log::info(log_target, "Reconnecting to {} (attempt {})", self->address_, attempt);
            self->set_status("connecting", fmt::format("Reconnecting to {} (attempt {})…",
                                                       self->address_, attempt));
        }
        auto opened = co_await self->open_connection();
        if (!opened) {
            co_return;
        }
        if (!*opened) {
            const std::string& error = opened->error();
            if (first) {
                // A limit's text says all; other failures say what failed in front.
                self->started_->set(make_error(
                    opened->code(), opened->code() == ibkr::Errc::timed_out
                                        ? error
                                        : fmt::format("IBKR connect failed: {}", error)));
                co_return;
            }
            log::warn(log_target, "Reconnection to {} failed: {}", self->address_, error);
            if (!co_await self->wait_before_retry(
                    fmt::format("Reconnection failed: {}", as_clause(error)))) {
                co_return;
            }
            continue;
        }
        self->client_ = std::move(opened->value());
        self->notices_ = ibkr::subscribe_notices(self->client_);
        self->sampled_messages_ = 0;
        self->sampled_at_ = Clock::now();

        auto lookup = ibkr::lookup_company(self->client_, self->symbol_);
        auto company = co_await await_detached(self->executor_, std::move(lookup));
        if (!company) {
            co_await self->let_go_of_connection();
            co_return;
        }
        if (!*company) {
            const std::string error = company->error();
            const bool refused = company->code() == ibkr::Errc::rejected;
            co_await self->let_go_of_connection();
            if (refused) {
                // The gateway does not know the symbol: asking again changes nothing.
                co_await report_feed_ended(self->app_, self->state_, error);
            }
            if (first) {
                self->started_->set(make_error(company->code(), error));
                co_return;
            }
            if (refused) {
                co_return;
            }
            if (!co_await self->wait_before_retry(
                    fmt::format("Connection lost: {}", as_clause(error)))) {
                co_return;
            }
            continue;
        }

        if (first) {
            if (const auto& info = company->value()) {
                CompanyInfoPayload payload{info->long_name, info->industry, info->category};
                co_await self->state_->company_info.set(payload);
                self->app_->emit(events::company_info, to_json(payload));
            }
            self->rows_ = std::max(depth_as_rows(co_await self->state_->depth.get()),
                                   self->state_->config.ibkr_rows);
            co_await self->state_->ibkr_rows.set(self->rows_);
        }
        // A reconnection builds the book again from the new snapshot; the first stream of a
        // start has the fresh book of the start.
        self->start_depth(!first);
        self->start_trades();
        if (first) {
            co_await self->state_->connected.set(true);
            self->app_->emit(events::connection_status,
                             to_json(ConnectionStatusPayload{true, self->symbol_, self->rows_}));
            self->app_->set_title(fmt::format("{} {}", self->symbol_, product_name));
            self->started_->set(Result<void>{});
        } else {
            log::info(log_target, "Reconnected to {}; {} subscribed again", self->address_,
                      self->symbol_);
        }
        first = false;
        attempt = 0;
        self->tape_note_.reset();
        self->live_since_ = Clock::now();
        self->set_status("live", std::nullopt, true);

        const auto outcome = co_await self->watch();
        co_await self->stop_loop(self->depth_task_);
        co_await self->stop_loop(self->trades_task_);
        co_await self->let_go_of_connection();
        if (std::holds_alternative<Stopped>(outcome)) {
            co_return;
        }
        if (const auto* ended = std::get_if<Ended>(&outcome)) {
            co_await report_feed_ended(self->app_, self->state_, ended->reason);
            co_return;
        }
        const auto& lost = std::get<Lost>(outcome);
        log::warn(log_target, "Connection to {} lost: {}", self->address_, lost.reason);
        if (!co_await self->wait_before_retry(
                fmt::format("Connection lost: {}", as_clause(lost.reason)))) {
            co_return;
        }
    }
}

asio::awaitable<std::optional<Result<ibkr::ClientHandle>>> Feed::open_connection() {
    ibkr::GatewaySettings settings{state_->config.host, state_->config.port,
                                   state_->config.client_id, timings_.session};
    stop_connecting_ = std::stop_source();
    auto connecting = ibkr::connect(settings, stop_connecting_.get_token());
    auto opened = co_await await_detached(executor_, std::move(connecting));
    if (!opened) {
        // Given up: the attempt still under way ends at once and its connection with it.
        stop_connecting_.request_stop();
    }
    co_return opened;
}

asio::awaitable<bool> Feed::sleep_until(Clock::time_point when) {
    timer_.expires_at(when);
    co_await timer_.async_wait(as_tuple_awaitable);
    co_return !co_await cancelled();
}

asio::awaitable<bool> Feed::wait_before_retry(const std::string& what) {
    const auto delay = retry_delay(timings_, retries_++);
    set_status("reconnecting",
               fmt::format("{} — reconnecting in {}", what, ibkr::in_seconds(delay)));
    co_return co_await sleep_until(Clock::now() + delay);
}

void Feed::start_depth(bool rebuilds_book) {
    depth_subscription_ = ++subscriptions_;
    auto depth_strand = asio::make_strand(executor_);
    auto rx = ibkr::subscribe_depth(client_, symbol_, rows_);
    auto loop = ibkr_background(app_, state_, std::move(rx), app_->make_depth_ticker(depth_strand),
                                rebuilds_book);
    auto reporting = report_loop_end(reports_, true, depth_subscription_, std::move(loop));
    depth_task_ = TaskHandle::spawn(depth_strand, std::move(reporting));
}

void Feed::start_trades() {
    trades_subscription_ = ++subscriptions_;
    auto trades_strand = asio::make_strand(executor_);
    auto rx = ibkr::subscribe_trades(client_, symbol_);
    auto loop = ibkr_trades_background(app_, std::move(rx));
    auto reporting = report_loop_end(reports_, false, trades_subscription_, std::move(loop));
    trades_task_ = TaskHandle::spawn(trades_strand, std::move(reporting));
}

// Letting go of a loop's queue cancels its subscription at the gateway.
asio::awaitable<void> Feed::stop_loop(std::optional<TaskHandle>& loop) {
    if (auto task = std::exchange(loop, std::nullopt)) {
        co_await task->cancel_and_wait();
    }
}

asio::awaitable<void> Feed::let_go_of_connection() {
    notices_.reset();
    if (auto client = std::exchange(client_, nullptr)) {
        // Whatever still holds it (a lookup given up on) ends now rather than at its limit.
        client->shutdown();
    }
    sampled_messages_ = 0;
    co_return;
}

asio::awaitable<ConnectionOutcome> Feed::watch() {
    auto next_health = Clock::now() + timings_.health_period;
    for (;;) {
        const auto wake = resubscribe_at_ ? std::min(*resubscribe_at_, next_health) : next_health;
        timer_.expires_at(wake);
        co_await asio::experimental::make_parallel_group(
            reports_->async_wait(group_member_on(strand_)),
            notices_->async_wait_ready(group_member_on(strand_)),
            timer_.async_wait(group_member_on(strand_)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (co_await cancelled()) {
            co_return Stopped{};
        }

        std::optional<ConnectionOutcome> outcome;
        for (const auto& report : reports_->take()) {
            handle_loop_end(report, outcome);
        }
        if (outcome) {
            co_return std::move(*outcome);
        }
        std::vector<ibkr::ConnectivityNotice> notices;
        for (;;) {
            const auto got = notices_->try_receive(notices);
            if (got == QueueStatus::closed) {
                co_return Lost{notices_->end().reason};
            }
            if (got == QueueStatus::empty) {
                break;
            }
            for (const auto& notice : notices) {
                handle_notice(notice);
            }
        }
        // A stream whose data is gone goes now; its new request waits for the pause.
        if (resubscribe_depth_) {
            co_await stop_loop(depth_task_);
        }
        if (resubscribe_trades_) {
            co_await stop_loop(trades_task_);
        }

        const auto now = Clock::now();
        if (resubscribe_at_ && now >= *resubscribe_at_) {
            resubscribe_at_.reset();
            log::info(log_target, "Re-subscribing to {}", symbol_);
            if (std::exchange(resubscribe_depth_, false)) {
                start_depth(true);
            }
            if (std::exchange(resubscribe_trades_, false)) {
                tape_note_.reset();
                start_trades();
            }
            live_since_ = now;
            set_status("live", tape_note_, true);
        }
        if (now >= next_health) {
            next_health = now + timings_.health_period;
            if (status_.live && now - live_since_ >= timings_.stable_after) {
                retries_ = 0;
            }
            sample_health(now);
            emit_status();
        }
    }
}

void Feed::handle_loop_end(const LoopEnded& report, std::optional<ConnectionOutcome>& outcome) {
    if (!report.end) {
        return;  // cancelled here
    }
    const QueueEnd& end = *report.end;
    if (!report.depth) {
        if (report.subscription != trades_subscription_) {
            return;
        }
        trades_task_.reset();
        if (end.code == ibkr::Errc::rejected) {
            // The ladder is still live; only the tape is not.
            tape_note_ = fmt::format("Trades refused: {}", end.reason);
            if (status_.live) {
                set_status("live", tape_note_, true);
            }
        }
        // Any other end of the tape comes with the end of the connection, seen elsewhere.
        return;
    }
    if (report.subscription != depth_subscription_) {
        return;
    }
    depth_task_.reset();
    if (end.code == ibkr::Errc::halted) {
        resubscribe_depth_ = true;
        resubscribe_at_ = Clock::now() + retry_delay(timings_, retries_++);
        log::warn(log_target, "Depth for {} halted by the gateway; re-subscribing", symbol_);
        set_status("resubscribing", "Depth halted by the gateway (316) — re-subscribing");
    } else if (end.code == ibkr::Errc::rejected) {
        outcome = Ended{end.reason};
    } else {
        outcome =
            Lost{end.reason.empty() ? std::string("The market depth stream ended") : end.reason};
    }
}

void Feed::handle_notice(const ibkr::ConnectivityNotice& notice) {
    if (notice.code == 1100) {
        set_status("interrupted",
                   fmt::format("{} — waiting for the gateway to restore it", notice.text));
        return;
    }
    // 1101: the subscriptions are gone. 1102: they are said to be kept, but what came while
    // the link was down may be missing: a new snapshot is the only sure book.
    resubscribe_depth_ = true;
    resubscribe_trades_ = true;
    if (!resubscribe_at_) {
        resubscribe_at_ = Clock::now() + retry_delay(timings_, retries_++);
    }
    set_status("resubscribing", fmt::format("{} — re-subscribing", notice.text));
}

void Feed::set_status(std::string state, std::optional<std::string> reason, bool live) {
    status_.state = std::move(state);
    status_.reason = std::move(reason);
    status_.live = live;
    emit_status();
}

void Feed::sample_health(Clock::time_point now) {
    if (!client_) {
        status_.message_rate = 0.0;
        return;
    }
    const auto health = client_->health();
    const std::chrono::duration<double> elapsed = now - sampled_at_;
    status_.message_rate =
        elapsed.count() > 0.0
            ? static_cast<double>(health.messages - std::min(health.messages, sampled_messages_)) /
                  elapsed.count()
            : 0.0;
    sampled_messages_ = health.messages;
    sampled_at_ = now;
}

void Feed::emit_status() {
    status_.last_message_age_ms.reset();
    if (client_) {
        if (const auto last = client_->health().last_message) {
            status_.last_message_age_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *last).count();
        }
    } else {
        status_.message_rate = 0.0;
    }
    publish_feed_status(*app_, *state_, status_);
}

}  // namespace

asio::awaitable<bool> disconnect_inner(SharedState state) {
    auto task = co_await state->feed_task.take();
    const bool running = task && !task->finished();
    if (task) {
        co_await task->cancel_and_wait();
    }
    state->feed_status.clear();
    co_await state->connected.set(false);
    co_return running;
}

asio::awaitable<Result<void>> connect_inner(AppHandle app, SharedState state, std::string symbol,
                                            bool unattended) {
    // A start still waiting on a gateway gives way to this one at once rather than hold the
    // lock until its limit.
    bool replaced = co_await disconnect_inner(state);
    auto start_guard = co_await state->connect_lock.lock();
    replaced = co_await disconnect_inner(state) || replaced;

    state->depth_changed.store(false);
    co_await state->book.set(L2Book(symbol));
    co_await state->metrics.set(MetricsTracker{});
    co_await state->symbol.set(symbol);
    co_await state->company_info.set(std::nullopt);

    auto executor = co_await asio::this_coro::executor;
    auto started = std::make_shared<OneShot<Result<void>>>(executor);
    auto feed = std::make_shared<Feed>(app, state, symbol, executor, started);
    auto running = Feed::run(feed);
    {
        // Stored before it can reach the gateway, so that a Disconnect from then on finds it.
        auto task = co_await state->feed_task.lock();
        *task = TaskHandle::spawn(feed->strand(), std::move(running));
    }

    auto outcome = co_await started->wait();
    Result<void> result =
        outcome ? std::move(*outcome) : make_error(ibkr::Errc::cancelled, "Connect was cancelled");
    if (!result && result.code() != ibkr::Errc::cancelled &&
        result.code() != ibkr::Errc::rejected && (replaced || unattended)) {
        // The page still shows the feed this start replaced, or nobody awaits the answer. (A
        // refusal has been reported as the end of the feed already; a start given up for the
        // user's own Disconnect or Connect is no failure to show.)
        co_await report_feed_ended(app, state, result.error());
    }
    co_return result;
}

}  // namespace tavrin::gui
