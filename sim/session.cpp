#include "session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "log.hpp"
#include "universe.hpp"

namespace tavrin::sim {

namespace ib = tavrin::ibkr;

namespace {

constexpr std::string_view kTarget = "tavrin_sim";
// A flood call stops after this many market steps even when the rows it makes are not seen by
// the client (a window of no rows), so it always hands control back.
constexpr int kFloodStepsPerCall = 4096;

namespace text {
constexpr std::string_view client_id_in_use =
    "Unable to connect as the client id is already in use. Retry with a unique client id.";
constexpr std::string_view no_security = "No security definition has been found for the request";
constexpr std::string_view depth_not_supported =
    "Deep market data is not supported for this combination of security type/exchange";
constexpr std::string_view depth_reset =
    "Market depth data has been RESET. Please empty deep book contents before applying any new "
    "entries.";
constexpr std::string_view depth_halted = "Market depth data has been HALTED. Please re-subscribe.";
constexpr std::string_view max_ticks = "Max number of tick-by-tick requests has been reached.";
constexpr std::string_view duplicate_id = "Duplicate ticker id";
constexpr std::string_view connectivity_lost =
    "Connectivity between IB and Trader Workstation has been lost.";
constexpr std::string_view connectivity_data_lost =
    "Connectivity between IB and Trader Workstation has been restored - data lost.";
constexpr std::string_view connectivity_data_maintained =
    "Connectivity between IB and Trader Workstation has been restored - data maintained.";
}  // namespace text

std::string_view connectivity_text(std::int32_t code) {
    switch (code) {
        case 1100:
            return text::connectivity_lost;
        case 1101:
            return text::connectivity_data_lost;
        default:
            return text::connectivity_data_maintained;
    }
}

std::string refusal_text(std::int32_t code, std::size_t max_depth) {
    switch (code) {
        case 309:
            return fmt::format("Max number ({}) of market depth requests has been reached",
                               max_depth);
        case 10092:
            return std::string(text::depth_not_supported);
        case 10089:
            return "Requested market data requires additional subscription for API. See link in "
                   "'Market Data Connections' dialog for more details.NASDAQ.NMS/DEEP";
        case 354:
            return "Requested market data is not subscribed.";
        case 200:
            return std::string(text::no_security);
        default:
            return fmt::format("Market depth request refused (code {})", code);
    }
}

std::string smart_depth_notice() {
    std::string depth;
    for (auto v : venues()) {
        if (!depth.empty()) {
            depth += ',';
        }
        depth += v;
    }
    return fmt::format(
        "Exchanges - Depth: {}; Top: LTSE,PSX; Need additional market data permissions - Depth: "
        "OVERNIGHT;",
        depth);
}

std::string connection_time() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return fmt::format("{:04}{:02}{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

ib::ContractDetails contract_details(const ContractEntry& e, std::int32_t req_id) {
    ib::ContractDetails d;
    d.req_id = req_id;
    d.symbol = e.symbol;
    d.sec_type = "STK";
    d.exchange = "SMART";
    d.currency = "USD";
    d.local_symbol = e.local_symbol;
    d.market_name = e.trading_class;
    d.trading_class = e.trading_class;
    d.con_id = e.con_id;
    d.min_tick = 0.01;
    d.order_types = order_types();
    d.valid_exchanges = valid_exchanges();
    d.price_magnifier = 1;
    d.long_name = e.long_name;
    d.primary_exchange = e.primary_exchange;
    d.industry = e.industry;
    d.category = e.category;
    d.subcategory = e.subcategory;
    d.time_zone_id = "US/Eastern";
    const std::time_t now = std::time(nullptr);
    d.trading_hours = trading_hours(now, false);
    d.liquid_hours = trading_hours(now, true);
    d.sec_id_list = {{"ISIN", e.isin}};
    d.agg_group = 1;
    d.market_rule_ids = market_rule_ids();
    d.stock_type = e.stock_type;
    d.min_size = 1;
    d.size_increment = 1;
    d.suggested_size_increment = 100;
    return d;
}

bool is_stock_request(const ib::Contract& c) {
    return (c.sec_type == "STK" || c.sec_type.empty()) &&
           (c.currency == "USD" || c.currency.empty());
}

}  // namespace

GatewaySession::GatewaySession(const SimConfig& config, Account& account, MarketBoard& markets,
                               std::uint64_t id, std::string peer)
    : config_(config), account_(account), markets_(markets), id_(id), peer_(std::move(peer)) {
    connectivity_.next_after = config_.connectivity_after;
}

GatewaySession::~GatewaySession() {
    end();
}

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
    if (state_ == State::start_api && !std::holds_alternative<ib::StartApi>(message.value())) {
        log::warn(kTarget, "Session {}: request before startApi ignored", id_);
        return;
    }
    count_against_rate(now);
    std::visit([this](const auto& m) { handle(m); }, message.value());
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
    if (std::find(held.begin(), held.end(), m.client_id) != held.end() ||
        account_.client_id_in_use(m.client_id)) {
        log::warn(kTarget, "Session {}: client id {} is already in use; refusing", id_,
                  m.client_id);
        send_error(-1, 326, text::client_id_in_use);
        close(fmt::format("client id {} in use", m.client_id), true);
        return;
    }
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
        state_ = State::silent;
    }
}

void GatewaySession::handle(const ib::ReqContractDetails& m) {
    const auto& c = m.contract;
    log::info(kTarget, "Client {}: reqContractDetails {} for {} {} {} {}", *client_id_, m.req_id,
              c.symbol, c.sec_type, c.exchange, c.currency);
    if (config_.script) {
        script_.contract = m.req_id;
        play_trigger(Trigger::contract_details, m.req_id);
        return;
    }
    const Listing* listing = listing_for(m.req_id, c);
    if (listing == nullptr) {
        return;
    }
    for (const auto& entry : listing->entries) {
        send(ib::encode(contract_details(entry, m.req_id), version_));
    }
    send(ib::encode(ib::ContractDataEnd{m.req_id}));
}

void GatewaySession::handle(const ib::ReqMktDepth& m) {
    const auto& c = m.contract;
    log::info(kTarget, "Client {}: reqMktDepth {} for {} {} {} rows={} smart_depth={}", *client_id_,
              m.req_id, c.symbol, c.sec_type, c.exchange, m.num_rows, m.smart_depth);
    const auto& config = config_;
    if (config.script) {
        script_.depth = m.req_id;
        play_trigger(Trigger::mkt_depth, m.req_id);
        return;
    }
    if (config.refuse_depth_code) {
        send_error(m.req_id, *config.refuse_depth_code,
                   refusal_text(*config.refuse_depth_code, config.max_depth_subscriptions));
        return;
    }
    if (depth_.contains(m.req_id)) {
        send_error(m.req_id, 102, text::duplicate_id);
        return;
    }
    const Listing* listing = listing_for(m.req_id, c);
    if (listing == nullptr) {
        return;
    }
    // Only the consolidated book is simulated; a direct venue has no book here.
    if (c.exchange != "SMART" || !m.smart_depth) {
        send_error(m.req_id, 10092, text::depth_not_supported);
        return;
    }
    if (!account_.take_depth()) {
        send_error(m.req_id, 309, refusal_text(309, config.max_depth_subscriptions));
        return;
    }
    DepthSubscription sub;
    sub.req_id = m.req_id;
    sub.symbol = listing->symbol;
    sub.rows = std::clamp(m.num_rows, 0, config.max_depth_rows);
    sub.smart = m.smart_depth;
    if (config.reset_every != 0) {
        sub.client_rows.emplace();
    }
    if (config.flood) {
        sub.flood_market = std::make_shared<Market>(
            *listing, symbol_seed(config.seed, listing->symbol), MarketRates{0.0, 0.0});
    }
    auto& stored = depth_.emplace(m.req_id, std::move(sub)).first->second;
    send_error(m.req_id, 2152, smart_depth_notice());
    scratch_.clear();
    snapshot(stored.flood_market ? *stored.flood_market : markets_.market(*listing), stored.rows,
             scratch_);
    send_rows(stored, scratch_);
    if (!stored.flood_market) {
        markets_.watch(*listing, MarketFeed::depth, this, m.req_id, stored.rows);
    }
}

void GatewaySession::handle(const ib::CancelMktDepth& m) {
    log::info(kTarget, "Client {}: cancelMktDepth {} smart_depth={}", *client_id_, m.req_id,
              m.smart_depth);
    if (config_.script) {
        play_trigger(Trigger::cancel_mkt_depth, m.req_id);
        return;
    }
    const auto it = depth_.find(m.req_id);
    if (it == depth_.end()) {
        send_error(
            m.req_id, 310,
            fmt::format("Can't find the subscribed market depth with tickerId:{}", m.req_id));
        return;
    }
    auto& sub = it->second;
    // The cancellation must repeat the request's flag; a client that gets it wrong is told in
    // the log, and the subscription still ends.
    if (sub.smart != m.smart_depth) {
        log::warn(kTarget, "Client {}: cancelMktDepth {} says smart_depth={}, the request said {}",
                  *client_id_, m.req_id, m.smart_depth, sub.smart);
    }
    end_depth(m.req_id, "cancelled");
}

void GatewaySession::handle(const ib::ReqTickByTickData& m) {
    const auto& c = m.contract;
    log::info(kTarget, "Client {}: reqTickByTickData {} for {} {} {} {} ticks={}", *client_id_,
              m.req_id, c.symbol, c.sec_type, c.exchange, m.tick_type, m.number_of_ticks);
    if (config_.script) {
        script_.ticks = m.req_id;
        play_trigger(Trigger::tick_by_tick, m.req_id);
        return;
    }
    if (ticks_.contains(m.req_id)) {
        send_error(m.req_id, 102, text::duplicate_id);
        return;
    }
    const Listing* listing = listing_for(m.req_id, c);
    if (listing == nullptr) {
        return;
    }
    int tick_type = 0;
    if (m.tick_type == "Last") {
        tick_type = 1;
    } else if (m.tick_type == "AllLast") {
        tick_type = 2;
    } else if (m.tick_type == "BidAsk") {
        tick_type = 3;
    } else if (m.tick_type == "MidPoint") {
        tick_type = 4;
    } else {
        send_error(
            m.req_id, 10189,
            fmt::format("Failed to request tick-by-tick data.Unknown tick type {}.", m.tick_type));
        return;
    }
    if (!account_.take_ticks()) {
        send_error(m.req_id, 10190, text::max_ticks);
        return;
    }
    ticks_.emplace(m.req_id,
                   TickSubscription{m.req_id, listing->symbol, tick_type, m.ignore_size, {}, 0});
    if (tick_type <= 2) {
        markets_.watch(*listing, MarketFeed::trades, this, m.req_id);
    } else {
        markets_.watch(*listing, MarketFeed::quotes, this, m.req_id);
        // The current quote first, then every change of it.
        on_touch(m.req_id, touch_of(markets_.market(*listing)));
    }
}

void GatewaySession::handle(const ib::CancelTickByTickData& m) {
    log::info(kTarget, "Client {}: cancelTickByTickData {}", *client_id_, m.req_id);
    if (config_.script) {
        play_trigger(Trigger::cancel_tick_by_tick, m.req_id);
        return;
    }
    if (!ticks_.contains(m.req_id)) {
        send_error(m.req_id, 300, fmt::format("Can't find EId with tickerId:{}", m.req_id));
        return;
    }
    end_ticks(m.req_id, "cancelled");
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

// The gateway warns a client that sends faster than its allowance; a client that throttles
// itself never sees this.
void GatewaySession::count_against_rate(Clock::time_point now) {
    const auto limit = config_.max_messages_per_second;
    if (limit == 0) {
        return;
    }
    if (now - rate_window_start_ >= std::chrono::seconds(1)) {
        rate_window_start_ = now;
        rate_window_count_ = 0;
    }
    if (++rate_window_count_ == limit + 1) {
        log::warn(kTarget, "Session {}: more than {} messages in one second", id_, limit);
        send_error(-1, 100,
                   fmt::format("Max rate of messages per second has been exceeded:max={} rec={}",
                               limit, rate_window_count_));
    }
}

const Listing* GatewaySession::listing_for(std::int32_t req_id, const ib::Contract& contract) {
    const Listing* listing = is_stock_request(contract) ? find_listing(contract.symbol) : nullptr;
    if (listing == nullptr) {
        log::info(kTarget, "Client {}: no security definition for {} {} (request {})", *client_id_,
                  contract.symbol, contract.sec_type, req_id);
        send_error(req_id, 200, text::no_security);
    }
    return listing;
}

void GatewaySession::send(const std::string& frame) {
    if (state_ != State::ended && state_ != State::silent && !ending_) {
        out_ += frame;
        ++frames_sent_;
    }
}

void GatewaySession::send_error(std::int32_t id, std::int32_t code, std::string_view message) {
    send(ib::encode(ib::ErrorMessage{id, code, std::string(message), {}, 0}, version_));
}

void GatewaySession::send_rows(DepthSubscription& sub, std::span<const RowChange> rows) {
    const auto flood_count = config_.flood_count;
    for (const auto& r : rows) {
        if (sub.flood_market && flood_count != 0 && sub.frames >= flood_count) {
            return;
        }
        send(ib::encode(ib::MarketDepthL2{
            sub.req_id, r.position, std::string(venue_code(r.row.venue)),
            static_cast<std::int32_t>(r.op), static_cast<std::int32_t>(r.side),
            price_of(r.row.price_ticks), static_cast<double>(r.row.size), sub.smart}));
        ++sub.frames;
        if (sub.client_rows) {
            apply_change(r,
                         r.side == BookSide::Bid ? sub.client_rows->bids : sub.client_rows->asks);
        }
    }
}

// One market change as the subscriber sees it. Faults act between market changes, never inside
// one: a reset or halt between an insert and the delete it pushed out would leave the client's
// rows wrong.
void GatewaySession::on_depth(std::int32_t req_id, std::span<const RowChange> rows) {
    if (state_ != State::ready || ending_ || outage_) {
        return;
    }
    const auto it = depth_.find(req_id);
    if (it == depth_.end()) {
        return;
    }
    auto& sub = it->second;
    send_rows(sub, rows);

    const auto before = sub.live_changes;
    sub.live_changes += rows.size();
    const auto crossed = [&](std::uint64_t every) {
        return every != 0 && before / every != sub.live_changes / every;
    };
    if (config_.halt_after != 0 && before < config_.halt_after &&
        sub.live_changes >= config_.halt_after) {
        log::info(kTarget, "Client {}: halting depth {} after {} changes", *client_id_, req_id,
                  sub.live_changes);
        send_error(req_id, 316, text::depth_halted);
        end_depth(req_id, "halted (316)");
        check_connectivity();
        return;
    }
    if (crossed(config_.reset_every)) {
        log::info(kTarget, "Client {}: resetting depth {} after {} changes", *client_id_, req_id,
                  sub.live_changes);
        send_error(req_id, 317, text::depth_reset);
        // The client starts from nothing and gets the rows it had, which are the market's
        // first rows as of this change.
        auto held = std::exchange(*sub.client_rows, {});
        scratch_.clear();
        snapshot(held.bids, held.asks, sub.rows, scratch_);
        send_rows(sub, scratch_);
    }
    check_connectivity();
}

void GatewaySession::on_trade(std::int32_t req_id, const TradePrint& trade) {
    if (state_ != State::ready || ending_ || outage_) {
        return;
    }
    const auto it = ticks_.find(req_id);
    if (it == ticks_.end()) {
        return;
    }
    ++it->second.sent;
    send(ib::encode(ib::TickByTickLast{req_id,
                                       it->second.tick_type,
                                       static_cast<std::int64_t>(std::time(nullptr)),
                                       price_of(trade.price_ticks),
                                       static_cast<double>(trade.size),
                                       0,
                                       std::string(trade.exchange),
                                       {}}));
    check_connectivity();
}

void GatewaySession::on_touch(std::int32_t req_id, const Touch& touch) {
    if (state_ != State::ready || ending_ || outage_) {
        return;
    }
    const auto it = ticks_.find(req_id);
    if (it == ticks_.end() || touch.bid_size == 0 || touch.ask_size == 0) {
        return;
    }
    auto& sub = it->second;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    if (sub.tick_type == 3) {
        const bool changed =
            !sub.last_touch || (sub.ignore_size ? sub.last_touch->bid_ticks != touch.bid_ticks ||
                                                      sub.last_touch->ask_ticks != touch.ask_ticks
                                                : *sub.last_touch != touch);
        if (changed) {
            ++sub.sent;
            send(ib::encode(ib::TickByTickBidAsk{
                req_id, now, price_of(touch.bid_ticks), price_of(touch.ask_ticks),
                static_cast<double>(touch.bid_size), static_cast<double>(touch.ask_size), 0}));
        }
    } else {
        const bool changed =
            !sub.last_touch || sub.last_touch->bid_ticks + sub.last_touch->ask_ticks !=
                                   touch.bid_ticks + touch.ask_ticks;
        if (changed) {
            // One division from whole half-cents gives the double nearest the decimal midpoint.
            const double mid = static_cast<double>(touch.bid_ticks + touch.ask_ticks) / 200.0;
            ++sub.sent;
            send(ib::encode(ib::TickByTickMidPoint{req_id, now, mid}));
        }
    }
    sub.last_touch = touch;
    check_connectivity();
}

void GatewaySession::end_depth(std::int32_t req_id, std::string_view reason) {
    const auto it = depth_.find(req_id);
    if (it == depth_.end()) {
        return;
    }
    const auto& sub = it->second;
    // Every row frame is one change the client applies, the first rows and the rows resent
    // after a reset included, so this is the number a client's change count can be held to.
    log::info(kTarget, "Client {}: depth {} of {} ended ({}): sent {} depth changes",
              client_id_ ? *client_id_ : -1, req_id, sub.symbol, reason, sub.frames);
    if (!sub.flood_market) {
        markets_.unwatch(sub.symbol, MarketFeed::depth, this, req_id);
    }
    depth_.erase(it);
    account_.return_depth();
}

void GatewaySession::end_ticks(std::int32_t req_id, std::string_view reason) {
    const auto it = ticks_.find(req_id);
    if (it == ticks_.end()) {
        return;
    }
    const auto& sub = it->second;
    const bool trades = sub.tick_type <= 2;
    log::info(kTarget, "Client {}: {} {} of {} ended ({}): sent {} {}",
              client_id_ ? *client_id_ : -1, trades ? "trades" : "quotes", req_id, sub.symbol,
              reason, sub.sent, trades ? "trades" : "quotes");
    markets_.unwatch(sub.symbol, trades ? MarketFeed::trades : MarketFeed::quotes, this, req_id);
    ticks_.erase(it);
    account_.return_ticks();
}

// The gateway has lost the client's market data: the subscriptions end without a word to the
// client, which learns of it from the notice that comes with this.
void GatewaySession::end_market_data(std::string_view reason) {
    while (!depth_.empty()) {
        end_depth(depth_.begin()->first, reason);
    }
    while (!ticks_.empty()) {
        end_ticks(ticks_.begin()->first, reason);
    }
}

void GatewaySession::withdraw(std::string_view frames) {
    ib::FrameDecoder decoder;
    decoder.feed(frames);
    std::string_view payload;
    while (decoder.next(payload) == ib::FrameDecoder::Status::frame) {
        ib::FieldReader fields(payload);
        const auto message = fields.int32("message id");
        if (message == 12 || message == 13) {
            fields.int32("version");
            if (const auto it = depth_.find(fields.int32("request id"));
                it != depth_.end() && it->second.frames > 0) {
                --it->second.frames;
            }
        } else if (message == 99) {
            if (const auto it = ticks_.find(fields.int32("request id"));
                it != ticks_.end() && it->second.sent > 0) {
                --it->second.sent;
            }
        }
    }
}

void GatewaySession::freeze() {
    if (state_ != State::ended) {
        state_ = State::silent;
        out_.clear();
    }
}

// The connectivity notices start after a number of frames, between two market changes, and
// follow one another in time; during the sequence the count of frames does not run.
void GatewaySession::check_connectivity() {
    const auto& codes = config_.connectivity;
    if (codes.empty() || config_.connectivity_after == 0 || state_ != State::ready || ending_ ||
        connectivity_.next != 0 || frames_sent_ < connectivity_.next_after) {
        return;
    }
    connectivity_.next = 1;
    connectivity_.needs_time = true;
    send_connectivity(codes.front());
    if (codes.size() == 1) {
        restart_connectivity();
    }
}

// The sequence is over; it plays again after as many frames more.
void GatewaySession::restart_connectivity() {
    connectivity_ = {};
    connectivity_.next_after = frames_sent_ + config_.connectivity_after;
}

std::optional<GatewaySession::Clock::time_point> GatewaySession::deadline() const noexcept {
    if (state_ != State::ready || ending_) {
        return std::nullopt;
    }
    if (connectivity_.needs_time) {
        return Clock::time_point::min();
    }
    return connectivity_.due;
}

void GatewaySession::on_time(Clock::time_point now) {
    if (state_ != State::ready || ending_) {
        return;
    }
    if (std::exchange(connectivity_.needs_time, false)) {
        connectivity_.due = now + config_.connectivity_gap;
    }
    const auto& codes = config_.connectivity;
    while (connectivity_.due && now >= *connectivity_.due && state_ == State::ready && !ending_) {
        send_connectivity(codes[connectivity_.next]);
        if (++connectivity_.next == codes.size()) {
            restart_connectivity();
        } else {
            *connectivity_.due += config_.connectivity_gap;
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

bool GatewaySession::flooding() const noexcept {
    if (state_ != State::ready || ending_ || outage_) {
        return false;
    }
    return std::any_of(depth_.begin(), depth_.end(), [](const auto& entry) {
        return entry.second.flood_market && !entry.second.flood_done;
    });
}

void GatewaySession::flood(std::size_t bytes) {
    for (int steps = 0; steps < kFloodStepsPerCall && out_.size() < bytes && flooding(); ++steps) {
        // Round robin, so that one flood does not starve another of the same client. A step may
        // halt its subscription, so the next one is looked up afresh.
        for (auto it = depth_.begin(); it != depth_.end();) {
            const auto req_id = it->first;
            if (it->second.flood_market && !it->second.flood_done) {
                flood_step(it->second);
            }
            it = depth_.upper_bound(req_id);
        }
    }
}

void GatewaySession::flood_step(DepthSubscription& sub) {
    const auto count = config_.flood_count;
    if (count != 0 && sub.frames >= count) {
        sub.flood_done = true;
        log::info(kTarget, "Client {}: flood of depth {} done after {} changes", *client_id_,
                  sub.req_id, sub.frames);
        return;
    }
    // The market reports to the session's own relay; a private market has nobody else to tell.
    struct Relay final : MarketSink {
        GatewaySession& session;
        std::int32_t req_id;
        int rows;
        std::vector<RowChange> projected;
        Relay(GatewaySession& s, std::int32_t id, int r) : session(s), req_id(id), rows(r) {}
        void on_change(const RowChange& change, std::span<const Row> side_after) override {
            projected.clear();
            project_change(change, side_after, rows, projected);
            if (!projected.empty()) {
                session.on_depth(req_id, projected);
            }
        }
        void on_trade(const TradePrint&) override {}
    } relay(*this, sub.req_id, sub.rows);
    const auto market = sub.flood_market;
    // The price still walks under a flood, so a load test's book moves like a live one.
    if (++sub.flood_steps % 512 == 0) {
        market->step_move(relay);
    } else {
        market->step_depth(relay);
    }
}

void GatewaySession::close(std::string reason, bool after_flush) {
    if (!ending_) {
        ending_ = Ending{std::move(reason), after_flush};
    }
    if (!after_flush) {
        out_.clear();
    }
}

void GatewaySession::end(std::string_view reason) {
    if (state_ == State::ended) {
        return;
    }
    state_ = State::ended;
    end_market_data(reason);
    if (client_id_) {
        account_.sign_out(*client_id_);
    }
}

void GatewaySession::play_control(const ScriptBlock& block) {
    play(block, std::nullopt);
}

void GatewaySession::play_trigger(Trigger trigger, std::int64_t req) {
    for (const auto* block : config_.script->blocks_for(trigger)) {
        play(*block, req);
    }
}

void GatewaySession::play(const ScriptBlock& block, std::optional<std::int64_t> req) {
    script_.req = req;
    script_.now = std::time(nullptr);
    for (const auto& step : block.steps) {
        if (state_ != State::ready || ending_) {
            return;
        }
        if (step.kind == ScriptStep::Kind::close) {
            close(fmt::format("script line {} closes the connection", step.line), true);
            return;
        }
        ib::FrameBuilder frame;
        bool ok = true;
        for (const auto& field : step.fields) {
            auto value = expand_field(field, script_);
            if (!value) {
                log::error(kTarget, "Script line {}: {}; frame not sent", step.line, value.error());
                ok = false;
                break;
            }
            frame.add(value.value());
        }
        if (ok) {
            send(frame.finish());
        }
    }
}

}  // namespace tavrin::sim
