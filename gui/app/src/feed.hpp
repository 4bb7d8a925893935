#pragma once
// The live feed of one symbol: its start and stop, the task that keeps it alive through lost
// connections and halted streams (feed.cpp, deciding nothing itself: feed_policy.hpp decides),
// and the two loops that turn queued gateway records into events for the page (feed_loops.cpp).
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "bounded_queue.hpp"
#include "feed_policy.hpp"
#include "ibkr/gateway.hpp"
#include "result.hpp"
#include "shell.hpp"
#include "tape_seam.hpp"
#include "ticker.hpp"

namespace tavrin::gui {

// Stops any running feed (or a start still waiting on the gateway), then starts one for `symbol`
// (non-empty, upper case). Returns once the feed is live, or with the reason it could not start:
// the connection, the handshake or the contract details failed or took too long, or the gateway
// does not know the symbol. A start given up for a Disconnect or a newer start fails with
// `ibkr::Errc::cancelled`. When a running feed was stopped for a start that fails, or with
// `unattended` (nobody awaits the result), the page is told the feed has ended, with the reason.
// Feed starts never overlap: connect_lock is held while the start is under way.
// With `keeps_tape`, the page still shows the tape of the feed this start replaces (a restart of
// the same symbol): history fills the hole since its last trade instead of starting it afresh.
asio::awaitable<Result<void>> connect_inner(AppHandle app, SharedState state, std::string symbol,
                                            bool unattended = false, bool keeps_tape = false);

// Stops the running feed, if any, and everything it runs: its loops have ended and its
// connection is let go when this returns. True when a feed was running (not already ended).
asio::awaitable<bool> disconnect_inner(SharedState state);

// Tells the page whether a feed runs, and remembers it with the symbol for the next run.
void announce_connection(Shell& app, AppState& state, ConnectionStatusPayload status);

// Tells the page that the feed has ended for good and why: "connection-status" false, then
// "feed-status" "ended" with `reason`.
asio::awaitable<void> report_feed_ended(AppHandle app, SharedState state, std::string reason);

// Applies depth records as they arrive; publishes at most one "depth-update" per tick, and looks
// at its ticker after every batch, so no flood holds publishing back. With `rebuilds_book`, the
// stream replaces a previous one on the same book: the book is emptied when its first batch
// arrives (as a 317 would) and nothing is published before, so the old rows are never shown as
// live. At the end of the stream the last changes are published and the end is returned;
// nothing when cancelled.
asio::awaitable<std::optional<QueueEnd>> ibkr_background(AppHandle app, SharedState state,
                                                         ibkr::DepthReceiver depth_rx,
                                                         std::unique_ptr<TickSource> ticker,
                                                         bool rebuilds_book = false);

// Where a trade loop's tape begins: the trades history has from before the live stream, asked
// for with `fetch` and joined to the live stream (tape_seam.hpp). `tail` is the tape of the
// feed so far, `now` the Unix time at which the live stream was asked for.
struct TapeHistory {
    std::function<asio::awaitable<Result<std::vector<ibkr::TradeUpdate>>>(ibkr::TradeHistoryWindow)>
        fetch;
    std::shared_ptr<tape::TapeTail> tail;
    std::int64_t now = 0;
};

// Passes every trade on to the page as it arrives. With `history`, the tape first gets the
// trades from before the live stream ("tape-history", and a "tape-marker" for what history could
// not give), and live trades that arrive meanwhile wait for them. Returns the end of the stream;
// nothing when cancelled.
asio::awaitable<std::optional<QueueEnd>> ibkr_trades_background(
    AppHandle app, ibkr::TradeReceiver trades_rx, std::optional<TapeHistory> history = {});

// Gathers the session's figures from the market-data ticks and sends them to the page when one
// changes, at most once per batch the gateway delivered; hands every trading status (tick 49) to
// `on_trading_status`. Returns the end of the stream; nothing when cancelled.
asio::awaitable<std::optional<QueueEnd>> ibkr_market_background(
    AppHandle app, ibkr::MarketDataReceiver market_rx,
    std::function<void(double)> on_trading_status);

// Display depth as a row count for the gateway, saturating at the largest row count.
std::int32_t depth_as_rows(std::uint64_t depth) noexcept;

}  // namespace tavrin::gui
