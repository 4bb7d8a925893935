#include "side_policy.hpp"

#include <algorithm>
#include <utility>

namespace tavrin::gui {

void SearchPacing::typed(std::string pattern, Clock::time_point now) {
    typed_ = std::move(pattern);
    typed_at_ = now;
    // The box back to what was last asked: that answer stands.
    waiting_ = !typed_.empty() && !(sent_id_ > 0 && typed_ == sent_);
    if (typed_.empty()) {
        // Nothing to show; an answer still on its way is for text no longer there.
        ++sent_id_;
        sent_.clear();
    }
}

std::optional<SearchPacing::Clock::time_point> SearchPacing::deadline() const {
    if (!waiting_) {
        return std::nullopt;
    }
    auto at = typed_at_ + pause;
    if (sent_at_) {
        at = std::max(at, *sent_at_ + interval);
    }
    return at;
}

std::optional<SearchPacing::Search> SearchPacing::due(Clock::time_point now) {
    const auto at = deadline();
    if (!at || now < *at) {
        return std::nullopt;
    }
    waiting_ = false;
    sent_at_ = now;
    sent_ = typed_;
    return Search{++sent_id_, typed_};
}

bool LinkFollow::heard(std::optional<std::int64_t> con_id) {
    if (!con_id) {
        // An empty selection or a combination: nothing a depth viewer can show.
        last_heard_.reset();
        return false;
    }
    const bool news = con_id != last_heard_ && con_id != last_set_;
    last_heard_ = con_id;
    return news;
}

void LinkFollow::set_by_viewer(std::int64_t con_id) {
    // What was heard before stays: should the update not take, hearing the old contract again on
    // a new subscription is still no news.
    last_set_ = con_id;
}

void LinkFollow::relinked() {
    last_heard_.reset();
    last_set_.reset();
}

}  // namespace tavrin::gui
