#include "ibkr/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "ibkr/codec.hpp"
#include "ibkr/convert.hpp"
#include "log.hpp"

namespace tavrin::ibkr {

namespace {

constexpr std::string_view target = "tavrin::ibkr";
constexpr bool smart_depth = true;

// Codes with which the gateway refuses a depth request for good: an unknown contract, no
// permission, allowance used up, no depth for this route, too many or duplicate ids. Nothing
// more comes for the request, so carrying on would show a live feed with an empty ladder.
bool refuses_depth_request(int code) {
    switch (code) {
        case 101:
        case 102:
        case 200:
        case 309:
        case 354:
        case 10089:
        case 10092:
            return true;
        default:
            return false;
    }
}

// 10189: no permission for tick-by-tick data; 10190: the allowance of such streams is used up.
bool refuses_trade_request(int code) {
    return code == 10189 || code == 10190;
}

// Codes with which the gateway refuses a market-data request: no lines left, a duplicate id, an
// unknown contract, no permission (live or delayed), or a request it cannot read.
bool refuses_market_data_request(int code) {
    switch (code) {
        case 101:
        case 102:
        case 200:
        case 320:
        case 321:
        case 354:
        case 414:
        case 10089:
        case 10168:
        case 10186:
            return true;
        default:
            return false;
    }
}

// 1100: the gateway lost its link to the broker; 1101: restored, subscriptions lost;
// 1102: restored, subscriptions kept.
bool is_connectivity_notice(int code) {
    return code == 1100 || code == 1101 || code == 1102;
}

// The gateway's data farms (market data 2103/2104/2108/2119, history 2105/2106/2107, security
// definitions 2157/2158) going down, coming back or idling, told for the whole connection (id
// -1), and 10197, another session of the same user holding the market data, whatever request it
// names. The socket stays up through all of them, so only the feed can tell the trader that its
// book has stopped.
bool is_farm_notice(const ErrorMessage& error) {
    if (error.code == 10197) {
        return true;
    }
    if (error.id != -1) {
        return false;
    }
    switch (error.code) {
        case 2103:
        case 2104:
        case 2105:
        case 2106:
        case 2107:
        case 2108:
        case 2119:
        case 2157:
        case 2158:
            return true;
        default:
            return false;
    }
}

// RTVolume (233): every trade's price and size with the day's volume and VWAP, computed by the
// gateway over all of the day's trades, which this client cannot see.
constexpr std::string_view market_data_generic_ticks = "233";
// Live data where permitted, delayed data elsewhere.
constexpr std::int32_t live_or_delayed = 3;

// Error 316: the gateway stopped the depth stream and asks for a new request.
constexpr int depth_halted = 316;
// Error 317: the gateway has emptied its depth table and sends it again from the top.
constexpr int depth_reset = 317;
// 326: the client id is taken by another session.
constexpr int client_id_taken = 326;

}  // namespace

std::shared_ptr<Consumer> take_consumer(SessionEvent& event) {
    return std::visit(
        [](auto& e) -> std::shared_ptr<Consumer> {
            if constexpr (requires { e.consumer; }) {
                return std::move(e.consumer);
            } else {
                return nullptr;
            }
        },
        event);
}

RequestId request_of(const SessionEvent& event) {
    return std::visit(
        [](const auto& e) -> RequestId {
            if constexpr (requires { e.req_id; }) {
                return e.req_id;
            } else {
                return 0;
            }
        },
        event);
}

std::string_view Session::stream_name(Kind kind) noexcept {
    switch (kind) {
        case Kind::depth:
            return "Market depth";
        case Kind::trades:
            return "Trade tick";
        case Kind::market_data:
            return "Market data";
        case Kind::group_events:
            return "Display group";
        default:
            return "Request";
    }
}

std::string_view Session::receiver_name(Kind kind) noexcept {
    switch (kind) {
        case Kind::depth:
            return "Depth";
        case Kind::trades:
            return "Trade";
        case Kind::market_data:
            return "Market data";
        case Kind::group_events:
            return "Display group";
        default:
            return "Request";
    }
}

std::string Session::gateway() const {
    return address_.empty() ? std::string("The gateway") : fmt::format("Gateway at {}", address_);
}

std::string in_seconds(std::chrono::milliseconds limit) {
    return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

Session::Session(std::int32_t client_id, Clock::time_point now, SessionLimits limits)
    : limits_(limits), client_id_(client_id), started_(now), last_received_(now) {
    frames_.push_back(encode_handshake({min_server_version, max_server_version, {}}));
}

void Session::receive(std::string_view bytes, Clock::time_point now) {
    decoder_.feed(bytes);
    commit(0, now);
}

void Session::commit(std::size_t bytes, Clock::time_point now) {
    if (state_ == State::closed) {
        return;
    }
    decoder_.commit(bytes);
    last_received_ = now;
    probe_sent_.reset();
    std::string_view payload;
    while (state_ != State::closed) {
        switch (decoder_.next(payload)) {
            case FrameDecoder::Status::frame:
                on_payload(payload);
                break;
            case FrameDecoder::Status::need_more:
                return;
            case FrameDecoder::Status::error:
                close(Errc::malformed, decoder_.error());
                return;
        }
    }
}

void Session::on_payload(std::string_view payload) {
    ++messages_received_;
    if (state_ == State::handshake) {
        on_handshake_reply(payload);
        return;
    }
    auto message = decode_server_message(payload, server_version_);
    if (!message) {
        // A field out of place means every later field may be too: stop here rather than show
        // the trader numbers that are not what the gateway meant.
        close(Errc::malformed, message.error());
        return;
    }
    if (state_ == State::starting) {
        on_starting(std::move(message.value()));
    } else {
        dispatch(std::move(message.value()));
    }
}

void Session::on_handshake_reply(std::string_view payload) {
    auto reply = decode_handshake_reply(payload);
    if (!reply) {
        close(Errc::malformed, reply.error(), true);
        return;
    }
    const int version = reply.value().server_version;
    if (version < min_server_version || version > max_server_version) {
        close(Errc::unsupported_version,
              fmt::format("The gateway answered API version {}; this client speaks {} to {}",
                          version, min_server_version, max_server_version),
              true);
        return;
    }
    server_version_ = version;
    state_ = State::starting;
    frames_.push_back(encode(StartApi{client_id_, {}}));
}

void Session::on_starting(ServerMessage&& message) {
    // Requests sent before nextValidId may be dropped by the gateway, so nothing is "connected"
    // until it arrives. A refused client id shows as error 326 and a closed socket.
    if (std::holds_alternative<NextValidId>(message)) {
        state_ = State::ready;
        return;
    }
    if (auto* error = std::get_if<ErrorMessage>(&message)) {
        if (error->code == client_id_taken) {
            close(Errc::client_id_in_use, describe(*error), true);
        } else if (is_notice(error->code)) {
            log::warn(target, "Gateway notice: {}", describe(*error));
        } else {
            log::warn(target, "Gateway error: {}", describe(*error));
        }
    }
}

Session::Clock::time_point Session::poll(Clock::time_point now) {
    switch (state_) {
        case State::handshake:
        case State::starting:
            if (now - started_ >= limits_.handshake) {
                close(Errc::timed_out,
                      fmt::format("{} did not complete the handshake within {}", gateway(),
                                  in_seconds(limits_.handshake)),
                      true);
                return Clock::time_point::max();
            }
            return started_ + limits_.handshake;
        case State::ready: {
            const auto next_query = expire_queries(now);
            if (probe_sent_) {
                if (now - *probe_sent_ >= limits_.dead_after_probe) {
                    close(Errc::timed_out,
                          fmt::format("Nothing arrived from the gateway for {}",
                                      in_seconds(limits_.probe_after + limits_.dead_after_probe)));
                    return Clock::time_point::max();
                }
                return std::min(next_query, *probe_sent_ + limits_.dead_after_probe);
            }
            if (now - last_received_ >= limits_.probe_after) {
                // Any message in answer proves the connection alive; the time itself is unused.
                frames_.push_back(FrameBuilder().add("49").add("1").finish());
                probe_sent_ = now;
                return std::min(next_query, now + limits_.dead_after_probe);
            }
            return std::min(next_query, last_received_ + limits_.probe_after);
        }
        case State::closed:
            break;
    }
    return Clock::time_point::max();
}

Session::Clock::time_point Session::expire_queries(Clock::time_point now) {
    auto next = Clock::time_point::max();
    for (auto it = requests_.begin(); it != requests_.end();) {
        Request& request = it->second;
        if (request.is_subscription()) {
            ++it;
            continue;
        }
        if (now < request.deadline) {
            next = std::min(next, request.deadline);
            ++it;
            continue;
        }
        // The gateway drops requests at times (before a reconnect of its own, for instance);
        // without a limit the feed would wait for this answer forever.
        std::string text;
        switch (request.kind) {
            case Kind::symbol_search:
                text = fmt::format("{} did not answer the symbol search within {}", gateway(),
                                   in_seconds(limits_.contract_details));
                break;
            case Kind::group_list:
                // What a gateway without colour groups does: it says nothing at all.
                text = fmt::format("{} did not answer the query for colour groups within {}",
                                   gateway(), in_seconds(limits_.display_groups));
                break;
            default: {
                const bool details = request.kind == Kind::contract_details;
                text = fmt::format(
                    "{} did not answer the {} request within {}", gateway(),
                    details ? "contract details" : "trade history",
                    in_seconds(details ? limits_.contract_details : limits_.trade_history));
                break;
            }
        }
        log::warn(target, "{} (request {})", text, it->first);
        request.first.reset();
        request.trades.clear();
        request.matches.clear();
        request.groups.clear();
        it = answer(it, Errc::timed_out, std::move(text));
    }
    return next;
}

void Session::peer_closed() {
    switch (state_) {
        case State::handshake:
            // Nothing was asked of the gateway yet: a failed connection, not a taken id.
            close(Errc::closed, "The gateway closed the connection before answering the handshake",
                  true);
            break;
        case State::starting:
            // Between startApi and nextValidId a gateway hangs up on a taken client id, at
            // times before the 326 could be read.
            close(Errc::client_id_in_use,
                  "The gateway closed the connection before it was ready (early eof)", true);
            break;
        case State::ready:
            close(Errc::closed, "The gateway closed the connection");
            break;
        case State::closed:
            break;
    }
}

void Session::close(std::error_code code, std::string text, bool expected) {
    if (state_ == State::closed) {
        return;
    }
    if (state_ == State::ready && !expected) {
        log::warn(target, "Gateway connection closed: {}", text);
    }
    state_ = State::closed;
    close_code_ = code;
    close_text_ = std::move(text);
    frames_.clear();
    // Answers first, then ends: the waiting lookups hear before the streams.
    for (auto it = requests_.begin(); it != requests_.end();) {
        it = it->second.is_subscription() ? std::next(it) : answer(it, code, close_text_);
    }
    while (!requests_.empty()) {
        end_subscription(requests_.begin(), code, close_text_, false);
    }
}

Session::Request Session::subscription(Kind kind, std::string symbol,
                                       std::shared_ptr<Consumer> consumer) {
    Request request;
    request.kind = kind;
    request.consumer = std::move(consumer);
    request.symbol = std::move(symbol);
    return request;
}

Result<void> Session::check_ready() const {
    if (state_ == State::closed) {
        return make_error(Errc::closed, "The connection to the gateway is closed");
    }
    if (state_ != State::ready) {
        return make_error(Errc::not_ready, "The connection to the gateway is not ready");
    }
    return {};
}

template <class Frame>
Result<RequestId> Session::start(Request request, const Contract& contract, Frame&& frame) {
    if (auto ready = check_ready(); !ready) {
        return make_error(ready.code(), ready.error());
    }
    for (const std::string* text :
         {&contract.symbol, &contract.sec_type, &contract.last_trade_date_or_contract_month,
          &contract.right, &contract.multiplier, &contract.exchange, &contract.primary_exchange,
          &contract.currency, &contract.local_symbol, &contract.trading_class}) {
        // A NUL or control character would split or corrupt the request's fields.
        if (!is_printable_ascii(*text)) {
            return make_error(Errc::invalid_request,
                              "Invalid symbol: only printable ASCII characters can be sent");
        }
    }
    return start(std::move(request), std::forward<Frame>(frame));
}

template <class Frame>
Result<RequestId> Session::start(Request request, Frame&& frame) {
    if (auto ready = check_ready(); !ready) {
        return make_error(ready.code(), ready.error());
    }
    // Ids are never reused on a connection: a late message for an old request must not land in
    // a new one.
    if (next_request_id_ == std::numeric_limits<RequestId>::max()) {
        return make_error(Errc::invalid_request, "No request ids left on this connection");
    }
    const RequestId id = next_request_id_++;
    frames_.push_back(frame(id));
    requests_.emplace(id, std::move(request));
    return id;
}

Result<RequestId> Session::request_contract_details(const Contract& contract, Clock::time_point now,
                                                    std::shared_ptr<Consumer> consumer) {
    Request query;
    query.kind = Kind::contract_details;
    query.consumer = std::move(consumer);
    query.deadline = now + limits_.contract_details;
    return start(std::move(query), contract, [&contract](RequestId id) {
        ReqContractDetails request;
        request.req_id = id;
        request.contract = contract;
        return encode(request);
    });
}

Result<RequestId> Session::request_depth(const Contract& contract, std::int32_t rows,
                                         std::string symbol, std::shared_ptr<Consumer> consumer) {
    return start(subscription(Kind::depth, std::move(symbol), std::move(consumer)), contract,
                 [&contract, rows](RequestId id) {
                     return encode(ReqMktDepth{id, contract, rows, smart_depth, {}});
                 });
}

Result<RequestId> Session::request_trades(const Contract& contract, std::string symbol,
                                          std::shared_ptr<Consumer> consumer) {
    return start(subscription(Kind::trades, std::move(symbol), std::move(consumer)), contract,
                 [&contract](RequestId id) {
                     return encode(ReqTickByTickData{id, contract, "AllLast", 0, false});
                 });
}

Result<RequestId> Session::request_market_data(const Contract& contract, std::string symbol,
                                               std::shared_ptr<Consumer> consumer) {
    auto id = start(subscription(Kind::market_data, std::move(symbol), std::move(consumer)),
                    contract, [&contract](RequestId id) {
                        ReqMktData request;
                        request.req_id = id;
                        request.contract = contract;
                        request.generic_tick_list = std::string(market_data_generic_ticks);
                        return encode(request);
                    });
    if (id) {
        // It applies to the requests that follow it on the connection.
        frames_.insert(frames_.end() - 1, encode(ReqMarketDataType{live_or_delayed}));
    }
    return id;
}

Result<RequestId> Session::request_trade_history(const Contract& contract,
                                                 const TradeHistoryWindow& window,
                                                 std::string symbol, Clock::time_point now,
                                                 std::shared_ptr<Consumer> consumer) {
    if (window.start.has_value() == window.end.has_value() || window.count <= 0 ||
        window.count > 1000) {
        return make_error(Errc::invalid_request,
                          "A trade history request needs one of start and end, and 1 to 1000 "
                          "trades");
    }
    Request query;
    query.kind = Kind::trade_history;
    query.consumer = std::move(consumer);
    query.symbol = std::move(symbol);
    query.deadline = now + limits_.trade_history;
    // The gateway completes the boundary second, so an answer may hold a few more than asked;
    // a gateway that never stops does not grow our memory without end.
    query.keep = static_cast<std::size_t>(window.count) + 1000;
    query.keep_newest = window.end.has_value();
    return start(std::move(query), contract, [&contract, &window](RequestId id) {
        ReqHistoricalTicks request;
        request.req_id = id;
        request.contract = contract;
        request.start_date_time = window.start ? utc_date_time(*window.start) : std::string();
        request.end_date_time = window.end ? utc_date_time(*window.end) : std::string();
        request.number_of_ticks = window.count;
        request.what_to_show = "TRADES";
        // All hours, as the live stream has them.
        request.use_rth = false;
        return encode(request);
    });
}

void Session::release(RequestId req_id) {
    auto it = requests_.find(req_id);
    if (it == requests_.end() || !it->second.is_subscription()) {
        return;
    }
    log::debug(target, "{} receiver dropped for {}", receiver_name(it->second.kind),
               it->second.symbol);
    // Nobody is left to read why it ended.
    it->second.consumer.reset();
    end_subscription(it, {}, {}, true);
}

void Session::end_subscription(Requests::iterator it, std::error_code code, std::string reason,
                               bool cancel) {
    const RequestId req_id = it->first;
    const Kind kind = it->second.kind;
    log::warn(target, "{} stream ended for {}", stream_name(kind), it->second.symbol);
    events_.emplace_back(
        StreamEnded{req_id, code, std::move(reason), std::move(it->second.consumer)});
    requests_.erase(it);
    if (!cancel) {
        return;
    }
    if (kind == Kind::depth) {
        frames_.push_back(encode(CancelMktDepth{req_id, smart_depth}));
    } else if (kind == Kind::trades) {
        frames_.push_back(encode(CancelTickByTickData{req_id}));
    } else if (kind == Kind::group_events) {
        frames_.push_back(encode(UnsubscribeFromGroupEvents{req_id}));
    } else {
        frames_.push_back(encode(CancelMktData{req_id}));
    }
}

template <class Record>
Records<Record>& Session::batch_of(RequestId req_id, Request& sub) {
    // One entry per subscription per taking of the events, however many records arrive.
    if (sub.batch_generation != generation_) {
        sub.batch_generation = generation_;
        sub.batch = events_.size();
        events_.emplace_back(Records<Record>{req_id, {}, sub.consumer});
    }
    return std::get<Records<Record>>(events_[sub.batch]);
}

Session::Requests::iterator Session::answer(Requests::iterator it, std::error_code error,
                                            std::string error_text) {
    Request& query = it->second;
    switch (query.kind) {
        case Kind::symbol_search:
            events_.emplace_back(SymbolMatches{it->first, std::move(query.matches), error,
                                               std::move(error_text), std::move(query.consumer)});
            break;
        case Kind::group_list:
            events_.emplace_back(GroupList{it->first, std::move(query.groups), error,
                                           std::move(error_text), std::move(query.consumer)});
            break;
        case Kind::trade_history:
            events_.emplace_back(TradeHistoryAnswer{it->first, std::move(query.trades), error,
                                                    std::move(error_text),
                                                    std::move(query.consumer)});
            break;
        default:
            events_.emplace_back(ContractAnswer{it->first, std::move(query.first), error,
                                                std::move(error_text), std::move(query.consumer)});
            break;
    }
    return requests_.erase(it);
}

template <class Record, class Message>
void Session::add_record(Kind kind, Message&& message) {
    auto it = requests_.find(message.req_id);
    if (it != requests_.end() && it->second.kind == kind) {
        auto& batch = batch_of<Record>(message.req_id, it->second);
        if constexpr (std::is_same_v<Record, TradeUpdate>) {
            batch.records.push_back(to_trade_update(std::forward<Message>(message)));
        } else if constexpr (std::is_same_v<Record, MarketDataRecord>) {
            batch.records.emplace_back(std::forward<Message>(message));
        } else {
            batch.records.emplace_back(to_depth_update(std::forward<Message>(message)));
        }
    }
}

void Session::dispatch(ServerMessage&& message) {
    // Depth changes first: they are nearly all of the traffic.
    if (auto* m = std::get_if<MarketDepthL2>(&message)) {
        add_record<DepthRecord>(Kind::depth, std::move(*m));
    } else if (auto* m = std::get_if<MarketDepth>(&message)) {
        add_record<DepthRecord>(Kind::depth, *m);
    } else if (auto* m = std::get_if<TickByTickLast>(&message)) {
        add_record<TradeUpdate>(Kind::trades, std::move(*m));
    } else if (auto* m = std::get_if<TickPrice>(&message)) {
        add_record<MarketDataRecord>(Kind::market_data, *m);
    } else if (auto* m = std::get_if<TickSize>(&message)) {
        add_record<MarketDataRecord>(Kind::market_data, *m);
    } else if (auto* m = std::get_if<TickString>(&message)) {
        add_record<MarketDataRecord>(Kind::market_data, std::move(*m));
    } else if (auto* m = std::get_if<TickGeneric>(&message)) {
        add_record<MarketDataRecord>(Kind::market_data, *m);
    } else if (auto* m = std::get_if<MarketDataType>(&message)) {
        add_record<MarketDataRecord>(Kind::market_data, *m);
    } else if (auto* m = std::get_if<ErrorMessage>(&message)) {
        on_error_message(std::move(*m));
    } else if (auto* m = std::get_if<ContractDetails>(&message)) {
        // Unknown ids happen: the gateway re-sends old answers after a reconnect of its own.
        if (auto it = requests_.find(m->req_id); it != requests_.end() &&
                                                 it->second.kind == Kind::contract_details &&
                                                 !it->second.first) {
            it->second.first = std::move(*m);
        }
    } else if (auto* m = std::get_if<ContractDataEnd>(&message)) {
        if (auto it = requests_.find(m->req_id);
            it != requests_.end() && it->second.kind == Kind::contract_details) {
            answer(it, {}, {});
        }
    } else if (auto* m = std::get_if<HistoricalTicksLast>(&message)) {
        on_trade_history(std::move(*m));
    } else if (auto* m = std::get_if<SymbolSamples>(&message)) {
        on_answer(Kind::symbol_search, std::move(*m));
    } else if (auto* m = std::get_if<DisplayGroupList>(&message)) {
        on_answer(Kind::group_list, std::move(*m));
    } else if (auto* m = std::get_if<DisplayGroupUpdated>(&message)) {
        if (auto it = requests_.find(m->req_id);
            it != requests_.end() && it->second.kind == Kind::group_events) {
            events_.emplace_back(
                GroupContract{m->req_id, std::move(m->contract_info), it->second.consumer});
        }
    }
    // Accounts, order ids and whatever this client does not ask for need nothing.
}

void Session::on_trade_history(HistoricalTicksLast&& message) {
    // Unknown ids happen here too (an answer after its limit); so does the history that a
    // tick-by-tick request asks for first, which this client never asks for.
    auto it = requests_.find(message.req_id);
    if (it == requests_.end() || it->second.kind != Kind::trade_history) {
        return;
    }
    Request& query = it->second;
    for (auto& tick : message.ticks) {
        query.trades.push_back(to_trade_update(std::move(tick)));
    }
    if (query.trades.size() > query.keep) {
        const auto excess = static_cast<std::ptrdiff_t>(query.trades.size() - query.keep);
        if (query.keep_newest) {
            query.trades.erase(query.trades.begin(), query.trades.begin() + excess);
        } else {
            query.trades.erase(query.trades.end() - excess, query.trades.end());
        }
    }
    if (message.done) {
        answer(it, {}, {});
    }
}

void Session::on_depth_error(Requests::iterator it, const ErrorMessage& error) {
    const std::string& symbol = it->second.symbol;
    if (is_notice(error.code)) {
        log::warn(target, "Depth notice for {}: {}", symbol, describe(error));
        return;
    }
    log::warn(target, "Depth error for {}: {}", symbol, describe(error));
    if (error.code == depth_reset) {
        // The book must be emptied at this point of the stream, before the new rows.
        batch_of<DepthRecord>(it->first, it->second).records.emplace_back(BookReset{});
    } else if (error.code == depth_halted || refuses_depth_request(error.code)) {
        end_subscription(it, error.code == depth_halted ? Errc::halted : Errc::rejected,
                         describe(error), true);
    }
}

void Session::on_trade_error(Requests::iterator it, const ErrorMessage& error) {
    log::warn(target, "Trade tick error for {}: {}", it->second.symbol, describe(error));
    if (refuses_trade_request(error.code)) {
        end_subscription(it, Errc::rejected, describe(error), true);
    }
}

void Session::on_market_data_error(Requests::iterator it, const ErrorMessage& error) {
    const std::string& symbol = it->second.symbol;
    if (is_notice(error.code)) {
        log::warn(target, "Market data notice for {}: {}", symbol, describe(error));
        return;
    }
    // 10167 (delayed data instead) and 10090 (part of it not subscribed) leave the stream
    // running; the kind of data served follows in its own message.
    log::warn(target, "Market data error for {}: {}", symbol, describe(error));
    if (refuses_market_data_request(error.code)) {
        end_subscription(it, Errc::rejected, describe(error), true);
    }
}

void Session::on_error_message(ErrorMessage&& error) {
    if (is_farm_notice(error)) {
        // Told first: a stream that the same message ends is then already explained.
        events_.emplace_back(ConnectivityNotice{error.code, describe(error)});
    }
    if (auto it = error.id == -1 ? requests_.end() : requests_.find(error.id);
        it != requests_.end()) {
        switch (it->second.kind) {
            case Kind::depth:
                on_depth_error(it, error);
                return;
            case Kind::trades:
                on_trade_error(it, error);
                return;
            case Kind::market_data:
                on_market_data_error(it, error);
                return;
            case Kind::trade_history:
                if (is_notice(error.code)) {
                    log::warn(target, "Trade history notice for {}: {}", it->second.symbol,
                              describe(error));
                } else {
                    // No data, a pacing violation, no permission, a duplicate id: the answer is
                    // no, and asking again at once would only be refused again.
                    log::warn(target, "Trade history error for {}: {}", it->second.symbol,
                              describe(error));
                    answer(it, Errc::rejected, describe(error));
                }
                return;
            case Kind::group_events:
                on_group_error(it, error);
                return;
            case Kind::contract_details:
            case Kind::symbol_search:
            case Kind::group_list:
                if (is_notice(error.code)) {
                    log::warn(target, "Gateway notice for request {}: {}", error.id,
                              describe(error));
                } else {
                    answer(it, Errc::rejected, describe(error));
                }
                return;
        }
    }
    if (is_connectivity_notice(error.code)) {
        // The connection stays up; whether the subscriptions on it survived is the owner's
        // to act on.
        log::warn(target, "Gateway connectivity: {}", describe(error));
        events_.emplace_back(ConnectivityNotice{error.code, describe(error)});
        return;
    }
    // Connection-level messages (farm status) and answers to requests already cancelled: worth a
    // line in the log, never the end of anything.
    if (is_notice(error.code)) {
        log::warn(target, "Gateway notice: {}", describe(error));
    } else if (error.code == 300 || error.code == 310) {
        // The gateway no longer had what we cancelled (after a halt, for instance): expected.
        log::debug(target, "Gateway error for request {}: {}", error.id, describe(error));
    } else if (error.id == -1) {
        log::warn(target, "Gateway error: {}", describe(error));
    } else {
        log::warn(target, "Gateway error for request {}: {}", error.id, describe(error));
    }
}

// ---- symbol search and the workstation's colour groups

std::vector<int> parse_group_list(std::string_view groups) {
    std::vector<int> out;
    while (!groups.empty()) {
        const auto bar = groups.find('|');
        const auto item = groups.substr(0, bar);
        if (item.size() == 1 && item[0] >= '1' && item[0] <= '7') {
            out.push_back(item[0] - '0');
        }
        groups = bar == std::string_view::npos ? std::string_view{} : groups.substr(bar + 1);
    }
    return out;
}

std::optional<std::int64_t> group_contract_id(std::string_view contract_info) {
    const auto at = contract_info.rfind('@');
    const auto id = contract_info.substr(0, at);
    if (at == std::string_view::npos || id.empty() || id.size() > 18) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : id) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value == 0) {
        return std::nullopt;
    }
    return value;
}

Session::Request Session::query(Kind kind, Clock::time_point deadline,
                                std::shared_ptr<Consumer> consumer) {
    Request request;
    request.kind = kind;
    request.consumer = std::move(consumer);
    request.deadline = deadline;
    return request;
}

Result<RequestId> Session::request_matching_symbols(std::string pattern, Clock::time_point now,
                                                    std::shared_ptr<Consumer> consumer) {
    if (pattern.empty() || !is_printable_ascii(pattern)) {
        return make_error(Errc::invalid_request,
                          "Invalid search: only printable ASCII characters can be sent");
    }
    return start(query(Kind::symbol_search, now + limits_.contract_details, std::move(consumer)),
                 [&pattern](RequestId id) {
                     return encode(ReqMatchingSymbols{id, pattern});
                 });
}

Result<RequestId> Session::query_display_groups(Clock::time_point now,
                                                std::shared_ptr<Consumer> consumer) {
    return start(query(Kind::group_list, now + limits_.display_groups, std::move(consumer)),
                 [](RequestId id) { return encode(QueryDisplayGroups{id}); });
}

Result<RequestId> Session::subscribe_group_events(int group, std::shared_ptr<Consumer> consumer) {
    if (group < 1 || group > 7) {
        return make_error(Errc::invalid_request,
                          fmt::format("There is no colour group {}; they are 1 to 7", group));
    }
    Request request =
        subscription(Kind::group_events, fmt::format("group {}", group), std::move(consumer));
    request.group = group;
    return start(std::move(request), [group](RequestId id) {
        return encode(SubscribeToGroupEvents{id, group});
    });
}

Result<void> Session::update_display_group(int group, const std::string& contract_info) {
    if (auto ready = check_ready(); !ready) {
        return ready;
    }
    if (!is_printable_ascii(contract_info)) {
        return make_error(Errc::invalid_request,
                          "Invalid contract: only printable ASCII characters can be sent");
    }
    // The gateway takes the change only on the id of a live subscription to the group.
    const auto it = std::find_if(requests_.begin(), requests_.end(), [group](const auto& r) {
        return r.second.kind == Kind::group_events && r.second.group == group;
    });
    if (it == requests_.end()) {
        return make_error(
            Errc::invalid_request,
            fmt::format("Colour group {} is not subscribed on this connection", group));
    }
    frames_.push_back(encode(UpdateDisplayGroup{it->first, contract_info}));
    return {};
}

template <class Message>
void Session::on_answer(Kind kind, Message&& message) {
    auto it = requests_.find(message.req_id);
    if (it == requests_.end() || it->second.kind != kind) {
        // An answer for a query already given up: the newer one is what counts.
        return;
    }
    if constexpr (std::is_same_v<std::decay_t<Message>, SymbolSamples>) {
        it->second.matches = std::move(message.descriptions);
    } else {
        it->second.groups = parse_group_list(message.groups);
    }
    answer(it, {}, {});
}

void Session::on_group_error(Requests::iterator it, const ErrorMessage& error) {
    if (is_notice(error.code)) {
        log::warn(target, "Display group notice for {}: {}", it->second.symbol, describe(error));
        return;
    }
    log::warn(target, "Display group error for {}: {}", it->second.symbol, describe(error));
    end_subscription(it, Errc::rejected, describe(error), true);
}

}  // namespace tavrin::ibkr
