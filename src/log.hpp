#pragma once
// One process-wide logger on standard output, threshold INFO, one whole line per record:
//   2026-12-16T19:02:06.123456Z  INFO tavrin::ibkr: message
// Targets are the emitting module's path: "tavrin::ibkr", "tavrin_gui", "tavrin_sim".
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

namespace tavrin::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Installs the process-wide logger. Colour escapes unless NO_COLOR is set and non-empty.
// Throws std::runtime_error when the logger cannot be installed (fatal at start-up). Later calls
// keep the logger already installed; records written before init() install it on first use.
void init();

// Formats one record exactly as it is written (without the trailing newline); used by init()'s
// sink and by tests. Control characters in the message are written escaped ("\n", "\x1b") so
// that a record stays one line and outside texts cannot drive the terminal.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool colour);
std::string format_line(Level level, std::string_view target, std::string_view message, bool colour,
                        std::chrono::system_clock::time_point when);

// Appends `text` so that it cannot start a line or drive a terminal: newline and carriage return
// as "\n" and "\r"; other C0 controls, DEL, the C1 controls U+0080..U+009F and every byte that is
// not part of valid UTF-8 as "\xNN" per byte. Tabs and valid UTF-8 pass unchanged. Use it for
// any outside text written to a terminal (file contents, peers' texts).
void append_escaped(std::string& out, std::string_view text);
std::string escaped(std::string_view text);

// Whether NO_COLOR (as its value would be read from the environment) asks for plain lines.
bool colour_wanted(const char* no_color_value) noexcept;

void write(Level level, std::string_view target, std::string_view message);
bool enabled(Level level) noexcept;

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (enabled(level)) {
        write(level, target, fmt::format(f, std::forward<A>(args)...));
    }
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    log(Level::Trace, target, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    log(Level::Debug, target, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    log(Level::Info, target, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    log(Level::Warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    log(Level::Error, target, f, std::forward<A>(a)...);
}

}  // namespace tavrin::log
