// Where history meets the live stream on the tape, as tables: what is asked, what is drawn from
// the answer, and which live trades are drawn once history has drawn them.
#include "tape_seam.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ibkr/convert.hpp"
#include "ibkr/error.hpp"

namespace tavrin::gui::tape {
namespace {

using ibkr::TradeUpdate;
using Trades = std::vector<TradeUpdate>;

constexpr std::int64_t s0 = 1736868600;  // 15:30:00 UTC
// The moment of the request, 15:31:00 UTC. It closes the window that is asked for, and it is the
// end given for a hole when no live trade has come yet.
constexpr std::int64_t now = s0 + 60;
// The tape's length. A marker takes one of these rows, so a cut-down answer leaves four trades
// beside it.
constexpr std::size_t rows = 5;

TradeUpdate trade(std::int64_t second, double price, std::int64_t size = 100,
                  std::string exchange = "ARCA") {
    // The time text and the epoch second come from the same number, so the two cannot disagree in
    // an expected trade.
    return TradeUpdate{ibkr::utc_time_of_day(s0 + second), price, size, std::move(exchange),
                       s0 + second};
}

// Trades one a second from `first`, priced 1.00, 1.01, ...
Trades run(std::int64_t first, int count) {
    Trades out;
    for (int i = 0; i < count; ++i) {
        // The price depends on i alone, so two calls with the same arguments give trades that
        // compare equal. The table relies on this where it builds run(1, 8) twice.
        out.push_back(trade(first + i, 1.0 + i / 100.0));
    }
    return out;
}

Trades slice(const Trades& trades, std::size_t from, std::size_t to) {
    // Half-open: `to` itself is left out, so slice(hundred, 95, 100) is the last five trades. Both
    // bounds must lie within the vector.
    return Trades(trades.begin() + static_cast<std::ptrdiff_t>(from),
                  trades.begin() + static_cast<std::ptrdiff_t>(to));
}

// The refusal given as the answer. The expected markers append its message, so their text follows
// any change made here.
const Error pacing{
    "Historical Market Data Service error message:Historical data request pacing violation "
    "(code 162)",
    ibkr::Errc::rejected};

struct Case {
    const char* what;
    // Empty when the tape starts. Otherwise the last second the tape shows and the trades it has
    // drawn in that second, which marks where a hole begins.
    std::optional<TapeEnd> end;
    // Live trades before the answer, the answer, and what is drawn then.
    Trades held;
    Result<Trades> answer;
    Fill fill;
    // Live trades after the answer, and those of them drawn.
    Trades later;
    Trades drawn_later;
};

TEST(TapeSeam, HistoryAndTheLiveStreamMeetWithoutARepeatOrAHole) {
    // Seconds -99 to 0, so its last trade, priced 1.99, shares second 0 with a and b but equals
    // neither.
    const Trades hundred = run(-99, 100);
    // Seconds 1 to 1000, a full answer that never reaches back to s0. Keeping four leaves out 996,
    // the last of them at s0 + 996, which is 15:46:36.
    const Trades thousand = run(1, 1000);
    const TradeUpdate a = trade(0, 2.0);
    const TradeUpdate b = trade(0, 2.5, 300, "IEX");
    const TradeUpdate c = trade(1, 2.1);
    const TradeUpdate d = trade(2, 2.2);
    const TradeUpdate e = trade(3, 2.3);
    const std::vector<Case> cases = {
        {"start: the newest trades up to the tape's length, the live ones history has drawn once",
         std::nullopt,
         {hundred[98], hundred[99], a},
         hundred,
         Fill{std::nullopt, slice(hundred, 95, 100), {a}},
         {hundred[99], c},
         {hundred[99], c}},
        {"start: alike trades in one second are counted, not merged",
         std::nullopt,
         {a, a, a},
         Trades{trade(-1, 1.0), a, a},
         Fill{std::nullopt, {trade(-1, 1.0), a, a}, {a}},
         {},
         {}},
        {"start: a live trade that history reports after its answer is still drawn once",
         std::nullopt,
         {},
         Trades{a, b, c},
         Fill{std::nullopt, {a, b, c}, {}},
         {b, c, d, c},
         {d, c}},
        {"start refused: the tape starts empty, with a marker, and live trades go on",
         std::nullopt,
         {a, b},
         Result<Trades>(pacing),
         Fill{TapeMarkerPayload{"15:31:00", "Trade history not available: " + pacing.message},
              {},
              {a, b}},
         {c},
         {c}},
        {"hole: what the tape has at its last second and what live trades repeat is drawn once",
         TapeEnd{s0, {a}},
         {d, e},
         Trades{trade(-1, 1.9), a, b, c, d},
         Fill{std::nullopt, {b, c, d}, {e}},
         {},
         {}},
        {"hole larger than the tape: the newest, and a marker of how many were left out",
         TapeEnd{s0, {a}},
         {},
         [&] {
             // The answer repeats a, which the tape already shows, so eight trades are new. They
             // don't fit in five rows: the newest four stay, and the marker counts the other four.
             Trades answer{a};
             for (const auto& t : run(1, 8)) answer.push_back(t);
             return answer;
         }(),
         Fill{TapeMarkerPayload{"15:30:04", "4 trades from 15:30:00 to 15:30:04 left out"},
              slice(run(1, 8), 4, 8),
              {}},
         {},
         {}},
        {"hole beyond one answer: the count is a floor",
         TapeEnd{s0, {a}},
         {},
         thousand,
         Fill{TapeMarkerPayload{"15:46:36",
                                "At least 996 trades from 15:30:00 to 15:46:36 left out"},
              slice(thousand, 996, 1000),
              {}},
         {},
         {}},
        {"hole refused: a marker with the hole's start and end, then the live trades",
         TapeEnd{s0, {a}},
         {d, e},
         Result<Trades>(pacing),
         Fill{TapeMarkerPayload{
                  "15:30:02", "Trades from 15:30:00 to 15:30:02 not available: " + pacing.message},
              {},
              {d, e}},
         {},
         {}},
        {"hole refused before any live trade: it ends at the request",
         TapeEnd{s0, {a}},
         {},
         Result<Trades>(pacing),
         Fill{TapeMarkerPayload{
                  "15:31:00", "Trades from 15:30:00 to 15:31:00 not available: " + pacing.message},
              {},
              {}},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Inside this loop c is the table's case and hides the trade c above.
        Seam seam(c.end, now, rows);
        // The start asks for as many trades as the tape has rows, a hole for 1000. An answer that
        // full may not reach back to the hole's start, hence "At least" in one marker.
        EXPECT_EQ(seam.window(), (ibkr::TradeHistoryWindow{std::nullopt, now,
                                                           c.end ? 1000 : static_cast<int>(rows)}));
        for (const auto& t : c.held) {
            // Until the answer is in, a live trade is held back and nothing is drawn for it.
            EXPECT_TRUE(seam.live(t).empty());
        }
        EXPECT_TRUE(seam.waiting());
        // The held trades come out here, less those the answer has already drawn.
        EXPECT_EQ(seam.answered(c.answer), c.fill);
        EXPECT_FALSE(seam.waiting());
        Trades drawn;
        for (const auto& t : c.later) {
            // Each trade drawn from history cancels one equal live trade, not all of them. With a,
            // b, c drawn and b, c, d, c arriving, the first b and c vanish, and d and the second c
            // are drawn.
            for (auto& shown : seam.live(t)) drawn.push_back(shown);
        }
        EXPECT_EQ(drawn, c.drawn_later);
    }
}

TEST(TapeSeam, TheTailKeepsTheNewestSecondAsDrawn) {
    TapeTail tail;
    // With nothing shown there is no end, which is the value that makes a Seam treat the request
    // as a start.
    EXPECT_EQ(tail.end(), std::nullopt);
    const TradeUpdate a = trade(0, 2.0);
    const TradeUpdate b = trade(0, 2.0);
    // a and b are equal and must both be kept, as the seam counts alike trades. The last trade is
    // one second older and arrives late: it must neither move the end back nor join the newest
    // second.
    for (const auto& t : {trade(-1, 1.0), a, b, trade(-1, 3.0)}) {
        tail.shown(t);
    }
    EXPECT_EQ(tail.end(), (TapeEnd{s0, {a, b}}));
    tail.shown(trade(1, 4.0));
    // A newer second replaces the whole list, so a and b are gone.
    EXPECT_EQ(tail.end(), (TapeEnd{s0 + 1, {trade(1, 4.0)}}));
}

}  // namespace
}  // namespace tavrin::gui::tape
