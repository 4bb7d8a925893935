#include "event_outbox.hpp"

#include <algorithm>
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
    if (!page_ready_ || batch_out_ || wake_arranged_) {
        return false;
    }
    wake_arranged_ = true;
    return true;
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
