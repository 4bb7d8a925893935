/*
 * Pins the text of a log record: UTC time to the microsecond, level padded to five columns,
 * target, then the message with control bytes made visible. Most tests call format_line with a
 * fixed time, so the expected strings are constants, and escaped is checked both alone and through
 * format_line. The last test logs from several threads through info into captured stdout, where
 * the time is real and a pattern stands in for the exact text.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::log {
namespace {

using namespace std::chrono;

// All six fraction digits differ, so a dropped, swapped or badly padded digit shows up in the
// expected strings.
const system_clock::time_point sample_time =
    sys_days{year{2026} / 12 / 16} + hours{19} + minutes{2} + seconds{6} + microseconds{123456};

TEST(LogLine, PlainFormat) {
    struct Case {
        Level level;
        std::string_view target;
        std::string_view message;
        system_clock::time_point when;
        std::string expected;
    };
    // INFO and WARN are right-aligned in five columns, hence two spaces before them and one before
    // ERROR. The 999'999'999 nanosecond row converts implicitly to the clock's time_point, which
    // compiles only where system_clock ticks at least that finely.
    const std::vector<Case> cases = {
        {Level::Info, "tavrin::ibkr", "message", sample_time,
         "2026-12-16T19:02:06.123456Z  INFO tavrin::ibkr: message"},
        {Level::Warn, "tavrin_gui", "w", sample_time,
         "2026-12-16T19:02:06.123456Z  WARN tavrin_gui: w"},
        {Level::Error, "t", "", sample_time, "2026-12-16T19:02:06.123456Z ERROR t: "},
        {Level::Debug, "t", "d", sample_time, "2026-12-16T19:02:06.123456Z DEBUG t: d"},
        {Level::Trace, "t", "x", sample_time, "2026-12-16T19:02:06.123456Z TRACE t: x"},
        // Sub-microsecond parts are cut, not rounded into the next second.
        {Level::Info, "t", "m", sys_days{year{2026} / 1 / 1} + nanoseconds{999'999'999},
         "2026-01-01T00:00:00.999999Z  INFO t: m"},
        // Before the epoch the fraction still counts forward from the whole second.
        {Level::Info, "t", "m", sys_days{year{1970} / 1 / 1} - milliseconds{500},
         "1969-12-31T23:59:59.500000Z  INFO t: m"},
        // A record stays one line whatever text it carries.
        {Level::Error, "t", "a\nb\r\x1b[31mc\td", sample_time,
         "2026-12-16T19:02:06.123456Z ERROR t: a\\nb\\r\\x1b[31mc\td"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_line(c.level, c.target, c.message, false, c.when), c.expected);
    }
}

// Terminals obey C1 controls both as encoded characters (C2 80..C2 9F) and, when they read 8-bit
// controls, as raw bytes 0x80..0x9F; valid UTF-8 uses those bytes as continuations and must
// survive whole.
TEST(LogLine, EscapesC1ControlsAndBytesThatAreNotUtf8) {
    // Some literals are split right after \x9b or \x9d because a hex escape takes every hex digit
    // that follows: "\x9b31m" in one piece would read 9b31 as a single value.
    const struct {
        const char* what;
        // A view can carry the leading NUL of the last row, which passes its length of 4; built
        // from the bare literal, it would end at the NUL and be empty.
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {"C1 CSI encoded",
         "a\xc2\x9b"
         "31mb",
         "a\\xc2\\x9b31mb"},
        {"C1 first and last", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"raw CSI byte",
         "a\x9b"
         "31m",
         "a\\x9b31m"},
        {"raw OSC byte",
         "\x9d"
         "0;title\x9c",
         "\\x9d0;title\\x9c"},
        {"U+00A0 and accents pass", "\xc2\xa0\xc3\xa9t\xc3\xa9", "\xc2\xa0\xc3\xa9t\xc3\xa9"},
        {"three and four bytes pass", "\xe2\x82\xac \xf0\x9f\x93\x88",
         "\xe2\x82\xac \xf0\x9f\x93\x88"},
        {"cut sequence", "\xe2\x82", "\\xe2\\x82"},
        {"cut before an escape", "\xe2\x1b[2J", "\\xe2\\x1b[2J"},
        {"overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"C0, DEL, tab", std::string_view("\x00\x07\x7f\t", 4), "\\x00\\x07\\x7f\t"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escaped(c.text), c.expected) << c.what;
        // The same text sent as a message must come out the same way, which shows that format_line
        // applies the escaping itself.
        EXPECT_EQ(format_line(Level::Info, "t", c.text, false, sample_time),
                  "2026-12-16T19:02:06.123456Z  INFO t: " + std::string(c.expected))
            << c.what;
    }
}

TEST(LogLine, ColourMarksTimeLevelAndTargetOnly) {
    const std::string line = format_line(Level::Info, "tavrin::ibkr", "message", true, sample_time);
    // The padding space before INFO lies inside the coloured part, while the colon and message
    // come after the last reset.
    EXPECT_EQ(line,
              "\x1b[2m2026-12-16T19:02:06.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
              "\x1b[2mtavrin::ibkr\x1b[0m: message");
    // Stripping the escapes gives back exactly the plain line.
    EXPECT_EQ(std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), ""),
              format_line(Level::Info, "tavrin::ibkr", "message", false, sample_time));
    // For these two levels some escape sequence must be present; which colour it is stays open
    // here.
    for (const Level level : {Level::Warn, Level::Error}) {
        EXPECT_NE(format_line(level, "t", "m", true, sample_time).find("\x1b["), std::string::npos);
    }
}

TEST(LogLine, NoColorMustBeNonEmptyToTurnColourOff) {
    EXPECT_TRUE(colour_wanted(nullptr));
    EXPECT_TRUE(colour_wanted(""));
    // What the value says does not matter: "0" turns colour off just as "1" does.
    EXPECT_FALSE(colour_wanted("1"));
    EXPECT_FALSE(colour_wanted("0"));
}

TEST(Logger, ThresholdIsInfo) {
    EXPECT_FALSE(enabled(Level::Trace));
    EXPECT_FALSE(enabled(Level::Debug));
    EXPECT_TRUE(enabled(Level::Info));
    EXPECT_TRUE(enabled(Level::Warn));
    EXPECT_TRUE(enabled(Level::Error));
}

TEST(Logger, ConcurrentRecordsComeOutAsWholeLines) {
    init();
    constexpr int threads = 4;
    constexpr int per_thread = 250;
    ::testing::internal::CaptureStdout();
    {
        // The vector lives in an inner scope because destroying a jthread joins it; every writer
        // has finished before the captured output is read.
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < per_thread; ++i) {
                    info("tavrin::test", "writer {} record {} {}", t, i, std::string(200, 'x'));
                    // Debug is below the threshold. If it got through, its line would fail the
                    // pattern, which demands INFO.
                    debug("tavrin::test", "dropped");
                }
            });
        }
    }
    const std::string out = ::testing::internal::GetCapturedStdout();

    // The colour groups are optional, so the test holds with colour on or off. The writer number
    // is a single \d, enough for threads 0 to 3; ten or more threads would fit, but an eleventh,
    // number 10, would not match.
    const std::regex line_form(
        R"((\x1b\[[0-9;]*m)?\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z(\x1b\[[0-9;]*m)? (\x1b\[[0-9;]*m)? INFO(\x1b\[[0-9;]*m)? (\x1b\[[0-9;]*m)?tavrin::test(\x1b\[[0-9;]*m)?: writer \d record \d+ x{200})");
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // Two records run together or split apart fail here, and the assertion stops at the first
        // bad line.
        ASSERT_TRUE(std::regex_match(line, line_form)) << line;
        ++count;
    }
    // 4 * 250 = 1000 lines; the count catches lost records, which matching line by line would
    // miss.
    EXPECT_EQ(count, threads * per_thread);
}

}  // namespace
}  // namespace tavrin::log
