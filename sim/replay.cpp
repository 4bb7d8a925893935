/*
 * Plays one recorded session back to a new client. load_session reads the recording twice: first
 * to learn which request ids asked for what, then to sort the gateway's messages into log-in,
 * contract details, history answers and a timeline of streamed frames. A ReplaySession is driven
 * from two sides: receive answers requests and notes the client's own ids, while play appends the
 * timeline frames that have come due to out_ under those ids. Playback waits for the client's
 * subscriptions, and next_due tells when play has work again. Once ending_ is set, receive and
 * play do nothing more.
 */
#include "replay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>

#include "answers.hpp"
#include "ibkr/codec.hpp"
#include "log.hpp"

namespace tavrin::sim {

namespace ib = tavrin::ibkr;

namespace {

constexpr std::string_view kTarget = "tavrin_sim";

// The request ids one recorded session used, by what they asked for.
struct Requests {
    // Each map leads from a request id to the symbol asked for. An id used again for the same kind
    // of request keeps the later symbol.
    std::map<std::int32_t, std::string> details;
    std::map<std::int32_t, std::string> depth;
    std::map<std::int32_t, std::string> trades;
    std::map<std::int32_t, std::string> market;
    std::map<std::int32_t, std::string> history;
    std::string symbol;  // of the first depth or trade request
};

// The request id a server message answers, or nullopt for a message of the connection.
std::optional<std::int32_t> request_of(const ib::ServerMessage& message) {
    return std::visit(
        [](const auto& m) -> std::optional<std::int32_t> {
            using M = std::decay_t<decltype(m)>;
            // Error messages name their id differently from the other messages and use -1 for
            // errors that belong to no request, so they need a branch of their own.
            if constexpr (std::is_same_v<M, ib::ErrorMessage>) {
                return m.id == -1 ? std::nullopt : std::optional(m.id);
            } else if constexpr (requires { m.req_id; }) {
                return m.req_id;
            } else {
                return std::nullopt;
            }
        },
        message);
}

// Puts the client's id in place of the recorded one. Messages without a request id, and errors
// with id -1, stay as they are, so a connection error does not turn into the answer to a request.
void set_request(ib::ServerMessage& message, std::int32_t req_id) {
    std::visit(
        [req_id](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ib::ErrorMessage>) {
                if (m.id != -1) {
                    m.id = req_id;
                }
            } else if constexpr (requires { m.req_id; }) {
                m.req_id = req_id;
            }
        },
        message);
}

}  // namespace

// Seconds after the session's start of "SECONDS" or of the UTC time of day "HH:MM:SS" on the
// day the session started.
std::optional<double> parse_from(std::string_view text, std::int64_t start_wall_ns) {
    int h = 0;
    int m = 0;
    int sec = 0;
    char extra = 0;
    // The trailing %c catches anything after the seconds: "14:30:00" converts three fields and is
    // a time of day, while "14:30:00x" converts four, falls through to the plain number and is
    // refused there because the number ends at the first colon.
    if (std::sscanf(std::string(text).c_str(), "%d:%d:%d%c", &h, &m, &sec, &extra) == 3) {
        if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) {
            return std::nullopt;
        }
        const std::int64_t day_ns = std::int64_t{86400} * 1'000'000'000;
        // Integer division drops the time of day. For a session started at 14:30:00 UTC,
        // "14:31:30" comes out as 90 seconds, and "14:29:00" as -60, a point before the start.
        const std::int64_t midnight = start_wall_ns / day_ns * day_ns;
        const std::int64_t at =
            midnight + (std::int64_t{h} * 3600 + std::int64_t{m} * 60 + sec) * 1'000'000'000;
        return static_cast<double>(at - start_wall_ns) / 1e9;
    }
    double seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text has to be the number, so "90s" is refused instead of read as 90.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return seconds;
}

// ---------------------------------------------------------------------------------------------
// Reading a session out of the recording

Result<RecordedSession> load_session(std::string_view recording, std::uint32_t number) {
    auto opened = RecordingReader::open(recording);
    if (!opened) {
        return make_error(opened.error());
    }
    // First pass: what each session asked for, so the answers can be told apart.
    std::map<std::uint32_t, Requests> asked;
    {
        // A copy of the opened reader, so that the second pass can start again from the first
        // record.
        auto reader = opened.value();
        std::set<std::uint32_t> past_range;
        Record r;
        while (reader.next(r) == RecordingReader::Status::record) {
            if (r.kind != RecordKind::from_client) {
                continue;
            }
            // The insert succeeds only for a session's first client frame, which holds the version
            // range and is no message to decode.
            if (past_range.insert(r.session).second) {
                continue;  // the version range
            }
            auto request = ib::decode_client_message(r.data);
            if (!request) {
                continue;
            }
            auto& a = asked[r.session];
            if (const auto* m = std::get_if<ib::ReqContractDetails>(&request.value())) {
                a.details[m->req_id] = m->contract.symbol;
            } else if (const auto* m = std::get_if<ib::ReqMktDepth>(&request.value())) {
                a.depth[m->req_id] = m->contract.symbol;
                // The first depth or trade request settles which symbol the session is about.
                // Market data, details and history requests do not, so a session with only those
                // cannot be replayed.
                if (a.symbol.empty()) {
                    a.symbol = m->contract.symbol;
                }
            } else if (const auto* m = std::get_if<ib::ReqTickByTickData>(&request.value())) {
                a.trades[m->req_id] = m->contract.symbol;
                if (a.symbol.empty()) {
                    a.symbol = m->contract.symbol;
                }
            } else if (const auto* m = std::get_if<ib::ReqMktData>(&request.value())) {
                a.market[m->req_id] = m->contract.symbol;
            } else if (const auto* m = std::get_if<ib::ReqHistoricalTicks>(&request.value())) {
                a.history[m->req_id] = m->contract.symbol;
            }
        }
    }
    // Zero means the caller leaves the choice open: the lowest session number with a depth or
    // trade request is taken, as the map is sorted by number.
    if (number == 0) {
        for (const auto& [session, a] : asked) {
            if (!a.symbol.empty()) {
                number = session;
                break;
            }
        }
        if (number == 0) {
            return make_error("the recording holds no session with a depth or trade request");
        }
    }
    const auto found = asked.find(number);
    if (found == asked.end() || found->second.symbol.empty()) {
        return make_error(
            fmt::format("the recording holds no session {} with a depth or trade "
                        "request",
                        number));
    }
    const auto& a = found->second;
    // Holds for ids that asked for the session's own symbol. Answers about other symbols match
    // none of the maps below and are left out.
    const auto of_symbol = [&](const std::map<std::int32_t, std::string>& ids, std::int32_t id) {
        const auto it = ids.find(id);
        return it != ids.end() && it->second == a.symbol;
    };

    RecordedSession out;
    out.number = number;
    out.symbol = a.symbol;
    auto reader = opened.value();
    Record r;
    bool details_done = false;
    bool requested = false;  // the client has asked for something past its log-in
    while (reader.next(r) == RecordingReader::Status::record) {
        if (r.session != number) {
            continue;
        }
        // Zero stands for not yet set, so the session's first record of whatever kind gives the
        // start that replay offsets are counted from.
        if (out.start_ns == 0) {
            out.start_ns = r.mono_ns;
            out.start_wall_ns = r.wall_ns;
        }
        if (r.kind == RecordKind::from_client) {
            // Client frames before the handshake reply, such as the version range, do not count,
            // nor does the start_api message. Anything else marks the end of the log-in, which
            // decides below where messages without a request id go.
            requested = requested || (!out.handshake_reply.empty() &&
                                      ib::peek_message_id(r.data) != ib::out_id::start_api);
            continue;
        }
        if (r.kind != RecordKind::from_gateway) {
            continue;
        }
        // The first gateway frame has to be read before the others, since its server version is
        // needed to decode them. The raw bytes are kept so that a replay can send the reply
        // exactly as recorded.
        if (out.handshake_reply.empty()) {
            auto reply = ib::decode_handshake_reply(r.data);
            if (!reply) {
                return make_error(
                    fmt::format("session {}: the gateway's first frame is not a "
                                "handshake reply: {}",
                                number, reply.error()));
            }
            out.handshake_reply = std::string(r.data);
            out.server_version = reply.value().server_version;
            continue;
        }
        auto decoded = ib::decode_server_message(r.data, out.server_version);
        // A frame that cannot be decoded, or is of an unknown type, is left out of the replay
        // without failing the load.
        if (!decoded || std::holds_alternative<ib::UnknownServerMessage>(decoded.value())) {
            continue;
        }
        auto& message = decoded.value();
        const auto req = request_of(message);
        if (!req) {
            // Without a request id, messages up to the client's first real request are the log-in
            // answer. Later ones are kept only if they are errors, which play at their recorded
            // time; the rest are dropped.
            if (!requested) {
                out.log_in.push_back(std::move(message));
            } else if (std::holds_alternative<ib::ErrorMessage>(message)) {
                out.timeline.push_back(
                    {r.mono_ns, RecordedSession::Stream::connection, std::move(message)});
            }
        } else if (of_symbol(a.details, *req)) {
            // Only the first answer is kept, up to its end marker or error. Details the recorded
            // client asked for again would otherwise be sent twice for one request.
            if (!details_done) {
                details_done = std::holds_alternative<ib::ContractDataEnd>(message) ||
                               std::holds_alternative<ib::ErrorMessage>(message);
                out.details.push_back(std::move(message));
            }
        } else if (of_symbol(a.depth, *req)) {
            out.timeline.push_back({r.mono_ns, RecordedSession::Stream::depth, std::move(message)});
        } else if (of_symbol(a.trades, *req)) {
            out.timeline.push_back(
                {r.mono_ns, RecordedSession::Stream::trades, std::move(message)});
        } else if (of_symbol(a.market, *req)) {
            out.timeline.push_back(
                {r.mono_ns, RecordedSession::Stream::market, std::move(message)});
        } else if (of_symbol(a.history, *req)) {
            // One answer per request, in the order the client asked; an answer ends with its
            // done flag or a refusal.
            auto& answers = out.history;
            // A frame joins the last answer while its id stays the same, and a different id opens
            // a new one. The recorded id serves only for this grouping; the replay picks answers
            // by position.
            if (answers.empty() || answers.back().first != *req) {
                answers.push_back({*req, {}});
            }
            answers.back().second.push_back(std::move(message));
        }
    }
    if (out.handshake_reply.empty()) {
        return make_error(fmt::format("session {} has no handshake reply", number));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Replay session

ReplaySession::ReplaySession(const RecordedSession& source, const ReplayOptions& options,
                             std::uint64_t id)
    : source_(source), options_(options), id_(id), clock_(options.speed, options.max_speed) {
    // With a start of 1000 s on the monotonic clock and from_seconds at 90, this is 1090 s, and
    // start_index_ becomes the first frame at or after it, or the timeline's size if there is
    // none.
    const auto from = source_.start_ns + static_cast<std::int64_t>(options_.from_seconds * 1e9);
    const auto& t = source_.timeline;
    start_index_ = static_cast<std::size_t>(
        std::lower_bound(t.begin(), t.end(), from,
                         [](const auto& frame, std::int64_t at) { return frame.mono_ns < at; }) -
        t.begin());
    // Runs over the whole timeline, since the streams present decide which subscriptions playback
    // waits for. Depth frames before the starting point are not sent but build up start_table_,
    // the rows the book held at that moment.
    for (std::size_t i = 0; i < t.size(); ++i) {
        has_depth_ = has_depth_ || t[i].stream == RecordedSession::Stream::depth;
        has_trades_ = has_trades_ || t[i].stream == RecordedSession::Stream::trades;
        has_market_ = has_market_ || t[i].stream == RecordedSession::Stream::market;
        if (i < start_index_ && t[i].stream == RecordedSession::Stream::depth) {
            start_table_.apply(t[i].message);
        }
    }
}

// The first payload is taken as the version range and later ones as requests. The client must
// accept the recorded server version, because every frame is encoded for that version; if it does
// not, the session ends here.
void ReplaySession::receive(std::string_view payload, Clock::time_point now) {
    if (ending_) {
        return;
    }
    if (!handshaken_) {
        handshaken_ = true;
        const auto range = ib::parse_version_range(payload);
        const int version = source_.server_version;
        if (!range || version < range.value().min || version > range.value().max) {
            ending_ =
                fmt::format("the client cannot speak the recorded server version {}", version);
            log::warn(kTarget, "Replay session {}: {}", id_, *ending_);
            return;
        }
        // The recorded reply, as the recorded gateway framed it.
        const auto size = static_cast<std::uint32_t>(source_.handshake_reply.size());
        // The recording holds the payload alone, so its length goes back in front as four bytes,
        // highest first: 300 bytes give 0, 0, 1, 44.
        std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                          static_cast<char>(size >> 8), static_cast<char>(size)};
        emit(frame + source_.handshake_reply);
        return;
    }
    auto request = ib::decode_client_message(payload);
    if (!request) {
        log::warn(kTarget, "Replay session {}: unreadable request: {}", id_, request.error());
        return;
    }
    handle_request(request.value(), now);
}

// Answers what can be answered at once and stores the ids of the streams for play. Requests before
// the log-in are dropped without an answer, and contracts other than the recorded stock are
// refused.
void ReplaySession::handle_request(const ib::ClientMessage& request, Clock::time_point now) {
    const auto refuse = [&](std::int32_t req_id) {
        send(
            ib::ErrorMessage{
                req_id, 200, "No security definition has been found for the request", {}, 0},
            req_id);
    };
    const auto ours = [&](const ib::Contract& c) {
        return is_stock_request(c) && c.symbol == source_.symbol;
    };
    if (const auto* m = std::get_if<ib::StartApi>(&request)) {
        // A second StartApi is ignored, so the log-in messages go out once. They carry no request
        // id to replace and therefore skip send.
        if (!logged_in_) {
            logged_in_ = true;
            log::info(kTarget, "Replay session {}: client {} logged in", id_, m->client_id);
            for (const auto& message : source_.log_in) {
                emit(ib::encode(message, source_.server_version));
            }
        }
    } else if (!logged_in_) {
        return;
    } else if (const auto* m = std::get_if<ib::ReqContractDetails>(&request)) {
        if (!ours(m->contract) || source_.details.empty()) {
            refuse(m->req_id);
            return;
        }
        for (const auto& message : source_.details) {
            send(message, m->req_id);
        }
    } else if (const auto* m = std::get_if<ib::ReqMktDepth>(&request)) {
        if (!ours(m->contract)) {
            refuse(m->req_id);
            return;
        }
        depth_req_ = m->req_id;
        // Once playback runs, a client that asks for depth late, or again, needs the rows as they
        // are now, because the coming frames only hold changes to them. Before that, start_playing
        // sends the rows.
        if (playing_) {
            send_depth_state();
        } else {
            asked_for_stream(now);
        }
    } else if (const auto* m = std::get_if<ib::ReqTickByTickData>(&request)) {
        if (!ours(m->contract)) {
            refuse(m->req_id);
            return;
        }
        // Trades have no earlier state to catch up on, so during playback storing the id is
        // enough: the next trade frame goes out under it.
        trades_req_ = m->req_id;
        if (!playing_) {
            asked_for_stream(now);
        }
    } else if (const auto* m = std::get_if<ib::ReqHistoricalTicks>(&request)) {
        if (!ours(m->contract)) {
            refuse(m->req_id);
            return;
        }
        // The client's n-th request gets the recorded session's n-th answer, the recorded
        // frames with the client's id; past the recorded ones, the farm has nothing.
        if (history_answered_ < source_.history.size()) {
            // The range expression is evaluated once, so the counter moves on by one answer per
            // request and not per message. Refused requests returned earlier and use up no answer.
            for (const auto& message : source_.history[history_answered_++].second) {
                send(message, m->req_id);
            }
            return;
        }
        send(ib::ErrorMessage{m->req_id,
                              162,
                              "Historical Market Data Service error message:HMDS query returned "
                              "no data: " +
                                  source_.symbol + "@SMART Trades",
                              {},
                              0},
             m->req_id);
    } else if (const auto* m = std::get_if<ib::ReqMktData>(&request)) {
        if (!ours(m->contract)) {
            refuse(m->req_id);
            return;
        }
        market_req_ = m->req_id;
        if (!playing_) {
            asked_for_stream(now);
        }
    } else if (const auto* m = std::get_if<ib::CancelMktData>(&request)) {
        // Only a cancel with the current id stops the stream, so a late cancel of an older id
        // leaves a newer subscription alone. Playback itself goes on, and frames of a stream
        // without an id are passed over.
        if (market_req_ == m->req_id) {
            market_req_.reset();
        }
    } else if (const auto* m = std::get_if<ib::CancelMktDepth>(&request)) {
        if (depth_req_ == m->req_id) {
            depth_req_.reset();
        }
    } else if (const auto* m = std::get_if<ib::CancelTickByTickData>(&request)) {
        if (trades_req_ == m->req_id) {
            trades_req_.reset();
        }
    }
}

// Starts playback as soon as each stream found in the recording has been asked for. If it holds
// depth and trades but no market data, the second of those two requests starts it. The first
// request's time is kept so that play can start after kSubscribeGrace when a client never asks for
// the rest.
void ReplaySession::asked_for_stream(Clock::time_point now) {
    if (!first_request_) {
        first_request_ = now;
    }
    if ((!has_depth_ || depth_req_) && (!has_trades_ || trades_req_) &&
        (!has_market_ || market_req_)) {
        start_playing(now);
    }
}

// Used for the first start and for each loop, so it sets position, rows and clock anew. The clock
// starts from the recorded time of the first frame to play, or from the session's start when no
// frame is left. The rows go out before any frame that changes them.
void ReplaySession::start_playing(Clock::time_point now) {
    playing_ = true;
    next_ = start_index_;
    table_ = start_table_;
    const auto& t = source_.timeline;
    clock_.start(next_ < t.size() ? t[next_].mono_ns : source_.start_ns, now);
    send_depth_state();
}

// Takes the message by value: the new id goes into a copy, and the recorded message can be sent
// again in a later loop.
void ReplaySession::send(ib::ServerMessage message, std::int32_t req_id) {
    set_request(message, req_id);
    emit(ib::encode(message, source_.server_version));
}

void ReplaySession::emit(const std::string& frame) {
    // A recorded frame can grow when it is written again (a longer request id, a number in
    // another form); a client must give up on a frame over the limit, so it is left out.
    if (frame.size() - 4 > ib::max_frame_length) {
        log::warn(kTarget,
                  "Replay session {}: a frame of {} bytes is over the limit of {}; not sent", id_,
                  frame.size() - 4, ib::max_frame_length);
        return;
    }
    out_ += frame;
}

// A client that starts mid-stream first gets the rows of that moment, as inserts from the top,
// so that every later change applies to the rows the recorded client had.
void ReplaySession::send_depth_state() {
    if (!depth_req_) {
        return;
    }
    for (auto& row : table_.as_inserts()) {
        send(std::move(row), *depth_req_);
    }
}

// Tells a subscribed client to drop its rows before a loop starts over. Otherwise the inserts that
// follow would be added to the rows left from the end of the recording.
void ReplaySession::reset_depth() {
    if (depth_req_) {
        send(ib::ErrorMessage{*depth_req_,
                              317,
                              "Market depth data has been RESET. Please empty deep book contents "
                              "before applying any new entries.",
                              {},
                              0},
             *depth_req_);
    }
}

// Appends frames until the next one is not due yet or out_ has reached max_bytes. The limit is
// checked before each frame, so the last one may go past it; the frames left over stay in place
// for the next call.
void ReplaySession::play(Clock::time_point now, std::size_t max_bytes) {
    if (ending_ || !first_request_) {
        return;
    }
    if (!playing_) {
        // Not all streams have been asked for, so the client gets the grace time to do so; after
        // that, playback starts with the subscriptions there are.
        if (now < *first_request_ + kSubscribeGrace) {
            return;
        }
        start_playing(now);
    }
    const auto& t = source_.timeline;
    const auto reached = clock_.due_through(now);
    while (out_.size() < max_bytes) {
        if (next_ >= t.size()) {
            // Looping needs at least one frame from the starting point on. With none, each restart
            // would be at its end at once and the replay would go round without playing anything,
            // so it ends instead.
            if (!options_.loop || start_index_ >= t.size()) {
                ending_ = "end of the recording";
                log::info(kTarget, "Replay session {}: end of the recording", id_);
                return;
            }
            // Again from the start: the client empties its book and gets the first rows again.
            reset_depth();
            // Returns after the restart because `reached` was worked out before the clock was
            // started anew and does not fit the new round.
            start_playing(now);
            return;
        }
        const auto& frame = t[next_];
        if (frame.mono_ns > reached) {
            return;
        }
        ++next_;
        clock_.played(frame.mono_ns);
        switch (frame.stream) {
            case RecordedSession::Stream::depth:
                // Applied even when nobody is subscribed, so that a later depth request gets the
                // rows of that moment.
                table_.apply(frame.message);
                if (depth_req_) {
                    send(frame.message, *depth_req_);
                }
                break;
            case RecordedSession::Stream::trades:
                if (trades_req_) {
                    send(frame.message, *trades_req_);
                }
                break;
            case RecordedSession::Stream::market:
                if (market_req_) {
                    send(frame.message, *market_req_);
                }
                break;
            case RecordedSession::Stream::connection:
                // Connection errors belong to no subscription, so they go out whatever the client
                // has asked for, with their id of -1 unchanged.
                emit(ib::encode(frame.message, source_.server_version));
                break;
        }
    }
}

// The time at which play should be called again, or nullopt when only a client request can bring
// new work or the session is ending. Before playback that is the end of the grace time, afterwards
// the moment the next frame is due.
std::optional<ReplaySession::Clock::time_point> ReplaySession::next_due() const {
    if (ending_ || !first_request_) {
        return std::nullopt;
    }
    if (!playing_) {
        return *first_request_ + kSubscribeGrace;
    }
    const auto& t = source_.timeline;
    if (next_ >= t.size()) {
        return Clock::time_point::min();  // the end, or the loop, is due now
    }
    return clock_.due(t[next_].mono_ns);
}

}  // namespace tavrin::sim
