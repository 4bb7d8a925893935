#include "rendering.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "log.hpp"
#include "shell.hpp"

namespace tavrin::gui {

bool is_software_renderer(std::string_view gl_renderer) {
    std::string lower(gl_renderer);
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
    if (eglBindAPI(EGL_OPENGL_ES_API)) {
        EGLContext context =
            eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, context_attributes);
        if (context != EGL_NO_CONTEXT) {
            if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
                if (const auto* name = glGetString(GL_RENDERER)) {
                    renderer = reinterpret_cast<const char*>(name);
                }
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            eglDestroyContext(display, context);
        }
    }
    eglTerminate(display);
    eglReleaseThread();
    return renderer;
}

void choose_rendering_at_start() {
    const char* user = std::getenv(compositing_variable);
    auto choice = user ? choose_rendering(std::string_view(user), std::nullopt)
                       : choose_rendering(std::nullopt, probe_gl_renderer());
    if (choice.disable_compositing) {
        setenv(compositing_variable, "1", 0);
    }
    log::info(log_target, "Rendering: {}", choice.reason);
}

}  // namespace tavrin::gui
