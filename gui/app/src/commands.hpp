#pragma once
// The six native commands the page invokes, and their dispatch by name.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "config.hpp"
#include "log.hpp"
#include "result.hpp"
#include "settings.hpp"
#include "shell.hpp"

namespace tavrin::gui {

// Trims Unicode white space from both ends and upper-cases (Unicode rules). Invalid UTF-8 is
// repaired first, so whatever arrives from the command line yields a printable symbol.
std::string normalize_symbol(std::string_view raw);

// The one rule for a symbol, wherever it comes from: normalized as above, then refused when
// empty, not printable ASCII (the gateway could not carry it) or longer than 32 characters.
Result<std::string> checked_symbol(std::string_view raw);

// The display depth as the program keeps it: at least 1, and no more than the rows it would
// ever ask the gateway for (no level can show without a row).
std::uint64_t bounded_depth(std::uint64_t depth) noexcept;

// The command line as the program starts from it: the symbol through the same rule as
// `connect`, the depth and rows within what the gateway is ever asked for. Each change is told
// in `notes` for the log: a refused symbol, which is then not connected, as an error.
struct StartUp {
    Args args;
    std::optional<std::string> symbol;  // normalized, and only when it passed the rule
    // The remembered symbol, normalized likewise, when the command line names none.
    std::optional<std::string> recorded_symbol;
    std::vector<std::pair<log::Level, std::string>> notes;
};
StartUp check_command_line(Args args);

// What the viewer starts with: the built-in defaults, under the remembered settings, under a
// command line that parsed for what it names. A command line that did not parse counts as empty.
// Without a symbol on the command line, the remembered one is recorded (shown in the symbol box)
// and, when its feed was running at exit, connected.
StartUp start_up(const std::optional<CommandLine>& command_line, const Settings& remembered);

asio::awaitable<Result<void>> connect(AppHandle app, SharedState state, std::string symbol,
                                      std::uint64_t depth);
asio::awaitable<void> disconnect(AppHandle app, SharedState state);
asio::awaitable<Result<void>> set_depth(AppHandle app, SharedState state, std::uint64_t depth);
Result<void> set_always_on_top(Shell& window, AppState& state, bool enabled);
void set_stats(AppState& state, bool shown);
// The page's palette by its name ("normal", "colour-blind"), and the large-print threshold in
// shares (1 to 1,000,000,000); anything else is refused and changes nothing.
Result<void> set_palette(AppState& state, std::string_view name);
Result<void> set_large_print_threshold(AppState& state, std::uint64_t shares);
Result<void> zoom(Shell& window, AppState& state, ZoomStep step);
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
