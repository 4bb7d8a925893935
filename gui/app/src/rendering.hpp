#pragma once
// Which way WebKit draws. Without a GPU (a virtual machine, a remote desktop, a laptop whose GPU
// the GL stack cannot use) every composited frame is rendered by the CPU through software GL, and
// WebKit's non-composited mode costs markedly less there. A user's own setting always wins.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::gui {

inline constexpr const char* compositing_variable = "WEBKIT_DISABLE_COMPOSITING_MODE";

struct RenderingChoice {
    bool disable_compositing = false;  // set the variable to "1" before WebKit starts
    std::string reason;                // the log line's text
};

// True for the renderer names of Mesa's CPU rasterisers (llvmpipe, softpipe, swrast).
bool is_software_renderer(std::string_view gl_renderer);

// `user_setting` is the variable's value when the user set it (even empty or "0"); `gl_renderer`
// is the GL renderer name, or nothing when it could not be found out.
RenderingChoice choose_rendering(std::optional<std::string_view> user_setting,
                                 const std::optional<std::string>& gl_renderer);

// The name of the GL renderer a GL context gets on this machine, asked through EGL without a
// window; nothing when no context can be made.
std::optional<std::string> probe_gl_renderer();

// Runs `probe` in a child process and returns what it found; nothing when the child fails, or
// has not answered within `limit` (it is then killed). GL drivers start threads of their own, and
// while the program still sets its environment no thread but the main one may run in it.
std::optional<std::string> run_apart(const std::function<std::optional<std::string>()>& probe,
                                     std::chrono::milliseconds limit);

// Looks at the environment and at the GL renderer (probed apart), sets the variable if that is
// the lighter way, and logs what it chose. Runs once, before GTK or WebKit start and before any
// other thread.
void choose_rendering_at_start();

}  // namespace tavrin::gui
