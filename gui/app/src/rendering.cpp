/*
 * Decides whether WebKit's compositing is switched off through an environment variable. A value
 * the user set settles it without a probe; otherwise a child process asks EGL for the renderer's
 * name and sends it back through a pipe, and a name that matches a software rasteriser turns
 * compositing off. A probe that fails gives nothing, which keeps WebKit's default. The parent sets
 * the variable, since a change in the child's environment would not reach it.
 */
#include "rendering.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "log.hpp"
#include "shell.hpp"

namespace tavrin::gui {

bool is_software_renderer(std::string_view gl_renderer) {
    std::string lower(gl_renderer);
    // The cast to unsigned char is needed because tolower is undefined for negative char values. A
    // name such as "LLVMpipe" becomes "llvmpipe" and so matches the list below.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
        if (lower.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

RenderingChoice choose_rendering(std::optional<std::string_view> user_setting,
                                 const std::optional<std::string>& gl_renderer) {
    if (user_setting) {
        return {false,
                fmt::format("{}={} set by the user, kept", compositing_variable, *user_setting)};
    }
    if (!gl_renderer) {
        return {false, "GL renderer unknown: WebKit's default compositing kept"};
    }
    if (is_software_renderer(*gl_renderer)) {
        return {true, fmt::format("GL renderer {} draws in software: compositing turned off "
                                  "({}=1; set it to 0 to keep compositing)",
                                  *gl_renderer, compositing_variable)};
    }
    return {false, fmt::format("GL renderer {}: WebKit's default compositing kept", *gl_renderer)};
}

std::optional<std::string> probe_gl_renderer() {
    // The surfaceless platform needs no display connection and picks the same driver a window
    // would get; where it is missing, the default display is asked instead.
    EGLDisplay display = EGL_NO_DISPLAY;
    auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display) {
        display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    if (display == EGL_NO_DISPLAY) {
        display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    }
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
        return std::nullopt;
    }
    // Mesa offers contexts without a config, which the surfaceless platform needs: it has no
    // window configs to choose from.
    std::optional<std::string> renderer;
    const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // eglCreateContext makes a context for the API bound at that moment, so the binding has to
    // come first for this to be an OpenGL ES context.
    if (eglBindAPI(EGL_OPENGL_ES_API)) {
        EGLContext context =
            eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, context_attributes);
        if (context != EGL_NO_CONTEXT) {
            if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
                if (const auto* name = glGetString(GL_RENDERER)) {
                    // GL owns the returned string, so it is copied while the context still exists.
                    renderer = reinterpret_cast<const char*>(name);
                }
                // A context that is still current is only marked for destruction, so it is
                // released before eglDestroyContext.
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            eglDestroyContext(display, context);
        }
    }
    eglTerminate(display);
    eglReleaseThread();
    return renderer;
}

std::optional<std::string> run_apart(const std::function<std::optional<std::string>()>& probe,
                                     std::chrono::milliseconds limit) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t child = fork();
    if (child < 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return std::nullopt;
    }
    if (child == 0) {
        // The child ends with _exit: nothing of the parent's (buffered output, atexit work) may
        // run twice.
        close(pipe_ends[0]);
        // Counts as failure until the whole name is written. A probe that throws or finds nothing,
        // or a write that stops early, exits with 1, and the parent then discards any text that
        // arrived.
        int status = 1;
        try {
            if (auto found = probe()) {
                const char* at = found->data();
                std::size_t left = found->size();
                while (left > 0) {
                    const ssize_t n = write(pipe_ends[1], at, left);
                    if (n <= 0) {
                        break;
                    }
                    at += n;
                    left -= static_cast<std::size_t>(n);
                }
                status = left == 0 ? 0 : 1;
            }
        } catch (...) {
        }
        _exit(status);
    }
    // The pipe reports its end only when no write end is open. If the parent kept this one, the
    // loop below would never see a finished answer.
    close(pipe_ends[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool answered = false;
    for (;;) {
        // Worked out again on each pass, so signals and partial reads do not extend the limit:
        // with 5000 ms allowed and 1200 ms gone, poll waits at most 3800 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{pipe_ends[0], POLLIN, 0};
        const int polled = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            break;
        }
        char buffer[256];
        const ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Only the end of the pipe counts as an answer. After a timeout or a read error this
            // stays false, and the child is killed before the wait, which could otherwise last as
            // long as the hang.
            answered = n == 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_ends[0]);
    if (!answered) {
        kill(child, SIGKILL);
    }
    int status = 0;
    // Collects the child's exit status, which also keeps it from staying behind as a zombie; a
    // wait broken by a signal is started again.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!answered || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
        return std::nullopt;
    }
    return text;
}

void choose_rendering_at_start() {
    // A driver that hangs must not hold the window back for long.
    constexpr std::chrono::seconds probe_limit{5};
    const char* user = std::getenv(compositing_variable);
    auto choice = user ? choose_rendering(std::string_view(user), std::nullopt)
                       : choose_rendering(std::nullopt, run_apart(&probe_gl_renderer, probe_limit));
    if (choice.disable_compositing) {
        setenv(compositing_variable, "1", 0);
    }
    log::info(log_target, "Rendering: {}", choice.reason);
}

}  // namespace tavrin::gui
