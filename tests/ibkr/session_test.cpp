// The gateway client's protocol as byte tables: what the gateway sends in, what the session
// sends back, the events each request gets and the log lines, without a socket.
#include "ibkr/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../support/log_capture.hpp"
#include "../support/protocol_vectors.hpp"
#include "ibkr/codec.hpp"
#include "ibkr/convert.hpp"
#include "ibkr/messages.hpp"

namespace tavrin::ibkr {
namespace {

using tavrin::test::LogCapture;
using namespace std::string_literals;

// The default for frames built here, and the top of the range 176 to 193 that the session offers
// in its greeting. Tests that run at another version must pass it to error() as well, because the
// frame has to be encoded for the version the session agreed on.
constexpr int version = 193;
// Time is a parameter of the session and it reads no clock in these tests, so they move it by
// adding offsets to this point and nothing sleeps. Arrivals stamped t0 are also where the quiet
// time of the liveness tests starts.
const Session::Clock::time_point t0{};

// Builds the frame of one gateway error message. An id of -1 stands for the connection as a whole,
// another id names the request the message is about. The text comes back in events and log lines
// with " (code N)" added, which is why many tests build a reason string of that shape.
std::string error(RequestId id, int code, const std::string& text, int at_version = version) {
    return encode(ErrorMessage{id, code, text, "", 0}, at_version);
}

// What the session queued for the gateway, decoded.
std::vector<ClientMessage> sent(Session& session) {
    // Taking the frames empties the session's queue, so a second call returns just what was queued
    // since the first. Several tests rely on this to show that a later step sent nothing, or sent
    // one cancel and no more.
    std::vector<ClientMessage> out;
    for (const auto& frame : session.take_frames()) {
        // The first four bytes of a frame are its length, and the decoder wants the payload alone.
        // A frame that does not decode is reported and left out, so the comparison in the calling
        // test then fails as well.
        auto message = decode_client_message(std::string_view(frame).substr(4));
        EXPECT_TRUE(message.ok()) << message.error();
        if (message.ok()) {
            out.push_back(std::move(message.value()));
        }
    }
    return out;
}

// A session the gateway has declared ready, with what it sent so far taken.
Session ready_session(int at_version = version) {
    // The 7 is the client id, which the handshake test finds again in StartApi{7, ""}. The second
    // argument is the time the connection attempt began, from which the handshake limit is
    // counted.
    Session session(7, t0);
    // The order matters: the version reply makes the session send startApi, and the nextValidId
    // after it makes the session ready. Both arrive at t0, so in the liveness tests the first
    // probe falls due at t0 + 5 s.
    session.receive(encode(HandshakeReply{at_version, "20250114 09:30:00 EST"}), t0);
    session.receive(encode(NextValidId{1}), t0);
    // An EXPECT in a helper does not stop the calling test. If the session is not ready here, the
    // failures that follow in the test come from this one.
    EXPECT_TRUE(session.ready());
    (void)session.take_frames();
    return session;
}

// One row of the handshake table: the frames the gateway sends, whether it then hangs up, and
// everything the session must show afterwards. An empty code, text or log is a demand too, as the
// test compares them all for equality.
struct HandshakeCase {
    const char* what;
    std::vector<std::string> gateway;
    bool then_closes;
    Session::State state;
    std::error_code code;
    std::string text;
    std::vector<std::string> log;
};

// The same hang-up gives two different codes depending on how far the handshake got. After the
// version reply, when startApi has gone out, it is client_id_in_use; with nothing received it is
// plain closed. The rows keep those two apart, so a change to the order of states shows here.
TEST(SessionHandshake, EachWayItCanEnd) {
    const std::string reply = encode(HandshakeReply{version, "20250114 09:30:00 EST"});
    const std::string taken =
        "Unable to connect as the client id is already in use. Retry with a unique client id.";
    // In the first row the two errors with id -1 arrive before the session is ready and merely
    // produce log lines, 2104 as a notice and 502 as an error. In the second row 326, with the
    // same id and at the same point, closes the session and logs nothing.
    const std::vector<HandshakeCase> cases = {
        {"ready at nextValidId; what comes before is logged, never fatal",
         {reply, encode(ManagedAccounts{"DU1234567"}),
          error(-1, 2104, "Market data farm connection is OK:usfarm"),
          error(-1, 502, "Couldn't connect to TWS."), encode(NextValidId{1})},
         false,
         Session::State::ready,
         {},
         "",
         {"WARN Gateway notice: Market data farm connection is OK:usfarm (code 2104)",
          "WARN Gateway error: Couldn't connect to TWS. (code 502)"}},
        {"326: the client id is taken",
         {reply, error(-1, 326, taken)},
         false,
         Session::State::closed,
         Errc::client_id_in_use,
         taken + " (code 326)",
         {}},
        {"a hang-up between startApi and nextValidId is a taken id",
         {reply},
         true,
         Session::State::closed,
         Errc::client_id_in_use,
         "The gateway closed the connection before it was ready (early eof)",
         {}},
        {"a hang-up before the version reply is a failed connection, not a taken id",
         {},
         true,
         Session::State::closed,
         Errc::closed,
         "The gateway closed the connection before answering the handshake",
         {}},
        {"version below the range",
         {encode(HandshakeReply{175, ""})},
         false,
         Session::State::closed,
         Errc::unsupported_version,
         "The gateway answered API version 175; this client speaks 176 to 193",
         {}},
        {"version above the range",
         {encode(HandshakeReply{201, ""})},
         false,
         Session::State::closed,
         Errc::unsupported_version,
         "The gateway answered API version 201; this client speaks 176 to 193",
         {}},
        {"an empty frame",
         {"\0\0\0\0"s},
         false,
         Session::State::closed,
         Errc::malformed,
         "Bad message length 0: empty frame",
         {}},
    };
    // Every row gets a new session and a new log capture, so no state passes from one row to the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Session session(7, t0);
        // The greeting is queued by the constructor, before anything has been received. It is
        // taken raw here so that sent() in the loop below sees just what follows it.
        auto hello = session.take_frames();
        // The greeting must be the one frame waiting, and it states the version range 176 to 193.
        // The texts of the rows for versions 175 and 201 name the same range.
        ASSERT_EQ(hello, std::vector<std::string>{encode_handshake({176, 193, {}})});
        std::vector<ClientMessage> messages;
        // What the session sends is collected after every frame and kept in one list, so a second
        // startApi set off by a later frame would show up in the comparison at the end.
        for (const auto& bytes : c.gateway) {
            session.receive(bytes, t0);
            for (auto& m : sent(session)) {
                messages.push_back(std::move(m));
            }
        }
        // The hang-up comes after the row's last frame. With no frames at all it is the first
        // thing the session hears.
        if (c.then_closes) {
            session.peer_closed();
        }
        EXPECT_EQ(session.state(), c.state);
        EXPECT_EQ(session.close_code(), c.code);
        EXPECT_EQ(session.close_text(), c.text);
        EXPECT_EQ(log.lines(), c.log);
        // startApi follows an acceptable version reply, and nothing else is ever sent.
        const bool version_accepted =
            !c.gateway.empty() && c.code != Errc::unsupported_version && c.code != Errc::malformed;
        // The row with no frames and the rows ending in unsupported_version or malformed expect an
        // empty list. The other three, among them the one closed by 326, expect exactly one
        // startApi with client id 7.
        const std::vector<ClientMessage> start = {StartApi{7, ""}};
        EXPECT_EQ(messages, version_accepted ? start : std::vector<ClientMessage>{});
    }
}

// Every item the depth stream can carry, in one stream: changes of both kinds become records in
// gateway order, notices and errors are logged and the stream goes on, 317 empties the book at
// its place in the stream.
TEST(SessionDepth, RecordsInGatewayOrderAndTheErrorsThatLeaveTheStreamRunning) {
    LogCapture log;
    Session session = ready_session();
    const auto id = session.request_depth(stock_contract("ABAT"), 10, "ABAT");
    ASSERT_TRUE(id.ok());
    // The whole request is compared, including the true flag and the empty last member. The cancel
    // messages in the tests below carry the same true.
    const std::vector<ClientMessage> request = {
        ReqMktDepth{id.value(), stock_contract("ABAT"), 10, true, {}}};
    EXPECT_EQ(sent(session), request);
    const int d = id.value();
    // The quiet NaN goes in as the size of a delete further down, which must come out as size 0
    // and not as the result of converting NaN to an integer.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The odd values show how fields are converted. Operation 0 is an insert and 2 a delete, while
    // the unknown 5 is taken as an update. Side 1 is the bid, and both 0 and the unknown 7 become
    // the ask. Size 99.9 is cut to 99, and 1e30 is held at the largest 64-bit integer.
    for (const auto& bytes : {
             encode(MarketDepthL2{d, 0, "IEX", 0, 1, 1.23, 500, true}),
             encode(MarketDepth{d, 0, 5, 7, 1.21, 99.9}),
             error(d, 2152, "Exchanges - Depth: IEX; Top: BYX;"),
             error(d, 10090, "Part of requested market data is not subscribed."),
             error(-1, 2106, "HMDS data farm connection is OK:ushmds"),
             encode(MarketDepthL2{d, 1, "", 2, 0, 1.25, nan, true}),
             error(d, 317,
                   "Market depth data has been RESET. Please empty deep book contents before "
                   "applying any new entries."),
             encode(MarketDepthL2{d, 0, "MEMX", 0, 0, 1.24, 1e30, true}),
             encode(MarketDepthL2{d + 1, 0, "IEX", 0, 1, 9.99, 1, true}),  // nobody's
         }) {
        // Each message arrives in a read of its own, yet the depth records end up in a single
        // event, because events are taken just once, after the loop.
        session.receive(bytes, t0);
    }
    // A batch stands where its first record arrived. The 2106 notice came between the second and
    // third depth records, but its event follows the whole batch, so order is kept within a batch
    // and not between a batch and what came in the middle of it. The reset stays at its exact
    // place among the records.
    const std::vector<SessionEvent> expected = {
        DepthRecords{d,
                     {DepthUpdate{0, "IEX", DepthOperation::Insert, Side::Bid, 1.23, 500},
                      DepthUpdate{0, "", DepthOperation::Update, Side::Ask, 1.21, 99},
                      DepthUpdate{1, "", DepthOperation::Delete, Side::Ask, 1.25, 0}, BookReset{},
                      DepthUpdate{0, "MEMX", DepthOperation::Insert, Side::Ask, 1.24,
                                  std::numeric_limits<std::int64_t>::max()}}},
        // The farm's notice is the connection's, handed on for the feed beside the records.
        ConnectivityNotice{2106, "HMDS data farm connection is OK:ushmds (code 2106)"}};
    EXPECT_EQ(session.take_events(), expected);
    // Codes 2152, 10090 and 317 carry this request's id but must not cancel it, and 317 must not
    // make the session ask again.
    EXPECT_TRUE(sent(session).empty());
    // The word in the log depends on the code: 2152 and 2106 are notices, 10090 and 317 errors.
    // Messages with the request's id name its symbol, the one with id -1 says Gateway.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "WARN Depth notice for ABAT: Exchanges - Depth: IEX; Top: BYX; (code 2152)",
                  "WARN Depth error for ABAT: Part of requested market data is not subscribed. "
                  "(code 10090)",
                  "WARN Gateway notice: HMDS data farm connection is OK:ushmds (code 2106)",
                  "WARN Depth error for ABAT: Market depth data has been RESET. Please empty deep "
                  "book contents before applying any new entries. (code 317)"}));
}

// A halt and the gateway's refusals end the depth request: the records before it are kept, the
// stream ends with the gateway's message (a halt told apart, as it asks for a new request), the
// request is cancelled, and the gateway's "not found" answer to that cancel is no warning.
TEST(SessionDepth, HaltAndRefusalsEndTheStreamAndCancel) {
    // Just 316 maps to Errc::halted; the other codes here map to Errc::rejected. Codes 10090 and
    // 317 are absent on purpose of the table, as the test above shows that they leave the stream
    // running.
    const std::vector<std::pair<int, std::string>> codes = {
        {316, "Market depth data has been HALTED. Please re-subscribe."},
        {200, "No security definition has been found for the request"},
        {309, "Max number (3) of market depth requests has been reached"},
        {10092,
         "Deep market data is not supported for this combination of security "
         "type/exchange"},
        {10089, "Requested market data requires additional subscription for API."},
        {354, "Requested market data is not subscribed."},
        {101, "Max number of tickers has been reached."},
        {102, "Duplicate ticker ID."},
    };
    // Every code needs its own session, since the request under test is gone once the code has
    // been handled.
    for (const auto& [code, text] : codes) {
        SCOPED_TRACE(code);
        LogCapture log;
        Session session = ready_session();
        const int d = session.request_depth(stock_contract("ABAT"), 5, "ABAT").value();
        (void)session.take_frames();
        // The three frames come in one read, so the end has to take effect between two messages of
        // the same buffer. The insert at 1.23 before the error is delivered, the one at 1.22 after
        // it is dropped.
        session.receive(encode(MarketDepthL2{d, 0, "IEX", 0, 1, 1.23, 500, true}) +
                            error(d, code, text) +
                            encode(MarketDepthL2{d, 1, "IEX", 0, 1, 1.22, 100, true}),
                        t0);
        const std::string reason = text + " (code " + std::to_string(code) + ")";
        // The records must come out ahead of the end, so that the consumer has applied them by the
        // time it learns that the stream is over.
        const std::vector<SessionEvent> expected = {
            DepthRecords{d, {DepthUpdate{0, "IEX", DepthOperation::Insert, Side::Bid, 1.23, 500}}},
            StreamEnded{d, code == 316 ? Errc::halted : Errc::rejected, reason}};
        EXPECT_EQ(session.take_events(), expected);
        const std::vector<ClientMessage> cancel = {CancelMktDepth{d, true}};
        // The cancel goes out although the gateway was the one to refuse the request, and it is
        // sent exactly once.
        EXPECT_EQ(sent(session), cancel);

        // By now the session has forgotten the id, so code 310 finds no request. It must yield no
        // event and no log line, which the checks below confirm.
        session.receive(error(d, 310, "Can't find the subscribed market depth with tickerId:1"),
                        t0);
        session.release(d);  // the consumer lets go later: nothing more to cancel
        EXPECT_TRUE(session.take_events().empty());
        EXPECT_TRUE(sent(session).empty());
        // One line gives the gateway's reason and one says that the stream ended. Neither the 310
        // answer nor the late release adds a third.
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"WARN Depth error for ABAT: " + reason,
                                            "WARN Market depth stream ended for ABAT"}));
    }
}

// Records of each subscription gather in one event per taking, whatever comes between them.
TEST(SessionSubscriptions, OneBatchPerSubscriptionPerTaking) {
    LogCapture log;
    Session session = ready_session();
    const int d = session.request_depth(stock_contract("ABAT"), 10, "ABAT").value();
    const int t = session.request_trades(stock_contract("ABAT"), "ABAT").value();
    // Frames leave in the order the requests were made, and the two requests have different ids.
    // The ids are what the session uses to tell the mixed messages below apart.
    EXPECT_EQ(sent(session),
              (std::vector<ClientMessage>{
                  ReqMktDepth{d, stock_contract("ABAT"), 10, true, {}},
                  ReqTickByTickData{t, stock_contract("ABAT"), "AllLast", 0, false}}));
    // Depth and trade messages alternate in one read, with an error in the middle that carries the
    // trade id. Code 2152 is logged as a notice on a depth stream but as an error on this trade
    // stream, and it ends neither.
    session.receive(encode(MarketDepthL2{d, 0, "IEX", 0, 1, 1.0, 1, true}) +
                        encode(TickByTickLast{t, 1, 0, 1.23, 100.0, 0, "NASDAQ", ""}) +
                        encode(MarketDepthL2{d, 1, "ARCA", 0, 1, 0.99, 2, true}) +
                        error(t, 2152, "a notice is an error here too") +
                        encode(TickByTickLast{t, 2, 61, 1.235, 0.5, 2, "", "I"}),
                    t0);
    // Five messages give two events, the depth batch first because its first record came first.
    // Trade times are seconds turned into a time of day, so 61 becomes "00:01:01", and sizes are
    // cut to whole numbers, so 0.5 becomes 0.
    const std::vector<SessionEvent> first = {
        DepthRecords{d,
                     {DepthUpdate{0, "IEX", DepthOperation::Insert, Side::Bid, 1.0, 1},
                      DepthUpdate{1, "ARCA", DepthOperation::Insert, Side::Bid, 0.99, 2}}},
        TradeRecords{t, {{"00:00:00", 1.23, 100, "NASDAQ", 0}, {"00:01:01", 1.235, 0, "", 61}}}};
    EXPECT_EQ(session.take_events(), first);

    // The earlier batch has been handed out, so this trade has to start a new event. Adding it to
    // a batch already taken would lose it. 3600 seconds become "01:00:00".
    session.receive(encode(TickByTickLast{t, 1, 3600, 1.5, 1.0, 0, "IEX", ""}), t0);
    const std::vector<SessionEvent> second = {TradeRecords{t, {{"01:00:00", 1.5, 1, "IEX", 3600}}}};
    EXPECT_EQ(session.take_events(), second);

    // The consumers let go: each subscription is forgotten and cancelled once.
    session.release(t);
    session.release(d);
    // The second release of the same id finds nothing: there is one end event and one cancel for
    // it below, not two.
    session.release(d);
    // An end the consumer asked for has no error code and no text, which sets it apart from a
    // refusal or a lost connection.
    const std::vector<SessionEvent> ended = {StreamEnded{t, {}, ""}, StreamEnded{d, {}, ""}};
    EXPECT_EQ(session.take_events(), ended);
    // The cancels follow the order of the releases, trades before depth, and each kind of
    // subscription has its own cancel message.
    EXPECT_EQ(sent(session),
              (std::vector<ClientMessage>{CancelTickByTickData{t}, CancelMktDepth{d, true}}));
    // Messages already on their way can still arrive after a cancel. They find no request and are
    // dropped without an event.
    session.receive(encode(MarketDepthL2{d, 0, "IEX", 0, 1, 1.0, 1, true}), t0);
    EXPECT_TRUE(session.take_events().empty());
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{
            "WARN Trade tick error for ABAT: a notice is an error here too (code 2152)",
            "WARN Trade tick stream ended for ABAT", "WARN Market depth stream ended for ABAT"}));
}

// A refused trade subscription ends alone: the depth stream on the same connection goes on.
TEST(SessionSubscriptions, TradeRefusalsEndTheTradeStreamOnly) {
    for (const auto& [code, text] : std::vector<std::pair<int, std::string>>{
             {10189, "Failed to request tick-by-tick data. No market data permissions."},
             {10190, "Max number of tick-by-tick requests has been reached."}}) {
        SCOPED_TRACE(code);
        LogCapture log;
        Session session = ready_session();
        const int d = session.request_depth(stock_contract("ABAT"), 10, "ABAT").value();
        const int t = session.request_trades(stock_contract("ABAT"), "ABAT").value();
        (void)session.take_frames();
        // The refusal and a depth record for the other request share one read, so ending the trade
        // stream must not stop the reading of what follows it.
        session.receive(
            error(t, code, text) + encode(MarketDepthL2{d, 0, "IEX", 0, 1, 1.0, 1, true}), t0);
        const std::string reason = text + " (code " + std::to_string(code) + ")";
        // The end of the trade stream comes first since it arrived first. The depth batch holds
        // the record that came after the refusal.
        const std::vector<SessionEvent> expected = {
            StreamEnded{t, Errc::rejected, reason},
            DepthRecords{d, {DepthUpdate{0, "IEX", DepthOperation::Insert, Side::Bid, 1.0, 1}}}};
        EXPECT_EQ(session.take_events(), expected);
        // The comparison covers everything sent since the requests, so a cancel for the depth
        // stream would fail it too.
        EXPECT_EQ(sent(session), std::vector<ClientMessage>{CancelTickByTickData{t}});
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"WARN Trade tick error for ABAT: " + reason,
                                            "WARN Trade tick stream ended for ABAT"}));
    }
}

// The gateway's link to the broker comes and goes on a connection that stays up: each notice is
// handed on in order, and nothing ends.
TEST(SessionConnectivity, NoticesAreHandedOnAndEndNothing) {
    LogCapture log;
    Session session = ready_session();
    const int d = session.request_depth(stock_contract("ABAT"), 10, "ABAT").value();
    (void)session.take_frames();
    const std::string lost = "Connectivity between IB and Trader Workstation has been lost.";
    const std::string lost_data =
        "Connectivity between IB and Trader Workstation has been restored - data lost.";
    const std::string kept =
        "Connectivity between IB and Trader Workstation has been restored - data maintained.";
    // All three notices come in a single read with id -1. They are not gathered into one event as
    // records are: each becomes an event of its own.
    session.receive(error(-1, 1100, lost) + error(-1, 1101, lost_data) + error(-1, 1102, kept), t0);
    const std::vector<SessionEvent> expected = {
        ConnectivityNotice{1100, lost + " (code 1100)"},
        ConnectivityNotice{1101, lost_data + " (code 1101)"},
        ConnectivityNotice{1102, kept + " (code 1102)"}};
    EXPECT_EQ(session.take_events(), expected);
    EXPECT_TRUE(session.ready());
    // Even after 1101, whose text says that data was lost, the session sends nothing. Asking for
    // the data again is left to whoever receives the notice.
    EXPECT_TRUE(sent(session).empty());
    // These codes have a log wording of their own, "Gateway connectivity", while the farm codes
    // elsewhere in these tests are logged as "Gateway notice".
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"WARN Gateway connectivity: " + lost + " (code 1100)",
                                        "WARN Gateway connectivity: " + lost_data + " (code 1101)",
                                        "WARN Gateway connectivity: " + kept + " (code 1102)"}));
    // The subscription is still routed.
    session.receive(encode(MarketDepthL2{d, 0, "IEX", 0, 1, 1.0, 1, true}), t0);
    // One event shows that the depth request made before the loss still has its id and its place
    // in the session.
    EXPECT_EQ(session.take_events().size(), 1u);
}

// The market-data request at both ends of the version range: delayed data is allowed where live
// is not, RTVolume is asked for; every tick and the kind of data served become records in gateway
// order (the request's parameters are not kept), and the errors that leave the data coming are
// logged. Values as in the context vectors.
TEST(SessionMarketData, TicksInGatewayOrderAndTheErrorsThatLeaveTheStreamRunning) {
    // The version is used twice: the session agrees on it in the handshake, and every error frame
    // below is encoded for it. The two must match for the session to read the frames.
    for (const int v : {176, 193}) {
        SCOPED_TRACE(v);
        LogCapture log;
        Session session = ready_session(v);
        const int m = session.request_market_data(stock_contract("ABAT"), "ABAT").value();
        ReqMktData request;
        // The members not set here keep their defaults, so the comparison also fails if the
        // session fills in something beyond the id, the contract and the tick list.
        request.req_id = m;
        request.contract = stock_contract("ABAT");
        request.generic_tick_list = "233";
        // One call sends two messages. The one with type 3, delayed data, goes ahead of the
        // request, so that it is in force when the gateway handles the request.
        EXPECT_EQ(sent(session), (std::vector<ClientMessage>{ReqMarketDataType{3}, request}));
        // This text has to pass through unchanged. The session hands it on as a string tick and
        // does not split it at the semicolons.
        const std::string rt_volume = "1.235;100;1736868599512;12873;1.24712345;false";
        const std::string delayed =
            "Requested market data is not subscribed. Displaying delayed market data.";
        // Nine messages go in and five records come out. The request parameters, the two errors
        // and the tick for m + 1 are the four that leave no record. Code 10167 ends nothing even
        // though its text begins like that of 354, which does end the stream.
        session.receive(encode(TickReqParams{m, 0.0001, "9c0001", 3}) +
                            error(m, 10167, delayed, v) + encode(MarketDataType{m, 3}) +
                            encode(TickPrice{m, 4, 1.235, 100, 0}) +
                            error(m, 2152, "Exchanges - Depth: IEX; Top: BYX;", v) +
                            encode(TickSize{m, 8, 12873}) + encode(TickString{m, 48, rt_volume}) +
                            encode(TickGeneric{m, 49, 1}) +
                            encode(TickPrice{m + 1, 4, 9.99, 1, 0}),  // nobody's
                        t0);
        // Market-data records are the decoded messages themselves, id included, while depth and
        // trade messages are converted to types of their own. The kind of data served stands
        // before the first tick, so a consumer can know the prices are delayed before it sees one.
        const std::vector<SessionEvent> expected = {MarketDataRecords{
            m,
            {MarketDataType{m, 3}, TickPrice{m, 4, 1.235, 100, 0}, TickSize{m, 8, 12873},
             TickString{m, 48, rt_volume}, TickGeneric{m, 49, 1}}}};
        EXPECT_EQ(session.take_events(), expected);
        EXPECT_TRUE(sent(session).empty());
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{
                      "WARN Market data error for ABAT: " + delayed + " (code 10167)",
                      "WARN Market data notice for ABAT: Exchanges - Depth: IEX; Top: BYX; "
                      "(code 2152)"}));
        session.release(m);
        // Letting go sends a single cancel for the data. The market data type is not set back.
        EXPECT_EQ(sent(session), std::vector<ClientMessage>{CancelMktData{m}});
    }
}

// The gateway's refusals end the market-data request alone, with its words; the depth stream on
// the same connection goes on.
TEST(SessionMarketData, RefusalsEndTheMarketDataStreamOnly) {
    // The code decides, not the words: 10168 and 354 start with the same sentence as 10167 in the
    // test above, but these two end the stream and 10167 does not.
    const std::vector<std::pair<int, std::string>> codes = {
        {354, "Requested market data is not subscribed."},
        {10089, "Requested market data requires additional subscription for API."},
        {10168, "Requested market data is not subscribed. Delayed market data is not enabled."},
        {101, "Max number of tickers has been reached."},
        {200, "No security definition has been found for the request"},
        {414, "Snapshot market data subscription is not applicable to generic ticks"},
    };
    for (const auto& [code, text] : codes) {
        SCOPED_TRACE(code);
        LogCapture log;
        Session session = ready_session();
        const int d = session.request_depth(stock_contract("ABAT"), 10, "ABAT").value();
        const int m = session.request_market_data(stock_contract("ABAT"), "ABAT").value();
        (void)session.take_frames();
        // The tick directly behind the refusal belongs to a request that is already forgotten, so
        // it leaves no record, while the depth message after it is delivered as usual.
        session.receive(error(m, code, text) + encode(TickPrice{m, 4, 1.0, 1, 0}) +
                            encode(MarketDepthL2{d, 0, "IEX", 0, 1, 1.0, 1, true}),
                        t0);
        const std::string reason = text + " (code " + std::to_string(code) + ")";
        // There is no MarketDataRecords event in this list, which is how the dropped tick is
        // checked.
        const std::vector<SessionEvent> expected = {
            StreamEnded{m, Errc::rejected, reason},
            DepthRecords{d, {DepthUpdate{0, "IEX", DepthOperation::Insert, Side::Bid, 1.0, 1}}}};
        EXPECT_EQ(session.take_events(), expected);
        EXPECT_EQ(sent(session), std::vector<ClientMessage>{CancelMktData{m}});
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"WARN Market data error for ABAT: " + reason,
                                            "WARN Market data stream ended for ABAT"}));
    }
}

// The data farms and a competing session change what the connection delivers while the socket
// stays up: each is handed on as a notice for the feed, whatever id it carries, and ends nothing;
// other notices are only logged.
TEST(SessionConnectivity, FarmAndCompetingSessionNoticesAreHandedOnAndEndNothing) {
    for (const int v : {176, 193}) {
        SCOPED_TRACE(v);
        LogCapture log;
        Session session = ready_session(v);
        const int d = session.request_depth(stock_contract("ABAT"), 10, "ABAT").value();
        const int m = session.request_market_data(stock_contract("ABAT"), "ABAT").value();
        (void)session.take_frames();
        // Every code here must give both an event and a log line, whether its text reports a farm
        // as broken, inactive, connecting or OK. The session does not judge which of them matter.
        const std::vector<std::pair<int, std::string>> farms = {
            {2103, "Market data farm connection is broken:usfarm"},
            {2104, "Market data farm connection is OK:usfarm"},
            {2105, "HMDS data farm connection is broken:ushmds"},
            {2106, "HMDS data farm connection is OK:ushmds"},
            {2107, "HMDS data farm connection is inactive but should be available upon demand."},
            {2108, "Market data farm connection is inactive but should be available upon demand."},
            {2119, "Market data farm is connecting:usfarm"},
            {2157, "Sec-def data farm connection is broken:secdefnj"},
            {2158, "Sec-def data farm connection is OK:secdefnj"},
        };
        std::string bytes;
        std::vector<SessionEvent> expected;
        std::vector<std::string> lines;
        // Frames, expected events and expected log lines are built in the same loop, so a code
        // added to the table is covered in all three. The order of the table is the order demanded
        // of the session.
        for (const auto& [code, text] : farms) {
            bytes += error(-1, code, text, v);
            const std::string described = text + " (code " + std::to_string(code) + ")";
            expected.emplace_back(ConnectivityNotice{code, described});
            lines.push_back("WARN Gateway notice: " + described);
        }
        const std::string competing = "No market data during competing live session";
        // Code 10197 is sent twice, once with the id of the market-data request and once with -1.
        // Code 2100 follows as the one that must be logged without an event. The last two frames
        // are data, there to show that both streams are still alive.
        bytes += error(m, 10197, competing, v) + error(-1, 10197, competing, v) +
                 error(-1, 2100, "API client has been unsubscribed from account data.", v) +
                 encode(TickSize{m, 8, 1}) + encode(MarketDepthL2{d, 0, "IEX", 0, 1, 1.0, 1, true});
        session.receive(bytes, t0);
        // The two events for 10197 are equal, as a notice holds no request id. The id shows just
        // in the log, where the first names the symbol and the second says Gateway.
        expected.emplace_back(ConnectivityNotice{10197, competing + " (code 10197)"});
        expected.emplace_back(ConnectivityNotice{10197, competing + " (code 10197)"});
        expected.emplace_back(MarketDataRecords{m, {TickSize{m, 8, 1}}});
        expected.emplace_back(
            DepthRecords{d, {DepthUpdate{0, "IEX", DepthOperation::Insert, Side::Bid, 1.0, 1}}});
        EXPECT_EQ(session.take_events(), expected);
        // The 10197 that carried the market-data id must not lead to a cancel, and no farm notice
        // may lead to a new request.
        EXPECT_TRUE(sent(session).empty());
        lines.push_back("WARN Market data error for ABAT: " + competing + " (code 10197)");
        lines.push_back("WARN Gateway error: " + competing + " (code 10197)");
        lines.push_back(
            "WARN Gateway notice: API client has been unsubscribed from account data. (code 2100)");
        EXPECT_EQ(log.lines(), lines);
    }
}

// One registry knows every request: each event hands out the consumer attached to its request,
// even the end that forgot the request; a refused request keeps nothing, and a consumer that
// lets go is dropped at once, not when the events are next taken.
TEST(SessionRequests, EachEventGoesToTheConsumerOfItsRequest) {
    Session session = ready_session();
    const auto depth = std::make_shared<Consumer>();
    const auto trades = std::make_shared<Consumer>();
    const auto query = std::make_shared<Consumer>();
    auto refused_consumer = std::make_shared<Consumer>();
    // The weak pointer watches the consumer without keeping it alive. After the move below, any
    // owner left would be one that the session kept.
    const std::weak_ptr<Consumer> refused = refused_consumer;
    // The symbol contains a control character, so the request is turned down before anything is
    // sent. The consumer it was given has to be let go with it.
    EXPECT_FALSE(
        session.request_trades(stock_contract("AB\x01"), "AB", std::move(refused_consumer)));
    EXPECT_TRUE(refused.expired());
    const int d = session.request_depth(stock_contract("ABAT"), 10, "ABAT", depth).value();
    const int t = session.request_trades(stock_contract("ABAT"), "ABAT", trades).value();
    const int q = session.request_contract_details(stock_contract("ABAT"), t0, query).value();
    // Four frames make four events: a depth batch, a trade batch, the end of the trade stream and
    // the answer to the query. The last two are ends, after which the session no longer knows the
    // request.
    session.receive(encode(MarketDepthL2{d, 0, "IEX", 0, 1, 1.0, 1, true}) +
                        encode(TickByTickLast{t, 1, 0, 1.23, 100.0, 0, "NASDAQ", ""}) +
                        error(t, 10190, "Max number of tick-by-tick requests has been reached.") +
                        encode(ContractDataEnd{q}),
                    t0);
    auto events = session.take_events();
    // This stops the test on a wrong count, since the loop below uses the same index for both
    // lists.
    ASSERT_EQ(events.size(), 4u);
    // The trade id stands here twice, for its records and for its end. Raw pointers are compared,
    // so it must be the very same consumer and not one equal to it.
    const std::vector<std::pair<RequestId, const Consumer*>> expected = {
        {d, depth.get()}, {t, trades.get()}, {t, trades.get()}, {q, query.get()}};
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(request_of(events[i]), expected[i].first) << i;
        // Taking the consumer moves it out of the event, and the pointer returned is gone at the
        // end of the statement. Without that the events, which are still alive, would hold
        // references and the use counts below would be above 1.
        EXPECT_EQ(take_consumer(events[i]).get(), expected[i].second) << i;
    }
    EXPECT_TRUE(std::holds_alternative<StreamEnded>(events[2]));
    // Only the test holds the ended ones now.
    EXPECT_EQ(trades.use_count(), 1);
    // The depth consumer is not counted here, because its stream is still running and the session
    // still holds it.
    EXPECT_EQ(query.use_count(), 1);

    auto depth_consumer = std::make_shared<Consumer>();
    const std::weak_ptr<Consumer> let_go = depth_consumer;
    const int d2 =
        session.request_depth(stock_contract("ABAT"), 10, "ABAT", std::move(depth_consumer))
            .value();
    // The consumer has to be gone straight after this call, while the end event is still waiting
    // to be taken. The event must therefore not hold it either.
    session.release(d2);
    EXPECT_TRUE(let_go.expired());
    session.close(Errc::closed, "Disconnected", true);
    events = session.take_events();
    // The first event is the end of the released stream, the second that of the stream closed with
    // the session. The released one gets no second end from the close.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(take_consumer(events[0]), nullptr);  // the let-go stream: nobody to tell
    EXPECT_EQ(request_of(events[1]), d);
    // A stream that ends because the whole session closes still hands out its consumer, so the
    // consumer can be told.
    EXPECT_EQ(take_consumer(events[1]), depth);
}

// Four queries run at once on one session and end in four ways, so the test also shows that
// answers find their query by id and not by the order of asking. The ids must rise, and the log
// line for the fourth names request 4.
TEST(SessionContractDetails, FirstEntryNoEntryRefusalAndALostConnection) {
    LogCapture log;
    Session session = ready_session();
    std::vector<RequestId> ids;
    for (const char* symbol : {"TWIN", "NONE", "ZZZZ", "GONE"}) {
        ids.push_back(session.request_contract_details(stock_contract(symbol)).value());
    }
    const auto requests = sent(session);
    // The count is checked before the first element is read. The std::get below would throw if
    // that message were of another type.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(std::get<ReqContractDetails>(requests[0]).contract, stock_contract("TWIN"));
    EXPECT_TRUE(ids[0] < ids[1] && ids[1] < ids[2] && ids[2] < ids[3]);

    ContractDetails a;
    a.req_id = ids[0];
    a.long_name = "TWIN CLASS A";
    a.industry = "Consumer";
    // The second entry differs from the first in its long name alone, which is enough to tell
    // which of the two the session kept.
    ContractDetails b = a;
    b.long_name = "TWIN CLASS B";
    const std::string not_found = "No security definition has been found for the request";
    // The first query gets two entries and then its end, the second an end with no entry, the
    // fourth a notice that settles nothing and the third a refusal. The fourth is thus the one
    // still open when the connection goes.
    session.receive(encode(a, version) + encode(b, version) + encode(ContractDataEnd{ids[0]}) +
                        encode(ContractDataEnd{ids[1]}) +
                        error(ids[3], 2104, "a notice for the request") +
                        error(ids[2], 200, not_found),
                    t0);
    // On a session that was ready, a hang-up gives Errc::closed. The taken client id is the
    // reading for a hang-up during the handshake.
    session.peer_closed();
    // For two entries the answer holds the first, and it is one event given at the end message.
    // Finding nothing is no error: the entry is absent and the code empty, which is how a caller
    // can tell it from a refusal or a lost connection. The 2104 notice for the fourth query makes
    // no connectivity event.
    const std::vector<SessionEvent> expected = {
        ContractAnswer{ids[0], a, {}, ""}, ContractAnswer{ids[1], std::nullopt, {}, ""},
        ContractAnswer{ids[2], std::nullopt, Errc::rejected, not_found + " (code 200)"},
        ContractAnswer{ids[3], std::nullopt, Errc::closed, "The gateway closed the connection"}};
    EXPECT_EQ(session.take_events(), expected);

    const auto late = session.request_contract_details(stock_contract("LATE"));
    // After the close the request itself fails, with the code in the result. No event follows for
    // it.
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.code(), Errc::closed);
    EXPECT_EQ(late.error(), "The connection to the gateway is closed");
    // The refusal with code 200 is not in the log, because the answer already carries it. A
    // refused subscription, in contrast, is logged as well.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "WARN Gateway notice for request 4: a notice for the request (code 2104)",
                  "WARN Gateway connection closed: The gateway closed the connection"}));
}

TEST(SessionRequests, RefusedRequestsSendNothing) {
    // This session has sent its greeting and heard nothing back, so it is open but not ready. Its
    // greeting is taken first, to leave the queue empty for the check at the end.
    Session starting(7, t0);
    (void)starting.take_frames();
    const auto early = starting.request_depth(stock_contract("ABAT"), 10, "ABAT");
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.code(), Errc::not_ready);
    EXPECT_EQ(early.error(), "The connection to the gateway is not ready");

    Session session = ready_session();
    // The s suffix keeps the part after the zero byte, which a plain C string would cut off.
    // Fields end in a zero byte on the wire, so such a symbol would be read as two fields and
    // shift all that follow.
    for (const auto& symbol : {"AB\0AT"s, "AB\nAT"s, "ÄBAT"s}) {
        const auto refused = session.request_trades(stock_contract(symbol), symbol);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.code(), Errc::invalid_request);
        EXPECT_EQ(refused.error(), "Invalid symbol: only printable ASCII characters can be sent");
    }
    // Both queues must be empty: a refusal may not leave a partly built frame behind.
    EXPECT_TRUE(session.take_frames().empty());
    EXPECT_TRUE(starting.take_frames().empty());
}

// Anything the stream cannot be trusted after closes the session with a text that says what was
// wrong, and every stream on it ends with that text.
TEST(SessionMalformedInput, ClosesAndEndsEveryStream) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string reason;
    };
    // The length is read with its highest byte first, so 7F FF FF FF is 2147483647 and is refused
    // from these four bytes alone. The limit in the text is 16777215. Fields are counted from 0
    // with the message number as field 0, so "top" is field 3, and a message of four fields lacks
    // field 4.
    const std::vector<Case> cases = {
        {"empty frame", "\0\0\0\0"s, "Bad message length 0: empty frame"},
        {"length above the limit", "\x7F\xFF\xFF\xFF"s,
         "Bad message length 2147483647: the limit is 16777215 bytes"},
        {"non-numeric position",
         FrameBuilder()
             .add("13")
             .add("1")
             .add("1")
             .add("top")
             .add("IEX")
             .add("0")
             .add("1")
             .add("1.5")
             .add("100")
             .add("1")
             .finish(),
         "Malformed updateMktDepthL2 message: Field 3 (position) is not a 32-bit integer: 'top'"},
        {"missing fields", FrameBuilder().add("12").add("1").add("1").add("0").finish(),
         "Malformed updateMktDepth message: Field 4 (operation) is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Session session = ready_session();
        const int d = session.request_depth(stock_contract("ABAT"), 10, "ABAT").value();
        (void)session.take_frames();
        // An unknown message first: skipped, not an error.
        session.receive(FrameBuilder().add("49").add("skipped").finish() + c.bytes +
                            encode(MarketDepthL2{d, 0, "IEX", 0, 1, 1.0, 1, true}),
                        t0);
        // The read held a valid depth message behind the bad bytes. The list of events below has
        // no record for it, so reading stops at the first fault even when more bytes are at hand.
        EXPECT_TRUE(session.closed());
        EXPECT_EQ(session.close_code(), Errc::malformed);
        // The stream ends with the same code and text as the session, so a consumer learns the
        // cause without asking the session.
        const std::vector<SessionEvent> expected = {StreamEnded{d, Errc::malformed, c.reason}};
        EXPECT_EQ(session.take_events(), expected);
        // No cancel is queued for the stream, unlike an end on a connection that stays open.
        EXPECT_TRUE(session.take_frames().empty());
        // The reason for the close is logged once, ahead of the lines for the streams that end
        // with it.
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"WARN Gateway connection closed: " + c.reason,
                                            "WARN Market depth stream ended for ABAT"}));
    }
}

// Frames split anywhere across reads are put together again.
TEST(SessionFraming, FramesSplitAcrossReads) {
    Session session = ready_session();
    const int d = session.request_depth(stock_contract("ABAT"), 10, "ABAT").value();
    const std::string bytes = encode(MarketDepthL2{d, 0, "IEX", 0, 1, 1.0, 1, true}) +
                              encode(MarketDepthL2{d, 1, "IEX", 0, 1, 0.5, 2, true});
    // One byte per read puts a break at every position, inside the four length bytes as well as
    // inside the fields and between the two frames.
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        session.receive(bytes.substr(at, 1), t0);
    }
    // The result must be what a single read would give: two records in one batch, with nothing
    // lost or doubled at the border of the frames.
    const std::vector<SessionEvent> expected = {
        DepthRecords{d,
                     {DepthUpdate{0, "IEX", DepthOperation::Insert, Side::Bid, 1.0, 1},
                      DepthUpdate{1, "IEX", DepthOperation::Insert, Side::Bid, 0.5, 2}}}};
    EXPECT_EQ(session.take_events(), expected);
}

using std::chrono::milliseconds;
using std::chrono::seconds;

// True when exactly one frame waited and it is the probe, message 49 with version 1. The check
// takes the frames, so a second call gives false until another probe is sent, and the test fails
// if more than one frame has piled up.
bool probed(Session& session) {
    const auto frames = session.take_frames();
    EXPECT_LE(frames.size(), 1u);
    return frames == std::vector<std::string>{FrameBuilder().add("49").add("1").finish()};
}

// A ready connection on which nothing arrives is probed after 5 s; anything arriving answers the
// probe; 10 s after a probe with nothing in between the connection is dead and every stream
// on it ends.
TEST(SessionLiveness, ProbeAfterFiveQuietSecondsDeadTenAfterAnUnansweredProbe) {
    LogCapture log;
    Session session = ready_session();  // everything so far arrived at t0
    const int d = session.request_depth(stock_contract("ABAT"), 10, "ABAT").value();
    (void)session.take_frames();

    // poll() returns the time at which it next has something to do, so a caller can sleep until
    // then. One millisecond early it sends nothing and still names t0 + 5 s.
    EXPECT_EQ(session.poll(t0 + milliseconds(4999)), t0 + seconds(5));
    EXPECT_FALSE(probed(session));
    // The probe goes out exactly at the limit, not after it. From then on the next deadline is
    // that of the answer: 5 + 10 = 15 s.
    EXPECT_EQ(session.poll(t0 + seconds(5)), t0 + seconds(15));
    EXPECT_TRUE(probed(session));
    // Polling early, while a probe is open, neither sends another nor moves the deadline.
    EXPECT_EQ(session.poll(t0 + seconds(9)), t0 + seconds(15));  // one probe at a time
    EXPECT_FALSE(probed(session));

    // The answer (or anything else) arrives: alive, and quiet time counts from there.
    session.receive(FrameBuilder().add("49").add("1").add("1765958400").finish(), t0 + seconds(12));
    // The arrival at 12 s settles the open probe and restarts the quiet time, so the next probe is
    // due at 12 + 5 = 17 s and the old deadline of 15 s no longer counts.
    EXPECT_EQ(session.poll(t0 + seconds(14)), t0 + seconds(17));
    EXPECT_TRUE(session.ready());
    EXPECT_EQ(session.poll(t0 + seconds(17)), t0 + seconds(27));
    EXPECT_TRUE(probed(session));
    // The second probe went out at 17 s and has until 27 s. One millisecond before that the
    // session is still ready.
    EXPECT_EQ(session.poll(t0 + milliseconds(26999)), t0 + seconds(27));
    EXPECT_TRUE(session.ready());

    (void)session.poll(t0 + seconds(27));
    EXPECT_TRUE(session.closed());
    EXPECT_EQ(session.close_code(), Errc::timed_out);
    // The 15 s run from the last arrival at 12 s to 27 s: 5 s until the probe and 10 s waiting for
    // its answer. The text gives this sum, not the 10 s alone.
    EXPECT_EQ(session.close_text(), "Nothing arrived from the gateway for 15 s");
    const std::vector<SessionEvent> ended = {
        StreamEnded{d, Errc::timed_out, "Nothing arrived from the gateway for 15 s"}};
    // No answer is needed from the gateway to end the stream. The end is ready to be taken as soon
    // as the poll that found the limit has returned.
    EXPECT_EQ(session.take_events(), ended);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "WARN Gateway connection closed: Nothing arrived from the gateway for 15 s",
                  "WARN Market depth stream ended for ABAT"}));
}

// A quiet market on a healthy gateway: an hour without a single change, every probe answered a
// little later; never declared dead.
TEST(SessionLiveness, AQuietButHealthyGatewayIsNeverDeclaredDead) {
    Session session = ready_session();
    auto now = t0;
    // Every round takes 14 s: 5 quiet seconds up to the probe and 9 more until its answer. The
    // answer arrives at the time the next round starts from, so all rounds look alike and a
    // deadline kept by mistake from an earlier one would show.
    for (int i = 0; i < 720; ++i) {
        // The first poll just asks when the probe is due, and the time jumps there. The poll after
        // it sends the probe.
        now = session.poll(now);
        (void)session.poll(now);
        ASSERT_TRUE(probed(session)) << i;
        now += seconds(9);  // a slow answer, inside the limit
        // The probe was sent 9 s ago and has 10, so one second is left.
        ASSERT_EQ(session.poll(now), now + seconds(1));
        session.receive(FrameBuilder().add("49").add("1").add("1765958400").finish(), now);
    }
    EXPECT_TRUE(session.ready());
}

// A contract-details request unanswered within its limit is answered with a timeout, without
// closing the connection, and a late answer for it is ignored; an answered one is not touched.
TEST(SessionLiveness, AContractDetailsRequestThatTakesTooLongFails) {
    LogCapture log;
    Session session = ready_session();
    // With an address set, the time-out text names the gateway by it. Without one it says "The
    // gateway", as in the handshake test below.
    session.set_address("127.0.0.1:4002");
    // The limit counts from the time passed with the request, so SLOW is due at t0 + 10 s,
    // whatever arrives for other requests in between.
    const auto slow = session.request_contract_details(stock_contract("SLOW"), t0).value();
    const auto fast =
        session.request_contract_details(stock_contract("FAST"), t0 + seconds(2)).value();
    (void)session.take_frames();
    session.receive(encode(ContractDataEnd{fast}), t0 + seconds(3));
    EXPECT_EQ(session.take_events(),
              (std::vector<SessionEvent>{ContractAnswer{fast, std::nullopt, {}, ""}}));
    // The probe's clock (5 s from the last arrival) and the request's limit both count.
    EXPECT_EQ(session.poll(t0 + seconds(4)), t0 + seconds(8));
    // This poll sends the probe, whose own limit is 18 s. The request's limit at 10 s is now the
    // nearer one. FAST has been answered, so its limit plays no part.
    EXPECT_EQ(session.poll(t0 + seconds(8)), t0 + seconds(10));
    (void)session.take_frames();
    EXPECT_TRUE(session.take_events().empty());
    (void)session.poll(t0 + seconds(10));
    const std::string text =
        "Gateway at 127.0.0.1:4002 did not answer the contract details request within 10 s";
    const std::vector<SessionEvent> expected = {
        ContractAnswer{slow, std::nullopt, Errc::timed_out, text}};
    EXPECT_EQ(session.take_events(), expected);
    // One slow query is no sign of a dead connection; closing is left to the probe.
    EXPECT_TRUE(session.ready());
    // The query was forgotten when it timed out, so this end message makes no second answer.
    session.receive(encode(ContractDataEnd{slow}), t0 + seconds(11));
    EXPECT_TRUE(session.take_events().empty());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN " + text + " (request " + std::to_string(slow) + ")"});
}

// The limits are the caller's: shorter ones for the tests, said in the texts as set.
TEST(SessionLiveness, LimitsAreInjectable) {
    // The limits left out here keep their defaults. Each session gets its own copy of settings
    // through the constructor, so a test can shorten them without touching other sessions.
    SessionLimits limits;
    limits.handshake = milliseconds(250);
    limits.probe_after = milliseconds(100);
    limits.dead_after_probe = milliseconds(200);
    // Nothing is received here, so the poll at 250 ms runs into the handshake limit. The text must
    // give the limit as set, 0.25 s, and not the default of 10 s.
    Session handshaking(7, t0, limits);
    handshaking.set_address("127.0.0.1:4002");
    (void)handshaking.poll(t0 + milliseconds(250));
    EXPECT_EQ(handshaking.close_text(),
              "Gateway at 127.0.0.1:4002 did not complete the handshake within 0.25 s");

    Session session(7, t0, limits);
    // Both handshake messages may come in one read; the session is ready after it.
    session.receive(encode(HandshakeReply{version, ""}) + encode(NextValidId{1}), t0);
    // The poll at 100 ms sends the probe and names 100 + 200 = 300 ms as the next deadline. The
    // close text then gives the same sum as 0.3 s.
    EXPECT_EQ(session.poll(t0 + milliseconds(100)), t0 + milliseconds(300));
    (void)session.poll(t0 + milliseconds(300));
    EXPECT_EQ(session.close_text(), "Nothing arrived from the gateway for 0.3 s");
    // The version reply counts as a message like the nextValidId after it, which makes two.
    EXPECT_EQ(session.messages_received(), 2u);
}

// The handshake, from the start of the TCP connect to nextValidId, has 10 s.
TEST(SessionLiveness, AHandshakeThatTakesTooLongFails) {
    const std::string reply = encode(HandshakeReply{version, "20250114 09:30:00 EST"});
    // Run once in silence and once with a version reply after 9 s. The outcome must be the same,
    // since the reply does not restart the limit: 10 s cover the whole handshake.
    for (const bool version_answered : {false, true}) {
        SCOPED_TRACE(version_answered);
        Session session(7, t0);
        if (version_answered) {
            session.receive(reply, t0 + seconds(9));
        }
        // One millisecond before the limit the session is still open, and the deadline it names is
        // t0 + 10 s in both runs.
        EXPECT_EQ(session.poll(t0 + milliseconds(9999)), t0 + seconds(10));
        EXPECT_FALSE(session.closed());
        (void)session.poll(t0 + seconds(10));
        EXPECT_TRUE(session.closed());
        EXPECT_EQ(session.close_code(), Errc::timed_out);
        EXPECT_EQ(session.close_text(), "The gateway did not complete the handshake within 10 s");
    }
}

// A ready session at server version `v`, with what it sent so far taken.
Session ready_session_at(int v, SessionLimits limits = {}) {
    // The limits are optional, so most callers get the defaults, and the test of the silent
    // gateway can pass a shorter one.
    Session session(7, t0, limits);
    session.receive(encode(HandshakeReply{v, "20250114 09:30:00 EST"}), t0);
    session.receive(encode(NextValidId{1}), t0);
    EXPECT_TRUE(session.ready());
    (void)session.take_frames();
    return session;
}

// Fills one row of a search answer. The braces rely on the order of the members in
// ContractDescription, so a member added or moved there has to be followed here. The issuer has a
// default because just the bond row uses one.
ContractDescription description(std::int64_t con_id, std::string symbol, std::string sec_type,
                                std::string exchange, std::string currency,
                                std::vector<std::string> derivatives, std::string name,
                                std::string issuer = "") {
    return {con_id,
            std::move(symbol),
            std::move(sec_type),
            std::move(exchange),
            std::move(currency),
            std::move(derivatives),
            std::move(name),
            std::move(issuer)};
}

// A search is one request and one answer, at both ends of the version range; every answer goes
// to the search that asked (telling old from new is the caller's), and a search that cannot be
// answered says why.
TEST(SessionSymbolSearch, EachSearchGetsItsOwnAnswerOrWhyNot) {
    for (const int v : {176, 193}) {
        SCOPED_TRACE(v);
        LogCapture log;
        Session session = ready_session_at(v);
        // Four searches are open at the same time, and the session keeps them all; a new one does
        // not replace the one before it.
        const int first = session.request_matching_symbols("AB", t0).value();
        const int second = session.request_matching_symbols("ABA", t0).value();
        const int refused = session.request_matching_symbols("ZZ", t0).value();
        const int unanswered = session.request_matching_symbols("QU", t0).value();
        const auto frames = session.take_frames();
        ASSERT_EQ(frames.size(), 4u);
        // The length byte is 9: "81" and its zero byte make 3, the id and its zero byte 2, "ABA"
        // and its zero byte 4. This holds as long as the id has a single digit.
        EXPECT_EQ(frames[1], "\0\0\0\x09"s + "81\0"s + std::to_string(second) + "\0ABA\0"s);

        // The rows of the recorded answer: derivatives on some, a bond's issuer id on the last.
        const std::vector<ContractDescription> rows = {
            description(500000001, "ABAT", "STK", "NASDAQ", "USD", {"CFD", "OPT"},
                        "AMERICAN BATTERY TECHNOLOGY"),
            description(500000101, "ABAC", "STK", "NASDAQ", "USD", {}, "ABAC SAMPLE HOLDINGS INC"),
            description(500000104, "ABAB", "BOND", "", "USD", {}, "ABA SAMPLE FUNDING CORP",
                        "e1234567")};
        // The answers come in the reverse order of the searches, and one has the id 9999 that
        // nobody asked with. Sorting by arrival instead of by id would give the wrong rows to the
        // wrong search.
        session.receive(encode(SymbolSamples{second, rows}) + encode(SymbolSamples{first, {}}) +
                            error(refused, 321, "Error validating request") +
                            encode(SymbolSamples{9999, rows}),
                        t0);
        // Events follow the order of arrival. The answer without rows has no code, so it reads as
        // nothing found, while the refused search has a code and the gateway's text. The rows with
        // id 9999 leave no event.
        EXPECT_EQ(session.take_events(),
                  (std::vector<SessionEvent>{
                      SymbolMatches{second, rows, {}, ""}, SymbolMatches{first, {}, {}, ""},
                      SymbolMatches{
                          refused, {}, Errc::rejected, "Error validating request (code 321)"}}));

        // Symbol searches share the limit of the contract details queries. The text below gives it
        // as 10 s.
        const auto limit = SessionLimits{}.contract_details;
        // This is the first poll since the handshake at t0, so the quiet connection is probed now
        // and not closed, while the last open search is past its limit.
        session.poll(t0 + limit);
        (void)session.take_frames();  // the probe of a quiet connection
        EXPECT_EQ(session.take_events(),
                  (std::vector<SessionEvent>{
                      SymbolMatches{unanswered,
                                    {},
                                    Errc::timed_out,
                                    "The gateway did not answer the symbol search within 10 s"}}));
        // An empty pattern, one with a zero byte and one outside ASCII are turned down on the
        // spot, with nothing queued.
        for (const auto& pattern : {""s, "AB\0"s, "ÄB"s}) {
            const auto bad = session.request_matching_symbols(pattern, t0);
            ASSERT_FALSE(bad.ok());
            EXPECT_EQ(bad.code(), Errc::invalid_request);
        }
        EXPECT_TRUE(session.take_frames().empty());
        const int lost = session.request_matching_symbols("QUI", t0).value();
        // The hang-up comes before the next poll, so the open search ends as closed and not as
        // timed out.
        session.peer_closed();
        EXPECT_EQ(session.take_events(),
                  (std::vector<SessionEvent>{
                      SymbolMatches{lost, {}, Errc::closed, "The gateway closed the connection"}}));
    }
}

// The colour groups as the recorded workstation serves them: the list, the contract of each
// subscribed group at once and at every change, an update sent on the group's own subscription,
// an unsubscription when the consumer lets go, and an error that ends the group's stream.
TEST(SessionDisplayGroups, ListSubscribeFollowUpdateAndEnd) {
    for (const int v : {176, 193}) {
        SCOPED_TRACE(v);
        LogCapture log;
        Session session = ready_session_at(v);
        const int list = session.query_display_groups(t0).value();
        const int one = session.subscribe_group_events(1).value();
        const int seven = session.subscribe_group_events(7).value();
        // The caller names the group by its number. The session looks up the subscription for that
        // group and sends the update with that subscription's id, as the check of the fourth frame
        // shows.
        ASSERT_TRUE(session.update_display_group(1, "500000001@NASDAQ").ok());
        // Group 3 exists in the gateway's list below but has no subscription here, and without one
        // there is no id to send the update on.
        const auto not_subscribed = session.update_display_group(3, "500000001@NASDAQ");
        ASSERT_FALSE(not_subscribed.ok());
        EXPECT_EQ(not_subscribed.error(), "Colour group 3 is not subscribed on this connection");
        // The list parser tested below keeps 7 and drops 9, and here 8 is refused, so the groups
        // go from 1 to 7.
        EXPECT_FALSE(session.subscribe_group_events(8).ok());
        const auto frames = session.take_frames();
        // Four calls were accepted and two refused; the refused ones left no frame.
        ASSERT_EQ(frames.size(), 4u);
        // The literals are cut after each \0 because a digit following it would be read as part of
        // the octal escape: "\01" is one byte, not two. The length 7 is 3 for "67", 2 for the
        // version and 2 for a one-digit id, zero bytes included.
        EXPECT_EQ(frames[0], "\0\0\0\x07"s +
                                 "67\0"
                                 "1\0"s +
                                 std::to_string(list) + "\0"s);
        // The last field is the number of the group, 1, and it stands after the request id. The
        // length is 3 + 2 + 2 + 2 = 9.
        EXPECT_EQ(frames[1], "\0\0\0\x09"s +
                                 "68\0"
                                 "1\0"s +
                                 std::to_string(one) +
                                 "\0"
                                 "1\0"s);
        EXPECT_EQ(decode_client_message(std::string_view(frames[3]).substr(4)).value(),
                  (ClientMessage{UpdateDisplayGroup{one, "500000001@NASDAQ"}}));

        // Group 1 changes twice with an update for group 7 between them, and the last message has
        // an id that nobody holds.
        session.receive(encode(DisplayGroupList{list, "4|1|2|5|3|6|7"}) +
                            encode(DisplayGroupUpdated{one, "500000001@SMART"}) +
                            encode(DisplayGroupUpdated{seven, ""}) +
                            encode(DisplayGroupUpdated{one, "500000101@SMART"}) +
                            encode(DisplayGroupUpdated{4242, "1@SMART"}),
                        t0);
        // Group changes are not gathered as depth records are: the two for group 1 stay separate
        // events, in order with the one for group 7. An empty contract is passed on as it is, and
        // the list keeps the gateway's order, not a sorted one.
        EXPECT_EQ(session.take_events(),
                  (std::vector<SessionEvent>{GroupList{list, {4, 1, 2, 5, 3, 6, 7}, {}, ""},
                                             GroupContract{one, "500000001@SMART"},
                                             GroupContract{seven, ""},
                                             GroupContract{one, "500000101@SMART"}}));

        session.release(one);
        EXPECT_EQ(sent(session), std::vector<ClientMessage>{UnsubscribeFromGroupEvents{one}});
        // With the subscription gone the group can no longer be updated, although the same call
        // succeeded before the release.
        EXPECT_FALSE(session.update_display_group(1, "500000001@SMART").ok());
        // The notice 2137 leaves the stream running and shows in the log alone, while 321 right
        // behind it ends the stream.
        session.receive(error(seven, 2137, "a notice") + error(seven, 321, "Not supported"), t0);
        EXPECT_EQ(session.take_events(),
                  (std::vector<SessionEvent>{
                      StreamEnded{one, {}, ""},
                      StreamEnded{seven, Errc::rejected, "Not supported (code 321)"}}));
        // The unsubscription goes out even though the gateway reported the error itself, as with
        // the other kinds of stream.
        EXPECT_EQ(sent(session), std::vector<ClientMessage>{UnsubscribeFromGroupEvents{seven}});
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"WARN Display group stream ended for group 1",
                                            "WARN Display group notice for group 7: a notice (code "
                                            "2137)",
                                            "WARN Display group error for group 7: Not supported "
                                            "(code 321)",
                                            "WARN Display group stream ended for group 7"}));
    }
}

// A headless gateway has no colour groups and answers the query with silence: the session's
// limit turns that into an answer, and says which gateway it was.
TEST(SessionDisplayGroups, AGatewayThatSaysNothingHasNoGroups) {
    SessionLimits limits;
    limits.display_groups = std::chrono::milliseconds(3000);
    Session session = ready_session_at(176, limits);
    session.set_address("127.0.0.1:4002");
    const int list = session.query_display_groups(t0).value();
    // The limit for the groups, 3 s, comes before the first probe at 5 s, so it is the deadline
    // returned.
    EXPECT_EQ(session.poll(t0), t0 + limits.display_groups);
    // One millisecond short of the limit there must be no answer yet; the next poll, exactly at
    // the limit, gives it.
    session.poll(t0 + limits.display_groups - std::chrono::milliseconds(1));
    EXPECT_TRUE(session.take_events().empty());
    session.poll(t0 + limits.display_groups);
    // The time-out comes as an ordinary list event with no groups and a code, so the caller has a
    // single path to handle.
    EXPECT_EQ(session.take_events(),
              (std::vector<SessionEvent>{GroupList{
                  list,
                  {},
                  Errc::timed_out,
                  "Gateway at 127.0.0.1:4002 did not answer the query for colour groups within 3 "
                  "s"}}));
    // A late answer finds no query and is dropped.
    session.receive(encode(DisplayGroupList{list, "1|2"}), t0 + limits.display_groups);
    EXPECT_TRUE(session.take_events().empty());
}

TEST(DisplayGroupTexts, GroupListsAndContractsAsTheGatewayWritesThem) {
    // Entries that are not a group from 1 to 7 are skipped and the rest kept, so one bad entry
    // does not lose the list: of "1||9|x|0|7|" the 1 and the 7 remain. An entry counts as a whole,
    // so "12" is dropped and not read as 1 or 2.
    const std::vector<std::pair<std::string, std::vector<int>>> lists = {
        {"4|1|2|5|3|6|7", {4, 1, 2, 5, 3, 6, 7}},
        {"", {}},
        {"1", {1}},
        {"1||9|x|0|7|", {1, 7}},
        {"12|3", {3}}};
    for (const auto& [text, groups] : lists) {
        EXPECT_EQ(parse_group_list(text), groups) << text;
    }
    // An id is given just for a positive number that fills the whole part before the last '@'.
    // Zero, a negative number, a missing one and one too large for 64 bits all give no id, as do
    // texts without an '@'.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> contracts = {
        {"8314@SMART", 8314},
        {"500000101@SMART", 500000101},
        {"8314@ARCA@X", std::nullopt},  // split at the last '@': "8314@ARCA" is no id
        {"", std::nullopt},
        {"none", std::nullopt},
        {"combo", std::nullopt},
        {"@SMART", std::nullopt},
        {"0@SMART", std::nullopt},
        {"-5@SMART", std::nullopt},
        {"99999999999999999999@SMART", std::nullopt}};
    for (const auto& [text, id] : contracts) {
        EXPECT_EQ(group_contract_id(text), id) << text;
    }
}

}  // namespace
}  // namespace tavrin::ibkr

namespace tavrin::ibkr {
namespace {

using test::load_protocol_vectors;
using test::unhex;

// The frame of the vectors whose message name starts with `message`, as bytes.
std::string vector_frame(const nlohmann::json& doc, const std::string& dir,
                         const std::string& message) {
    // The first match wins, so the prefix has to be long enough to pick out one message. The
    // document is const, where reading a missing key with [] is undefined in this JSON library, so
    // each frame in the file must have these keys.
    for (const auto& frame : doc["frames"]) {
        if (frame["dir"] == dir && frame["message"].get<std::string>().starts_with(message)) {
            return unhex(frame["hex"]);
        }
    }
    // After this report the empty string goes back to the caller, whose substr(4) throws on it and
    // so ends the test.
    ADD_FAILURE() << "no frame " << message;
    return {};
}

// Brings a session to the ready state at the given server version, with its queue emptied, so that
// the first frame a test takes is that of its own request.
Session session_at(int server_version) {
    Session session(7, t0);
    session.receive(encode(HandshakeReply{server_version, "20250114 09:30:00 EST"}), t0);
    session.receive(encode(NextValidId{1}), t0);
    EXPECT_TRUE(session.ready());
    (void)session.take_frames();
    return session;
}

constexpr std::int64_t jan14_1530 = 1736868600;  // 2025-01-14 15:30:00 UTC

// The parameter is the server version. It picks the file of recorded frames and the version the
// session agrees on, so the two cannot drift apart.
class SessionTradeHistory : public ::testing::TestWithParam<int> {};

// Request 5001 of the vectors (the newest 1000 trades up to 2025-01-14 15:30:00 UTC) goes out as
// the captured client sent it, and the captured 1003-trade answer comes back whole, in order.
TEST_P(SessionTradeHistory, RequestAndAnswerAsTheVectorsHaveThem) {
    const int v = GetParam();
    const auto doc = load_protocol_vectors("sv" + std::to_string(v) + "_context.json");
    Session session = session_at(v);
    // The window has no start, just an end and a count, which makes it the newest 1000 trades
    // before the end.
    const auto id = session
                        .request_trade_history(stock_contract("ABAT"),
                                               TradeHistoryWindow{{}, jan14_1530, 1000}, "ABAT")
                        .value();

    // The view points into a temporary string that lives until the end of this statement. Decoding
    // therefore has to happen in the same expression.
    auto captured = decode_client_message(
        std::string_view(vector_frame(doc, "client->server", "REQ_HISTORICAL_TICKS")).substr(4));
    ASSERT_TRUE(captured.ok());
    auto& request = std::get<ReqHistoricalTicks>(captured.value());
    ASSERT_EQ(request.req_id, 5001);
    // The recording has its own request id, while the session gives out another. With the id
    // replaced, everything else in the frame must match byte for byte.
    request.req_id = id;
    EXPECT_EQ(session.take_frames(), std::vector<std::string>{encode(captured.value())});

    auto answer = decode_server_message(
        std::string_view(vector_frame(doc, "server->client", "historicalTicksLast (1003"))
            .substr(4),
        v);
    ASSERT_TRUE(answer.ok());
    auto ticks = std::get<HistoricalTicksLast>(std::move(answer.value()));
    // The answer holds three trades more than the 1000 asked for, so the session must not cut it
    // to the requested count.
    ASSERT_EQ(ticks.ticks.size(), 1003u);
    // The answer has to carry the session's id too, or it would find no request and be dropped.
    ticks.req_id = id;
    session.receive(encode(ticks), t0);
    const auto events = session.take_events();
    ASSERT_EQ(events.size(), 1u);
    const auto& got = std::get<TradeHistoryAnswer>(events[0]);
    EXPECT_EQ(got.req_id, id);
    EXPECT_FALSE(got.error);
    ASSERT_EQ(got.trades.size(), 1003u);
    for (std::size_t i = 0; i < got.trades.size(); ++i) {
        // A copy is made because the conversion takes its tick by move, and the recorded ticks are
        // needed again for the check of the first trade.
        auto tick = ticks.ticks[i];
        ASSERT_EQ(got.trades[i], to_trade_update(std::move(tick))) << i;
    }
    EXPECT_EQ(got.trades.front(),
              (TradeUpdate{"15:20:59", 1.23, 400, "MEMX", ticks.ticks.front().time}));
}

// These are the two ends of the supported range. A version added here needs its own file of
// recorded frames.
INSTANTIATE_TEST_SUITE_P(Vectors, SessionTradeHistory, ::testing::Values(176, 193));

// Either end of the window, as the gateway reads it in UTC; a window it cannot serve is refused
// here and sends nothing.
TEST(SessionTradeHistoryRequests, WindowsAndTheOnesRefusedBeforeSending) {
    Session session = ready_session();
    ASSERT_TRUE(session
                    .request_trade_history(stock_contract("ABAT"),
                                           TradeHistoryWindow{jan14_1530 - 7, {}, 200}, "ABAT")
                    .ok());
    const auto requests = sent(session);
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = std::get<ReqHistoricalTicks>(requests[0]);
    // Seven seconds before 15:30:00 is 15:29:53, written in UTC as date, hyphen and time.
    EXPECT_EQ(request.start_date_time, "20250114-15:29:53");
    // A side of the window that is not set goes out as an empty field, not as a date made from
    // zero.
    EXPECT_EQ(request.end_date_time, "");
    EXPECT_EQ(request.number_of_ticks, 200);
    EXPECT_EQ(request.what_to_show, "TRADES");
    EXPECT_FALSE(request.use_rth);
    EXPECT_EQ(request.contract, stock_contract("ABAT"));

    // The four are a window with no side given, one with both, a count of 0 and a count of 1001.
    // Exactly one side must be set, and 1000, which the test above sends, is still accepted.
    for (const auto& window : {TradeHistoryWindow{}, TradeHistoryWindow{1, 2, 10},
                               TradeHistoryWindow{{}, 2, 0}, TradeHistoryWindow{{}, 2, 1001}}) {
        const auto refused = session.request_trade_history(stock_contract("ABAT"), window, "ABAT");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.code(), Errc::invalid_request);
    }
    EXPECT_TRUE(session.take_frames().empty());
}

// Builds one message of a history answer from pairs of time and price, with the size and exchange
// fixed. With done false the gateway has more to send for the same request.
HistoricalTicksLast history(RequestId id, std::vector<std::pair<std::int64_t, double>> ticks,
                            bool done) {
    HistoricalTicksLast m;
    m.req_id = id;
    for (const auto& [time, price] : ticks) {
        m.ticks.push_back({time, 0, price, 100.0, "ARCA", ""});
    }
    m.done = done;
    return m;
}

// The trade that a tick made by history() must turn into, with the same fixed size and exchange.
// The text of the time is computed from the seconds, so a test states each moment once.
TradeUpdate traded(std::int64_t time, double price) {
    return TradeUpdate{utc_time_of_day(time), price, 100, "ARCA", time};
}

// How each request ends: whole after several messages, refused in the gateway's words (the
// 162 texts and 386), a notice that ends nothing, past its limit, at the connection's end; and
// the history a tick-by-tick request could bring first, which belongs to no history request.
TEST(SessionTradeHistoryRequests, EveryWayAnAnswerEnds) {
    LogCapture log;
    Session session = ready_session();
    const TradeHistoryWindow window{{}, jan14_1530, 1000};
    // Six equal requests, each meant for one ending: complete, two kinds of 162, 386, empty, and
    // no answer at all. Being equal, they can be told apart by id alone.
    std::vector<RequestId> ids;
    for (int i = 0; i < 6; ++i) {
        ids.push_back(
            session.request_trade_history(stock_contract("ABAT"), window, "ABAT", t0).value());
    }
    const auto t = session.request_trades(stock_contract("ABAT"), "ABAT").value();
    (void)session.take_frames();

    const std::string pacing =
        "Historical Market Data Service error message:Historical data request pacing violation";
    const std::string no_data =
        "Historical Market Data Service error message:HMDS query returned no data: ABAT@SMART "
        "Trades";
    const std::string duplicate = "Duplicate ticker ID for API historical data query";
    // The first answer comes in two parts, with a history message for the trade subscription and a
    // notice between them. Neither may end it, mix into it or make it lose its first part.
    session.receive(encode(history(ids[0], {{jan14_1530 - 2, 1.5}}, false)) +
                        encode(history(t, {{jan14_1530, 9.0}}, true)) +
                        error(ids[0], 2106, "HMDS data farm connection is OK:ushmds") +
                        encode(history(ids[0], {{jan14_1530 - 1, 1.6}, {jan14_1530, 1.4}}, true)) +
                        error(ids[1], 162, pacing) + error(ids[2], 162, no_data) +
                        error(ids[3], 386, duplicate) + encode(history(ids[4], {}, true)),
                    t0 + seconds(1));
    // The parts are joined in one event, given when the last one arrives; the first part alone
    // makes none. The 2106 notice carries the id of a history request, so it is logged for that
    // request and gives no connectivity event. An empty answer marked done is a success without
    // trades.
    const std::vector<SessionEvent> answered = {
        TradeHistoryAnswer{
            ids[0],
            {traded(jan14_1530 - 2, 1.5), traded(jan14_1530 - 1, 1.6), traded(jan14_1530, 1.4)},
            {},
            ""},
        TradeHistoryAnswer{ids[1], {}, Errc::rejected, pacing + " (code 162)"},
        TradeHistoryAnswer{ids[2], {}, Errc::rejected, no_data + " (code 162)"},
        TradeHistoryAnswer{ids[3], {}, Errc::rejected, duplicate + " (code 386)"},
        TradeHistoryAnswer{ids[4], {}, {}, ""}};
    EXPECT_EQ(session.take_events(), answered);

    // The last one has its limit: 10 s from its request, then a late answer is ignored.
    (void)session.poll(t0 + seconds(9));
    // At 9 s the sixth request still has a second left. This poll may send a probe, as the last
    // arrival was at 1 s, but it gives no event.
    EXPECT_TRUE(session.take_events().empty());
    (void)session.poll(t0 + seconds(10));
    const std::string late = "The gateway did not answer the trade history request within 10 s";
    EXPECT_EQ(session.take_events(),
              (std::vector<SessionEvent>{TradeHistoryAnswer{ids[5], {}, Errc::timed_out, late}}));
    // The request was forgotten at its limit, so even a complete answer no longer finds it.
    session.receive(encode(history(ids[5], {{jan14_1530, 1.0}}, true)), t0 + seconds(11));
    EXPECT_TRUE(session.take_events().empty());

    const auto lost =
        session.request_trade_history(stock_contract("ABAT"), window, "ABAT", t0).value();
    session.peer_closed();
    const auto events = session.take_events();
    // The list must not be empty before its first event is read. The trade stream ends with the
    // same hang-up, as the last log line shows, and just the history answer is compared here.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], (SessionEvent{TradeHistoryAnswer{
                             lost, {}, Errc::closed, "The gateway closed the connection"}}));
    // A refused history request is logged, while the one cut off by the hang-up adds no line
    // beyond that of the closed connection.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN Trade history notice for ABAT: HMDS data farm connection is "
                               "OK:ushmds (code 2106)",
                               "WARN Trade history error for ABAT: " + pacing + " (code 162)",
                               "WARN Trade history error for ABAT: " + no_data + " (code 162)",
                               "WARN Trade history error for ABAT: " + duplicate + " (code 386)",
                               "WARN " + late + " (request " + std::to_string(ids[5]) + ")",
                               "WARN Gateway connection closed: The gateway closed the connection",
                               "WARN Trade tick stream ended for ABAT"}));
}

// A gateway that never says done cannot grow the answer without end: the newest trades of a
// window that runs back from its end are kept.
TEST(SessionTradeHistoryRequests, AnAnswerThatNeverEndsIsHeldToItsBound) {
    Session session = ready_session();
    const auto id = session
                        .request_trade_history(stock_contract("ABAT"),
                                               TradeHistoryWindow{{}, jan14_1530, 10}, "ABAT", t0)
                        .value();
    std::vector<std::pair<std::int64_t, double>> ticks;
    // The ticks lie one second apart, from 3000 s before the end of the window up to 1 s before
    // it, so the time of a kept trade tells how many were dropped ahead of it.
    for (int i = 0; i < 3000; ++i) {
        ticks.emplace_back(jan14_1530 - 3000 + i, 1.0);
    }
    // This one message already goes past the bound and is not marked done. The trade in the next
    // message must still be taken in, at the cost of an older one.
    session.receive(encode(history(id, ticks, false)), t0);
    session.receive(encode(history(id, {{jan14_1530, 2.0}}, true)), t0);
    const auto events = session.take_events();
    ASSERT_EQ(events.size(), 1u);
    const auto& trades = std::get<TradeHistoryAnswer>(events[0]).trades;
    // Of 3001 trades 1010 are kept for a request of 10, so the oldest 1991 are gone. The first one
    // left is at -3000 + 1991 = -1009 s from the end of the window, and the last is the trade of
    // the final message.
    ASSERT_EQ(trades.size(), 1010u);
    EXPECT_EQ(trades.front().unix_time, jan14_1530 - 1009);
    EXPECT_EQ(trades.back(), traded(jan14_1530, 2.0));
}

}  // namespace
}  // namespace tavrin::ibkr
