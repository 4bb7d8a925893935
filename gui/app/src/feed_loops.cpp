// The two publishing loops of a feed: queued gateway records in, events for the page out.
#include <asio/async_result.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "events.hpp"
#include "feed.hpp"
#include "feed_async.hpp"
#include "log.hpp"
#include "payloads.hpp"
#include "session_figures.hpp"

namespace tavrin::gui {

asio::awaitable<void> IntervalTicker::wait_due() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
}

namespace {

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

namespace {

using HistoryAnswer = Result<std::vector<ibkr::TradeUpdate>>;

void draw_trade(Shell& app, tape::TapeTail* tail, const ibkr::TradeUpdate& trade) {
    if (tail) {
        tail->shown(trade);
    }
    app.emit(events::trade_update, to_json(trade));
}

void draw_fill(Shell& app, tape::TapeTail& tail, tape::Fill fill) {
    if (fill.marker) {
        app.emit(events::tape_marker, to_json(*fill.marker));
    }
    if (!fill.history.empty()) {
        for (const auto& trade : fill.history) {
            tail.shown(trade);
        }
        // One event, so the page draws the whole backfill in one step.
        app.emit(events::tape_history, to_json(TapeHistoryPayload{std::move(fill.history)}));
    }
    for (const auto& trade : fill.live) {
        draw_trade(app, &tail, trade);
    }
}

// Until history has answered: live trades are taken as they come (a full queue would hold the
// connection, and the answer with it) and held by the seam. False when cancelled.
asio::awaitable<bool> fill_from_history(Shell& app, ibkr::TradeReceiver& trades_rx,
                                        TapeHistory history, tape::Seam& seam) {
    auto executor = co_await asio::this_coro::executor;
    auto answer = std::make_shared<OneShot<HistoryAnswer>>(executor);
    asio::co_spawn(
        executor,
        [answer, work = history.fetch(seam.window())]() mutable -> asio::awaitable<void> {
            answer->set(co_await std::move(work));
        },
        asio::detached);
    std::vector<ibkr::TradeUpdate> batch;
    for (;;) {
        if (co_await cancelled()) {
            co_return false;
        }
        if (auto got = answer->take()) {
            draw_fill(app, *history.tail, seam.answered(std::move(*got)));
            co_return true;
        }
        const auto status = trades_rx.try_receive(batch);
        if (status == QueueStatus::item) {
            for (auto& trade : batch) {
                (void)seam.live(std::move(trade));
            }
            continue;
        }
        if (status == QueueStatus::closed) {
            // The live stream has ended (refused, or the connection with it): what history has
            // still goes before what was held.
            (void)co_await answer->async_wait(as_tuple_awaitable);
            continue;
        }
        co_await asio::experimental::make_parallel_group(
            trades_rx.async_wait_ready(group_member_on(executor)),
            answer->async_wait(group_member_on(executor)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }
}

}  // namespace

asio::awaitable<std::optional<QueueEnd>> ibkr_trades_background(
    AppHandle app, ibkr::TradeReceiver trades_rx, std::optional<TapeHistory> history) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::optional<tape::Seam> seam;
    std::shared_ptr<tape::TapeTail> tail;
    if (history) {
        tail = history->tail;
        seam.emplace(tail->end(), history->now, events::tape_rows);
        if (!co_await fill_from_history(*app, trades_rx, std::move(*history), *seam)) {
            co_return std::nullopt;
        }
    }
    std::vector<ibkr::TradeUpdate> batch;
    for (;;) {
        if (co_await cancelled()) {
            co_return std::nullopt;
        }
        const auto status = trades_rx.try_receive(batch);
        if (status == QueueStatus::item) {
            for (auto& trade : batch) {
                if (!seam) {
                    draw_trade(*app, nullptr, trade);
                    continue;
                }
                for (const auto& drawn : seam->live(std::move(trade))) {
                    draw_trade(*app, tail.get(), drawn);
                }
            }
            continue;
        }
        if (status == QueueStatus::closed) {
            co_return trades_rx.end();
        }
        co_await trades_rx.async_wait_ready(as_tuple_awaitable);
    }
}

asio::awaitable<std::optional<QueueEnd>> ibkr_market_background(
    AppHandle app, ibkr::MarketDataReceiver market_rx,
    std::function<void(double)> on_trading_status) {
    co_await asio::this_coro::throw_if_cancelled(false);
    SessionFigures figures;
    std::vector<ibkr::MarketDataRecord> batch;
    for (;;) {
        if (co_await cancelled()) {
            co_return std::nullopt;
        }
        const auto status = market_rx.try_receive(batch);
        if (status == QueueStatus::item) {
            bool changed = false;
            for (const auto& record : batch) {
                changed = figures.apply(record) || changed;
                if (const auto trading = trading_status(record)) {
                    on_trading_status(*trading);
                }
            }
            if (changed) {
                app->emit(events::session_figures, to_json(figures.figures()));
            }
            continue;
        }
        if (status == QueueStatus::closed) {
            co_return market_rx.end();
        }
        co_await market_rx.async_wait_ready(as_tuple_awaitable);
    }
}

}  // namespace tavrin::gui
