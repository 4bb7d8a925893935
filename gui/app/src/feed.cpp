#include "feed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "log.hpp"
#include "payloads.hpp"

namespace tavrin::gui {

std::int32_t depth_as_rows(std::uint64_t depth) noexcept {
    constexpr auto max_rows = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(depth, max_rows));
}

asio::awaitable<void> IntervalTicker::wait_due() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
}

namespace {

asio::awaitable<bool> cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> report_depth_stream_end(const AppHandle& app, const SharedState& state) {
    log::info(log_target, "IBKR depth stream ended");
    co_await state->connected.set(false);
    auto symbol = co_await state->symbol.get();
    const auto rows = co_await state->ibkr_rows.get();
    app->emit("connection-status",
              to_json(ConnectionStatusPayload{false, std::move(symbol), rows}));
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
    app->emit("depth-update", to_json(payload));
}

}  // namespace

asio::awaitable<void> ibkr_background(AppHandle app, SharedState state,
                                      ibkr::DepthReceiver depth_rx,
                                      std::unique_ptr<TickSource> ticker) {
    // The loop looks for its cancellation itself, once a pass, so that it can say why it ends.
    co_await asio::this_coro::throw_if_cancelled(false);
    bool dirty = false;
    std::vector<DepthRecord> batch;
    // Each pass takes at most one batch and then looks at the ticker; the loop only waits when
    // neither is ready. The waits only signal readiness and take nothing, so the one that loses
    // the race can be cancelled without losing a record.
    for (;;) {
        if (co_await cancelled()) {
            log::info(log_target, "IBKR background task shutting down");
            co_return;
        }

        const auto status = depth_rx.try_receive(batch);
        if (status == QueueStatus::item) {
            auto book = co_await state->book.lock();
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
            co_await report_depth_stream_end(app, state);
            co_return;
        }

        if (ticker->take_due()) {
            // Cleared on every tick, so a depth change is published once and only once.
            const bool depth_changed = state->depth_changed.exchange(false);
            if (depth_changed || dirty) {
                co_await publish_depth(app, state);
                dirty = false;
            }
            continue;
        }
        if (status == QueueStatus::item) {
            continue;
        }

        auto executor = co_await asio::this_coro::executor;
        co_await asio::experimental::make_parallel_group(
            depth_rx.async_wait_ready(asio::experimental::deferred),
            asio::co_spawn(executor, ticker->wait_due(), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }
}

asio::awaitable<void> ibkr_trades_background(AppHandle app, ibkr::TradeReceiver trades_rx) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::vector<ibkr::TradeUpdate> batch;
    for (;;) {
        if (co_await cancelled()) {
            co_return;
        }
        const auto status = trades_rx.try_receive(batch);
        if (status == QueueStatus::item) {
            for (const auto& trade : batch) {
                app->emit("trade-update", to_json(trade));
            }
            continue;
        }
        if (status == QueueStatus::closed) {
            co_return;
        }
        co_await trades_rx.async_wait_ready(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> disconnect_inner(SharedState state) {
    auto depth_task = co_await state->depth_task.take();
    auto trades_task = co_await state->trades_task.take();
    for (const auto* task : {&depth_task, &trades_task}) {
        if (*task) {
            (*task)->cancel();
        }
    }
    for (const auto* task : {&depth_task, &trades_task}) {
        if (*task) {
            co_await (*task)->wait();
        }
    }
    co_await state->connected.set(false);
}

asio::awaitable<Result<void>> connect_inner(AppHandle app, SharedState state, std::string symbol) {
    auto start_guard = co_await state->connect_lock.lock();

    co_await disconnect_inner(state);
    state->depth_changed.store(false);
    co_await state->book.set(L2Book(symbol));
    co_await state->metrics.set(MetricsTracker{});
    co_await state->symbol.set(symbol);
    co_await state->company_info.set(std::nullopt);

    const auto& config = state->config;
    // Coroutine arguments are passed as named values: GCC 12 destroys a temporary argument of
    // a coroutine twice.
    ibkr::GatewaySettings settings{config.host, config.port, config.client_id};
    auto client = co_await ibkr::connect(settings);
    if (!client) co_return make_error(fmt::format("IBKR connect failed: {}", client.error()));

    if (auto info = co_await ibkr::fetch_company_info(client.value(), symbol)) {
        CompanyInfoPayload payload{std::move(info->long_name), std::move(info->industry),
                                   std::move(info->category)};
        co_await state->company_info.set(payload);
        app->emit("company-info", to_json(payload));
    }

    const auto rows = std::max(depth_as_rows(co_await state->depth.get()), config.ibkr_rows);
    co_await state->ibkr_rows.set(rows);

    auto depth_rx = ibkr::subscribe_depth(client.value(), symbol, rows);
    auto trades_rx = ibkr::subscribe_trades(client.value(), symbol);

    co_await state->connected.set(true);
    app->emit("connection-status", to_json(ConnectionStatusPayload{true, symbol, rows}));
    app->set_title(fmt::format("{} {}", symbol, product_name));

    auto executor = co_await asio::this_coro::executor;
    auto depth_strand = asio::make_strand(executor);
    auto trades_strand = asio::make_strand(executor);
    auto ticker = app->make_depth_ticker(depth_strand);
    auto depth_loop = ibkr_background(app, state, std::move(depth_rx), std::move(ticker));
    co_await state->depth_task.set(TaskHandle::spawn(depth_strand, std::move(depth_loop)));
    auto trades_loop = ibkr_trades_background(app, std::move(trades_rx));
    co_await state->trades_task.set(TaskHandle::spawn(trades_strand, std::move(trades_loop)));

    co_return Result<void>{};
}

}  // namespace tavrin::gui
