#pragma once
// The pure rules of the viewer's side talk with the gateway, kept apart from the connection that
// performs them so they can be tested as tables: when a symbol search may go out, and which
// contracts a linked colour group shows are changes to follow.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::gui {

// Typing asks for matching symbols once the typing pauses, and never more often than the
// gateway's pacing allows (one search a second). Only the newest search's answer is shown.
class SearchPacing {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds pause{300};
    // The gateway's second between searches, and a tenth for the time a search spends between
    // leaving here and reaching it, which is not always the same.
    static constexpr std::chrono::milliseconds interval{1100};

    struct Search {
        std::uint64_t id = 0;
        std::string pattern;
        friend bool operator==(const Search&, const Search&) = default;
    };

    // The box now holds `pattern` (an empty one asks for nothing).
    void typed(std::string pattern, Clock::time_point now);
    // When the search that waits may go; nothing when none waits.
    std::optional<Clock::time_point> deadline() const;
    // The search to send at `now`, if one is due; it counts as sent.
    std::optional<Search> due(Clock::time_point now);
    // The search that was due went out to the gateway only at `now` (a connection had to be
    // opened first, say): the pacing counts from then.
    void went_out(Clock::time_point now) { sent_at_ = now; }
    // Whether an answer to search `id` is still worth showing: the newest sent, and the box has
    // not changed since.
    bool current(std::uint64_t id) const noexcept { return id == sent_id_ && !waiting_; }

private:
    std::string typed_;
    bool waiting_ = false;
    Clock::time_point typed_at_{};
    std::optional<Clock::time_point> sent_at_;
    std::string sent_;
    std::uint64_t sent_id_ = 0;
};

// Which of a linked group's contracts the feed follows. A group's contract is followed when it
// is news: not the one heard last (a new subscription, on a new connection say, hears the
// current one again) and not the one the viewer put there itself. A group switched to anew has
// no last contract, so its current one is followed.
class LinkFollow {
public:
    // The group now shows `con_id` (nothing: no single contract). True: switch the feed to it.
    bool heard(std::optional<std::int64_t> con_id);
    // The viewer put `con_id` into the group (the user connected to it).
    void set_by_viewer(std::int64_t con_id);
    // Linked to another group, or unlinked: nothing heard yet.
    void relinked();

private:
    std::optional<std::int64_t> last_heard_;
    std::optional<std::int64_t> last_set_;
};

}  // namespace tavrin::gui
