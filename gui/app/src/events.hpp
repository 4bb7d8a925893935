#pragma once
// The events the native side pushes to the page, and how each one travels when the page falls
// behind. A new event is one more name and one more row of `delivery_of`.
#include <cstddef>
#include <string_view>

namespace tavrin::gui::events {

inline constexpr std::string_view connection_status = "connection-status";
inline constexpr std::string_view company_info = "company-info";
inline constexpr std::string_view depth_update = "depth-update";
inline constexpr std::string_view trade_update = "trade-update";
inline constexpr std::string_view feed_status = "feed-status";
inline constexpr std::string_view session_figures = "session-figures";
inline constexpr std::string_view symbol_matches = "symbol-matches";
inline constexpr std::string_view link_status = "link-status";
// A row about the tape itself, drawn at its top: a halt, trades left out or not available.
inline constexpr std::string_view tape_marker = "tape-marker";
// Trades from the gateway's history, oldest first, drawn together below the live ones to come.
inline constexpr std::string_view tape_history = "tape-history";

// How many trades the page's tape shows (its MAX_TAS_ROWS): older trades leave it.
inline constexpr std::size_t tape_rows = 200;

enum class Delivery {
    // Every emission reaches the page, in order.
    every,
    // Each emission is a whole state: a newer one replaces one the page has not taken yet.
    newest_only,
};

constexpr Delivery delivery_of(std::string_view event) {
    return event == depth_update || event == feed_status || event == session_figures
               ? Delivery::newest_only
               : Delivery::every;
}

}  // namespace tavrin::gui::events
