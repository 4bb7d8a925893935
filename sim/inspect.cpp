/*
 * Reads a recording held in memory and writes it as text, either one line for each record or a
 * summary by session. Both forms go through one walk over the records, which keeps the state
 * needed to decode them: the server version of each session and whether its opening exchange has
 * been seen. The walk hands each record to a callback, which prints it at once for the dump or
 * adds it to per-session totals for the summary. A recording that is cut or corrupt still yields
 * what was read before that point, with a note on how the reading ended; only a failure to open it
 * is an error.
 */
#include "inspect.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "ibkr/messages.hpp"
#include "log.hpp"
#include "recording.hpp"

namespace tavrin::sim {

namespace ib = tavrin::ibkr;

namespace {

// A gap in a session's gateway stream longer than this is listed.
constexpr std::int64_t kGapNs = 1'000'000'000;

// Times come from the file as they are, any 64-bit value: differences saturate rather than
// overflow.
std::int64_t elapsed_ns(std::int64_t later, std::int64_t earlier) noexcept {
    std::int64_t difference = 0;
    // A difference can overflow upwards only when `earlier` is negative, and downwards only when
    // it is positive, so its sign tells which limit to return. The largest 64-bit value minus -1,
    // for example, gives the largest value again.
    if (__builtin_sub_overflow(later, earlier, &difference)) {
        return earlier < 0 ? std::numeric_limits<std::int64_t>::max()
                           : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

double seconds_between(std::int64_t later, std::int64_t earlier) noexcept {
    return static_cast<double>(elapsed_ns(later, earlier)) / 1e9;
}

std::string utc(std::int64_t wall_ns) {
    constexpr std::int64_t kNsPerSecond = 1'000'000'000;
    // Division truncates towards zero, so -1 ns gives second 0 and remainder -1. The correction
    // below makes that second -1 and 999,999,999 ns, printed as 1969-12-31 23:59:59.999Z.
    auto seconds = wall_ns / kNsPerSecond;
    auto ns = wall_ns % kNsPerSecond;
    if (ns < 0) {  // before 1970: the fraction counts forward from the whole second
        ns += kNsPerSecond;
        --seconds;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) {
        return fmt::format("<no date: {} ns>", wall_ns);
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns / 1'000'000);
}

// Every text of a recording came from a peer or from a file anyone may have written: a line
// goes out escaped so that none of it can drive the terminal.
template <class... A>
void print_line(std::FILE* out, fmt::format_string<A...> format, A&&... args) {
    // The arguments are formatted first and the whole line is escaped, so callers need not escape
    // single fields. The newline is added afterwards and stays a real line end.
    auto line = log::escaped(fmt::format(format, std::forward<A>(args)...));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
}

std::string_view name_of(const ib::ServerMessage& m) {
    // The names are picked by the variant's index, so they must stand in the order of its
    // alternatives. An alternative added to the variant needs its name at the same position here,
    // or later messages get the wrong name or an index past the array.
    constexpr std::string_view names[] = {"managedAccounts", "nextValidId",     "error",
                                          "contractData",    "contractDataEnd", "marketDepth",
                                          "marketDepthL2",   "tickByTick",      "other"};
    return names[m.index()];
}

std::string_view name_of(const ib::ClientMessage& m) {
    // The same rule of order holds here, for the alternatives of the client's variant.
    constexpr std::string_view names[] = {
        "startApi",          "reqContractDetails",   "reqMktDepth", "cancelMktDepth",
        "reqTickByTickData", "cancelTickByTickData", "other"};
    return names[m.index()];
}

// The decoded fields of a message, in the codec's order.
std::string fields_of(const ib::ServerMessage& message) {
    return std::visit(
        [](const auto& m) -> std::string {
            using M = std::decay_t<decltype(m)>;
            // The visitor receives a const reference; without the decay to M none of these
            // comparisons would match and every message would fall to the last branch.
            if constexpr (std::is_same_v<M, ib::ManagedAccounts>) {
                return fmt::format("accounts={}", m.accounts);
            } else if constexpr (std::is_same_v<M, ib::NextValidId>) {
                return fmt::format("order_id={}", m.order_id);
            } else if constexpr (std::is_same_v<M, ib::ErrorMessage>) {
                return fmt::format("id={} code={} \"{}\"", m.id, m.code, m.message);
            } else if constexpr (std::is_same_v<M, ib::ContractDetails>) {
                return fmt::format("req_id={} {} con_id={} \"{}\" {} / {}", m.req_id, m.symbol,
                                   m.con_id, m.long_name, m.industry, m.category);
            } else if constexpr (std::is_same_v<M, ib::ContractDataEnd>) {
                return fmt::format("req_id={}", m.req_id);
            } else if constexpr (std::is_same_v<M, ib::MarketDepth>) {
                return fmt::format("req_id={} position={} operation={} side={} price={} size={}",
                                   m.req_id, m.position, m.operation, m.side, m.price, m.size);
            } else if constexpr (std::is_same_v<M, ib::MarketDepthL2>) {
                return fmt::format(
                    "req_id={} position={} market_maker={} operation={} side={} price={} size={} "
                    "smart_depth={}",
                    m.req_id, m.position, m.market_maker, m.operation, m.side, m.price, m.size,
                    m.smart_depth);
            } else if constexpr (std::is_same_v<M, ib::TickByTickLast>) {
                return fmt::format("req_id={} tick_type={} time={} price={} size={} exchange={}",
                                   m.req_id, m.tick_type, m.time, m.price, m.size, m.exchange);
            } else {
                // Whatever is not named above must have an `id` member, so a new alternative
                // without one fails to compile here instead of being printed wrongly.
                return fmt::format("message id {}", m.id);
            }
        },
        message);
}

std::string fields_of(const ib::ClientMessage& message) {
    return std::visit(
        [](const auto& m) -> std::string {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ib::StartApi>) {
                return fmt::format("client_id={}", m.client_id);
            } else if constexpr (std::is_same_v<M, ib::ReqContractDetails>) {
                return fmt::format("req_id={} {}", m.req_id, m.contract.symbol);
            } else if constexpr (std::is_same_v<M, ib::ReqMktDepth>) {
                return fmt::format("req_id={} {} rows={} smart_depth={}", m.req_id,
                                   m.contract.symbol, m.num_rows, m.smart_depth);
            } else if constexpr (std::is_same_v<M, ib::ReqTickByTickData>) {
                return fmt::format("req_id={} {} {}", m.req_id, m.contract.symbol, m.tick_type);
            } else if constexpr (std::is_same_v<M, ib::UnknownClientMessage>) {
                return fmt::format("message id {}", m.id);
            } else {
                // The remaining requests, the two cancels, are told apart by their name and carry
                // nothing more to show than the id of the request they end.
                return fmt::format("req_id={}", m.req_id);
            }
        },
        message);
}

// Walks a recording, telling `visit` each record with its session's server version (0 before
// the handshake reply); the reading's end goes to `end_note`, the header to `header`.
template <class Visit>
Result<void> walk(std::string_view recording, Visit visit, std::string& end_note,
                  RecordingHeader* header = nullptr) {
    auto opened = RecordingReader::open(recording);
    if (!opened) {
        return make_error(opened.error());
    }
    auto& reader = opened.value();
    // The header is copied before the first record is read, so the caller has it even when the
    // reading stops early.
    if (header != nullptr) {
        *header = reader.header();
    }
    std::map<std::uint32_t, int> versions;  // of the sessions whose handshake reply was read
    std::set<std::uint32_t> ranges_seen;
    Record r;
    for (;;) {
        const auto status = reader.next(r);
        if (status != RecordingReader::Status::record) {
            // This is the only way out of the loop. A cut or corrupt recording also returns
            // success, and the caller learns of it through the note alone.
            end_note = status == RecordingReader::Status::end ? std::string("complete")
                       : status == RecordingReader::Status::truncated
                           ? fmt::format("cut inside a record at byte {} (read up to there)",
                                         reader.offset())
                           : fmt::format("corrupt: {} (read up to there)", reader.error());
            return {};
        }
        bool handshake = false;
        // The first gateway record of a session is taken as its handshake reply. An entry is
        // stored even when the reply cannot be decoded, with version 0, so the next record is
        // treated as a message and not as a second reply.
        if (r.kind == RecordKind::from_gateway && !versions.contains(r.session)) {
            auto reply = ib::decode_handshake_reply(r.data);
            versions[r.session] = reply ? reply.value().server_version : 0;
            handshake = true;
        } else if (r.kind == RecordKind::from_client) {
            // insert() reports true only for the first client record of a session, which holds the
            // version range and not a message.
            handshake = ranges_seen.insert(r.session).second;
        }
        // Looked up after the entry is made, so the handshake reply is itself visited with the
        // version it announces.
        const auto version = versions.find(r.session);
        visit(reader.header(), r, version == versions.end() ? 0 : version->second, handshake);
    }
}

}  // namespace

Result<void> dump_recording(std::string_view recording, std::FILE* out) {
    std::string end;
    auto walked = walk(
        recording,
        [&](const RecordingHeader& header, const Record& r, int version, bool handshake) {
            // The date comes from the wall clock, while the offset is the monotonic distance from
            // the start of the recording, which a change of the wall clock does not disturb.
            const auto at =
                fmt::format("{} +{:.6f}s session {}", utc(r.wall_ns),
                            seconds_between(r.mono_ns, header.start_mono_ns), r.session);
            std::string what;
            switch (r.kind) {
                case RecordKind::session_opened:
                    what = fmt::format("opened from {}", r.data);
                    break;
                case RecordKind::session_closed:
                    what = fmt::format("closed: {}", r.data);
                    break;
                case RecordKind::stopped:
                    what = fmt::format("recording stopped: {}", r.data);
                    break;
                case RecordKind::from_client:
                    if (handshake) {
                        // The version range is no encoded message, so it is shown as it came and
                        // not passed to the decoder.
                        what = fmt::format("client> version range {}", r.data);
                    } else if (auto m = ib::decode_client_message(r.data)) {
                        what =
                            fmt::format("client> {} {}", name_of(m.value()), fields_of(m.value()));
                    } else {
                        // `m` is still in scope in this branch and holds the error. One unreadable
                        // message costs one line, and the dump goes on with the next record.
                        what = fmt::format("client> unreadable: {}", m.error());
                    }
                    break;
                case RecordKind::from_gateway:
                    if (handshake) {
                        // The version is 0 when the reply itself could not be decoded.
                        what = fmt::format("gateway> handshake reply version {}", version);
                    } else if (auto m = ib::decode_server_message(r.data, version)) {
                        what =
                            fmt::format("gateway> {} {}", name_of(m.value()), fields_of(m.value()));
                    } else {
                        what = fmt::format("gateway> unreadable: {}", m.error());
                    }
                    break;
            }
            print_line(out, "{} {}", at, what);
        },
        end);
    // When the recording did not open there is no end to describe; the error goes to the caller
    // and nothing is printed.
    if (walked) {
        print_line(out, "end of file: {}", end);
    }
    return walked;
}

Result<void> inspect_recording(std::string_view recording, std::FILE* out) {
    // The totals of one session. The *_ns fields hold monotonic times and are used for durations,
    // apart from longest_gap_ns, which is a duration itself; first_wall and longest_gap_at hold
    // wall times and are used for printed dates.
    struct Session {
        std::string peer;
        std::string close;
        std::set<std::string> symbols;
        std::size_t records = 0;
        std::int64_t first_ns = 0;
        std::int64_t last_ns = 0;
        std::int64_t first_wall = 0;
        std::optional<std::int64_t> last_gateway_ns;
        std::int64_t longest_gap_ns = 0;
        std::int64_t longest_gap_at = 0;
        std::size_t gaps = 0;
        std::size_t from_client = 0;
        std::size_t from_gateway = 0;
        std::map<std::string, std::size_t> by_message;
    };
    std::map<std::uint32_t, Session> sessions;
    RecordingHeader header;
    std::string end;
    std::size_t records = 0;
    auto walked = walk(
        recording,
        [&](const RecordingHeader&, const Record& r, int version, bool handshake) {
            ++records;
            // A session's entry appears with its first record of whatever kind, so a session whose
            // opening is absent from the recording is still listed, with "?" as its peer.
            auto& s = sessions[r.session];
            if (s.records++ == 0) {
                s.first_ns = r.mono_ns;
                s.first_wall = r.wall_ns;
            }
            s.last_ns = r.mono_ns;
            switch (r.kind) {
                case RecordKind::session_opened:
                    s.peer = std::string(r.data);
                    break;
                // Both kinds fill the same field, so the later of the two is the ending that the
                // summary shows.
                case RecordKind::session_closed:
                case RecordKind::stopped:
                    s.close = std::string(r.data);
                    break;
                case RecordKind::from_client:
                    ++s.from_client;
                    if (handshake) {
                        break;
                    }
                    // A client message that cannot be decoded adds to from_client but to no name,
                    // so the counts by name can add up to less than the total.
                    if (auto m = ib::decode_client_message(r.data)) {
                        ++s.by_message[fmt::format("> {}", name_of(m.value()))];
                        const auto* depth = std::get_if<ib::ReqMktDepth>(&m.value());
                        const auto* ticks = std::get_if<ib::ReqTickByTickData>(&m.value());
                        // Only depth and tick-by-tick requests add to the list of symbols; a
                        // contract details request is counted but its symbol is not listed.
                        const auto symbol = depth   ? depth->contract.symbol
                                            : ticks ? ticks->contract.symbol
                                                    : std::string();
                        if (!symbol.empty()) {
                            s.symbols.insert(symbol);
                        }
                    }
                    break;
                case RecordKind::from_gateway: {
                    ++s.from_gateway;
                    // The first gateway record of a session has nothing before it and counts as no
                    // gap. For records at 0 s, 1.0 s and 2.6 s, the step of exactly 1 s is not
                    // counted and the one of 1.6 s is.
                    const auto gap =
                        s.last_gateway_ns ? elapsed_ns(r.mono_ns, *s.last_gateway_ns) : 0;
                    if (gap > kGapNs) {
                        ++s.gaps;
                        if (gap > s.longest_gap_ns) {
                            s.longest_gap_ns = gap;
                            // This is the time of the record that ended the gap, not of the
                            // silence's start.
                            s.longest_gap_at = r.wall_ns;
                        }
                    }
                    // Updated only after the gap is taken, and by gateway records alone, so client
                    // traffic during a silence does not hide it.
                    s.last_gateway_ns = r.mono_ns;
                    if (handshake) {
                        ++s.by_message["< handshake reply"];
                    } else if (auto m = ib::decode_server_message(r.data, version)) {
                        auto name = fmt::format("< {}", name_of(m.value()));
                        if (const auto* e = std::get_if<ib::ErrorMessage>(&m.value())) {
                            // The code becomes part of the key, so each error code gets a count of
                            // its own, such as "< error 354".
                            name += fmt::format(" {}", e->code);
                        }
                        ++s.by_message[name];
                    } else {
                        ++s.by_message["< unreadable"];
                    }
                    break;
                }
            }
        },
        end, &header);
    if (!walked) {
        return walked;
    }
    print_line(out, "format {}, recorded {} from {}, {} bytes, {} records, {}", header.format,
               utc(header.start_wall_ns), header.upstream, recording.size(), records, end);
    print_line(out, "{} session(s)", sessions.size());
    for (const auto& [number, s] : sessions) {
        // The offset after "to" runs from the start of the recording, the figure in parentheses
        // from the session's own first record. A session first seen at 10 s and last at 25 s reads
        // "+25.000s (15.000s)".
        print_line(
            out,
            "session {} from {}: {} to +{:.3f}s ({:.3f}s), symbols: {}; {} frames from the "
            "client, {} from the gateway; ended: {}",
            number, s.peer.empty() ? "?" : s.peer, utc(s.first_wall),
            seconds_between(s.last_ns, header.start_mono_ns),
            seconds_between(s.last_ns, s.first_ns),
            s.symbols.empty() ? std::string("none") : fmt::format("{}", fmt::join(s.symbols, ", ")),
            s.from_client, s.from_gateway, s.close.empty() ? "not recorded" : s.close);
        // The map is sorted by key and '<' sorts before '>', so the gateway's messages come before
        // the client's.
        for (const auto& [name, count] : s.by_message) {
            print_line(out, "  {:>8}  {}", count, name);
        }
        if (s.gaps > 0) {
            print_line(out, "  gaps over 1 s in the gateway's stream: {}, longest {:.3f}s at {}",
                       s.gaps, static_cast<double>(s.longest_gap_ns) / 1e9, utc(s.longest_gap_at));
        } else {
            print_line(out, "  no gap over 1 s in the gateway's stream");
        }
    }
    return {};
}

}  // namespace tavrin::sim
