/*
 * Carries out the commands the page invokes and works out what the program starts with. `dispatch`
 * finds the command by name and spawns `run_command`, which parses the JSON arguments, checks them
 * with `ArgReader` and calls the matching function. The outcome goes to the reply callback as JSON
 * text or an error. The functions change the shared state and record in the settings what the next
 * run needs, which `start_up` later combines with the command line. Symbols from the page, the
 * command line and the settings all pass through `checked_symbol`.
 */
#include "commands.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "events.hpp"
#include "feed.hpp"
#include "ibkr/codec.hpp"
#include "payloads.hpp"

namespace tavrin::gui {

namespace {

// The gateway's symbols are at most a dozen characters; this leaves room for local symbols with
// suffixes, and refuses a paste of a whole page.
constexpr std::size_t max_symbol_length = 32;

// Unicode's White_Space property: GLib's test leaves out the vertical tab and NEXT LINE.
bool is_white_space(gunichar c) {
    return g_unichar_isspace(c) || c == 0x0B || c == 0x85;
}

}  // namespace

// Returns the text trimmed and upper-cased, so " abat " becomes "ABAT". Bytes that are not valid
// UTF-8 are replaced first, because the GLib calls that step through characters need valid input.
std::string normalize_symbol(std::string_view raw) {
    std::unique_ptr<gchar, decltype(&g_free)> valid(
        g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size())), &g_free);
    // `begin` and `end` point into the buffer owned by `valid`; trimming moves them and copies
    // nothing.
    const char* begin = valid.get();
    const char* end = begin + std::char_traits<char>::length(begin);
    while (begin < end && is_white_space(g_utf8_get_char(begin))) {
        begin = g_utf8_next_char(begin);
    }
    // Steps back by whole characters, since a white-space character may take several bytes in
    // UTF-8.
    while (end > begin) {
        const char* last = g_utf8_find_prev_char(begin, end);
        if (!last || !is_white_space(g_utf8_get_char(last))) {
            break;
        }
        end = last;
    }
    // GLib upper-cases by the user's locale, and a Turkish or Azerbaijani one turns "i" into
    // "İ", a different symbol. ASCII letters are therefore upper-cased first by GLib's
    // locale-free ASCII rules, and only the rest is left to the Unicode upper-casing.
    std::unique_ptr<gchar, decltype(&g_free)> ascii_upper(g_ascii_strup(begin, end - begin),
                                                          &g_free);
    std::unique_ptr<gchar, decltype(&g_free)> upper(g_utf8_strup(ascii_upper.get(), -1), &g_free);
    return upper.get();
}

Result<std::string> checked_symbol(std::string_view raw) {
    auto normalized = normalize_symbol(raw);
    // The order of the checks matters. Emptiness is tested after trimming, so a symbol of blanks
    // counts as empty, and the length is tested after the ASCII check, so bytes and characters are
    // the same number.
    if (normalized.empty()) {
        return make_error("Symbol cannot be empty");
    }
    if (!ibkr::is_printable_ascii(normalized)) {
        return make_error("Symbol can only contain printable ASCII characters");
    }
    if (normalized.size() > max_symbol_length) {
        return make_error(
            fmt::format("Symbol is too long: at most {} characters", max_symbol_length));
    }
    return normalized;
}

// A depth of 0 becomes 1 and anything above `max_ibkr_rows` becomes that bound, so a depth from
// the page can later serve as a row count.
std::uint64_t bounded_depth(std::uint64_t depth) noexcept {
    return std::clamp<std::uint64_t>(depth, 1, static_cast<std::uint64_t>(max_ibkr_rows));
}

// Problems are gathered as notes for the caller, and none of them stops the start. After a refusal
// `start.symbol` stays empty, while `start.args` still carries the text as typed, so only
// `start.symbol` is the checked one.
StartUp check_command_line(Args args) {
    StartUp start;
    if (args.symbol) {
        auto symbol = checked_symbol(*args.symbol);
        if (symbol) {
            start.symbol = std::move(symbol).value();
        } else {
            start.notes.emplace_back(
                log::Level::Error,
                fmt::format("The symbol on the command line is refused, nothing is connected: {}",
                            symbol.error()));
        }
    }
    const auto bound = [&](std::string_view option, auto& value) {
        if (value > max_ibkr_rows) {
            // The note is written before the value is replaced, so it shows the number the user
            // gave.
            start.notes.emplace_back(
                log::Level::Warn, fmt::format("{} {} is more than the gateway is ever asked for; "
                                              "{} is used",
                                              option, value, max_ibkr_rows));
            value = max_ibkr_rows;
        }
    };
    bound("--depth", args.depth);
    bound("--ibkr-rows", args.ibkr_rows);
    start.args = std::move(args);
    return start;
}

// Merges the command line with what the last run left. The remembered depth applies unless the
// command line names one, and a symbol on the command line takes precedence over the remembered
// one.
StartUp start_up(const std::optional<CommandLine>& command_line, const Settings& remembered) {
    Args args = command_line ? command_line->args : Args{};
    if (!command_line || !command_line->names_depth) {
        args.depth = remembered.depth;
    }
    // Has to be read before `args` is moved away on the next step.
    const bool names_symbol = args.symbol.has_value();
    StartUp start = check_command_line(std::move(args));
    // A symbol on the command line rules out the remembered one even when it was refused, so a
    // typing mistake does not connect to an older symbol instead.
    if (names_symbol || !remembered.symbol) {
        return start;
    }
    auto symbol = checked_symbol(*remembered.symbol);
    if (!symbol) {
        start.notes.emplace_back(
            log::Level::Warn,
            fmt::format("The remembered symbol is refused, nothing is connected: {}",
                        symbol.error()));
        return start;
    }
    // The remembered symbol is always recorded once it passes the check, but it becomes the symbol
    // to connect only if a feed was running. It is copied here because the later step moves it.
    start.recorded_symbol = symbol.value();
    if (remembered.feed_running) {
        start.symbol = std::move(symbol).value();
    }
    return start;
}

asio::awaitable<Result<void>> connect(AppHandle app, SharedState state, std::string symbol,
                                      std::uint64_t depth) {
    // Refused here, before anything is recorded or reaches the gateway.
    auto checked = checked_symbol(symbol);
    if (!checked) {
        co_return make_error(checked.error());
    }
    const auto d = bounded_depth(depth);
    // The depth is stored before the feed starts, so it stays in the state and the settings even
    // if connecting then fails.
    co_await state->depth.set(d);
    state->settings.update([d](Settings& s) { s.depth = d; });
    co_return co_await connect_inner(std::move(app), std::move(state), std::move(checked).value());
}

asio::awaitable<void> disconnect(AppHandle app, SharedState state) {
    co_await disconnect_inner(state);
    // Symbol and row count are read after `disconnect_inner` has finished, so the page is told
    // what the state holds once the feed is gone.
    auto symbol = co_await state->symbol.get();
    const auto rows = co_await state->ibkr_rows.get();
    announce_connection(*app, *state, ConnectionStatusPayload{false, std::move(symbol), rows});
    app->set_title(std::string(product_name));
}

asio::awaitable<Result<void>> set_depth(AppHandle app, SharedState state, std::uint64_t depth) {
    const auto d = bounded_depth(depth);
    co_await state->depth.set(d);
    state->settings.update([d](Settings& s) { s.depth = d; });
    // Set after the new depth is stored: a depth loop that sees the flag then also finds the new
    // value.
    state->depth_changed.store(true);

    // The bounded depth is a row count the gateway may be asked for, and so are 5 rows more up
    // to the same bound.
    const auto wanted = depth_as_rows(d);
    // Enough rows are already being asked for, so the flag alone is enough and the feed keeps
    // running.
    if (co_await state->ibkr_rows.get() >= wanted) co_return Result<void>{};
    // The five spare rows save restarts when the depth is raised in small steps. If 20 rows are
    // wanted, 25 are recorded where the bound allows, and a later wish for 23 returns early above.
    co_await state->ibkr_rows.set(std::min(wanted + 5, max_ibkr_rows));

    auto symbol = co_await state->symbol.get();
    // With no symbol there is nothing to restart, and the larger row count waits in the state for
    // the next connection.
    if (!symbol) co_return Result<void>{};
    // The page keeps its tape over this restart.
    co_return co_await connect_inner(std::move(app), std::move(state), std::move(*symbol), false,
                                     true);
}

Result<void> set_always_on_top(Shell& window, AppState& state, bool enabled) {
    auto outcome = window.set_always_on_top(enabled);
    // The choice is remembered only when the window accepted it, so a failed change is not
    // repeated at the next start.
    if (outcome) {
        state.settings.update([enabled](Settings& s) { s.always_on_top = enabled; });
    }
    return outcome;
}

void set_stats(AppState& state, bool shown) {
    state.settings.update([shown](Settings& s) { s.stats = shown; });
}

Result<void> set_palette(AppState& state, std::string_view name) {
    const auto palette = palette_named(name);
    if (!palette) {
        // Dumping the name as JSON puts it in quotes and escapes control characters, which keeps
        // the message readable whatever the page sent.
        return make_error(fmt::format(
            "Command set_palette: argument \"palette\" must be \"normal\" or \"colour-blind\", "
            "got {}",
            nlohmann::json(name).dump()));
    }
    state.settings.update([p = *palette](Settings& s) { s.palette = p; });
    return {};
}

Result<void> set_large_print_threshold(AppState& state, std::uint64_t shares) {
    // Both bounds are allowed values. The comparison is made on unsigned numbers, so even the
    // largest 64-bit input is refused properly, and the cast to a signed type below happens only
    // once the value is known to fit.
    if (shares < static_cast<std::uint64_t>(min_large_print) ||
        shares > static_cast<std::uint64_t>(max_large_print)) {
        return make_error(fmt::format(
            "Command set_large_print_threshold: argument \"shares\" must be from {} to {}, got {}",
            min_large_print, max_large_print, shares));
    }
    state.settings.update(
        [shares](Settings& s) { s.large_print_threshold = static_cast<std::int64_t>(shares); });
    return {};
}

Result<void> zoom(Shell& window, AppState& state, ZoomStep step) {
    // The next zoom is worked out inside `update`, from the value stored at that moment, and the
    // window gets the zoom that `update` returns. Unlike `set_always_on_top`, the setting is saved
    // before the window is asked.
    const auto after =
        state.settings.update([step](Settings& s) { s.zoom = next_zoom(s.zoom, step); });
    return window.set_zoom(after.zoom);
}

asio::awaitable<StatePayload> get_state(SharedState state) {
    // All five locks are held until the payload is built, so these fields describe one moment.
    // Taking them in another order elsewhere could leave two tasks each waiting for a lock the
    // other holds.
    auto symbol = co_await state->symbol.lock();
    auto connected = co_await state->connected.lock();
    auto depth = co_await state->depth.lock();
    auto rows = co_await state->ibkr_rows.lock();
    auto company = co_await state->company_info.lock();
    // The page asks for the state when it (re)loads, after every "depth-update" sent before its
    // listeners existed has been dropped; on a quiet book none would follow and the ladder would
    // stay empty. One more publication at the depth loop's next tick hands it the current book.
    state->depth_changed.store(true);
    const auto settings = state->settings.current();
    co_return StatePayload{*symbol,
                           *connected,
                           *depth,
                           *rows,
                           *company,
                           settings.stats,
                           settings.always_on_top,
                           std::string(palette_name(settings.palette)),
                           settings.large_print_threshold};
}

Result<void> close_window(Shell& window) {
    return window.close_window();
}

std::string unknown_command_error(std::string_view name) {
    return fmt::format("Unknown command \"{}\"", name);
}

namespace {

using nlohmann::json;

// What the page receives from a command that succeeds without a value to return.
constexpr std::string_view null_result = "null";

// Argument extraction. Checks the token as the page wrote it: nlohmann keeps whether a number
// was written as an unsigned, a negative or a floating-point literal, so 7.0 and 7e0 are told
// apart from 7.
class ArgReader {
public:
    // Keeps a view of the name and a reference to the JSON, so both must outlive the reader.
    ArgReader(std::string_view command, const json& args) : command_(command), args_(args) {}

    // The first failure sticks: later reads return a default and leave the message alone. A caller
    // can therefore read all its arguments and check once, and `connect` with neither argument
    // reports the missing "symbol".
    std::optional<std::string> error;

    const json* member(const char* key) {
        if (error) {
            return nullptr;
        }
        if (!args_.is_object() || !args_.contains(key)) {
            error = fmt::format("Command {}: missing argument \"{}\"", command_, key);
            return nullptr;
        }
        return &args_.at(key);
    }

    // An empty string is returned both for a failure and for an empty argument, so callers must
    // look at `error` before using the value.
    std::string string(const char* key) {
        const json* v = member(key);
        if (!v) return {};
        if (!v->is_string()) {
            fail(key, "a string", *v);
            return {};
        }
        return v->get<std::string>();
    }

    bool boolean(const char* key) {
        const json* v = member(key);
        if (!v) {
            return false;
        }
        if (!v->is_boolean()) {
            fail(key, "a boolean", *v);
            return false;
        }
        return v->get<bool>();
    }

    std::uint64_t unsigned_integer(const char* key) {
        const json* v = member(key);
        if (!v) {
            return 0;
        }
        // 7 passes, while -7, 7.0 and 7e0 do not. An integer too large for 64 bits is refused too,
        // because the parser stores it as a floating-point number.
        if (!v->is_number_unsigned()) {
            fail(key, "a non-negative integer without fraction or exponent", *v);
            return 0;
        }
        return v->get<std::uint64_t>();
    }

private:
    void fail(const char* key, std::string_view expected, const json& got) {
        error = fmt::format("Command {}: argument \"{}\" must be {}, got {}", command_, key,
                            expected, got.dump());
    }

    std::string_view command_;
    const json& args_;
};

enum class CommandName {
    connect,
    disconnect,
    set_depth,
    set_always_on_top,
    get_state,
    close_window,
    set_stats,
    zoom,
    set_palette,
    set_large_print_threshold,
};

// The commands the page may invoke, by their exact names. Commands with arguments refuse an
// argument text that is not JSON; the others accept any text, even none at all.
struct CommandEntry {
    std::string_view name;
    CommandName command;
    bool takes_arguments;
};
constexpr CommandEntry command_table[] = {
    {"connect", CommandName::connect, true},
    {"disconnect", CommandName::disconnect, false},
    {"set_depth", CommandName::set_depth, true},
    {"set_always_on_top", CommandName::set_always_on_top, true},
    {"get_state", CommandName::get_state, false},
    {"close_window", CommandName::close_window, false},
    {"set_stats", CommandName::set_stats, true},
    {"zoom", CommandName::zoom, true},
    {"set_palette", CommandName::set_palette, true},
    {"set_large_print_threshold", CommandName::set_large_print_threshold, true},
};

// Names must match exactly, including case. The pointer leads into a constant table that lasts as
// long as the program, so `dispatch` can hand it to a coroutine that runs later.
const CommandEntry* find_command(std::string_view name) {
    for (const auto& entry : command_table) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

Result<std::string> as_reply(const Result<void>& outcome) {
    if (!outcome) {
        return make_error(outcome.error());
    }
    return std::string(null_result);
}

asio::awaitable<Result<std::string>> run_command(const CommandEntry& entry, AppHandle app,
                                                 SharedState state, std::string raw_args) {
    // Parsing without exceptions marks bad text as discarded instead of throwing. Empty text
    // becomes a JSON null, so a command that needs arguments then fails with a missing argument
    // rather than invalid JSON.
    json args = raw_args.empty() ? json() : json::parse(raw_args, nullptr, false);
    if (args.is_discarded()) {
        // A command without arguments goes on with a null in place of the unreadable text.
        args = json();
        if (entry.takes_arguments) {
            co_return make_error(
                fmt::format("Command {}: arguments are not valid JSON", entry.name));
        }
    }
    ArgReader reader(entry.name, args);

    switch (entry.command) {
        case CommandName::connect: {
            auto symbol = reader.string("symbol");
            auto depth = reader.unsigned_integer("depth");
            if (reader.error) {
                co_return make_error(*reader.error);
            }
            co_return as_reply(co_await connect(app, state, std::move(symbol), depth));
        }
        case CommandName::disconnect:
            co_await disconnect(app, state);
            co_return std::string(null_result);
        case CommandName::set_depth: {
            auto depth = reader.unsigned_integer("depth");
            if (reader.error) {
                co_return make_error(*reader.error);
            }
            co_return as_reply(co_await set_depth(app, state, depth));
        }
        case CommandName::set_always_on_top: {
            auto enabled = reader.boolean("enabled");
            if (reader.error) {
                co_return make_error(*reader.error);
            }
            co_return as_reply(set_always_on_top(*app, *state, enabled));
        }
        case CommandName::get_state: {
            // The reply is built first and the status event is emitted before the reply is
            // returned. `get_state` has released its locks by then, so emitting does not hold up
            // other tasks.
            auto reply = to_json(co_await get_state(state));
            // The state says a feed runs, not whether it is live: a page that (re)loads gets the
            // feed's last status again, as the next depth tick gets it the book.
            if (auto status = state->feed_status.get()) {
                app->emit(events::feed_status, std::move(*status));
            }
            co_return reply;
        }
        case CommandName::close_window:
            co_return as_reply(close_window(*app));
        case CommandName::set_stats: {
            auto shown = reader.boolean("enabled");
            if (reader.error) {
                co_return make_error(*reader.error);
            }
            set_stats(*state, shown);
            co_return std::string(null_result);
        }
        case CommandName::zoom: {
            auto step = reader.string("step");
            if (reader.error) {
                co_return make_error(*reader.error);
            }
            static constexpr std::pair<std::string_view, ZoomStep> steps[] = {
                {"in", ZoomStep::in}, {"out", ZoomStep::out}, {"reset", ZoomStep::reset}};
            // The step must equal one of the three words exactly; there is no default, so an
            // unknown word is reported back to the page.
            const auto* found =
                std::find_if(std::begin(steps), std::end(steps),
                             [&](const auto& entry) { return entry.first == step; });
            if (found == std::end(steps)) {
                co_return make_error(fmt::format(
                    "Command zoom: argument \"step\" must be \"in\", \"out\" or \"reset\", "
                    "got {}",
                    json(step).dump()));
            }
            co_return as_reply(zoom(*app, *state, found->second));
        }
        case CommandName::set_palette: {
            auto name = reader.string("palette");
            if (reader.error) {
                co_return make_error(*reader.error);
            }
            co_return as_reply(set_palette(*state, name));
        }
        case CommandName::set_large_print_threshold: {
            auto shares = reader.unsigned_integer("shares");
            if (reader.error) {
                co_return make_error(*reader.error);
            }
            co_return as_reply(set_large_print_threshold(*state, shares));
        }
    }
    // Each case above returns, so this is reached only if `command` holds a value outside the
    // enumeration.
    co_return make_error("unreachable");
}

}  // namespace

// Returns false for an unknown name without calling `reply`, which leaves the answer to the
// caller. True means only that the command was spawned; its success or failure arrives through
// `reply`.
bool dispatch(const asio::any_io_executor& ex, const AppHandle& app, const SharedState& state,
              std::string_view name, std::string raw_args, CommandReply reply) {
    const CommandEntry* command = find_command(name);
    if (!command) {
        return false;
    }
    // The coroutine may run after `dispatch` has returned, so it owns its copies of the handles,
    // the argument text and the callback. Only `command` is a plain pointer, into the constant
    // table.
    asio::co_spawn(
        ex,
        [command, app = AppHandle(app), state = SharedState(state), raw_args = std::move(raw_args),
         reply = std::move(reply)]() mutable -> asio::awaitable<void> {
            reply(co_await run_command(*command, std::move(app), std::move(state),
                                       std::move(raw_args)));
        },
        asio::detached);
    return true;
}

}  // namespace tavrin::gui
