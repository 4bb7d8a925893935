// The feed's recovery as tables: what happened and when in, what the feed does and tells the
// page out. No socket, no clock: each event carries its time since the start.
#include "feed_policy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "ibkr/error.hpp"

namespace tavrin::gui::test {
namespace {

using namespace std::chrono_literals;
using namespace feed;
using ibkr::Errc;

// The same address goes to the policy and into the texts built by connecting() and refused(), but
// refused_text and the handshake row spell it out by hand. Change those too if this changes, or
// the comparisons fail.
constexpr auto address = "127.0.0.1:4001";
// The base that event times and expected deadlines are added to. The tables hold offsets from it,
// so its own value never shows in an expected text.
const Time t0{std::chrono::hours(1)};

// One event and when it happened, in milliseconds since the start.
struct At {
    // Rows are fed to the policy in the order they are written and are not sorted, so a table has
    // to list its times in ascending order. Equal times are fine: the row written first happens
    // first.
    std::int64_t ms = 0;
    Input input;
};

// Turns an action into the one line the tables compare. The comparison is exact, so a change of
// wording here changes every table that expects it. An action with no branch ends at the empty
// text and disappears from the transcript without failing anything, so a new kind of action needs
// its own branch.
std::string describe(const Action& action) {
    if (std::holds_alternative<Connect>(action)) return "connect";
    if (std::holds_alternative<LookUp>(action)) return "look up";
    if (const auto* a = std::get_if<ShowCompany>(&action)) return "company " + a->company.long_name;
    if (std::holds_alternative<ChooseRows>(action)) return "choose rows";
    if (const auto* a = std::get_if<Subscribe>(&action)) {
        // Depth is what remains once trades and market data are ruled out. Whether the book is
        // rebuilt is told for depth alone: the first subscription of a run reads "subscribe
        // depth", the later ones add "rebuilding the book".
        return a->stream == Stream::trades   ? "subscribe trades"
               : a->stream == Stream::market ? "subscribe market data"
               : a->rebuilds_book            ? "subscribe depth, rebuilding the book"
                                             : "subscribe depth";
    }
    // Stopping has no variant for the book, so the three stream names are enough. As above, a
    // stream that is neither trades nor market data is told as depth.
    if (const auto* a = std::get_if<StopStream>(&action)) {
        return a->stream == Stream::trades   ? "stop trades"
               : a->stream == Stream::market ? "stop market data"
                                             : "stop depth";
    }
    if (const auto* a = std::get_if<MarkTape>(&action)) return "mark: " + a->text;
    if (std::holds_alternative<Release>(action)) return "release";
    // A failed start shows the error code's own message in parentheses and then the text:
    // Errc::timed_out with its text becomes "answer (timed out): …". Both the classification and
    // the wording are thereby checked.
    if (const auto* a = std::get_if<AnswerStart>(&action)) {
        return a->failure
                   ? fmt::format("answer ({}): {}", a->failure->code.message(), a->failure->message)
                   : "answer: ok";
    }
    // The state's name stands alone when there is no reason, as in "live", and otherwise comes
    // before it, as in "live: Trades refused: …". The two are different lines, so a stale reason
    // on a live state fails a table.
    if (const auto* a = std::get_if<Publish>(&action)) {
        return a->reason ? fmt::format("{}: {}", name(a->state), *a->reason)
                         : std::string(name(a->state));
    }
    if (std::holds_alternative<ReportHealth>(action)) return "health";
    if (const auto* a = std::get_if<EndFeed>(&action)) return "end: " + a->reason;
    if (std::holds_alternative<Finish>(action)) return "finish";
    return {};  // logs are not the page's business
}

// The default health period of 24 hours is longer than any table here runs, the latest event being
// at 100 s. No "health" lines therefore appear unless a test passes a shorter period.
FeedTimings timings(std::chrono::milliseconds health_period = std::chrono::hours(24)) {
    FeedTimings t;  // the program's own pauses: 1 s doubling to 30 s, stable after 30 s
    t.health_period = health_period;
    return t;
}

// What the policy does for `events`, in order, without its log lines.
std::vector<std::string> transcript(const std::vector<At>& events, FeedTimings t = timings()) {
    // A new policy for each transcript, so pauses, attempts and halts from one table cannot leak
    // into the next. The symbol given here is the one halted_line expects.
    Policy policy("ABAT", address, t);
    std::vector<std::string> done;
    for (const auto& event : events) {
        for (const auto& action :
             policy.step(event.input, t0 + std::chrono::milliseconds(event.ms))) {
            // Actions without a text are dropped here, so a row can do nothing visible. An early
            // tick proves itself by adding no line at all.
            if (auto text = describe(action); !text.empty()) {
                done.push_back(std::move(text));
            }
        }
    }
    return done;
}

// Takes the code first, although Error is built with the text first and the code second.
Error error(Errc code, std::string text) {
    return Error{std::move(text), code};
}
// Time passing with nothing else happening. A scheduled step is taken when a tick at or after its
// moment arrives: a pause that ends at 6,000 ms ignores a tick at 5,999.
At tick(std::int64_t ms) {
    return {ms, Tick{}};
}
// The page does not repeat this text as it stands: the expected clause loses a leading "The " and
// starts in lower case, which gives the wording in gone. "Nothing arrived…" likewise becomes
// "nothing arrived…".
At closed(std::int64_t ms, std::string text = "The gateway closed the connection") {
    return {ms, ConnectionClosed{error(Errc::closed, std::move(text))}};
}
// The code decides what follows on a live feed. Errc::halted brings a pause and a new depth
// subscription, Errc::rejected ends the feed, and Errc::closed or an empty code gives up the
// connection.
At depth_ended(std::int64_t ms, Errc code, std::string text) {
    return {ms, StreamEnded{Stream::depth, error(code, std::move(text))}};
}
// The text is looked up by code, and at() throws for a code that is not in the table, so a new
// notice needs its text added first. Each code has one text, which is why a second farm has to be
// written out by hand where it is needed.
At notice(std::int64_t ms, int code) {
    // The wording matters, not just the codes: the farm's name after the colon reappears on the
    // page, and the 1100, 1101 and 1102 texts are quoted in the expected lines.
    static const std::map<int, std::string> texts = {
        {1100, "Connectivity between IB and Trader Workstation has been lost. (code 1100)"},
        {1101, "Connectivity between IB and TWS has been restored- data lost. (code 1101)"},
        {1102, "Connectivity between IB and TWS has been restored- data maintained. (code 1102)"},
        {2103, "Market data farm connection is broken:usfarm (code 2103)"},
        {2104, "Market data farm connection is OK:usfarm (code 2104)"},
        {2105, "HMDS data farm connection is broken:ushmds (code 2105)"},
        {2106, "HMDS data farm connection is OK:ushmds (code 2106)"},
        {2107,
         "HMDS data farm connection is inactive but should be available upon demand. "
         "(code 2107)"},
        {2108,
         "Market data farm connection is inactive but should be available upon demand. "
         "(code 2108)"},
        {2119, "Market data farm is connecting:usfarm (code 2119)"},
        {2157, "Sec-def data farm connection is broken:secdefnj (code 2157)"},
        {2158, "Sec-def data farm connection is OK:secdefnj (code 2158)"},
        {10197, "No market data during competing live session (code 10197)"}};
    return {ms, Notice{code, texts.at(code)}};
}
const std::string interrupted =
    "interrupted: Waiting for the gateway to reconnect to IB — connectivity between IB and Trader "
    "Workstation has been lost. (code 1100)";
// A restored link's note, the streams stopped, and both asked for again after the pause.
std::vector<std::string> resubscribed(int code) {
    // Only the text is used, so the time of 0 has no meaning. The table of notices remains the
    // single source of the wording.
    std::string why = std::get<Notice>(notice(0, code).input).text;
    why[0] = 'c';  // "Connectivity between …" inside the sentence
    // The note and the three stops come at the notice itself, the subscriptions and "live" only
    // when the pause is over. A table with something happening in between cannot use this list
    // whole and has to split it after "stop market data".
    return {"resubscribing: Re-subscribing — " + why,
            "stop depth",
            "stop trades",
            "stop market data",
            "subscribe depth, rebuilding the book",
            "subscribe trades",
            "subscribe market data",
            "live"};
}
// Cited whole when the start fails. During a reconnection the page shows it with both capitals
// lowered, which refused() spells out.
const std::string refused_text = "Cannot connect to 127.0.0.1:4001: Connection refused";
const std::string unknown_text = "No security definition has been found for the request (code 200)";
// Cited whole when the start fails. As the reason of a lost connection it loses its leading "The
// ".
const std::string lookup_limit_text =
    "The gateway did not answer the contract details request within 10 s";
// A lookup that found the company. An empty LookedUp{} is a successful lookup too, just without
// details: the feed goes on to live and the "company" line is missing.
const LookedUp company{ibkr::CompanyInfo{"ABATON BATTERY", "Industrial", "Electrical"}};

// The start, live at 0 ms; the table then goes on from there.
std::vector<At> live_at_start(std::vector<At> then) {
    // The three rows that bring a new policy to live, all at 0 ms. Health periods therefore count
    // from 0 in the tables built on this: with a period of 1 s the first report is due at 1,000
    // ms.
    std::vector<At> events = {{0, Start{}}, {0, Opened{}}, {0, company}};
    events.insert(events.end(), then.begin(), then.end());
    return events;
}
// Counted by running the start rather than written as a number; at present it is the nine lines
// from "connect" to "live". It is computed at program start in order of definition, so it has to
// stay below t0 and company, which it uses.
const std::size_t start_actions = transcript(live_at_start({})).size();
std::vector<std::string> after_start(const std::vector<At>& then, FeedTimings t = timings()) {
    auto all = transcript(live_at_start(then), t);
    // Cuts off the start's own lines so that a table begins with what its first event caused. This
    // relies on the start giving the same number of lines whatever timings are passed.
    return {all.begin() + static_cast<std::ptrdiff_t>(start_actions), all.end()};
}

// A connection back at `ms`: the reconnection's round, live again.
std::vector<At> back_at(std::int64_t ms) {
    // The tick has to be at or past the end of the pause, because it is what makes the policy
    // connect; the answers to that connection and its lookup follow in the same millisecond. The
    // lookup carries no company.
    return {tick(ms), {ms, Opened{}}, {ms, LookedUp{}}};
}
// Joins tables in order and works on its own copy of the left one, so a shared prefix can be used
// several times. A bare braced list cannot be an operand of +, hence the vector types spelled out
// in the tables.
std::vector<At> operator+(std::vector<At> a, const std::vector<At>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The page's texts along a reconnection.
std::string connecting(int attempt) {
    // The attempt number and the length of the pause are counted separately. A halt lengthens the
    // next pause without being an attempt, so a reconnection after a 2 s pause can still be
    // attempt 1.
    return fmt::format("connecting: Reconnecting to {} (attempt {})…", address, attempt);
}
// The clause is given as the page shows it, already without a leading "The " and in lower case.
std::string lost(const std::string& clause, int pause_s) {
    return fmt::format("reconnecting: Reconnecting in {} s — connection lost: {}", pause_s, clause);
}
const std::string gone = "gateway closed the connection";
// The line after an attempt that found nobody listening. The pause named is the one that starts
// with this refusal, not the one that came before the attempt.
std::string refused(int pause_s) {
    return fmt::format(
        "reconnecting: Reconnecting in {} s — cannot connect to {}: connection refused", pause_s,
        address);
}
// One whole successful attempt, from the end of the pause to live. Unlike the first start it has
// no company, no choice of rows and no answer, and the depth subscription rebuilds the book.
std::vector<std::string> reconnected(int attempt) {
    return {connecting(attempt),
            "connect",
            "look up",
            "subscribe depth, rebuilding the book",
            "subscribe trades",
            "subscribe market data",
            "live"};
}
// The same joining for expected lines, so that a table can be put together from the helpers above
// and lines of its own.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The actions are the full list of visible lines, compared as a whole. An extra line fails a case
// just as a missing one does, so an empty list states that nothing may happen.
struct Case {
    std::string name;
    std::vector<At> events;
    std::vector<std::string> actions;
};

// With from_live the events follow a finished start and the start's lines are left out; without it
// the table has to contain its own Start and expects everything from "connect" on. A failed case
// reports its name and the others still run.
void check(const std::vector<Case>& cases, bool from_live) {
    for (const auto& c : cases) {
        const auto got = from_live ? after_start(c.events) : transcript(c.events);
        EXPECT_EQ(got, c.actions) << c.name;
    }
}

// Before the first live a failure is final: the tick at 60 s after the refusal brings no new
// attempt. "release" appears only where a connection had been opened, and before the answer. The
// "end" line comes with the gateway's rejection, not with a time limit.
TEST(FeedPolicy, TheStartIsAnsweredOnceWithWhatCameOfIt) {
    check(
        {
            {"live",
             {{0, Start{}}, {0, Opened{}}, {0, company}},
             {"connect", "look up", "company ABATON BATTERY", "choose rows", "subscribe depth",
              "subscribe trades", "subscribe market data", "answer: ok", "live"}},
            {"the company unknown to the gateway's details: live without it",
             {{0, Start{}}, {0, Opened{}}, {0, LookedUp{}}},
             {"connect", "look up", "choose rows", "subscribe depth", "subscribe trades",
              "subscribe market data", "answer: ok", "live"}},
            {"nobody at the address: the start fails, nothing is tried again",
             {{0, Start{}}, {5, OpenFailed{error(Errc::refused, refused_text)}}, tick(60'000)},
             {"connect", "answer (connection refused): IBKR connect failed: " + refused_text,
              "finish"}},
            {"the handshake's limit says all by itself",
             {{0, Start{}},
              {10'000, OpenFailed{error(Errc::timed_out,
                                        "Gateway at 127.0.0.1:4001 did not complete the "
                                        "handshake within 10 s")}}},
             {"connect",
              "answer (timed out): Gateway at 127.0.0.1:4001 did not complete the handshake "
              "within 10 s",
              "finish"}},
            {"an unknown symbol ends the feed with the gateway's message",
             {{0, Start{}}, {0, Opened{}}, {5, LookupFailed{error(Errc::rejected, unknown_text)}}},
             {"connect", "look up", "release", "end: " + unknown_text,
              "answer (request rejected by the gateway): " + unknown_text, "finish"}},
            {"the contract details' limit fails the start",
             {{0, Start{}},
              {0, Opened{}},
              {10'000, LookupFailed{error(Errc::timed_out, lookup_limit_text)}}},
             {"connect", "look up", "release", "answer (timed out): " + lookup_limit_text,
              "finish"}},
        },
        false);
}

// Pauses count from the failure, not from the attempt. The loss at 5,000 ms waits 1 s, so the tick
// at 5,999 does nothing and the one at 6,000 connects; the refusal at 6,002 waits 2 s to 8,002,
// and the one at 8,003 waits 4 s to 12,003. A failed lookup at 16,000 counts as the second loss
// and waits until 18,000. When depth reports the close first, the connection's own end adds no
// second pause.
TEST(FeedPolicy, ALostConnectionIsReplacedAfterGrowingPauses) {
    check(
        {
            {"dropped, refused twice, back",
             std::vector<At>{closed(5'000),
                             tick(5'999),
                             tick(6'000),
                             {6'002, OpenFailed{error(Errc::refused, refused_text)}},
                             tick(8'001),
                             tick(8'002),
                             {8'003, OpenFailed{error(Errc::refused, refused_text)}},
                             tick(12'003)} +
                 std::vector<At>{{12'004, Opened{}}, {12'005, LookedUp{}}},
             std::vector<std::string>{
                 "release",
                 "reconnecting: Reconnecting in 1 s — connection lost: gateway closed the "
                 "connection",
                 connecting(1), "connect", refused(2), connecting(2), "connect", refused(4),
                 connecting(3), "connect", "look up", "subscribe depth, rebuilding the book",
                 "subscribe trades", "subscribe market data", "live"}},
            {"a silent gateway, closed by the session's probe",
             std::vector<At>{closed(20'000, "Nothing arrived from the gateway for 15 s")} +
                 back_at(21'000),
             std::vector<std::string>{"release",
                                      "reconnecting: Reconnecting in 1 s — connection lost: "
                                      "nothing arrived from the gateway for 15 s"} +
                 reconnected(1)},
            {"the depth stream ends without a word: the connection is given up",
             {depth_ended(5'000, Errc{}, "")},
             {"release",
              "reconnecting: Reconnecting in 1 s — connection lost: market depth stream ended"}},
            {"the depth stream ends with the connection, whose own end then says nothing more",
             {depth_ended(5'000, Errc::closed, "The gateway closed the connection"), closed(5'000)},
             {"release", lost(gone, 1)}},
            {"a failed lookup on the new connection is one more loss",
             std::vector<At>{closed(5'000),
                             tick(6'000),
                             {6'000, Opened{}},
                             {16'000, LookupFailed{error(Errc::timed_out, lookup_limit_text)}},
                             tick(17'999)} +
                 back_at(18'000),
             std::vector<std::string>{
                 "release", lost(gone, 1), connecting(1), "connect", "look up", "release",
                 lost("gateway did not answer the contract details request within 10 s", 2)} +
                 reconnected(2)},
            {"an unknown symbol on the new connection ends the feed; no start to answer",
             {closed(5'000),
              tick(6'000),
              {6'000, Opened{}},
              {6'001, LookupFailed{error(Errc::rejected, unknown_text)}},
              tick(60'000)},
             {"release", lost(gone, 1), connecting(1), "connect", "look up", "release",
              "end: " + unknown_text, "finish"}},
        },
        true);
}

TEST(FeedPolicy, PausesDoubleUpToThirtySeconds) {
    std::vector<At> events = {closed(0)};
    std::vector<std::string> expected = {"release", lost(gone, 1)};
    // The end of the first pause of 1 s, and so the moment of the first attempt.
    std::int64_t at = 1'000;
    int attempt = 0;
    // These are the pauses announced after each refusal; the second 30 shows that the limit holds
    // and the doubling does not go on.
    for (const int pause_s : {2, 4, 8, 16, 30, 30}) {
        events.push_back(tick(at));
        // Refused in the same millisecond as the attempt, so the next pause runs exactly from this
        // moment and the sum below stays exact.
        events.push_back({at, OpenFailed{error(Errc::refused, refused_text)}});
        expected =
            expected + std::vector<std::string>{connecting(++attempt), "connect", refused(pause_s)};
        // The attempts fall at 1, 3, 7, 15, 31 and 61 s. After the loop this stands at 91 s, the
        // end of the second 30 s pause.
        at += pause_s * 1'000;
    }
    events.push_back(tick(at - 1));  // not before its time
    events.push_back(tick(at));
    expected = expected + std::vector<std::string>{connecting(++attempt), "connect"};
    EXPECT_EQ(after_start(events), expected);
}

TEST(FeedPolicy, PausesStartAgainOnlyAfterTheFeedWasLiveForTheStablePeriod) {
    // Health every 10 s; the reset is made at a health report, once live for 30 s.
    const auto t = timings(10s);
    // This first loss uses up the 1 s pause. The length of the next one then tells whether the
    // count was started again in between.
    const std::vector<At> drop_and_back = {closed(5'000)};
    const auto relive = drop_and_back + back_at(6'000);  // live again at 6 s: 1 s pause taken
    // One tick for each due report, up to and including the limit. The first is at 16 s, one
    // period after the feed came back at 6 s: a limit of 26,000 gives two reports, 36,000 gives
    // three.
    const auto health_until = [](std::int64_t until) {
        std::vector<At> ticks;
        for (std::int64_t ms = 16'000; ms <= until; ms += 10'000) {
            ticks.push_back(tick(ms));
        }
        return ticks;
    };
    // Each sequence ends with a loss, so the last line is the "Reconnecting in … s" one and its
    // number is the whole result.
    const auto pause_after = [&](const std::vector<At>& events) {
        return after_start(events, t).back();
    };
    // 2 s means the earlier loss still counts, 1 s that the feed had recovered from it.
    const std::string second_pause = lost(gone, 2);
    const std::string first_pause = lost(gone, 1);
    // The reports at 16 and 26 s saw it live 10 and 20 s: not yet recovered.
    EXPECT_EQ(pause_after(relive + health_until(26'000) + std::vector<At>{closed(35'000)}),
              second_pause);
    // Live 30 s at the report at 36 s: the next loss starts from the first pause again.
    EXPECT_EQ(pause_after(relive + health_until(36'000) + std::vector<At>{closed(37'000)}),
              first_pause);
    // Live long enough, but the loss came before a report saw it.
    EXPECT_EQ(pause_after(relive + health_until(26'000) + std::vector<At>{closed(36'500)}),
              second_pause);
    // Not live all that time (the link down), so nothing was recovered.
    EXPECT_EQ(pause_after(relive + std::vector<At>{notice(7'000, 1100)} + health_until(36'000) +
                          std::vector<At>{closed(37'000)}),
              second_pause);
    // A halt is a pause like any other.
    EXPECT_EQ(
        after_start({depth_ended(1'000, Errc::halted, "halted"), tick(2'000), closed(3'000)}, t)
            .back(),
        second_pause);
}

TEST(FeedPolicy, HaltsAndTheBrokersLinkAreRecoveredOnTheSameConnection) {
    // The clause is the policy's own: the texts that come with the halts below, "again" among
    // them, do not appear in it.
    const std::string halted = "resubscribing: Re-subscribing — depth halted by the gateway (316)";
    // No "release" here unless the connection itself is lost. Halts share the growing pauses: the
    // one at 5,000 ms waits 1 s, the one at 7,000 waits 2 s to 9,000. A 1102 at 5,500 during a
    // halt's pause widens the work to all three streams but still runs at 6,000, not 6,500. A loss
    // at 5,100 drops the waiting re-subscription and takes the second pause, to 7,100; the later
    // ticks at 8,000 and 9,000 find nothing left to do.
    check(
        {
            {"316: the depth alone, after a pause",
             {depth_ended(5'000, Errc::halted, "Market depth halted (code 316)"), tick(5'999),
              tick(6'000), depth_ended(7'000, Errc::halted, "again"), tick(9'000)},
             {halted, "subscribe depth, rebuilding the book", "live", halted,
              "subscribe depth, rebuilding the book", "live"}},
            {"1100, then 1101: not live in between; both streams again",
             {notice(5'000, 1100), notice(5'500, 1101), tick(6'499), tick(6'500)},
             std::vector<std::string>{interrupted} + resubscribed(1101)},
            {"1102: kept, but what came meanwhile may be missing",
             {notice(5'000, 1102), tick(6'000)},
             resubscribed(1102)},
            {"a notice during a halt's pause keeps the pause",
             {depth_ended(5'000, Errc::halted, "halted"), notice(5'500, 1102), tick(6'000)},
             std::vector<std::string>{halted} + resubscribed(1102)},
            {"a pause waiting when the connection goes is not kept for the next",
             std::vector<At>{depth_ended(5'000, Errc::halted, "halted"), closed(5'100)} +
                 back_at(7'100) + std::vector<At>{tick(8'000), tick(9'000)},
             std::vector<std::string>{halted, "release",
                                      "reconnecting: Reconnecting in 2 s — connection lost: "
                                      "gateway closed the connection"} +
                 reconnected(1)},
        },
        true);
}

TEST(FeedPolicy, RefusalsEndTheFeedButARefusedTapeLeavesTheLadderLive) {
    // Hides the helper refused() within this test.
    const std::string refused = "Not allowed (code 10089)";
    // The three streams weigh differently when refused: depth ends the feed, trades leave a note
    // on a live feed, market data leaves no trace. A refusal during a broken link must not turn
    // the page live, so its note is held back; the 1101 then asks for a new tape, and the final
    // "live" carries no note.
    check(
        {
            {"depth refused",
             {depth_ended(5'000, Errc::rejected, refused), tick(60'000)},
             {"release", "end: " + refused, "finish"}},
            {"tape refused: a note; other ends of the tape come with the connection's",
             {{5'000, StreamEnded{Stream::trades, error(Errc::rejected, "No ticks (code 10189)")}},
              {6'000, StreamEnded{Stream::trades, error(Errc::closed, "closed")}}},
             {"live: Trades refused: No ticks (code 10189)"}},
            {"market data refused: the figures stay empty, the feed live and untouched",
             {{5'000, StreamEnded{Stream::market, error(Errc::rejected, "No data (code 354)")}},
              {6'000, StreamEnded{Stream::market, error(Errc::closed, "closed")}}},
             {}},
            {"the note waits out a broken link, and goes with a new tape",
             {notice(4'000, 1100),
              {5'000, StreamEnded{Stream::trades, error(Errc::rejected, "No ticks (code 10189)")}},
              notice(5'100, 1101),
              tick(6'100)},
             std::vector<std::string>{interrupted} + resubscribed(1101)},
        },
        true);
}

// As the tables below use it, 1 is a halt, 2 a volatility pause, 0 trading and -1 not known.
At trading(std::int64_t ms, double value) {
    return {ms, TradingStatus{value}};
}
// Starts with the symbol that transcript() gives the policy.
const std::string halted_line = "halted: ABAT: trading halted";

// A halt is the exchange's, not a fault: shown and marked on the tape, never re-subscribed.
TEST(FeedPolicy, TradingHaltsAreShownAndMarkedAndNeverRetried) {
    // A mark is drawn when the status changes, not when it is repeated, and -1 neither starts nor
    // lifts a halt. The halt is kept across a reconnection: the round ends in the halted line
    // instead of "live", and the repeated 1 at 7,000 ms draws no second mark. During a
    // re-subscription the mark comes at once, at 5,500, while the halted state waits until the
    // streams are back at 6,000.
    check(
        {
            {"a halt and its end",
             {trading(5'000, 1), tick(60'000), trading(90'000, 0)},
             {"mark: Trading halted", halted_line, "mark: Trading resumed", "live"}},
            {"a volatility pause",
             {trading(5'000, 2), trading(6'000, 0)},
             {"mark: Trading halted (volatility pause)",
              "halted: ABAT: trading halted (volatility pause)", "mark: Trading resumed", "live"}},
            {"\"not halted\" or \"not known\" that opens the subscription draws nothing, nor a "
             "halt told twice",
             {trading(0, 0), trading(1, -1), trading(5'000, 1), trading(5'250, 1),
              trading(5'500, -1)},
             {"mark: Trading halted", halted_line}},
            {"a halt outlives a lost connection: the new one is halted until told otherwise",
             std::vector<At>{trading(5'000, 1), closed(6'000)} + back_at(7'000) +
                 std::vector<At>{trading(7'000, 1), trading(8'000, 0)},
             {"mark: Trading halted", halted_line, "release", lost(gone, 1), connecting(1),
              "connect", "look up", "subscribe depth, rebuilding the book", "subscribe trades",
              "subscribe market data", halted_line, "mark: Trading resumed", "live"}},
            {"a halt during a re-subscription shows once the streams are back",
             {notice(5'000, 1102), trading(5'500, 1), tick(6'000)},
             {resubscribed(1102)[0], "stop depth", "stop trades", "stop market data",
              "mark: Trading halted", "subscribe depth, rebuilding the book", "subscribe trades",
              "subscribe market data", halted_line}},
        },
        true);
}

// The gateway's farms and a second session of the user stop the data on a socket that stays up.
TEST(FeedPolicy, FarmOutagesAndACompetingSessionInterruptTheFeed) {
    // The farm's name moves from behind the colon into parentheses, and the notice's code is left
    // out.
    const std::string farm_down = "interrupted: Market data farm connection is broken (usfarm)";
    const std::string competing = "interrupted: No market data during competing live session";
    // Only depth is renewed after a farm outage, and without a pause: all three lines come at the
    // OK notice itself, with no tick needed.
    const std::vector<std::string> depth_anew = {"stop depth",
                                                 "subscribe depth, rebuilding the book", "live"};
    // A second farm, whose name begins with the first one's. Farms have to be told apart by their
    // full name, or the first OK at 7,000 ms would bring the feed back too early.
    const At nj_down = {5'100, Notice{2103,
                                      "Market data farm connection is broken:usfarm.nj "
                                      "(code 2103)"}};
    // Comes after the OK for usfarm, so this is the notice that finds no market data farm broken
    // any more.
    const At nj_ok = {8'000, Notice{2104,
                                    "Market data farm connection is OK:usfarm.nj "
                                    "(code 2104)"}};
    // Only an OK for a farm known to be broken changes anything. After a reconnection the old
    // outage is forgotten, so the late OK at 8,000 ms must not renew depth again. A competing
    // session is not ended by a farm's OK either, as the notice at 7,000 ms in the last row shows.
    check(
        {
            {"the market data farm down and back: red with the gateway's words, depth anew",
             {notice(5'000, 2103), tick(6'000), notice(7'000, 2104)},
             std::vector<std::string>{farm_down} + depth_anew},
            {"the farms' OK notices that every connection starts with change nothing",
             {notice(0, 2104), notice(0, 2106), notice(0, 2158)},
             {}},
            {"history, security-definition, idle and connecting farms: nothing on screen",
             {notice(1'000, 2105), notice(2'000, 2106), notice(3'000, 2157), notice(4'000, 2158),
              notice(5'000, 2107), notice(6'000, 2108), notice(7'000, 2119)},
             {}},
            {"two market farms down: live once both are back",
             {notice(5'000, 2103), nj_down, notice(7'000, 2104), nj_ok},
             std::vector<std::string>{
                 farm_down, "interrupted: Market data farm connection is broken (usfarm.nj)"} +
                 depth_anew},
            {"a halt while the farm is down shows once it is back",
             {notice(5'000, 2103), trading(5'500, 1), notice(7'000, 2104)},
             {farm_down, "mark: Trading halted", "stop depth",
              "subscribe depth, rebuilding the book", halted_line}},
            {"a new connection forgets the farms of the old one",
             std::vector<At>{notice(5'000, 2103), closed(6'000)} + back_at(7'000) +
                 std::vector<At>{notice(8'000, 2104)},
             std::vector<std::string>{farm_down, "release", lost(gone, 1)} + reconnected(1)},
            {"a competing session: interrupted, and only the data can end it",
             {notice(5'000, 10197), tick(6'000), notice(7'000, 2104)},
             {competing}},
        },
        true);
    // After 10197, live again once a health report's whole window saw depth flow.
    EXPECT_EQ(
        after_start({tick(1'000),
                     {1'000, DataFlowed{}},
                     notice(1'500, 10197),
                     tick(2'000),
                     {2'000, DataFlowed{}},
                     tick(3'000),
                     {3'000, DataFlowed{}},
                     tick(4'000),
                     {4'000, DataFlowed{}}},
                    timings(1s)),
        (std::vector<std::string>{"health", competing, "health", "health", "live", "health"}));
}

TEST(FeedPolicy, DisconnectEndsAnyWaitAtOnceAndNothingFollows) {
    // "release" is expected even while waiting to reconnect, where the loss has already released
    // once; that transcript holds it twice.
    const std::vector<std::string> ended = {"release", "finish"};
    // Adds the disconnect and then a tick and a late close, both at 100 s. If a pause or an
    // attempt had survived the disconnect, one of these would add lines after "finish".
    const auto after = [](std::vector<At> events) {
        events.push_back({50'000, Disconnect{}});
        events.push_back(tick(100'000));
        events.push_back(closed(100'000));
        return events;
    };
    // Compares the end alone, since the lines before it differ from case to case. Needs at least
    // two lines, which "release" and "finish" provide.
    const auto last_two = [](const std::vector<std::string>& all) {
        return std::vector<std::string>(all.end() - 2, all.end());
    };
    for (const auto& [name, events] : std::vector<std::pair<std::string, std::vector<At>>>{
             {"connecting at the start", {{0, Start{}}}},
             {"looking up at the start", {{0, Start{}}, {0, Opened{}}}},
             {"live", live_at_start({})},
             {"waiting to reconnect", live_at_start({closed(1'000)})},
             {"reconnecting", live_at_start({closed(1'000), tick(2'000)})},
             {"waiting to re-subscribe", live_at_start({notice(1'000, 1101)})},
             {"interrupted", live_at_start({notice(1'000, 1100)})},
         }) {
        // Uses the whole transcript and not after_start(), because the first two cases are
        // disconnected before the feed was ever live.
        EXPECT_EQ(last_two(transcript(after(events))), ended) << name;
    }
}

TEST(FeedPolicy, TheFeedWaitsOnlyForWhatItHasScheduled) {
    // A health period of 1 s puts reports and pauses close enough together to show which of the
    // two deadline() gives.
    Policy policy("ABAT", address, timings(1s));
    // An empty deadline means nothing is scheduled; the policy then moves on by an event other
    // than the time.
    EXPECT_EQ(policy.deadline(), std::nullopt);
    (void)policy.step(Start{}, t0);
    EXPECT_EQ(policy.deadline(), std::nullopt);  // an answer, not the time
    (void)policy.step(Opened{}, t0);
    (void)policy.step(LookedUp{}, t0);
    EXPECT_EQ(policy.deadline(), t0 + 1s);  // the first health report
    (void)policy.step(Notice{1101, "restored"}, t0 + 200ms);
    // The notice at 200 ms starts a 1 s pause that ends at 1,200 ms, and the earlier of the two
    // moments is the one given.
    EXPECT_EQ(policy.deadline(), t0 + 1s);  // the health report comes before the pause ends
    (void)policy.step(ConnectionClosed{error(Errc::closed, "gone")}, t0 + 300ms);
    // The 1 s pause went to the notice, so the loss at 300 ms takes 2 s. The health report due at
    // 1 s is gone as well, or it would still be the earlier deadline.
    EXPECT_EQ(policy.deadline(), t0 + 2300ms);  // the second pause, 2 s
    (void)policy.step(Tick{}, t0 + 2300ms);
    // The tick started an attempt, and its outcome arrives as an event, as at the first start.
    EXPECT_EQ(policy.deadline(), std::nullopt);
}

}  // namespace
}  // namespace tavrin::gui::test
