/*
 * Turns a level, a target and a message into one line of text on standard output, using spdlog for
 * the sink and its locking. `write` filters by level, then hands the record to one shared logger
 * that is built on first use, or earlier by `init`. The sink calls back into `LineFormatter`,
 * which leaves the layout to `format_line`; that stamps the time in UTC, adds colour when wanted
 * and escapes the message. The escaping keeps line breaks and terminal controls in a message from
 * reaching the output raw.
 */
#include "log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tavrin::log {

namespace {

constexpr std::string_view reset_escape = "\x1b[0m";
constexpr std::string_view time_escape = "\x1b[2m";
constexpr std::string_view target_escape = "\x1b[2m";

// The names are padded to five characters so that the targets line up. The return after the switch
// serves a value that is none of the enumerators.
std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
    }
    return "ERROR";
}

std::string_view level_escape(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
            return "\x1b[31m";
    }
    return "\x1b[31m";
}

// Writes UTC with six fraction digits: 1.5 s after the epoch gives 1970-01-01T00:00:01.500000Z.
void append_time(std::string& out, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = when.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    // `duration_cast` truncates towards zero, so -0.25 s arrives as 0 s and -250000 us; the borrow
    // makes that -1 s and 750000 us, which prints as 23:59:59.750000.
    if (micros < 0) {  // before the epoch: borrow a second so the fraction stays positive
        micros += 1'000'000;
        secs -= seconds(1);
    }
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // `tm_year` counts from 1900. The bounds keep the year at four digits, so the stamp has a
    // fixed width.
    if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
        out += "<unknown time>";
        return;
    }
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   micros);
}

// How many bytes the UTF-8 sequence at the start of `text` takes, or 0 when it is not one
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
std::size_t utf8_sequence_length(std::string_view text) noexcept {
    // Plain char may be signed, which would make the comparisons with 0x80 and above fail. `text`
    // must not be empty, as its first byte is read unconditionally.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte, narrower after some leads
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
        // encode a surrogate, U+D800 onwards.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // pass U+10FFFF, as F4 90 80 80 would be U+110000.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size is tested first, so `byte(1)` is not read past the end of a sequence cut short.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

void append_hex(std::string& out, std::string_view bytes) {
    for (const char c : bytes) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
    }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    while (!text.empty()) {
        const char c = text.front();
        const auto u = static_cast<unsigned char>(c);
        // An invalid byte is consumed alone, so decoding resumes at the very next one: E2 82 41
        // becomes \xe2\x82A, and the A survives.
        std::size_t taken = 1;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
            append_hex(out, text.substr(0, 1));
        } else if (u < 0x80) {
            out += c;
        } else if (const auto length = utf8_sequence_length(text); length == 0) {
            // On a terminal that reads 8-bit controls a lone 0x9b is a CSI.
            append_hex(out, text.substr(0, 1));
        } else {
            taken = length;
            // U+0080..U+009F are the C1 controls, which terminals obey as encoded characters.
            const bool c1 = u == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F;
            // Both bytes are escaped: U+009B, encoded C2 9B, is written as \xc2\x9b.
            if (c1) {
                append_hex(out, text.substr(0, length));
            } else {
                out += text.substr(0, length);
            }
        }
        text.remove_prefix(taken);
    }
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

namespace {

spdlog::level::level_enum to_spdlog(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    return spdlog::level::err;
}

// spdlog has levels without a counterpart here, such as critical; they count as errors.
Level from_spdlog(spdlog::level::level_enum level) noexcept {
    switch (level) {
        case spdlog::level::trace:
            return Level::Trace;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::warn:
            return Level::Warn;
        default:
            return Level::Error;
    }
}

// spdlog carries the target in the record's logger name, so one logger and one sink serve every
// module; the sink's own mutex keeps lines whole across threads.
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool colour) : colour_(colour) {}

    // Called by the sink for a record it is about to print. `format_line` returns no line end, so
    // the newline has to be added here.
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const auto line = format_line(
            from_spdlog(msg.level),
            std::string_view(msg.logger_name.data(), msg.logger_name.size()),
            std::string_view(msg.payload.data(), msg.payload.size()), colour_,
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(msg.time));
        dest.append(line.data(), line.data() + line.size());
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>(colour_);
    }

private:
    bool colour_;
};

// Derives from spdlog's logger to reach its protected `sink_it_`, which takes a ready-made record
// and so lets the target stand in for the logger's name. This path skips the logger's own level
// check; `write` has to filter beforehand.
class TargetLogger final : public spdlog::logger {
public:
    using spdlog::logger::logger;

    void write_record(Level level, std::string_view target, std::string_view message) {
        const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                                           to_spdlog(level),
                                           spdlog::string_view_t(message.data(), message.size()));
        sink_it_(msg);
    }
};

std::shared_ptr<TargetLogger> make_logger() {
    // Read once, when the logger is built; changing the variable later has no effect on the lines.
    const bool colour = colour_wanted(std::getenv("NO_COLOR"));
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(std::make_unique<LineFormatter>(colour));
    auto logger = std::make_shared<TargetLogger>("tavrin", std::move(sink));
    logger->set_level(spdlog::level::info);
    // Lines are read live (by people and by the end-to-end tests), so none may sit in a buffer.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

std::mutex install_mutex;
std::shared_ptr<TargetLogger> installed;
// The lock-free view of `installed`, which owns the logger and is touched only under
// `install_mutex`.
std::atomic<TargetLogger*> current{nullptr};

TargetLogger& logger_instance() {
    if (auto* l = current.load(std::memory_order_acquire)) {
        return *l;
    }
    std::lock_guard lock(install_mutex);
    // Checked again under the lock: another thread may have built the logger while this one
    // waited. If `make_logger` throws, both variables stay empty and the next call tries again.
    if (!installed) {
        installed = make_logger();
        // The release store pairs with the acquire load above, so a thread that sees the pointer
        // also sees a fully built logger.
        current.store(installed.get(), std::memory_order_release);
    }
    return *installed;
}

}  // namespace

bool colour_wanted(const char* no_color_value) noexcept {
    return no_color_value == nullptr || *no_color_value == '\0';
}

std::string format_line(Level level, std::string_view target, std::string_view message, bool colour,
                        std::chrono::system_clock::time_point when) {
    std::string out;
    // 64 covers the fixed parts: 27 bytes of time, 5 of level, 4 of separators and 25 of colour
    // escapes make 61. Escaping may still make the string grow.
    out.reserve(64 + target.size() + message.size());
    if (colour) {
        out += time_escape;
    }
    append_time(out, when);
    if (colour) {
        out += reset_escape;
    }
    out += ' ';
    if (colour) {
        out += level_escape(level);
    }
    out += level_name(level);
    if (colour) {
        out += reset_escape;
    }
    out += ' ';
    if (colour) {
        out += target_escape;
    }
    out += target;
    if (colour) {
        out += reset_escape;
    }
    out += ": ";
    append_escaped(out, message);
    return out;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool colour) {
    return format_line(level, target, message, colour, std::chrono::system_clock::now());
}

// Builds the logger early, so that a failure shows at startup instead of in the first `write`.
// Calling it again changes nothing.
void init() {
    try {
        (void)logger_instance();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot install the logger: ") + e.what());
    }
}

bool enabled(Level level) noexcept {
    // Relies on the enumerators of `Level` being in rising order of severity.
    return level >= Level::Info;
}

void write(Level level, std::string_view target, std::string_view message) {
    // Comes first, so a dropped record costs neither formatting nor the building of the logger.
    if (!enabled(level)) {
        return;
    }
    logger_instance().write_record(level, target, message);
}

}  // namespace tavrin::log
