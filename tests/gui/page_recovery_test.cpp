// When the page's web process ends: reload, unless it ended soon after the last reload.
#include "page_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace tavrin::gui {
namespace {

using namespace std::chrono_literals;

// One thing that happens to the page: its web process ends, or (no end) the user presses Reload.
struct Step {
    // Offset from the start of the case, not from the step before, so the gap that matters is the
    // difference between two steps.
    std::chrono::milliseconds at;
    std::optional<WebProcessEnd> end;
    // Must be set whenever `end` is, because the loop dereferences it unchecked; a Reload step
    // leaves it empty, as there is no decision to compare.
    std::optional<PageAction> expected;
};

constexpr auto crash = WebProcessEnd::crashed;
constexpr auto memory = WebProcessEnd::exceeded_memory_limit;
constexpr auto request = WebProcessEnd::ended_on_request;
constexpr auto reload = PageAction::reload;
constexpr auto give_up = PageAction::give_up;

TEST(PageRecovery, ReloadsUnlessThePageDiesAgainSoonAfterItsLastReload) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // The limit itself counts as recovered: 29,999 ms after a reload gives up, 30,000 ms reloads.
    // In the requested-end case the crash at 400 ms gives up because of the crash reload at 200
    // ms, not the requested one at 300 ms. In the last case the Reload at 10,000 ms puts the crash
    // at 40,000 ms exactly 30,000 ms later, so it reloads.
    const std::vector<Case> cases = {
        {"a first crash reloads", {{0ms, crash, reload}}},
        {"a second crash within 30 s gives up", {{0ms, crash, reload}, {29'999ms, crash, give_up}}},
        {"a page that lived 30 s had recovered",
         {{0ms, crash, reload}, {30'000ms, crash, reload}, {60'000ms, memory, reload}}},
        {"the window runs from the last reload, not the first crash",
         {{0ms, crash, reload}, {40'000ms, crash, reload}, {50'000ms, crash, give_up}}},
        {"the memory limit counts as a crash", {{0ms, memory, reload}, {1'000ms, crash, give_up}}},
        {"an end asked for reloads and counts for nothing",
         {{0ms, request, reload},
          {100ms, request, reload},
          {200ms, crash, reload},
          {300ms, request, reload},
          {400ms, crash, give_up}}},
        {"the user's Reload starts a new window",
         {{0ms, crash, reload},
          {1'000ms, crash, give_up},
          {5'000ms, std::nullopt, std::nullopt},
          {6'000ms, crash, give_up},
          {10'000ms, std::nullopt, std::nullopt},
          {40'000ms, crash, reload}}},
    };
    for (const auto& c : cases) {
        // A new object for each case, so no earlier reload carries over into the next one.
        PageRecovery recovery;
        // Times are passed in, so the test never waits; starting at 1 h keeps the first step apart
        // from a default, zero time point.
        const PageRecovery::Clock::time_point start{1h};
        for (const auto& step : c.steps) {
            if (!step.end) {
                recovery.on_user_reload(start + step.at);
                continue;
            }
            EXPECT_EQ(recovery.on_end(*step.end, start + step.at), *step.expected)
                << c.what << " at " << step.at.count() << " ms";
        }
    }
}

TEST(PageRecovery, TheWindowSaysWhatHappenedAndWhatToDo) {
    EXPECT_EQ(page_lost_text(WebProcessEnd::crashed),
              "The page stopped twice within 30 s: its web process crashed or was killed. The "
              "feed keeps running. Press Reload to try again; if the page keeps stopping, "
              "restart Quillmark.");
    EXPECT_EQ(describe(WebProcessEnd::exceeded_memory_limit),
              "was ended by WebKit for using too much memory");
}

}  // namespace
}  // namespace tavrin::gui
