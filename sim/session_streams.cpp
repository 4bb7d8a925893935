// The session's market data: its depth and tick-by-tick subscriptions, the streams the shared
// markets (or a flood's own market) feed them, and how they end.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "answers.hpp"
#include "log.hpp"
#include "session.hpp"
#include "universe.hpp"

namespace tavrin::sim {

namespace ib = tavrin::ibkr;

namespace {

constexpr std::string_view kTarget = "tavrin_sim";
// A flood call stops after this many market steps even when the rows it makes are not seen by
// the client (a window of no rows), so it always hands control back.
constexpr int kFloodStepsPerCall = 4096;

}  // namespace

void GatewaySession::handle(const ib::ReqMktDepth& m) {
    const auto& c = m.contract;
    log::info(kTarget, "Client {}: reqMktDepth {} for {} {} {} rows={} smart_depth={}", *client_id_,
              m.req_id, c.symbol, c.sec_type, c.exchange, m.num_rows, m.smart_depth);
    const auto& config = config_;
    if (scripted(Trigger::mkt_depth, m.req_id, &script_.depth)) {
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
        sub.flood.emplace(*listing, config.seed);
    }
    auto& stored = depth_.emplace(m.req_id, std::move(sub)).first->second;
    send_error(m.req_id, 2152, smart_depth_notice());
    scratch_.clear();
    snapshot(stored.flood ? stored.flood->market() : markets_.market(*listing), stored.rows,
             scratch_);
    send_rows(stored, scratch_);
    if (!stored.flood) {
        markets_.watch(*listing, MarketFeed::depth, this, m.req_id, stored.rows);
    }
}

void GatewaySession::handle(const ib::CancelMktDepth& m) {
    log::info(kTarget, "Client {}: cancelMktDepth {} smart_depth={}", *client_id_, m.req_id,
              m.smart_depth);
    if (scripted(Trigger::cancel_mkt_depth, m.req_id)) {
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
    if (scripted(Trigger::tick_by_tick, m.req_id, &script_.ticks)) {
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
                   TickSubscription{m.req_id, listing->symbol, tick_type, m.ignore_size, {}});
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
    if (scripted(Trigger::cancel_tick_by_tick, m.req_id)) {
        return;
    }
    if (!ticks_.contains(m.req_id)) {
        send_error(m.req_id, 300, fmt::format("Can't find EId with tickerId:{}", m.req_id));
        return;
    }
    end_ticks(m.req_id, "cancelled");
}

void GatewaySession::send_rows(DepthSubscription& sub, std::span<const RowChange> rows) {
    const auto flood_count = config_.flood_count;
    for (const auto& r : rows) {
        if (sub.flood && flood_count != 0 && sub.made >= flood_count) {
            return;
        }
        send(ib::encode(ib::MarketDepthL2{
                 sub.req_id, r.position, std::string(venue_code(r.row.venue)),
                 static_cast<std::int32_t>(r.op), static_cast<std::int32_t>(r.side),
                 price_of(r.row.price_ticks), static_cast<double>(r.row.size), sub.smart}),
             sub.sent.get());
        ++sub.made;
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
    if (state_ != State::ready || ending_ || outage_ || paused()) {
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
    const auto fault = depth_fault(config_, before, sub.live_changes);
    if (fault == DepthFault::halt) {
        log::info(kTarget, "Client {}: halting depth {} after {} changes", *client_id_, req_id,
                  sub.live_changes);
        send_error(req_id, 316, text::depth_halted);
        end_depth(req_id, "halted (316)");
        check_connectivity();
        return;
    }
    if (fault == DepthFault::reset) {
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
    count_pauses(rows.size());
    check_connectivity();
}

void GatewaySession::on_trade(std::int32_t req_id, const TradePrint& trade) {
    if (state_ != State::ready || ending_ || outage_ || paused()) {
        return;
    }
    const auto it = ticks_.find(req_id);
    if (it == ticks_.end()) {
        if (const auto md = market_data_.find(req_id); md != market_data_.end()) {
            send_trade_ticks(md->second, trade);
        }
        return;
    }
    send(ib::encode(ib::TickByTickLast{req_id,
                                       it->second.tick_type,
                                       trade.time,
                                       price_of(trade.price_ticks),
                                       static_cast<double>(trade.size),
                                       0,
                                       std::string(trade.exchange),
                                       {}}),
         it->second.sent.get());
    check_connectivity();
}

void GatewaySession::on_touch(std::int32_t req_id, const Touch& touch) {
    if (state_ != State::ready || ending_ || outage_ || paused()) {
        return;
    }
    if (const auto md = market_data_.find(req_id); md != market_data_.end()) {
        send_touch_ticks(md->second, touch);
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
            send(ib::encode(ib::TickByTickBidAsk{
                     req_id, now, price_of(touch.bid_ticks), price_of(touch.ask_ticks),
                     static_cast<double>(touch.bid_size), static_cast<double>(touch.ask_size), 0}),
                 sub.sent.get());
        }
    } else {
        const bool changed =
            !sub.last_touch || sub.last_touch->bid_ticks + sub.last_touch->ask_ticks !=
                                   touch.bid_ticks + touch.ask_ticks;
        if (changed) {
            // One division from whole half-cents gives the double nearest the decimal midpoint.
            const double mid = static_cast<double>(touch.bid_ticks + touch.ask_ticks) / 200.0;
            send(ib::encode(ib::TickByTickMidPoint{req_id, now, mid}), sub.sent.get());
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
    auto& sub = it->second;
    // Every row frame is one change the client applies, the first rows and the rows resent
    // after a reset included, so this is the number a client's change count can be held to.
    ended_.push_back({std::move(sub.sent),
                      fmt::format("Client {}: depth {} of {} ended ({})",
                                  client_id_ ? *client_id_ : -1, req_id, sub.symbol, reason),
                      "depth changes"});
    if (!sub.flood) {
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
    auto& sub = it->second;
    const bool trades = sub.tick_type <= 2;
    const std::string_view what = trades ? "trades" : "quotes";
    ended_.push_back({std::move(sub.sent),
                      fmt::format("Client {}: {} {} of {} ended ({})",
                                  client_id_ ? *client_id_ : -1, what, req_id, sub.symbol, reason),
                      what});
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
    while (!market_data_.empty()) {
        end_market_data_subscription(market_data_.begin()->first, reason);
    }
}

bool GatewaySession::flooding() const noexcept {
    if (state_ != State::ready || ending_ || outage_) {
        return false;
    }
    return std::any_of(depth_.begin(), depth_.end(), [](const auto& entry) {
        return entry.second.flood && !entry.second.flood->done;
    });
}

void GatewaySession::flood(std::size_t bytes) {
    for (int steps = 0; steps < kFloodStepsPerCall && out_.size() < bytes && flooding(); ++steps) {
        // Round robin, so that one flood does not starve another of the same client. A step may
        // halt its subscription, so the next one is looked up afresh.
        for (auto it = depth_.begin(); it != depth_.end();) {
            const auto req_id = it->first;
            if (it->second.flood && !it->second.flood->done) {
                flood_step(it->second);
            }
            it = depth_.upper_bound(req_id);
        }
    }
}

void GatewaySession::flood_step(DepthSubscription& sub) {
    const auto count = config_.flood_count;
    if (count != 0 && sub.made >= count) {
        sub.flood->done = true;
        log::info(kTarget, "Client {}: flood of depth {} done after {} changes", *client_id_,
                  sub.req_id, sub.made);
        return;
    }
    const auto req_id = sub.req_id;
    const std::function<void(std::span<const RowChange>)> on_rows =
        [this, req_id](std::span<const RowChange> rows) { on_depth(req_id, rows); };
    sub.flood->step(sub.rows, on_rows);
}

}  // namespace tavrin::sim
