// The session's market data (reqMktData): the symbol's top of book and its day, told as ticks
// that agree with the market's own trades and book, and the pauses of that data: trading halts,
// a market data farm outage and a competing session.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "answers.hpp"
#include "log.hpp"
#include "session.hpp"

namespace tavrin::sim {

namespace ib = tavrin::ibkr;

namespace {

constexpr std::string_view kTarget = "tavrin_sim";

// Tick types: bid size 0, bid 1, ask 2, ask size 3, last 4, last size 5, high 6, low 7,
// volume 8, close 9; RTVolume 48, halted 49.
enum Tick : std::int32_t {
    bid_size = 0,
    bid = 1,
    ask = 2,
    ask_size = 3,
    last = 4,
    last_size = 5,
    high = 6,
    low = 7,
    volume = 8,
    close = 9,
    rt_volume = 48,
    halted = 49,
};

// The delayed tick type of a live one (66 delayed bid ... 75 delayed close).
std::int32_t delayed_type(std::int32_t live) {
    // Maps each price, size, volume and close type to its delayed number. RTVolume and halted have
    // no case here, so the default hands them back unchanged.
    switch (live) {
        case bid:
            return 66;
        case ask:
            return 67;
        case last:
            return 68;
        case bid_size:
            return 69;
        case ask_size:
            return 70;
        case last_size:
            return 71;
        case high:
            return 72;
        case low:
            return 73;
        case volume:
            return 74;
        case close:
            return 75;
        default:
            return live;
    }
}

// US stocks: the volume ticks count lots of 100 shares.
double lots(std::int64_t shares) {
    // Integer division drops the odd shares before the conversion to double: 250 shares are 2
    // lots, 99 shares are 0. send_trade_ticks compares volume / 100 in the same way, so a volume
    // tick goes out exactly when this result changes.
    const std::int64_t whole_lots = shares / 100;
    return static_cast<double>(whole_lots);
}

// RTVolume: "price;size;time ms;total volume;VWAP;single trade", the total in the volume tick's
// lots and the VWAP over every trade of the day.
std::string rt_volume_text(const DayFigures& day) {
    // Wall-clock time, because the client reads milliseconds since the epoch and the session's own
    // steady clock has no such meaning. It is the time at which the text is built, not the trade's
    // own.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The first division gives the average price in ticks, the second turns hundredths into whole
    // units: a notional of 401200 over 400 shares is 1003 ticks, so 10.03. A day without volume
    // gives 0 instead of dividing by zero.
    const double vwap =
        day.volume > 0 ? day.notional / static_cast<double>(day.volume) / 100.0 : 0.0;
    return fmt::format("{};{};{};{};{:.8f};false", price_of(day.last), day.last_size, ms,
                       day.volume / 100, vwap);
}

constexpr std::string_view competing_text = "No market data during competing live session";
constexpr std::string_view farm_broken_text = "Market data farm connection is broken:usfarm";
constexpr std::string_view farm_ok_text = "Market data farm connection is OK:usfarm";

// The refusal code comes from the configuration, so a code without a text of its own still gets a
// general message that names it.
std::string market_data_refusal(std::int32_t code) {
    switch (code) {
        case 354:
            return "Requested market data is not subscribed.";
        case 10089:
            return "Requested market data requires additional subscription for API. See link in "
                   "'Market Data Connections' dialog for more details.";
        case 10168:
            return "Requested market data is not subscribed. Delayed market data is not enabled.";
        case 101:
            return "Max number of tickers has been reached.";
        default:
            return fmt::format("Market data request refused (code {})", code);
    }
}

}  // namespace

// Only remembers the choice. It is read when a later reqMktData meets a configured refusal;
// subscriptions that already exist keep the live or delayed types they began with.
void GatewaySession::handle(const ib::ReqMarketDataType& m) {
    log::info(kTarget, "Client {}: reqMarketDataType {}", *client_id_, m.market_data_type);
    market_data_type_ = m.market_data_type;
}

// The checks run from the request's own form to what the gateway allows, and each failed one
// answers and returns before anything is stored, so a refused request leaves nothing to undo. A
// request that passes gets its parameters, its data type, then every figure, and only after that
// is it joined to the live feeds.
void GatewaySession::handle(const ib::ReqMktData& m) {
    const auto& c = m.contract;
    log::info(kTarget, "Client {}: reqMktData {} for {} {} {} generic={} snapshot={}", *client_id_,
              m.req_id, c.symbol, c.sec_type, c.exchange, m.generic_tick_list, m.snapshot);
    if (config_.script) {
        // A scripted gateway says only what its script says.
        return;
    }
    // The subscription that already holds this id is left running; only the new request is turned
    // down.
    if (market_data_.contains(m.req_id)) {
        send_error(m.req_id, 102, text::duplicate_id);
        return;
    }
    if (m.snapshot && !m.generic_tick_list.empty()) {
        send_error(m.req_id, 414,
                   "Snapshot market data subscription is not applicable to generic ticks");
        return;
    }
    const Listing* listing = listing_for(m.req_id, c);
    // listing_for has already answered the client with 200, so no second error is sent.
    if (listing == nullptr) {
        return;
    }
    bool delayed = false;
    if (const auto code = config_.refuse_market_data_code) {
        // Delayed data is served only to a client that said it takes it.
        const bool takes_delayed = market_data_type_ == 3 || market_data_type_ == 4;
        // Only code 10167 can lead to delayed data. With 10167 and type 3 the request goes on with
        // a notice; with 10167 and type 1 it is refused as 10168; with 354 it is refused as 354
        // whatever type was asked for.
        if (*code != 10167 || !takes_delayed) {
            const auto refusal = *code == 10167 ? 10168 : *code;
            send_error(m.req_id, refusal, market_data_refusal(refusal));
            return;
        }
        send_error(m.req_id, 10167,
                   "Requested market data is not subscribed. Displaying delayed market data.");
        delayed = true;
    }
    MarketDataSubscription sub;
    sub.req_id = m.req_id;
    sub.listing = listing;
    sub.delayed = delayed;
    // Generic tick 233 asks for RTVolume, which is dropped for a delayed subscriber even when it
    // was requested.
    sub.rt_volume = !delayed && m.generic_tick_list.find("233") != std::string::npos;
    // These two frames carry no tally, so the count logged when the subscription ends holds only
    // its ticks.
    send(ib::encode(ib::TickReqParams{m.req_id, 0.01, "9c0001", 3}));
    send(ib::encode(ib::MarketDataType{m.req_id, delayed ? 3 : 1}));
    // The figures are sent from the stored subscription, not the local one, because send_figures
    // records in it the day and touch that later ticks are compared with. A map's elements stay in
    // place, so the reference holds while other ids come and go.
    auto& stored = market_data_.emplace(m.req_id, std::move(sub)).first->second;
    send_figures(stored);
    // A snapshot is stored only to share the figures and the logged ending with lasting
    // subscriptions. It ends here, before the feeds are watched, so no live tick can follow the
    // end marker.
    if (m.snapshot) {
        send(ib::encode(ib::TickSnapshotEnd{m.req_id}));
        end_market_data_subscription(m.req_id, "snapshot");
        return;
    }
    // Watching starts after the figures went out, so the first live change finds a day and a touch
    // to be compared with. Trades come back through on_trade and quotes through on_touch, both
    // under this request id.
    markets_.watch(*listing, MarketFeed::trades, this, m.req_id);
    markets_.watch(*listing, MarketFeed::quotes, this, m.req_id);
}

void GatewaySession::handle(const ib::CancelMktData& m) {
    log::info(kTarget, "Client {}: cancelMktData {}", *client_id_, m.req_id);
    if (!market_data_.contains(m.req_id)) {
        send_error(m.req_id, 300, fmt::format("Can't find EId with tickerId:{}", m.req_id));
        return;
    }
    end_market_data_subscription(m.req_id, "cancelled");
}

// An unknown id is ignored, so callers need not check first. req_id is taken by value, which
// matters to end_market_data: it passes the key of the very entry erased here.
void GatewaySession::end_market_data_subscription(std::int32_t req_id, std::string_view reason) {
    const auto it = market_data_.find(req_id);
    if (it == market_data_.end()) {
        return;
    }
    auto& sub = it->second;
    // Frames of this stream may still wait in the outbox. Moving the unique_ptr keeps the tally at
    // the same address, so they can still be counted after the subscription is gone. The id -1
    // stands in the log when the client has none.
    ended_.push_back(
        {std::move(sub.sent),
         fmt::format("Client {}: market data {} of {} ended ({})", client_id_ ? *client_id_ : -1,
                     req_id, sub.listing->symbol, reason),
         "ticks"});
    markets_.unwatch(sub.listing->symbol, MarketFeed::trades, this, req_id);
    markets_.unwatch(sub.listing->symbol, MarketFeed::quotes, this, req_id);
    // Last, because sub refers into this entry and the unwatch calls above still read its listing.
    market_data_.erase(it);
}

// Sets the subscriber's baseline anew from the market and sends all of it, whatever was sent
// before. A new subscriber and one that missed data during a pause therefore take the same path.
void GatewaySession::send_figures(MarketDataSubscription& sub) {
    const Market& market = markets_.market(*sub.listing);
    sub.day = market.day();
    // With no remembered touch, send_touch_ticks takes this as the first one and sends both sides
    // even if neither has changed.
    sub.touch.reset();
    send_touch_ticks(sub, touch_of(market));
    const auto id = sub.req_id;
    const auto type = [&sub](std::int32_t live) { return sub.delayed ? delayed_type(live) : live; };
    const DayFigures& day = sub.day;
    // Before the day's first trade there is no last, high or low to tell; volume and previous
    // close are sent regardless.
    if (day.trades > 0) {
        send(ib::encode(ib::TickPrice{id, type(Tick::last), price_of(day.last),
                                      static_cast<double>(day.last_size), 0}),
             sub.sent.get());
        send(
            ib::encode(ib::TickSize{id, type(Tick::last_size), static_cast<double>(day.last_size)}),
            sub.sent.get());
        send(ib::encode(ib::TickPrice{id, type(Tick::high), price_of(day.high), 0, 0}),
             sub.sent.get());
        send(ib::encode(ib::TickPrice{id, type(Tick::low), price_of(day.low), 0, 0}),
             sub.sent.get());
    }
    send(ib::encode(ib::TickSize{id, type(Tick::volume), lots(day.volume)}), sub.sent.get());
    send(ib::encode(ib::TickPrice{id, type(Tick::close), price_of(day.previous_close), 0, 0}),
         sub.sent.get());
    const bool halted_now = std::any_of(pauses_.begin(), pauses_.end(), [](const PauseSchedule& p) {
        return p.active() && p.kind() == PauseKind::trading_halt;
    });
    // The halted state is sent every time, 0 included, so a subscriber that joins during a halt
    // learns of it. It keeps its live type for delayed subscribers too.
    send(ib::encode(ib::TickGeneric{id, Tick::halted,
                                    halted_now ? static_cast<double>(config_.halt_kind) : 0.0}),
         sub.sent.get());
    if (sub.rt_volume && day.trades > 0) {
        send(ib::encode(ib::TickString{id, Tick::rt_volume, rt_volume_text(day)}), sub.sent.get());
    }
}

// Adds the trade to the subscriber's own copy of the day and sends what that changed. The copy,
// not the market's day, is the measure, because trades that arrive during a pause are dropped in
// on_trade; the copy stays behind until send_figures replaces it.
void GatewaySession::send_trade_ticks(MarketDataSubscription& sub, const TradePrint& trade) {
    const DayFigures before = sub.day;
    add_trade(sub.day, trade);
    const auto id = sub.req_id;
    const auto type = [&sub](std::int32_t live) { return sub.delayed ? delayed_type(live) : live; };
    const DayFigures& day = sub.day;
    send(ib::encode(ib::TickPrice{id, type(Tick::last), price_of(trade.price_ticks),
                                  static_cast<double>(trade.size), 0}),
         sub.sent.get());
    send(ib::encode(ib::TickSize{id, type(Tick::last_size), static_cast<double>(trade.size)}),
         sub.sent.get());
    // The first trade sets both high and low, so both are sent without a comparison: the values
    // from before it belong to no trade.
    if (before.trades == 0 || day.high != before.high) {
        send(ib::encode(ib::TickPrice{id, type(Tick::high), price_of(day.high), 0, 0}),
             sub.sent.get());
    }
    if (before.trades == 0 || day.low != before.low) {
        send(ib::encode(ib::TickPrice{id, type(Tick::low), price_of(day.low), 0, 0}),
             sub.sent.get());
    }
    // Sent only when the whole lots change. From 150 shares a trade of 40 makes 190, still 1 lot,
    // and sends nothing; a further 20 makes 210, and 2 lots are sent.
    if (day.volume / 100 != before.volume / 100) {
        send(ib::encode(ib::TickSize{id, type(Tick::volume), lots(day.volume)}), sub.sent.get());
    }
    if (sub.rt_volume) {
        send(ib::encode(ib::TickString{id, Tick::rt_volume, rt_volume_text(day)}), sub.sent.get());
    }
}

// Each side is compared on its own, and a change in either its price or its size sends both of its
// ticks. If only the bid size falls from 300 to 200, the bid price and bid size go out and nothing
// is sent for the ask.
void GatewaySession::send_touch_ticks(MarketDataSubscription& sub, const Touch& touch) {
    const auto id = sub.req_id;
    const auto type = [&sub](std::int32_t live) { return sub.delayed ? delayed_type(live) : live; };
    // The empty Touch merely fills the place when nothing was sent yet; `first` then decides, so
    // its values are never taken for a real quote.
    const auto was = sub.touch.value_or(Touch{});
    const bool first = !sub.touch;
    if (first || touch.bid_ticks != was.bid_ticks || touch.bid_size != was.bid_size) {
        send(ib::encode(ib::TickPrice{id, type(Tick::bid), price_of(touch.bid_ticks),
                                      static_cast<double>(touch.bid_size), 1}),
             sub.sent.get());
        send(
            ib::encode(ib::TickSize{id, type(Tick::bid_size), static_cast<double>(touch.bid_size)}),
            sub.sent.get());
    }
    if (first || touch.ask_ticks != was.ask_ticks || touch.ask_size != was.ask_size) {
        send(ib::encode(ib::TickPrice{id, type(Tick::ask), price_of(touch.ask_ticks),
                                      static_cast<double>(touch.ask_size), 1}),
             sub.sent.get());
        send(
            ib::encode(ib::TickSize{id, type(Tick::ask_size), static_cast<double>(touch.ask_size)}),
            sub.sent.get());
    }
    sub.touch = touch;
}

// on_depth, on_trade and on_touch drop their data while this is true. The notices and halted ticks
// of a pause are sent directly and so still pass.
bool GatewaySession::paused() const noexcept {
    return std::any_of(pauses_.begin(), pauses_.end(),
                       [](const PauseSchedule& p) { return p.active(); });
}

void GatewaySession::count_pauses(std::uint64_t changes) {
    // Each schedule is given the changes even when an earlier one has just begun its pause, so one
    // call can begin several. on_depth returns early during a pause and does not get here, so
    // changes it drops then are not counted.
    for (auto& pause : pauses_) {
        if (pause.count(changes)) {
            begin_pause(pause.kind());
        }
    }
}

void GatewaySession::begin_pause(PauseKind kind) {
    switch (kind) {
        case PauseKind::trading_halt: {
            log::info(kTarget, "Client {}: trading halted ({} ms)", *client_id_,
                      config_.trading_halt_for.count());
            // The halt is the exchange's: the market of every symbol this client watches stands
            // still, and the market data says so.
            for (const auto& [req_id, sub] : depth_) {
                // held_ records what was halted, so the market is resumed even if its depth
                // subscription is cancelled during the halt. There is one entry per subscription:
                // a symbol subscribed twice is halted twice here and resumed twice in end_pause.
                if (const Listing* listing = find_listing(sub.symbol)) {
                    markets_.halt(*listing);
                    held_.push_back(sub.symbol);
                }
            }
            for (auto& [req_id, sub] : market_data_) {
                send(ib::encode(ib::TickGeneric{req_id, Tick::halted,
                                                static_cast<double>(config_.halt_kind)}),
                     sub.sent.get());
                // What the client was told, which stands still until the halt ends.
                const DayFigures& day = sub.day;
                // The VWAP is worked out as in rt_volume_text, so the logged figures can be set
                // against the last ticks the client received.
                log::info(
                    kTarget,
                    "Client {}: {} at the halt: last {:.4f}, previous close {:.4f}, "
                    "volume {} shares ({} lots), VWAP {:.8f}, low {:.4f}, high {:.4f}",
                    *client_id_, sub.listing->symbol, price_of(day.last),
                    price_of(day.previous_close), day.volume, day.volume / 100,
                    day.volume > 0 ? day.notional / static_cast<double>(day.volume) / 100.0 : 0.0,
                    price_of(day.low), price_of(day.high));
            }
            break;
        }
        case PauseKind::farm_outage:
            log::info(kTarget, "Client {}: market data farm broken ({} ms)", *client_id_,
                      config_.farm_outage_for.count());
            // The id -1 marks a notice that belongs to no request.
            send_error(-1, 2103, farm_broken_text);
            break;
        case PauseKind::competing_session:
            log::info(kTarget, "Client {}: competing live session ({} ms)", *client_id_,
                      config_.competing_session_for.count());
            // Without market-data subscriptions the client gets one general notice; with three of
            // them it gets three, each under its own request id.
            if (market_data_.empty()) {
                send_error(-1, 10197, competing_text);
            }
            for (const auto& [req_id, sub] : market_data_) {
                send_error(req_id, 10197, competing_text);
            }
            break;
    }
}

void GatewaySession::end_pause(PauseKind kind) {
    switch (kind) {
        case PauseKind::trading_halt:
            log::info(kTarget, "Client {}: trading resumes", *client_id_);
            // The list is emptied as it is taken, so the next halt starts from none and no symbol
            // is resumed again for this one. The markets are released before refresh_streams reads
            // them.
            for (const auto& symbol : std::exchange(held_, {})) {
                markets_.resume(symbol);
            }
            for (auto& [req_id, sub] : market_data_) {
                send(ib::encode(ib::TickGeneric{req_id, Tick::halted, 0.0}), sub.sent.get());
            }
            // The market's step in which the halt began went on after it; what the client did
            // not hear of it comes now.
            refresh_streams();
            break;
        case PauseKind::farm_outage:
            log::info(kTarget, "Client {}: market data farm OK again", *client_id_);
            send_error(-1, 2104, farm_ok_text);
            refresh_streams();
            break;
        case PauseKind::competing_session:
            // No notice of its own tells the client that this pause is over; it sees the resets
            // and fresh figures that refresh_streams sends.
            log::info(kTarget, "Client {}: the competing session has ended", *client_id_);
            refresh_streams();
            break;
    }
}

// Brings depth and market data up to the market's present state. Tick-by-tick subscriptions get
// nothing here, so the trades they missed during a pause are not sent later.
void GatewaySession::refresh_streams() {
    for (auto& [req_id, sub] : depth_) {
        // A flood has its own market, so rows taken from the shared one would not fit it.
        if (sub.flood) {
            continue;
        }
        const Listing* listing = find_listing(sub.symbol);
        if (listing == nullptr) {
            continue;
        }
        // The 317 must come before the rows, since it tells the client to drop the ones it holds.
        send_error(req_id, 317, text::depth_reset);
        // The kept copy is emptied along with the client's, because send_rows applies each row to
        // it again; otherwise the new rows would be added to the old ones.
        if (sub.client_rows) {
            *sub.client_rows = {};
        }
        // scratch_ is shared with the other snapshots of this session, so it is cleared before
        // use.
        scratch_.clear();
        snapshot(markets_.market(*listing), sub.rows, scratch_);
        // These rows count in `made` and in the tally, as the client applies them, but not in
        // live_changes, so a refresh does not bring the next reset or halt closer.
        send_rows(sub, scratch_);
    }
    for (auto& [req_id, sub] : market_data_) {
        send_figures(sub);
    }
}

}  // namespace tavrin::sim
