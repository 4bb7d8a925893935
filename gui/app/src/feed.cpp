// The feed's start and stop, and the task that runs a feed: it does what the feed's policy
// (feed_policy.cpp) decides and tells the policy what came of it, and decides nothing itself.
#include "feed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <deque>
#include <limits>
#include <mutex>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

#include "events.hpp"
#include "feed_async.hpp"
#include "feed_policy.hpp"
#include "ibkr/client.hpp"
#include "ibkr/convert.hpp"
#include "ibkr/error.hpp"
#include "log.hpp"
#include "payloads.hpp"

namespace tavrin::gui {

std::int32_t depth_as_rows(std::uint64_t depth) noexcept {
    constexpr auto max_rows = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(depth, max_rows));
}

namespace {

using Clock = std::chrono::steady_clock;

// Kept for a page that loads later (get_state sends it again), then sent.
void publish_feed_status(Shell& app, AppState& state, const FeedStatusPayload& status) {
    auto json = to_json(status);
    state.feed_status.set(json);
    app.emit(events::feed_status, std::move(json));
}

}  // namespace

void announce_connection(Shell& app, AppState& state, ConnectionStatusPayload status) {
    state.settings.update([&status](Settings& s) {
        s.symbol = status.symbol;
        s.feed_running = status.connected;
    });
    app.emit(events::connection_status, to_json(status));
}

asio::awaitable<void> report_feed_ended(AppHandle app, SharedState state, std::string reason) {
    log::warn(log_target, "Feed ended: {}", reason);
    app->set_title(std::string(product_name));
    co_await state->connected.set(false);
    auto symbol = co_await state->symbol.get();
    const auto rows = co_await state->ibkr_rows.get();
    announce_connection(*app, *state, ConnectionStatusPayload{false, symbol, rows});
    FeedStatusPayload status;
    status.symbol = std::move(symbol);
    status.state = feed::name(feed::FeedState::ended);
    status.reason = std::move(reason);
    publish_feed_status(*app, *state, status);
}

namespace {

// How a publishing loop of the feed ended: which one, of which subscription, and why (nothing
// when the feed cancelled it).
struct LoopEnded {
    feed::Stream stream = feed::Stream::depth;
    std::uint64_t subscription = 0;
    std::optional<QueueEnd> end;
};
// The trading status that a market-data subscription's loop saw (tick 49).
struct TradingStatusSeen {
    std::uint64_t subscription = 0;
    double value = 0.0;
};
using LoopReport = std::variant<LoopEnded, TradingStatusSeen>;

// What the loops report to the feed, from their own strands.
class LoopReports {
public:
    explicit LoopReports(const asio::any_io_executor& ex) : signal_(ex) {}

    void post(LoopReport report) {
        {
            std::lock_guard lock(mutex_);
            reports_.push_back(std::move(report));
        }
        signal_.notify();
    }
    std::vector<LoopReport> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(reports_, {});
    }
    template <class Token>
    auto async_wait(Token&& token) {
        return signal_.async_wait(std::forward<Token>(token));
    }

private:
    std::mutex mutex_;
    std::vector<LoopReport> reports_;
    tavrin::detail::Signal signal_;
};

asio::awaitable<void> report_loop_end(std::shared_ptr<LoopReports> reports, feed::Stream stream,
                                      std::uint64_t subscription,
                                      asio::awaitable<std::optional<QueueEnd>> loop) {
    auto end = co_await std::move(loop);
    reports->post(LoopEnded{stream, subscription, std::move(end)});
}

// One running stream of the feed: its loop's task and the subscription it serves.
struct RunningStream {
    std::optional<TaskHandle> task;
    std::uint64_t subscription = 0;
};

// One live feed from its start to its end, on its own strand; its loops run on theirs and
// report here when they end. What happens (a connection opened or lost, a stream ended, a
// notice, a Disconnect, the time) goes to the policy, and what the policy answers is done here.
class Feed {
public:
    Feed(AppHandle app, SharedState state, std::string symbol, const asio::any_io_executor& ex,
         std::shared_ptr<OneShot<Result<void>>> started, std::shared_ptr<tape::TapeTail> tape)
        : app_(std::move(app)),
          state_(std::move(state)),
          symbol_(std::move(symbol)),
          tape_(std::move(tape)),
          executor_(ex),
          strand_(asio::make_strand(ex)),
          started_(std::move(started)),
          reports_(std::make_shared<LoopReports>(strand_)),
          timer_(strand_),
          policy_(symbol_, fmt::format("{}:{}", state_->config.host, state_->config.port),
                  state_->timings) {
        status_.symbol = symbol_;
    }

    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

    static asio::awaitable<void> run(std::shared_ptr<Feed> self);

private:
    asio::awaitable<bool> deliver(feed::Input input);
    asio::awaitable<std::optional<feed::Input>> perform(const feed::Action& action);
    asio::awaitable<void> wait_for_news();
    asio::awaitable<bool> deliver_news();
    asio::awaitable<feed::Input> open_connection();
    asio::awaitable<feed::Input> look_up();
    asio::awaitable<void> answer_start(const std::optional<Error>& failure);
    void subscribe(feed::Stream stream, bool rebuilds_book);
    RunningStream& running(feed::Stream stream) {
        switch (stream) {
            case feed::Stream::depth:
                return depth_;
            case feed::Stream::trades:
                return trades_;
            default:
                return market_;
        }
    }
    static asio::awaitable<void> stop(RunningStream& stream);
    asio::awaitable<void> release();
    void emit_status();
    void sample_health(Clock::time_point now);
    asio::awaitable<bool> depth_flowed();
    void mark_tape(const std::string& text);

    AppHandle app_;
    SharedState state_;
    const std::string symbol_;
    // The tape the page shows, across this feed's trade subscriptions.
    std::shared_ptr<tape::TapeTail> tape_;
    asio::any_io_executor executor_;
    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<OneShot<Result<void>>> started_;
    std::shared_ptr<LoopReports> reports_;
    asio::steady_timer timer_;
    std::stop_source stop_connecting_;
    feed::Policy policy_;

    std::int32_t rows_ = 0;
    ibkr::ClientHandle client_;
    std::optional<ibkr::NoticeReceiver> notices_;
    RunningStream depth_;
    RunningStream trades_;
    RunningStream market_;
    std::uint64_t subscriptions_ = 0;
    // The book's count of changes at the last health report.
    std::uint64_t reported_changes_ = 0;

    FeedStatusPayload status_;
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

    feed::Input start = feed::Start{};
    if (!co_await self->deliver(std::move(start))) {
        co_return;
    }
    for (;;) {
        co_await self->wait_for_news();
        if (!co_await self->deliver_news()) {
            co_return;
        }
    }
}

// Hands `input` to the policy and does what it says, then the same with each answer those
// actions bring (a connection opened, a lookup's result). False once the feed has finished.
asio::awaitable<bool> Feed::deliver(feed::Input input) {
    std::deque<feed::Input> inputs{std::move(input)};
    while (!inputs.empty()) {
        auto actions = policy_.step(inputs.front(), Clock::now());
        inputs.pop_front();
        for (const auto& action : actions) {
            if (std::holds_alternative<feed::Finish>(action)) {
                co_return false;
            }
            if (auto answer = co_await perform(action)) {
                inputs.push_back(std::move(*answer));
            }
        }
    }
    co_return true;
}

// Until a loop reports, a notice comes or the connection ends, or the policy's time is due.
asio::awaitable<void> Feed::wait_for_news() {
    timer_.expires_at(policy_.deadline().value_or(Clock::time_point::max()));
    if (!notices_) {
        // Between connections only the time matters; the loops have been stopped.
        co_await timer_.async_wait(as_tuple_awaitable);
        co_return;
    }
    co_await asio::experimental::make_parallel_group(
        reports_->async_wait(group_member_on(strand_)),
        notices_->async_wait_ready(group_member_on(strand_)),
        timer_.async_wait(group_member_on(strand_)))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// What happened during the wait, in order: a Disconnect first of all, then the loops' ends, the
// notices or the connection's end, and last the time. Each reaches the policy only while it
// still concerns the current connection: once the policy lets go of a connection, what that
// connection still had to say is dropped, so a loss that both a stream and the notices saw is
// heard of once.
asio::awaitable<bool> Feed::deliver_news() {
    if (co_await cancelled()) {
        feed::Input disconnect = feed::Disconnect{};
        co_await deliver(std::move(disconnect));
        co_return false;
    }
    for (auto& any_report : reports_->take()) {
        if (const auto* seen = std::get_if<TradingStatusSeen>(&any_report)) {
            if (seen->subscription != market_.subscription) {
                continue;  // a stream already replaced
            }
            feed::Input status = feed::TradingStatus{seen->value};
            if (!co_await deliver(std::move(status))) {
                co_return false;
            }
            continue;
        }
        auto& report = std::get<LoopEnded>(any_report);
        auto& stream = running(report.stream);
        if (!report.end || report.subscription != stream.subscription) {
            continue;  // cancelled here, or a stream already replaced
        }
        stream = {};
        feed::Input ended =
            feed::StreamEnded{report.stream, Error{report.end->reason, report.end->code}};
        if (!co_await deliver(std::move(ended))) {
            co_return false;
        }
    }
    std::vector<ibkr::ConnectivityNotice> notices;
    while (notices_) {
        const auto got = notices_->try_receive(notices);
        if (got == QueueStatus::empty) {
            break;
        }
        if (got == QueueStatus::closed) {
            const auto end = notices_->end();
            feed::Input closed = feed::ConnectionClosed{Error{end.reason, end.code}};
            if (!co_await deliver(std::move(closed))) {
                co_return false;
            }
            break;
        }
        for (auto& notice : notices) {
            feed::Input input = std::move(notice);
            if (!co_await deliver(std::move(input))) {
                co_return false;
            }
        }
    }
    feed::Input tick = feed::Tick{};
    co_return co_await deliver(std::move(tick));
}

asio::awaitable<std::optional<feed::Input>> Feed::perform(const feed::Action& action) {
    if (std::holds_alternative<feed::Connect>(action)) {
        auto opened = co_await open_connection();
        co_return opened;
    }
    if (std::holds_alternative<feed::LookUp>(action)) {
        auto found = co_await look_up();
        co_return found;
    }
    if (const auto* show = std::get_if<feed::ShowCompany>(&action)) {
        const auto& info = show->company;
        CompanyInfoPayload payload{info.long_name, info.industry, info.category};
        co_await state_->company_info.set(payload);
        app_->emit(events::company_info, to_json(payload));
    } else if (std::holds_alternative<feed::ChooseRows>(action)) {
        rows_ = std::max(depth_as_rows(co_await state_->depth.get()), state_->config.ibkr_rows);
        co_await state_->ibkr_rows.set(rows_);
    } else if (const auto* subscription = std::get_if<feed::Subscribe>(&action)) {
        subscribe(subscription->stream, subscription->rebuilds_book);
    } else if (const auto* stopping = std::get_if<feed::StopStream>(&action)) {
        co_await stop(running(stopping->stream));
    } else if (std::holds_alternative<feed::Release>(action)) {
        co_await release();
    } else if (const auto* answer = std::get_if<feed::AnswerStart>(&action)) {
        co_await answer_start(answer->failure);
    } else if (const auto* publish = std::get_if<feed::Publish>(&action)) {
        status_.state = feed::name(publish->state);
        status_.reason = publish->reason;
        status_.live = publish->state == feed::FeedState::live;
        emit_status();
    } else if (std::holds_alternative<feed::ReportHealth>(action)) {
        sample_health(Clock::now());
        emit_status();
        if (co_await depth_flowed()) {
            co_return feed::DataFlowed{};
        }
    } else if (const auto* marker = std::get_if<feed::MarkTape>(&action)) {
        mark_tape(marker->text);
    } else if (const auto* ended = std::get_if<feed::EndFeed>(&action)) {
        co_await report_feed_ended(app_, state_, ended->reason);
    } else if (const auto* line = std::get_if<feed::Log>(&action)) {
        log::write(line->level, log_target, line->text);
    }
    co_return std::nullopt;
}

asio::awaitable<feed::Input> Feed::open_connection() {
    ibkr::GatewaySettings settings{state_->config.host, state_->config.port,
                                   state_->config.client_id, state_->timings.session};
    stop_connecting_ = std::stop_source();
    auto connecting = ibkr::connect(settings, stop_connecting_.get_token());
    auto opened = co_await await_detached(executor_, std::move(connecting));
    if (!opened) {
        // Given up: the attempt still under way ends at once and its connection with it.
        stop_connecting_.request_stop();
        co_return feed::Disconnect{};
    }
    if (!*opened) {
        co_return feed::OpenFailed{Error{opened->error(), opened->code()}};
    }
    client_ = std::move(opened->value());
    notices_ = ibkr::subscribe_notices(client_);
    sampled_messages_ = 0;
    sampled_at_ = Clock::now();
    co_return feed::Opened{};
}

asio::awaitable<feed::Input> Feed::look_up() {
    auto lookup = ibkr::lookup_company(client_, symbol_);
    auto company = co_await await_detached(executor_, std::move(lookup));
    if (!company) {
        co_return feed::Disconnect{};
    }
    if (!*company) {
        co_return feed::LookupFailed{Error{company->error(), company->code()}};
    }
    co_return feed::LookedUp{std::move(company->value())};
}

asio::awaitable<void> Feed::answer_start(const std::optional<Error>& failure) {
    if (failure) {
        started_->set(Result<void>(*failure));
        co_return;
    }
    co_await state_->connected.set(true);
    announce_connection(*app_, *state_, ConnectionStatusPayload{true, symbol_, rows_});
    app_->set_title(fmt::format("{} {}", symbol_, product_name));
    started_->set(Result<void>{});
}

void Feed::subscribe(feed::Stream stream, bool rebuilds_book) {
    auto& running_stream = running(stream);
    running_stream.subscription = ++subscriptions_;
    auto loop_strand = asio::make_strand(executor_);
    asio::awaitable<std::optional<QueueEnd>> loop;
    if (stream == feed::Stream::depth) {
        auto rx = ibkr::subscribe_depth(client_, symbol_, rows_);
        loop = ibkr_background(app_, state_, std::move(rx), app_->make_depth_ticker(loop_strand),
                               rebuilds_book);
    } else if (stream == feed::Stream::market) {
        auto rx = ibkr::subscribe_market_data(client_, symbol_);
        loop = ibkr_market_background(
            app_, std::move(rx),
            [reports = reports_, subscription = running_stream.subscription](double value) {
                reports->post(TradingStatusSeen{subscription, value});
            });
    } else {
        auto rx = ibkr::subscribe_trades(client_, symbol_);
        // History is asked for once the live stream has been, up to the end of the second
        // after this one (the live request may reach the gateway a moment from now), so the two
        // overlap rather than leave a gap; the seam draws what both have once.
        TapeHistory history;
        history.tail = tape_;
        history.now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() +
                      1;
        history.fetch = [client = client_, symbol = symbol_](ibkr::TradeHistoryWindow window) {
            return ibkr::fetch_trade_history(client, symbol, window);
        };
        loop = ibkr_trades_background(app_, std::move(rx), std::move(history));
    }
    auto reporting =
        report_loop_end(reports_, stream, running_stream.subscription, std::move(loop));
    running_stream.task = TaskHandle::spawn(loop_strand, std::move(reporting));
}

// Letting go of a loop's queue cancels its subscription at the gateway.
asio::awaitable<void> Feed::stop(RunningStream& stream) {
    if (stream.task) {
        co_await stream.task->cancel_and_wait();
        // A Disconnect during the wait ends the wait, not the loop: the Disconnect's own
        // release then waits for it again.
        if (stream.task->finished()) {
            stream = {};
        }
    }
}

asio::awaitable<void> Feed::release() {
    co_await stop(depth_);
    co_await stop(trades_);
    co_await stop(market_);
    notices_.reset();
    if (auto client = std::exchange(client_, nullptr)) {
        // Whatever still holds it (a lookup given up on) ends now rather than at its limit.
        client->shutdown();
    }
    sampled_messages_ = 0;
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

// Whether the book took changes since the last health report.
asio::awaitable<bool> Feed::depth_flowed() {
    std::uint64_t changes = 0;
    {
        auto book = co_await state_->book.lock();
        changes = book->update_count();
    }
    co_return std::exchange(reported_changes_, changes) != changes;
}

void Feed::mark_tape(const std::string& text) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    app_->emit(events::tape_marker,
               to_json(TapeMarkerPayload{ibkr::utc_time_of_day(now.count()), text}));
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
                                            bool unattended, bool keeps_tape) {
    // A start still waiting on a gateway gives way to this one at once rather than hold the
    // lock until its limit.
    bool replaced = co_await disconnect_inner(state);
    auto start_guard = co_await state->connect_lock.lock();
    replaced = co_await disconnect_inner(state) || replaced;

    state->depth_changed.store(false);
    auto tape = keeps_tape ? state->tape.get().value_or(nullptr) : nullptr;
    if (!tape || co_await state->symbol.get() != symbol) {
        tape = std::make_shared<tape::TapeTail>();
    }
    state->tape.set(tape);
    co_await state->book.set(L2Book(symbol));
    co_await state->metrics.set(MetricsTracker{});
    co_await state->symbol.set(symbol);
    co_await state->company_info.set(std::nullopt);

    auto executor = co_await asio::this_coro::executor;
    auto started = std::make_shared<OneShot<Result<void>>>(executor);
    auto feed = std::make_shared<Feed>(app, state, symbol, executor, started, std::move(tape));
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
