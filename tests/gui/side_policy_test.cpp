// The pure rules of symbol search and colour-group linking, as tables of events and outcomes.
#include "side_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::gui {
namespace {

using namespace std::chrono_literals;
using Clock = SearchPacing::Clock;
const Clock::time_point t0 = Clock::time_point{} + 1h;

// One step: at `at`, either the box holds `typed`, or (typed null) time is looked at. `sent` is
// what goes out then, empty for nothing.
struct Step {
    std::chrono::milliseconds at;
    const char* typed;
    std::string sent;
};

TEST(SearchPacing, WaitsForAPauseAndKeepsASecondBetweenSearches) {
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"typing, then a pause",
         {{0ms, "Q", ""}, {100ms, "QU", ""}, {399ms, nullptr, ""}, {400ms, nullptr, "QU"}}},
        {"more typing within the gateway's second (and a tenth) waits for it",
         {{0ms, "Q", ""},
          {300ms, nullptr, "Q"},
          {400ms, "QU", ""},
          {700ms, nullptr, ""},
          {1399ms, nullptr, ""},
          {1400ms, nullptr, "QU"}}},
        {"the box back to what was asked asks nothing",
         {{0ms, "QU", ""},
          {300ms, nullptr, "QU"},
          {400ms, "QUI", ""},
          {500ms, "QU", ""},
          {2000ms, nullptr, ""}}},
        {"an emptied box asks nothing", {{0ms, "Q", ""}, {100ms, "", ""}, {2000ms, nullptr, ""}}},
    };
    for (const auto& [what, steps] : cases) {
        SCOPED_TRACE(what);
        SearchPacing pacing;
        for (const auto& step : steps) {
            const auto now = t0 + step.at;
            if (step.typed != nullptr) {
                pacing.typed(step.typed, now);
            }
            const auto due = pacing.due(now);
            EXPECT_EQ(due ? due->pattern : std::string(), step.sent) << step.at.count() << " ms";
        }
    }
}

TEST(SearchPacing, OnlyTheNewestAnswerIsShown) {
    SearchPacing pacing;
    pacing.typed("Q", t0);
    const auto first = pacing.due(t0 + 300ms).value();
    EXPECT_TRUE(pacing.current(first.id));
    pacing.typed("QU", t0 + 400ms);
    // The box moved on: the answer on its way is for text no longer there.
    EXPECT_FALSE(pacing.current(first.id));
    const auto second = pacing.due(t0 + 1400ms).value();
    EXPECT_EQ(second.pattern, "QU");
    EXPECT_FALSE(pacing.current(first.id));
    EXPECT_TRUE(pacing.current(second.id));
    pacing.typed("", t0 + 1500ms);
    EXPECT_FALSE(pacing.current(second.id));
    EXPECT_EQ(pacing.deadline(), std::nullopt);
}

// A search that had to wait for a connection counts its second from when it went out.
TEST(SearchPacing, TheSecondCountsFromWhenTheSearchWentOut) {
    SearchPacing pacing;
    pacing.typed("T", t0);
    ASSERT_TRUE(pacing.due(t0 + 300ms));
    pacing.went_out(t0 + 900ms);
    pacing.typed("TW", t0 + 1000ms);
    EXPECT_EQ(pacing.deadline(), t0 + 2000ms);
}

// What the group shows in turn, and whether the feed switches. 0 stands for "no single contract".
TEST(LinkFollow, FollowsNewsOnlyAndNeverBouncesBack) {
    struct Event {
        enum Kind { heard, viewer_set, relinked } kind;
        std::int64_t con_id;
        bool follows;
    };
    using E = Event;
    const std::vector<std::pair<const char*, std::vector<Event>>> cases = {
        {"the group's contract at linking is followed, the same again on a new subscription not",
         {{E::heard, 1, true}, {E::heard, 1, false}, {E::heard, 2, true}}},
        {"what the viewer set is not followed when the gateway echoes it",
         {{E::heard, 1, true},
          {E::viewer_set, 3, false},
          {E::heard, 3, false},
          {E::heard, 1, true}}},
        {"an update that did not take: the old contract heard again on resubscribing stays",
         {{E::heard, 1, true}, {E::viewer_set, 3, false}, {E::heard, 1, false}}},
        {"an empty selection is nothing to follow, what comes after it is",
         {{E::heard, 1, true}, {E::heard, 0, false}, {E::heard, 1, true}}},
        {"another group: its contract is followed even when heard in the last",
         {{E::heard, 1, true},
          {E::viewer_set, 1, false},
          {E::relinked, 0, false},
          {E::heard, 1, true}}},
    };
    for (const auto& [what, events] : cases) {
        SCOPED_TRACE(what);
        LinkFollow follow;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const auto& e = events[i];
            switch (e.kind) {
                case E::heard:
                    EXPECT_EQ(follow.heard(e.con_id == 0 ? std::nullopt
                                                         : std::optional<std::int64_t>(e.con_id)),
                              e.follows)
                        << "event " << i;
                    break;
                case E::viewer_set:
                    follow.set_by_viewer(e.con_id);
                    break;
                case E::relinked:
                    follow.relinked();
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace tavrin::gui
