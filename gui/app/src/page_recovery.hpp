#pragma once
// What the window does when the page's web process ends under it: a crash, WebKit's own memory
// limit, or the kernel's out-of-memory killer (which WebKit reports as a crash). The page is
// loaded again, which brings it back as any reload does (the state, the events held meanwhile,
// the feed's last status) while the feed runs on. A page that dies again soon after is not loaded
// over and over: the window says what happened instead.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::gui {

enum class WebProcessEnd {
    crashed,                // includes a kill from outside, such as the out-of-memory killer
    exceeded_memory_limit,  // WebKit ended it for using too much memory
    ended_on_request,       // a caller of WebKit's own API asked for it
};

enum class PageAction { reload, give_up };

// Says why the web process ended, as a clause: "crashed or was killed".
std::string_view describe(WebProcessEnd end);

// The text the window shows in place of the page once it has stopped reloading it.
std::string page_lost_text(WebProcessEnd end);

class PageRecovery {
public:
    using Clock = std::chrono::steady_clock;
    // A page that lived this long after a reload had recovered; like the feed, which counts as
    // recovered after 30 s live. A page that fails on every load dies within a second or two.
    static constexpr std::chrono::seconds crash_loop_window{30};

    // The web process ended at `now`. A crash or a memory kill within the window of the last
    // reload gives up; anything else reloads. An end asked for through the API is the program's
    // own doing, not a sign of a failing page: it reloads and counts for nothing.
    PageAction on_end(WebProcessEnd end, Clock::time_point now);

    // The user asked for the page again after the window gave up.
    void on_user_reload(Clock::time_point now) { last_reload_ = now; }

private:
    std::optional<Clock::time_point> last_reload_;
};

}  // namespace tavrin::gui
