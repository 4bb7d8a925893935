#pragma once
// The live feed of one symbol: its start and stop, and the two loops that turn queued gateway
// records into events for the page.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "app_state.hpp"
#include "ibkr/gateway.hpp"
#include "result.hpp"
#include "shell.hpp"
#include "ticker.hpp"

namespace tavrin::gui {

// Stops any running feed, then starts one for `symbol` (non-empty, upper case). Feed starts
// never overlap: connect_lock is held for the whole call.
asio::awaitable<Result<void>> connect_inner(AppHandle app, SharedState state, std::string symbol);

// Stops the running feed, if any: both loops have ended when this returns.
asio::awaitable<void> disconnect_inner(SharedState state);

// Applies depth records as they arrive; publishes at most one "depth-update" per tick, and looks
// at its ticker after every batch, so no flood holds publishing back. Ends when cancelled or at
// the end of the stream.
asio::awaitable<void> ibkr_background(AppHandle app, SharedState state,
                                      ibkr::DepthReceiver depth_rx,
                                      std::unique_ptr<TickSource> ticker);

// Passes every trade on to the page as it arrives. Ends when cancelled or at the end of the
// stream.
asio::awaitable<void> ibkr_trades_background(AppHandle app, ibkr::TradeReceiver trades_rx);

// Display depth as a row count for the gateway, saturating at the largest row count.
std::int32_t depth_as_rows(std::uint64_t depth) noexcept;

}  // namespace tavrin::gui
