/*
 * Chooses between loading a page again and giving up when its web process ends, and words the
 * message for giving up. The choice rests on the time of the last reload, which `on_end` and
 * `on_user_reload` both set.
 */
#include "page_recovery.hpp"

#include <fmt/format.h>

namespace tavrin::gui {

std::string_view describe(WebProcessEnd end) {
    switch (end) {
        case WebProcessEnd::crashed:
            return "crashed or was killed";
        case WebProcessEnd::exceeded_memory_limit:
            return "was ended by WebKit for using too much memory";
        case WebProcessEnd::ended_on_request:
            return "was ended on request";
    }
    return "ended";
}

std::string page_lost_text(WebProcessEnd end) {
    return fmt::format(
        "The page stopped twice within {} s: its web process {}. The feed keeps running. Press "
        "Reload to try again; if the page keeps stopping, restart Quillmark.",
        PageRecovery::crash_loop_window.count(), describe(end));
}

PageAction PageRecovery::on_end(WebProcessEnd end, Clock::time_point now) {
    if (end == WebProcessEnd::ended_on_request) {
        return PageAction::reload;
    }
    // With a reload at 0 s, a crash at 29 s gives up and one at 30 s reloads.
    if (last_reload_ && now - *last_reload_ < crash_loop_window) {
        return PageAction::give_up;
    }
    last_reload_ = now;
    return PageAction::reload;
}

}  // namespace tavrin::gui
