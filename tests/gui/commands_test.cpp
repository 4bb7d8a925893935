// The commands and their dispatch: argument checking, the state they leave, what they emit.
// Nothing here reaches a gateway except the failed connects, which go to a closed port.
#include "commands.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <string>

#include "support.hpp"

namespace tavrin::gui::test {
namespace {

// A port on which nothing listens.
std::uint16_t closed_port() {
    // Port 0 lets the system pick a free port. The number is read before the acceptor is
    // destroyed, and its destruction on return closes the port, so a later connect is refused.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Runs commands against a real runtime and AppState, with a RecordingShell in place of the window.
// Tests send a command through invoke, then look at three places: the answer, the state, and what
// the shell recorded.
class CommandsTest : public ::testing::Test {
protected:
    // Every test gets a new state built from default Args, so a depth, symbol or setting left by
    // one test cannot reach the next.
    void SetUp() override { state = std::make_shared<AppState>(rt.executor(), args); }

    // Runs a command through the dispatcher, as the bridge does, and waits for its answer.
    Result<std::string> invoke(std::string_view name, std::string raw_args) {
        // Shared between this call and the callback, since the callback may run after the wait
        // below has given up; a late answer then still has a live promise to write to.
        auto answer = std::make_shared<std::promise<Result<std::string>>>();
        auto future = answer->get_future();
        const bool handled =
            dispatch(rt.executor(), app, state, name, std::move(raw_args),
                     [answer](Result<std::string> r) { answer->set_value(std::move(r)); });
        // A name the dispatcher does not know gets no answer, so this returns at once and does not
        // sit out the deadline.
        if (!handled) {
            return make_error("not handled");
        }
        // The bounded wait turns a command that never answers into a test failure, where a plain
        // get would hang the whole run.
        if (future.wait_for(deadline) != std::future_status::ready) {
            ADD_FAILURE() << name << " did not answer";
            return make_error("no answer");
        }
        return future.get();
    }

    // Asks through the dispatcher, so tests see the same JSON text that a caller of get_state
    // receives.
    nlohmann::json state_json() {
        auto r = invoke("get_state", "");
        EXPECT_TRUE(r.ok());
        return nlohmann::json::parse(r.value());
    }

    Args args;
    Runtime rt;
    // The same object as app below: commands act through app, and tests read what was recorded
    // through shell.
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    AppHandle app = shell;
    // Declared last, so it is destroyed first, while the runtime whose executor it was built on
    // still exists.
    SharedState state;
};

TEST_F(CommandsTest, MalformedArgumentsAreRefusedAndRunNothing) {
    struct Case {
        const char* command;
        const char* args;
    };
    // Covers missing keys, wrong types, text that is no object, and cut-off JSON. 7.0 and 7e0
    // equal seven but are refused for how they are written. 18446744073709551616 is 2^64, one more
    // than a uint64_t can hold. For the print threshold, 0 and 1000000001 lie just outside the
    // range 1 to 1000000000. The words are case-sensitive, so "IN" and "Colour-blind" fail.
    const Case cases[] = {
        {"connect", R"({"depth":7})"},
        {"connect", R"({"symbol":"ABAT"})"},
        {"connect", R"({"symbol":5,"depth":7})"},
        {"connect", R"({"symbol":"ABAT","depth":"7"})"},
        {"connect", R"({"symbol":"ABAT","depth":-1})"},
        {"connect", R"({"symbol":"ABAT","depth":7.5})"},
        {"connect", R"({"symbol":"ABAT","depth":7.0})"},
        {"connect", R"({"symbol":"ABAT","depth":7e0})"},
        {"connect", R"({"symbol":"ABAT","depth":18446744073709551616})"},
        {"connect", R"({"symbol":"ABAT","depth":null})"},
        {"connect", R"(["ABAT",7])"},
        {"connect", "null"},
        {"connect", ""},
        {"connect", R"({"symbol":"ABAT","depth":7)"},
        {"set_depth", R"({})"},
        {"set_depth", R"({"depth":"12"})"},
        {"set_depth", R"({"depth":-3})"},
        {"set_depth", R"({"depth":12.5})"},
        {"set_depth", R"({"depth":1.2e1})"},
        {"set_depth", R"({"depth":true})"},
        {"set_always_on_top", R"({})"},
        {"set_always_on_top", R"({"enabled":1})"},
        {"set_always_on_top", R"({"enabled":"true"})"},
        {"set_always_on_top", R"({"enabled":null})"},
        {"set_stats", R"({})"},
        {"set_stats", R"({"enabled":0})"},
        {"zoom", R"({})"},
        {"zoom", R"({"step":1})"},
        {"zoom", R"({"step":"IN"})"},
        {"set_palette", R"({})"},
        {"set_palette", R"({"palette":"Colour-blind"})"},
        {"set_palette", R"({"palette":"amber"})"},
        {"set_palette", R"({"palette":1})"},
        {"set_large_print_threshold", R"({})"},
        {"set_large_print_threshold", R"({"shares":0})"},
        {"set_large_print_threshold", R"({"shares":1000000001})"},
        {"set_large_print_threshold", R"({"shares":-5})"},
        {"set_large_print_threshold", R"({"shares":"1000"})"},
    };
    for (const auto& c : cases) {
        auto r = invoke(c.command, c.args);
        ASSERT_FALSE(r.ok()) << c.command << " " << c.args;
        // Every refusal must name its command, so that the message alone tells which call went
        // wrong.
        EXPECT_NE(r.error().find(c.command), std::string::npos) << r.error();
    }
    // Nothing ran: depth, rows, symbol and the window are as they were. (Read the flag first:
    // asking for the state sets it.)
    EXPECT_FALSE(state->depth_changed.load());
    // Depth 7 and 10 rows are the defaults of Args, so equality here means that none of the
    // refused calls, some of which carried a valid symbol, left a trace.
    EXPECT_EQ(state_json(), nlohmann::json::parse(
                                R"({"symbol":null,"connected":false,"depth":7,"ibkr_rows":10,
                                    "company_info":null,"stats":true,"always_on_top":false,
                                    "palette":"normal","large_print_threshold":1000})"));
    EXPECT_TRUE(shell->always_on_top().empty());
    // No value at all means that there is nothing to save, which is stricter than finding the old
    // values unchanged.
    EXPECT_EQ(state->settings.take_changes(), std::nullopt);
    EXPECT_TRUE(shell->events().empty());
}

// Pins the whole text of each message. The refused value is echoed as it was written: 7.0 keeps
// its fraction and "amber" its quotes.
TEST_F(CommandsTest, ErrorTextsSayWhatWasWrong) {
    EXPECT_EQ(invoke("set_depth", R"({})").error(),
              R"(Command set_depth: missing argument "depth")");
    EXPECT_EQ(invoke("set_depth", R"({"depth":7.0})").error(),
              R"(Command set_depth: argument "depth" must be a non-negative integer without )"
              R"(fraction or exponent, got 7.0)");
    EXPECT_EQ(invoke("set_always_on_top", R"({"enabled":1})").error(),
              R"(Command set_always_on_top: argument "enabled" must be a boolean, got 1)");
    EXPECT_EQ(invoke("set_palette", R"({"palette":"amber"})").error(),
              R"(Command set_palette: argument "palette" must be "normal" or "colour-blind", )"
              R"(got "amber")");
    EXPECT_EQ(invoke("set_large_print_threshold", R"({"shares":0})").error(),
              R"(Command set_large_print_threshold: argument "shares" must be from 1 to )"
              R"(1000000000, got 0)");
}

TEST_F(CommandsTest, NamesMatchExactly) {
    // The whole name must match, case included; even the trailing space in "get_state " makes it
    // unknown. dispatch returns false for these, and the text for the caller comes from
    // unknown_command_error.
    for (const char* name : {"Connect", "GET_STATE", "get_state ", "", "getState", "run"}) {
        EXPECT_FALSE(dispatch(rt.executor(), app, state, name, "{}", [](auto) {})) << name;
    }
    EXPECT_EQ(unknown_command_error("Connect"), R"(Unknown command "Connect")");
}

TEST_F(CommandsTest, CommandsWithoutArgumentsAcceptAnyArgumentText) {
    // The argument text is not even parsed for these commands, or "not json" would be refused.
    for (const char* raw : {"", "null", "{}", R"({"x":1})", "[1]", "not json"}) {
        EXPECT_TRUE(invoke("get_state", raw).ok()) << raw;
        EXPECT_EQ(invoke("disconnect", raw).value(), "null") << raw;
        EXPECT_EQ(invoke("close_window", raw).value(), "null") << raw;
    }
    // One request for each of the six argument texts above, so none of them stopped the command
    // from running.
    EXPECT_EQ(shell->close_requests(), 6);
}

TEST_F(CommandsTest, WindowCommands) {
    EXPECT_EQ(invoke("set_always_on_top", R"({"enabled":true})").value(), "null");
    // Members the command does not know are ignored; only "enabled" has to be present and a
    // boolean.
    EXPECT_EQ(invoke("set_always_on_top", R"({"enabled":false,"extra":[]})").value(), "null");
    EXPECT_EQ(shell->always_on_top(), (std::vector<bool>{true, false}));
}

// What the user changes is kept for the next run, and the page finds it again when it reloads.
TEST_F(CommandsTest, ChangesAreRemembered) {
    EXPECT_EQ(invoke("set_stats", R"({"enabled":false})").value(), "null");
    EXPECT_EQ(invoke("set_always_on_top", R"({"enabled":true})").value(), "null");
    EXPECT_EQ(invoke("set_depth", R"({"depth":12})").value(), "null");
    EXPECT_EQ(invoke("zoom", R"({"step":"in"})").value(), "null");
    EXPECT_EQ(invoke("zoom", R"({"step":"in"})").value(), "null");
    // Read before the reset, so the list holds just the two steps in. Their values show that zoom
    // follows uneven steps: 1.25 is 0.15 above 1.1.
    EXPECT_EQ(shell->zooms(), (std::vector<double>{1.1, 1.25}));
    EXPECT_EQ(invoke("zoom", R"({"step":"reset"})").value(), "null");
    EXPECT_EQ(invoke("set_palette", R"({"palette":"colour-blind"})").value(), "null");
    EXPECT_EQ(invoke("set_large_print_threshold", R"({"shares":5000})").value(), "null");
    EXPECT_EQ(invoke("disconnect", "").value(), "null");

    const auto st = state_json();
    EXPECT_EQ(st["stats"], false);
    EXPECT_EQ(st["always_on_top"], true);
    EXPECT_EQ(st["palette"], "colour-blind");
    EXPECT_EQ(st["large_print_threshold"], 5000);
    // Hands out all the changes together and clears them, so the second call at the end of the
    // test finds nothing. Zoom is 1.0 by now because the reset came after both steps.
    const auto kept = state->settings.take_changes();
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(kept->stats);
    EXPECT_TRUE(kept->always_on_top);
    EXPECT_EQ(kept->depth, 12u);
    EXPECT_EQ(kept->zoom, 1.0);
    EXPECT_EQ(kept->palette, Palette::colour_blind);
    EXPECT_EQ(kept->large_print_threshold, 5000);
    EXPECT_FALSE(kept->feed_running);
    EXPECT_EQ(state->settings.take_changes(), std::nullopt);
}

TEST_F(CommandsTest, SetDepthRaisesRowsWithoutRestartingWhenNoSymbolIsRecorded) {
    struct Step {
        std::uint64_t depth;
        std::uint64_t stored_depth;
        std::int32_t rows;
    };
    // The steps run in order on one state, and rows never go down, so moving a line changes what
    // the later ones must expect. From 10 rows, depth 11 gives 11 + 5 = 16; depth 0 is then stored
    // as 1 but leaves the 16 rows; depth 95 gives 95 + 5 = 100, the bound.
    const Step steps[] = {
        {10, 10, 10},   // rows suffice
        {11, 11, 16},   // raised to depth + 5
        {14, 14, 16},   // 16 still suffice
        {0, 1, 16},     // depth is at least 1
        {95, 95, 100},  // raised by 5 up to the most rows the gateway is ever asked for
        {100, 100, 100},
        // No more levels than rows: a depth past the bound stays at it and asks for no more.
        {101, 100, 100},
        {std::uint64_t{1} << 40, 100, 100},
        {std::numeric_limits<std::uint64_t>::max(), 100, 100},
    };
    for (const auto& s : steps) {
        state->depth_changed = false;
        // The dump writes an unsigned 64-bit number out in full, so the largest one arrives as a
        // plain integer and is brought down to the bound, not refused as 2^64 is.
        ASSERT_EQ(invoke("set_depth", nlohmann::json{{"depth", s.depth}}.dump()).value(), "null");
        const auto st = state_json();
        EXPECT_EQ(st["depth"], s.stored_depth) << s.depth;
        EXPECT_EQ(st["ibkr_rows"], s.rows) << s.depth;
        EXPECT_TRUE(state->depth_changed.load()) << s.depth;
    }
    EXPECT_TRUE(shell->events().empty());  // no feed was started
}

// With nothing to stop, disconnect still sends one status event and sets the window title, so the
// page is told the state either way.
TEST_F(CommandsTest, DisconnectWithoutFeedReportsTheState) {
    EXPECT_EQ(invoke("disconnect", "").value(), "null");
    const auto events = shell->events();
    // Stops the test here if the count is wrong, as events[0] below needs an element to exist.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "connection-status");
    EXPECT_EQ(events[0].payload,
              nlohmann::json::parse(R"({"connected":false,"symbol":null,"ibkr_rows":10})"));
    EXPECT_EQ(shell->titles(), std::vector<std::string>{"Quillmark"});
}

TEST_F(CommandsTest, ConnectRefusesAnEmptySymbolAndKeepsTheDepth) {
    // White space is trimmed before the check for an empty symbol, and that includes the no-break
    // space and the ideographic space in the last case.
    for (const char* symbol : {"", "   ", "\t\n", "\u00a0\u3000"}) {
        auto r = invoke("connect", nlohmann::json{{"symbol", symbol}, {"depth", 3}}.dump());
        EXPECT_EQ(r.error(), "Symbol cannot be empty");
    }
    // The refused calls asked for depth 3. The symbol is checked before the depth is stored, so
    // the default remains.
    EXPECT_EQ(state_json()["depth"], 7);
    EXPECT_TRUE(shell->events().empty());
}

// A symbol the gateway cannot carry is refused before anything is recorded or sent.
TEST_F(CommandsTest, ConnectRefusesASymbolTooLongOrNotASCII) {
    // 33 characters are one past the limit, and the ten million must be refused within the same
    // deadline as any other command. The control character travels as an escape in the JSON, so it
    // reaches the symbol check and is not stopped as malformed JSON.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(33, 'A'), "Symbol is too long: at most 32 characters"},
        {std::string(10'000'000, 'A'), "Symbol is too long: at most 32 characters"},
        {"ÄBAT", "Symbol can only contain printable ASCII characters"},
        {"AB\u0001AT", "Symbol can only contain printable ASCII characters"},
    };
    for (const auto& [symbol, text] : cases) {
        auto r = invoke("connect", nlohmann::json{{"symbol", symbol}, {"depth", 3}}.dump());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), text);
    }
    // Still null, so a refused symbol was not recorded, unlike one whose connection fails later.
    EXPECT_EQ(state_json()["symbol"], nullptr);
    EXPECT_EQ(state_json()["depth"], 7);
    EXPECT_TRUE(shell->events().empty());
}

// The command line's symbol passes the same rule as the page's Connect; a refused one is told as
// an error and not connected, and the rest of the line still applies. Depth and rows stay within
// what the gateway is ever asked for.
TEST(Commands, TheCommandLineIsCheckedAsThePagesCommandsAre) {
    struct Case {
        const char* what;
        std::vector<std::string> line;
        std::optional<std::string> symbol;
        std::uint64_t depth;
        std::int32_t rows;
        // Compared in order and in full, so an extra note, a missing one or a wrong level fails
        // the case.
        std::vector<std::string> notes;  // "LEVEL text"
    };
    const std::string refused = "The symbol on the command line is refused, nothing is connected: ";
    // Depth 12 leaves the rows at 10 here: unlike set_depth, the command line does not raise them
    // to fit. The literal with the control character is split in two because a hex escape takes
    // every hex digit that follows, and the "A" of "AT" is one. In the last case the depth note
    // comes first although the rows stand first on the line.
    const std::vector<Case> cases = {
        {"a good symbol is normalized", {" abat ", "--port", "4002"}, "ABAT", 7, 10, {}},
        {"no symbol", {"--depth", "12"}, std::nullopt, 12, 10, {}},
        {"too long",
         {std::string(33, 'A'), "--ibkr-rows", "20"},
         std::nullopt,
         7,
         20,
         {"ERROR " + refused + "Symbol is too long: at most 32 characters"}},
        {"not ASCII",
         {"ÄBAT"},
         std::nullopt,
         7,
         10,
         {"ERROR " + refused + "Symbol can only contain printable ASCII characters"}},
        {"control character",
         {std::string("AB\x01"
                      "AT")},
         std::nullopt,
         7,
         10,
         {"ERROR " + refused + "Symbol can only contain printable ASCII characters"}},
        {"white space only",
         {"  "},
         std::nullopt,
         7,
         10,
         {"ERROR " + refused + "Symbol cannot be empty"}},
        {"rows and depth at the bound",
         {"ABAT", "--ibkr-rows", "100", "--depth", "100"},
         "ABAT",
         100,
         100,
         {}},
        {"rows and depth past the bound",
         {"ABAT", "--ibkr-rows", "2147483647", "--depth", "18446744073709551615"},
         "ABAT",
         100,
         100,
         {"WARN --depth 18446744073709551615 is more than the gateway is ever asked for; 100 is "
          "used",
          "WARN --ibkr-rows 2147483647 is more than the gateway is ever asked for; 100 is used"}},
    };
    for (const auto& c : cases) {
        const auto start = check_command_line(parse_args(std::span<const std::string>(c.line)));
        EXPECT_EQ(start.symbol, c.symbol) << c.what;
        EXPECT_EQ(start.args.depth, c.depth) << c.what;
        EXPECT_EQ(start.args.ibkr_rows, c.rows) << c.what;
        std::vector<std::string> notes;
        for (const auto& [level, text] : start.notes) {
            // The level becomes a prefix of the text so that one vector comparison covers both. A
            // level other than these two turns into "OTHER" and cannot match an expected note.
            notes.push_back((level == log::Level::Error  ? "ERROR "
                             : level == log::Level::Warn ? "WARN "
                                                         : "OTHER ") +
                            text);
        }
        EXPECT_EQ(notes, c.notes) << c.what;
    }
    // Whatever is refused, the rest of the line stands.
    const std::vector<std::string> line = {"ÄBAT", "--port", "4002", "--client-id", "7"};
    // The refused symbol stands first on the line, so these checks show that the options after it
    // are still read and kept.
    const auto start = check_command_line(parse_args(std::span<const std::string>(line)));
    EXPECT_EQ(start.args.port, 4002);
    EXPECT_EQ(start.args.client_id, 7);
}

// Calls connect directly, without the dispatcher. The symbol and depth are recorded before the
// connection is tried, so they stay after it fails, while the failure itself is told only through
// the returned error.
TEST(Commands, FailedConnectLeavesTheNewSymbolAndEmitsNothing) {
    Runtime rt;
    Args args;
    // Nothing listens there, so the connection is refused and the test needs no gateway.
    args.port = closed_port();
    auto shell = std::make_shared<RecordingShell>();
    AppHandle app = shell;
    auto state = std::make_shared<AppState>(rt.executor(), args);
    const std::string symbol = "  abat ";
    auto r = rt.run(connect(app, state, symbol, 0));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("IBKR connect failed: ")) << r.error();
    // The text must be longer than its prefix, so an underlying reason has to follow it.
    EXPECT_GT(r.error().size(), std::string_view("IBKR connect failed: ").size());
    const auto st = rt.run(get_state(state));
    EXPECT_EQ(st.symbol, "ABAT");
    EXPECT_FALSE(st.connected);
    EXPECT_EQ(st.depth, 1u);  // stored before the feed start
    EXPECT_FALSE(st.company_info.has_value());
    EXPECT_TRUE(shell->events().empty());
    EXPECT_TRUE(shell->titles().empty());
}

// A display depth past the rows the gateway is ever asked for would have the feed ask for that
// many rows: it is kept at the bound.
TEST(Commands, ConnectKeepsTheDepthWithinTheRowsEverAskedFor) {
    Runtime rt;
    Args args;
    args.port = closed_port();
    auto state = std::make_shared<AppState>(rt.executor(), args);
    AppHandle app = std::make_shared<RecordingShell>();
    // 101 is the first depth past the bound. The largest value covers the arithmetic: adding 5 to
    // it in 64 bits wraps round to 4, which would pass for a small number of rows if the bound
    // came after the sum.
    for (const std::uint64_t depth :
         {std::uint64_t{101}, std::numeric_limits<std::uint64_t>::max()}) {
        // The connection fails on purpose; the depth is stored before that, so it can be read back
        // without a feed.
        EXPECT_FALSE(rt.run(connect(app, state, "ABAT", depth)).ok());
        EXPECT_EQ(rt.run(get_state(state)).depth, 100u) << depth;
    }
}

TEST(Commands, NormalizeSymbol) {
    // Normalizing trims, upper-cases and repairs but refuses nothing: an empty result or the
    // replacement character is left for the checks in connect. The result can be longer than the
    // input, as "ß" becomes "SS" and one invalid byte becomes the three bytes of U+FFFD.
    const std::pair<const char*, const char*> cases[] = {
        {"abat", "ABAT"},
        {"  abat\t\n", "ABAT"},
        {"\u00a0brk.b\u3000", "BRK.B"},  // Unicode spaces count as white space
        {"straße", "STRASSE"},           // Unicode upper-casing
        {"\vabat\u0085", "ABAT"},        // vertical tab and NEXT LINE are white space too
        {"a b", "A B"},                  // inner spaces stay
        {"   ", ""},
        {"ab\xff", "AB\xef\xbf\xbd"},  // invalid UTF-8 is repaired, not passed on
    };
    for (const auto& [raw, expected] : cases) {
        EXPECT_EQ(normalize_symbol(raw), expected) << raw;
    }
}

// Upper-casing by the user's locale would turn a Turkish user's "i" into "İ": another symbol.
TEST(Commands, NormalizeSymbolIgnoresTheUsersLocale) {
    // A writable array, because mkdtemp puts the real name in place of the X's. The returned
    // pointer points into it, so the array has to live as long as dir is used.
    char dir_template[] = "/tmp/quillmark-locale-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    ASSERT_NE(dir, nullptr);
    const std::string locale_dir = std::string(dir) + "/tr_TR.UTF-8";
    const std::string build = "localedef -i tr_TR -f UTF-8 '" + locale_dir + "' >/dev/null 2>&1";
    if (std::system(build.c_str()) != 0) {
        // Removed before the skip, because GTEST_SKIP leaves the test at once and the clean-up at
        // the end would not run.
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "localedef cannot build tr_TR.UTF-8 here";
    }
    // Copied into a string, since a later setlocale call may overwrite the text that the returned
    // pointer refers to.
    const std::string previous = std::setlocale(LC_CTYPE, nullptr);
    // Must be set before the locale is selected, as the C library looks in this directory when it
    // loads one. It names the parent folder, with the locale in a subfolder of its own name.
    setenv("LOCPATH", dir, 1);
    // Kept in a flag and asserted only at the end: a failed ASSERT here would return with the
    // variable set and the directory left behind.
    const bool turkish = std::setlocale(LC_CTYPE, "tr_TR.UTF-8") != nullptr;
    if (turkish) {
        // The fixture is only meaningful if GLib does apply Turkish rules under it.
        std::unique_ptr<gchar, decltype(&g_free)> glib(g_utf8_strup("i", -1), &g_free);
        EXPECT_STREQ(glib.get(), "\u0130");
        // Under Turkish rules this would start with U+0130, which is not ASCII, so connect would
        // refuse a perfectly good symbol.
        EXPECT_EQ(normalize_symbol(" ibm "), "IBM");
        EXPECT_EQ(normalize_symbol("i\u0131"), "II");  // dotless ı upper-cases to I anywhere
    }
    // The locale and the environment belong to the whole process, so both are put back before the
    // other tests run. The checks above are EXPECTs, which do not return early, so this is reached
    // even when one fails.
    std::setlocale(LC_CTYPE, previous.c_str());
    unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(turkish) << "the locale built but could not be selected";
}

}  // namespace
}  // namespace tavrin::gui::test
