/*
 * Plays the gateway's side of one client connection: takes decoded request frames in, queues
 * answer frames out, and moves the session from handshake through startApi to ready, and at last
 * to silent or ended. Requests enter by receive(), which dispatches them to the handle()
 * overloads; answers leave through send(), which drops them once the session is closing, silent or
 * ended. The account and the markets are shared with other sessions, so whatever a session takes
 * there is given back in end(). When a script is configured, its blocks stand in for the synthetic
 * answers to the requests that trigger them.
 */
#include "session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <utility>

#include "answers.hpp"
#include "history.hpp"
#include "log.hpp"
#include "universe.hpp"

namespace tavrin::sim {

namespace ib = tavrin::ibkr;

namespace {

constexpr std::string_view kTarget = "tavrin_sim";

}  // namespace

GatewaySession::GatewaySession(const SimConfig& config, Account& account, MarketBoard& markets,
                               std::uint64_t id, std::string peer)
    : config_(config),
      account_(account),
      markets_(markets),
      id_(id),
      peer_(std::move(peer)),
      rate_(config.max_messages_per_second),
      connectivity_(config),
      pauses_(PauseSchedule::from(config)) {}

// end() reaches into the account and the markets, so both must still be alive when a session is
// destroyed. A session already ended passes through here without effect.
GatewaySession::~GatewaySession() {
    end();
}

// The checks run in a fixed order: handshake bytes never reach the message decoder, a finished or
// muted session ignores its input, and only then is the payload decoded, counted and dispatched. A
// message that is unreadable or comes before startApi returns early and is not counted against the
// rate.
void GatewaySession::receive(std::string_view payload, Clock::time_point now) {
    if (state_ == State::handshake) {
        handle_handshake(payload);
        return;
    }
    if (state_ == State::ended || state_ == State::silent || ending_) {
        return;
    }
    auto message = ib::decode_client_message(payload);
    if (!message) {
        // The frame boundary is intact, so the session can go on, as the gateway's does.
        const auto id = ib::peek_message_id(payload);
        log::warn(kTarget, "Session {}: unreadable request (message id {}): {}", id_,
                  id ? std::to_string(*id) : std::string("?"), message.error());
        send_error(-1, 320, fmt::format("Error reading request: {}", message.error()));
        return;
    }
    // Handlers other than the startApi one dereference client_id_ without checking it. This gate
    // is what makes that valid, since the state leaves start_api for ready only after the id is
    // set.
    if (state_ == State::start_api && !std::holds_alternative<ib::StartApi>(message.value())) {
        log::warn(kTarget, "Session {}: request before startApi ignored", id_);
        return;
    }
    // Stored before the dispatch because the history pacing and the symbol search interval read
    // now_ instead of taking a time argument.
    now_ = now;
    // Going over the rate only adds a warning frame; the message is still dispatched below.
    if (const auto received = rate_.count(now)) {
        // The gateway warns a client that sends faster than its allowance; a client that
        // throttles itself never sees this.
        log::warn(kTarget, "Session {}: more than {} messages in one second", id_, rate_.limit());
        send_error(-1, 100,
                   fmt::format("Max rate of messages per second has been exceeded:max={} rec={}",
                               rate_.limit(), *received));
    }
    // The requires test is settled at compile time for each message type, so a new handle()
    // overload is enough to have its type served in place of the fallback.
    std::visit(
        [this, payload](const auto& m) {
            if constexpr (requires { handle(m); }) {
                handle(m);
            } else {
                // Requests the codec knows but this gateway does not serve (market data) go where
                // unknown ones go.
                handle(ib::UnknownClientMessage{ib::peek_message_id(payload).value_or(0)});
            }
        },
        message.value());
    // Checked after the handler returns, so a notice that has become due follows the complete
    // answer and does not split it.
    check_connectivity();
}

void GatewaySession::handle_handshake(std::string_view payload) {
    if (config_.no_handshake) {
        log::info(kTarget, "Session {} from {}: not answering the handshake", id_, peer_);
        state_ = State::silent;
        return;
    }
    if (config_.close_at_handshake) {
        // As a gateway does with a client it does not trust: the socket closes before any reply.
        log::info(kTarget, "Session {} from {}: closing before the handshake reply", id_, peer_);
        close("closed at the handshake", false);
        return;
    }
    auto range = ib::parse_version_range(payload);
    if (!range) {
        log::warn(kTarget, "Session {} from {}: {}; closing", id_, peer_, range.error());
        close(range.error(), false);
        return;
    }
    // The highest version both sides know. A client offering 100 to 200 against a configured 180
    // gets 180; one offering 190 to 200 also yields 180, which is below its minimum and is refused
    // by the next check.
    const int version = std::min(range.value().max, config_.server_version);
    if (version < range.value().min || version < ib::min_server_version) {
        const auto reason = fmt::format("client range v{}..{} has no version in common with {}..{}",
                                        range.value().min, range.value().max,
                                        ib::min_server_version, config_.server_version);
        log::warn(kTarget, "Session {} from {}: {}; closing", id_, peer_, reason);
        close(reason, false);
        return;
    }
    version_ = version;
    state_ = State::start_api;
    log::info(kTarget, "Session {} from {}: client offers v{}..{}, answering {}", id_, peer_,
              range.value().min, range.value().max, version_);
    send(ib::encode(ib::HandshakeReply{version_, connection_time()}));
}

void GatewaySession::handle(const ib::StartApi& m) {
    if (state_ != State::start_api) {
        log::warn(kTarget, "Session {}: second startApi ignored", id_);
        return;
    }
    log::info(kTarget, "Session {}: startApi client_id={}", id_, m.client_id);
    const auto& held = config_.held_client_ids;
    // An id counts as taken when the configuration reserves it or when another session is signed
    // in with it.
    if (std::find(held.begin(), held.end(), m.client_id) != held.end() ||
        account_.client_id_in_use(m.client_id)) {
        log::warn(kTarget, "Session {}: client id {} is already in use; refusing", id_,
                  m.client_id);
        // The error has to be queued before close(), because send() drops frames once ending_ is
        // set. Closing with after_flush keeps the queued error instead of discarding it.
        send_error(-1, 326, text::client_id_in_use);
        close(fmt::format("client id {} in use", m.client_id), true);
        return;
    }
    // Set only on the accepted path. A refused session therefore has no client_id_, and its end()
    // does not sign out the session that really holds the id.
    client_id_ = m.client_id;
    account_.sign_in(m.client_id);
    state_ = State::ready;
    send(ib::encode(ib::ManagedAccounts{config_.accounts}));
    if (!config_.no_next_valid_id) {
        send(ib::encode(ib::NextValidId{1}));
    }
    send_error(-1, 2104, "Market data farm connection is OK:usfarm");
    send_error(-1, 2106, "HMDS data farm connection is OK:ushmds");
    send_error(-1, 2158, "Sec-def data farm connection is OK:secdefnj");
    if (config_.no_next_valid_id) {
        // The accounts and the farm notices came, the id that says "ready" never does.
        log::info(kTarget, "Session {}: no nextValidId; nothing more is answered", id_);
        // Must come after the last frame, since send() drops everything in the silent state. The
        // client id stays signed in until end().
        state_ = State::silent;
    }
}

void GatewaySession::handle(const ib::ReqContractDetails& m) {
    const auto& c = m.contract;
    log::info(kTarget, "Client {}: reqContractDetails {} for {} {} {} {}", *client_id_, m.req_id,
              c.symbol, c.sec_type, c.exchange, c.currency);
    // With a script configured the handler stops here even if no block matches, so the client may
    // get no answer. The request id is kept in script_.contract, where blocks played later can
    // still use it.
    if (scripted(Trigger::contract_details, m.req_id, &script_.contract)) {
        return;
    }
    if (c.con_id != 0) {
        // A contract named by its id alone, as a colour group names it.
        const ContractEntry* entry = find_entry(c.con_id);
        if (entry == nullptr) {
            log::info(kTarget, "Client {}: no security definition for contract id {} (request {})",
                      *client_id_, c.con_id, m.req_id);
            send_error(m.req_id, 200, text::no_security);
            return;
        }
        send(ib::encode(contract_details(*entry, m.req_id), version_));
        send(ib::encode(ib::ContractDataEnd{m.req_id}));
        return;
    }
    const Listing* listing = listing_for(m.req_id, c);
    // listing_for() has already sent the error, so returning is all that is left to do.
    if (listing == nullptr) {
        return;
    }
    for (const auto& entry : listing->entries) {
        send(ib::encode(contract_details(entry, m.req_id), version_));
    }
    send(ib::encode(ib::ContractDataEnd{m.req_id}));
}

// Without a script the checks go from the contract to the request's fields (error 321), then the
// configured refusal, the pacing and the search for trades (error 162). The first failure sends
// one error and ends the request.
void GatewaySession::handle(const ib::ReqHistoricalTicks& m) {
    const auto& c = m.contract;
    log::info(kTarget, "Client {}: reqHistoricalTicks {} for {} {} start='{}' end='{}' ticks={}",
              *client_id_, m.req_id, c.symbol, m.what_to_show, m.start_date_time, m.end_date_time,
              m.number_of_ticks);
    if (config_.script) {
        if (config_.script->blocks_for(Trigger::historical_ticks).empty()) {
            // A script that says nothing of history has none, at once, so no client waits.
            send(ib::encode(ib::HistoricalTicksLast{m.req_id, {}, true}));
            return;
        }
        scripted(Trigger::historical_ticks, m.req_id);
        return;
    }
    const Listing* listing = listing_for(m.req_id, c);
    if (listing == nullptr) {
        return;
    }
    const auto invalid = [&](std::string_view cause) {
        send_error(m.req_id, 321,
                   fmt::format("Error validating request.-'bW' : cause - {}", cause));
    };
    std::string what = m.what_to_show;
    // The lambda takes unsigned char because toupper is undefined for negative char values, which
    // bytes outside ASCII can be.
    std::transform(what.begin(), what.end(), what.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    if (what != "TRADES") {
        invalid("only TRADES history is served");
        return;
    }
    const auto start = parse_request_time(m.start_date_time);
    const auto end = parse_request_time(m.end_date_time);
    if (!start || !end) {
        invalid(!start ? start.error() : end.error());
        return;
    }
    // Equal flags mean both times are set or both are empty, and either is refused. A start with
    // an empty end compares true with false and passes.
    if (start.value().has_value() == end.value().has_value()) {
        invalid("exactly one of startDateTime and endDateTime must be set");
        return;
    }
    if (m.number_of_ticks < 1 || m.number_of_ticks > 1000) {
        invalid("numberOfTicks must be 1 to 1000");
        return;
    }
    const auto refuse = [&](std::string_view detail) {
        send_error(m.req_id, 162, fmt::format("{}{}", history_text::farm, detail));
    };
    // Held in a named string because the refusal below passes a view of it, and used again when no
    // trade matches.
    const std::string no_data =
        fmt::format("{}{}@SMART Trades", history_text::no_data, listing->symbol);
    if (config_.refuse_history) {
        refuse(*config_.refuse_history == HistoryRefusal::pacing ? history_text::pacing
               : *config_.refuse_history == HistoryRefusal::permissions
                   ? history_text::permissions
                   : std::string_view(no_data));
        return;
    }
    // Asked only after validation and the configured refusal, so a request turned down above never
    // reaches the pacing account.
    if (!account_.history_pacing().admit(m, now_)) {
        refuse(history_text::pacing);
        return;
    }
    // Everything the market has made up to now, the trades already sent live included, so the
    // history and the live stream meet without a gap.
    auto ticks = select_trades(markets_.history(listing->symbol), start.value(), end.value(),
                               m.number_of_ticks, static_cast<std::int64_t>(std::time(nullptr)));
    // No matching trades is answered with an error, not with an empty list of ticks; only the
    // scripted path above sends an empty list.
    if (ticks.empty()) {
        refuse(no_data);
        return;
    }
    send(ib::encode(ib::HistoricalTicksLast{m.req_id, std::move(ticks), true}));
}

void GatewaySession::handle(const ib::UnknownClientMessage& m) {
    // reqCurrentTime: clients probe a quiet connection with it, and a gateway always answers.
    if (m.id == 49) {
        send(ib::FrameBuilder()
                 .add("49")
                 .add("1")
                 .add(static_cast<std::int64_t>(std::time(nullptr)))
                 .finish());
        return;
    }
    log::info(kTarget, "Client {}: request with message id {} is not served; skipped",
              client_id_ ? *client_id_ : -1, m.id);
}

// Returns null only after sending error 200 for the request, so callers must not send a second
// error.
const Listing* GatewaySession::listing_for(std::int32_t req_id, const ib::Contract& contract) {
    const Listing* listing = is_stock_request(contract) ? find_listing(contract.symbol) : nullptr;
    if (listing == nullptr) {
        log::info(kTarget, "Client {}: no security definition for {} {} (request {})", *client_id_,
                  contract.symbol, contract.sec_type, req_id);
        send_error(req_id, 200, text::no_security);
    }
    return listing;
}

// Every outgoing frame passes here, which makes this the one place that enforces silence after
// closing. frames_made_ counts accepted frames only, and the connectivity schedule is driven by
// that count.
void GatewaySession::send(std::string_view frame, Tally* tally) {
    if (state_ != State::ended && state_ != State::silent && !ending_) {
        out_.add(frame, tally);
        ++frames_made_;
    }
}

// An id of -1 marks a notice that belongs to no request; otherwise it is the id of the request
// that failed.
void GatewaySession::send_error(std::int32_t id, std::int32_t code, std::string_view message) {
    send(ib::encode(ib::ErrorMessage{id, code, std::string(message), {}, 0}, version_));
}

void GatewaySession::settle(std::size_t reached) {
    out_.settle(reached);
    log_ended();
}

// Called once the frames of every ended stream have been settled, so each count is final.
void GatewaySession::log_ended() {
    for (const auto& e : ended_) {
        log::info(kTarget, "{}: sent {} {}", e.what, e.sent->frames, e.unit);
    }
    ended_.clear();
}

// Mutes the session without releasing anything: the backlog goes, but the client id and the
// markets stay held until end(). An ended session is left alone, because turning it back to silent
// would let end() run its teardown twice.
void GatewaySession::freeze() {
    if (state_ != State::ended) {
        state_ = State::silent;
        out_.discard();
    }
}

// The connectivity notices start between two market changes, never inside one.
void GatewaySession::check_connectivity() {
    if (state_ != State::ready || ending_) {
        return;
    }
    // start() sees the count before the notice and sent() the count after it. With 10 frames made
    // and a notice that queues only its own frame, they get 10 and 11.
    if (const auto code = connectivity_.start(frames_made_)) {
        send_connectivity(*code);
        connectivity_.sent(frames_made_);
    }
}

// The earliest moment at which on_time() has work, or nothing if no notice or pause is waiting.
// With no connectivity deadline and pauses ending at 5 and 3 seconds, the result is 3.
std::optional<GatewaySession::Clock::time_point> GatewaySession::deadline() const noexcept {
    if (state_ != State::ready || ending_) {
        return std::nullopt;
    }
    auto next = connectivity_.deadline();
    for (const auto& pause : pauses_) {
        if (const auto ends = pause.deadline(); ends && (!next || *ends < *next)) {
            next = ends;
        }
    }
    return next;
}

void GatewaySession::on_time(Clock::time_point now) {
    if (state_ != State::ready || ending_) {
        return;
    }
    // Several notices can be due in one call. Each is reported as sent before the next is asked
    // for.
    while (const auto code = connectivity_.due(now)) {
        send_connectivity(*code);
        connectivity_.sent(frames_made_);
    }
    for (auto& pause : pauses_) {
        if (pause.ends(now)) {
            end_pause(pause.kind());
        }
    }
}

void GatewaySession::send_connectivity(std::int32_t code) {
    log::info(kTarget, "Client {}: connectivity notice {}", *client_id_, code);
    send_error(-1, code, connectivity_text(code));
    // 1100 stops the market until a notice of restoration; 1101 says what was subscribed is
    // gone and must be asked for again; 1102 says it carries on, though changes were missed.
    outage_ = code == 1100;
    if (code == 1101) {
        end_market_data("data lost (1101)");
    }
}

// Only records the ending; shared state is released in end(). The first call fixes the reason and
// the flag, yet a later call without after_flush still discards the backlog.
void GatewaySession::close(std::string reason, bool after_flush) {
    if (!ending_) {
        ending_ = Ending{std::move(reason), after_flush};
    }
    if (!after_flush) {
        out_.discard();
    }
}

void GatewaySession::end(std::string_view reason) {
    if (state_ == State::ended) {
        return;
    }
    // Set before the teardown, so that frames produced by the steps below are dropped by send()
    // and a nested call to end() returns at once.
    state_ = State::ended;
    end_market_data(reason);
    // The exchange empties held_ before the loop starts, so each held market is resumed once and
    // nothing done in resume() can disturb the iteration.
    for (const auto& symbol : std::exchange(held_, {})) {
        markets_.resume(symbol);
    }
    if (client_id_) {
        account_.sign_out(*client_id_);
    }
    // The groups were handed a reference to this session in follow(), so it has to be withdrawn
    // before the session goes away.
    account_.groups().unfollow_all(*this);
    groups_.clear();
    // What was not handed on by now never reaches the client.
    settle(0);
}

void GatewaySession::handle(const ib::ReqMatchingSymbols& m) {
    log::info(kTarget, "Client {}: reqMatchingSymbols {} for '{}'", *client_id_, m.req_id,
              m.pattern);
    // A refused search does not move last_search_. With an interval of one second, a search
    // answered at 0.0 and one refused at 0.8 still let a search at 1.0 through.
    if (last_search_ && now_ - *last_search_ < search_interval) {
        log::warn(kTarget, "Client {}: symbol search {} within a second of the last; refused",
                  *client_id_, m.req_id);
        send_error(m.req_id, 321, text::search_pacing);
        return;
    }
    last_search_ = now_;
    send(ib::encode(ib::SymbolSamples{m.req_id, matching_symbols(m.pattern)}));
}

void GatewaySession::handle(const ib::QueryDisplayGroups& m) {
    if (config_.no_display_groups) {
        // The headless gateway has no colour groups and says nothing at all.
        log::info(kTarget, "Client {}: queryDisplayGroups {} not answered (no display groups)",
                  *client_id_, m.req_id);
        return;
    }
    log::info(kTarget, "Client {}: queryDisplayGroups {}", *client_id_, m.req_id);
    send(ib::encode(ib::DisplayGroupList{m.req_id, DisplayGroups::list()}));
}

void GatewaySession::handle(const ib::SubscribeToGroupEvents& m) {
    if (config_.no_display_groups) {
        log::info(kTarget, "Client {}: subscribeToGroupEvents {} not answered (no display groups)",
                  *client_id_, m.req_id);
        return;
    }
    if (!DisplayGroups::valid(m.group_id)) {
        log::warn(kTarget, "Client {}: no display group {} (request {})", *client_id_, m.group_id,
                  m.req_id);
        send_error(m.req_id, 321, text::no_such_group);
        return;
    }
    log::info(kTarget, "Client {}: subscribeToGroupEvents {} for group {}", *client_id_, m.req_id,
              m.group_id);
    // Updates and unsubscriptions carry only a request id, and this map is how they find the
    // group. Reusing a request id replaces its group here.
    groups_[m.req_id] = m.group_id;
    account_.groups().follow(*this, m.req_id, m.group_id);
    // The group's current contract at once, as the workstation does.
    on_group(m.req_id, account_.groups().shows(m.group_id));
}

void GatewaySession::handle(const ib::UpdateDisplayGroup& m) {
    const auto it = groups_.find(m.req_id);
    if (it == groups_.end()) {
        if (!config_.no_display_groups) {
            log::warn(kTarget, "Client {}: updateDisplayGroup {} names no group subscription",
                      *client_id_, m.req_id);
            send_error(m.req_id, 321, text::no_such_group);
        }
        return;
    }
    const auto told = account_.groups().show(it->second, m.contract_info, this);
    log::info(kTarget, "Client {}: group {} shows {} ({} other clients told)", *client_id_,
              it->second, m.contract_info, told);
}

void GatewaySession::handle(const ib::UnsubscribeFromGroupEvents& m) {
    // An id this session never subscribed is ignored without an error, and the shared groups are
    // not touched.
    if (groups_.erase(m.req_id) > 0) {
        log::info(kTarget, "Client {}: unsubscribeFromGroupEvents {}", *client_id_, m.req_id);
        account_.groups().unfollow(*this, m.req_id);
    }
}

void GatewaySession::on_group(std::int32_t req_id, const std::string& contract_info) {
    if (state_ == State::ready && !ending_) {
        send(ib::encode(ib::DisplayGroupUpdated{req_id, contract_info}));
    }
}

void GatewaySession::play_control(const ScriptBlock& block) {
    play(block, std::nullopt);
}

// The result says whether a script is in charge, not whether a block was played.
bool GatewaySession::scripted(Trigger trigger, std::int32_t req_id,
                              std::optional<std::int64_t>* noted) {
    if (!config_.script) {
        return false;
    }
    if (noted != nullptr) {
        *noted = req_id;
    }
    // If one block closes the connection, play() returns at once for those after it.
    for (const auto* block : config_.script->blocks_for(trigger)) {
        play(*block, req_id);
    }
    return true;
}

void GatewaySession::play(const ScriptBlock& block, std::optional<std::int64_t> req) {
    if (state_ != State::ready || ending_) {
        return;
    }
    // script_ outlives a single block: the request and the time are renewed for each one, while a
    // noted contract id stays. A control block has no request, so req is then empty.
    script_.req = req;
    script_.now = std::time(nullptr);
    const auto played = play_block(block, script_);
    for (const auto& frame : played.frames) {
        send(frame);
    }
    // Handled after the frames are queued, since close() makes send() drop whatever follows.
    if (played.close_line) {
        close(fmt::format("script line {} closes the connection", *played.close_line), true);
    }
}

}  // namespace tavrin::sim
