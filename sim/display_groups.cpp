/*
 * Keeps the text each group shows and one flat list of followers across all groups. show() stores
 * the new text, calls the group's followers before it returns, and latches told_, which
 * take_told() reads and clears.
 */
#include "display_groups.hpp"

#include <algorithm>
#include <utility>

namespace tavrin::sim {

const std::string& DisplayGroups::shows(int group) const {
    static const std::string none;
    return valid(group) ? shows_[group - 1] : none;
}

void DisplayGroups::follow(GroupWatcher& watcher, std::int32_t req_id, int group) {
    // Following again moves the request to the new group, so a watcher and request id never have
    // two entries.
    unfollow(watcher, req_id);
    followers_.push_back({&watcher, req_id, group});
}

void DisplayGroups::unfollow(const GroupWatcher& watcher, std::int32_t req_id) {
    std::erase_if(followers_,
                  [&](const Follower& f) { return f.watcher == &watcher && f.req_id == req_id; });
}

void DisplayGroups::unfollow_all(const GroupWatcher& watcher) {
    std::erase_if(followers_, [&](const Follower& f) { return f.watcher == &watcher; });
}

std::size_t DisplayGroups::show(int group, std::string contract_info, const GroupWatcher* from) {
    if (!valid(group)) {
        return 0;
    }
    shows_[group - 1] = std::move(contract_info);
    std::size_t told = 0;
    // A watcher told may follow or unfollow in turn; the list is walked as it was.
    const auto followers = followers_;
    for (const auto& f : followers) {
        if (f.group == group && f.watcher != from) {
            f.watcher->on_group(f.req_id, shows_[group - 1]);
            ++told;
        }
    }
    // A later show() that tells nobody must not wipe out news still waiting for take_told().
    told_ = told_ || told > 0;
    return told;
}

bool DisplayGroups::take_told() noexcept {
    return std::exchange(told_, false);
}

}  // namespace tavrin::sim
