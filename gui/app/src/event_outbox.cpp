#include "event_outbox.hpp"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "events.hpp"

namespace tavrin::gui {

bool EventOutbox::push(std::string_view event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    if (events::delivery_of(event) == events::Delivery::newest_only) {
        // At most one such entry waits, so the newer one takes the place in the order where it
        // was emitted, not where the one it replaces was.
        auto older = std::find_if(waiting_.begin(), waiting_.end(),
                                  [&](const Entry& e) { return e.event == event; });
        if (older != waiting_.end()) {
            waiting_.erase(older);
        }
    }
    waiting_.push_back({std::string(event), std::move(payload_json)});
    if (event == events::trade_update && ++trades_waiting_ > events::tape_rows + 1) {
        let_oldest_trade_go();
    }
    if (!page_ready_ || batch_out_ || wake_arranged_) {
        return false;
    }
    wake_arranged_ = true;
    return true;
}

namespace {

// A trade's payload as written by the native side: {"time":…,"price":number or null,…}.
bool has_price(const std::string& payload_json) {
    const auto trade = nlohmann::json::parse(payload_json, nullptr, false);
    return trade.is_object() && trade.contains("price") && trade["price"].is_number();
}

}  // namespace

void EventOutbox::let_oldest_trade_go() {
    // The oldest waiting trade is the one to colour against (or, before the first one is let
    // go, the oldest of all); the second is the oldest the tape would still show, about to leave.
    const auto is_trade = [](const Entry& e) { return e.event == events::trade_update; };
    const auto first = std::find_if(waiting_.begin(), waiting_.end(), is_trade);
    const auto second = std::find_if(std::next(first), waiting_.end(), is_trade);
    const auto priced = [](Entry& e) {
        if (e.priced < 0) {
            e.priced = has_price(e.payload_json) ? 1 : 0;
        }
        return e.priced == 1;
    };
    // The newer of the two with a price is what the next kept row is coloured against.
    waiting_.erase(priced(*second) || !priced(*first) ? first : second);
    --trades_waiting_;
}

std::optional<std::string> EventOutbox::take() {
    std::deque<Entry> batch;
    {
        std::lock_guard lock(mutex_);
        wake_arranged_ = false;
        if (!page_ready_ || batch_out_ || waiting_.empty()) {
            return std::nullopt;
        }
        batch.swap(waiting_);
        trades_waiting_ = 0;
        batch_out_ = true;
    }
    std::size_t size = 2;
    for (const auto& e : batch) {
        size += e.event.size() + e.payload_json.size() + 8;
    }
    std::string text;
    text.reserve(size);
    text += '[';
    for (const auto& e : batch) {
        if (text.size() > 1) {
            text += ',';
        }
        text += '[';
        text += nlohmann::json(e.event).dump();
        text += ',';
        text += e.payload_json;
        text += ']';
    }
    text += ']';
    return text;
}

bool EventOutbox::page_ready() {
    std::lock_guard lock(mutex_);
    page_ready_ = true;
    return !batch_out_ && !waiting_.empty();
}

void EventOutbox::page_loading() {
    std::lock_guard lock(mutex_);
    page_ready_ = false;
}

bool EventOutbox::delivered() {
    std::lock_guard lock(mutex_);
    batch_out_ = false;
    return page_ready_ && !waiting_.empty();
}

}  // namespace tavrin::gui
