#pragma once
// The six native commands the page invokes, and their dispatch by name.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "result.hpp"
#include "shell.hpp"

namespace tavrin::gui {

// Trims Unicode white space from both ends and upper-cases (Unicode rules). Invalid UTF-8 is
// repaired first, so whatever arrives from the command line yields a printable symbol.
std::string normalize_symbol(std::string_view raw);

asio::awaitable<Result<void>> connect(AppHandle app, SharedState state, std::string symbol,
                                      std::uint64_t depth);
asio::awaitable<void> disconnect(AppHandle app, SharedState state);
asio::awaitable<Result<void>> set_depth(AppHandle app, SharedState state, std::uint64_t depth);
Result<void> set_always_on_top(Shell& window, bool enabled);
asio::awaitable<StatePayload> get_state(SharedState state);
Result<void> close_window(Shell& window);

// A command answers with its JSON result text, or an error text for the page.
using CommandReply = std::function<void(Result<std::string>)>;

// Runs the command named `name` (exact, case-sensitive) with the JSON argument text `raw_args`
// as its own task on `ex`, and answers through `reply` from that task, exactly once. Arguments
// are checked before the command runs; a bad one is answered with an error and runs nothing.
// Returns false, without calling `reply`, when no command has that name.
bool dispatch(const asio::any_io_executor& ex, const AppHandle& app, const SharedState& state,
              std::string_view name, std::string raw_args, CommandReply reply);

// The shell's own answer to a name that dispatch does not know.
std::string unknown_command_error(std::string_view name);

}  // namespace tavrin::gui
