// The settings kept between runs: what the viewer starts with for each kind of file, what the
// command line overrides, that writing keeps what a person added, and the zoom steps.
#include "settings.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../sim/temporary_directory.hpp"
#include "commands.hpp"

namespace tavrin::gui::test {
namespace {

using tavrin::sim::testing::TemporaryDirectory;

// The stream is a temporary, so the file is flushed and closed by the end of the statement and can
// be read straight after. Binary mode keeps the bytes as given. The directory has to exist
// already, since opening a stream creates only the file.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the raw bytes, so comparing the result with what was written is exact. A file that cannot
// be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Lets a case name only the fields that differ from the defaults. It takes a plain function
// pointer, so the lambdas passed here cannot capture anything.
Settings defaults_with(void (*change)(Settings&)) {
    Settings s;
    change(s);
    return s;
}

// Each case writes its text, or no file at all, loads it and compares the settings and the
// warning. Unusable values cost only themselves: the usable keys beside them must still be
// applied.
TEST(Settings, WhatTheViewerStartsWithForEachFile) {
    struct Case {
        const char* what;
        std::optional<std::string> text;  // none: no file
        Settings expected;                // `kept` is not compared
        // The one warning line, as a piece of it; empty: none.
        std::string warning;
    };
    // The binary case passes its length, 9, because the text ends in two NUL bytes that a plain C
    // string would drop. Its literal is split after \x7f because E is a hex digit and would
    // otherwise be read as part of the escape.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, Settings{}, ""},
        {"empty", "", Settings{}, ""},
        {"not a key file", "depth=12\n", Settings{}, "is not a key file"},
        {"binary junk",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0",
                     9),
         Settings{}, "is not a key file"},
        {"a value that is not text", "[view]\ndepth=\xff\xfe\nstats=false\n",
         defaults_with([](Settings& s) { s.stats = false; }), "view.depth not usable"},
        {"partial", "[view]\ndepth=12\n", defaults_with([](Settings& s) { s.depth = 12; }), ""},
        {"everything",
         "[feed]\nsymbol=QUIL\nrunning=true\n[view]\ndepth=20\nstats=false\nalways_on_top=true\n"
         "zoom=1.5\npalette=colour-blind\nlarge_print_threshold=5000\n[window]\nwidth=1600\n"
         "height=900\nmaximized=true\n",
         defaults_with([](Settings& s) {
             s.symbol = "QUIL";
             s.feed_running = true;
             s.depth = 20;
             s.stats = false;
             s.always_on_top = true;
             s.zoom = 1.5;
             s.palette = Palette::colour_blind;
             s.large_print_threshold = 5000;
             s.window_width = 1600;
             s.window_height = 900;
             s.maximized = true;
         }),
         ""},
        {"unknown keys and groups",
         "# mine\n[view]\nmine=amber\ndepth=9\n[feed]\nlinked_group=red\n[extra]\nx=1\n",
         defaults_with([](Settings& s) { s.depth = 9; }), ""},
        {"unusable values keep their defaults, the rest is used",
         "[view]\ndepth=0\nstats=maybe\nzoom=nan\nalways_on_top=true\npalette=amber\n"
         "large_print_threshold=0\n[window]\nwidth=-5\nheight=99999999999\n",
         defaults_with([](Settings& s) { s.always_on_top = true; }),
         "view.depth, view.stats, view.zoom, view.palette, view.large_print_threshold, "
         "window.width, window.height not usable"},
        {"depth past the rows ever asked for", "[view]\ndepth=101\n", Settings{}, "view.depth"},
        {"empty symbol", "[feed]\nsymbol=\nrunning=true\n",
         defaults_with([](Settings& s) { s.feed_running = true; }), ""},
    };
    // A directory for each case keeps one case's file from being seen by the next; "missing"
    // depends on that.
    for (const auto& c : cases) {
        TemporaryDirectory dir;
        const std::string path = dir.path + "/settings.ini";
        if (c.text) write_file(path, *c.text);
        auto loaded = load_settings(path);
        // `kept` carries the text of the file, so it would differ from every expected value built
        // from defaults.
        loaded.settings.kept.clear();
        EXPECT_EQ(loaded.settings, c.expected) << c.what;
        if (c.warning.empty()) {
            EXPECT_EQ(loaded.warning, std::nullopt) << c.what;
        } else {
            // Stops the test here, since the next two lines dereference the optional.
            ASSERT_TRUE(loaded.warning.has_value()) << c.what;
            // The warning has to say which file it is about as well as what is wrong with it.
            EXPECT_NE(loaded.warning->find(path), std::string::npos) << *loaded.warning;
            EXPECT_NE(loaded.warning->find(c.warning), std::string::npos) << *loaded.warning;
        }
        // Reading never writes: a file the viewer could not use stays as the person left it.
        if (c.text) {
            EXPECT_EQ(read_file(path), *c.text) << c.what;
        }
    }
}

TEST(Settings, UnreadableFileGivesDefaultsAndAWarning) {
    TemporaryDirectory dir;
    const std::string path = dir.path + "/settings.ini";
    std::filesystem::create_directory(path);  // unreadable as a file, even for root
    const auto loaded = load_settings(path);
    // Unlike the table above, this compares `kept` too: a failed read must leave it as it is in
    // default settings.
    EXPECT_EQ(loaded.settings, Settings{});
    ASSERT_TRUE(loaded.warning.has_value());
    EXPECT_NE(loaded.warning->find("cannot be read"), std::string::npos) << *loaded.warning;
}

// Goes round once: load a file edited by hand, change settings, save, then look at the text and
// load it again. The text shows that the comment and the unknown keys survived; the second load
// shows that the values did.
TEST(Settings, SavedFileReadsBackAndKeepsWhatAPersonAdded) {
    TemporaryDirectory dir;
    const std::string path = dir.path + "/quillmark/settings.ini";  // directory made on save
    const std::string by_hand =
        "# my comment\n[view]\nmine=amber\ndepth=9\n[feed]\nlinked_group=red\n";
    std::filesystem::create_directories(dir.path + "/quillmark");
    write_file(path, by_hand);

    // The loaded object has to be the one saved, because its `kept` brings the person's lines
    // along.
    auto settings = load_settings(path).settings;
    settings.symbol = "QUIL";
    settings.feed_running = true;
    settings.depth = 12;
    settings.stats = false;
    settings.zoom = 1.25;
    settings.palette = Palette::colour_blind;
    settings.large_print_threshold = 2500;
    ASSERT_TRUE(save_settings(path, settings).ok());

    const auto text = read_file(path);
    for (const char* kept : {"# my comment", "mine=amber", "linked_group=red", "zoom=1.25",
                             "palette=colour-blind", "large_print_threshold=2500"}) {
        EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
    }
    const auto again = load_settings(path);
    EXPECT_EQ(again.warning, std::nullopt);
    auto expected = settings;
    // Loading puts the whole saved file into `kept`, so the expected value takes the new text in
    // place of the old. All other fields must come back as they were set, for example depth 12
    // where the file first said 9.
    expected.kept = text;
    EXPECT_EQ(again.settings, expected);

    // A new file says what it is; no symbol means no symbol key.
    const std::string fresh = dir.path + "/fresh/settings.ini";
    // Nothing made the "fresh" directory beforehand, so saving has to create it.
    ASSERT_TRUE(save_settings(fresh, Settings{}).ok());
    const auto fresh_text = read_file(fresh);
    EXPECT_TRUE(fresh_text.starts_with("# Quillmark's settings")) << fresh_text;
    // Searches the whole text, so the word may not appear in the heading comment either.
    EXPECT_EQ(fresh_text.find("symbol"), std::string::npos) << fresh_text;
    EXPECT_EQ(load_settings(fresh).settings.depth, 7u);
}

TEST(Settings, UnwritableDirectoryIsAnErrorNotAStop) {
    TemporaryDirectory dir;
    // A file where the directory should be: no one can create it, root included.
    write_file(dir.path + "/quillmark", "not a directory");
    // Saving needs "quillmark" to be a directory and finds a plain file. The failure must come
    // back in the result, with a message that names the place.
    const auto saved = save_settings(dir.path + "/quillmark/settings.ini", Settings{});
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().find("quillmark"), std::string::npos) << saved.error();
}

TEST(Settings, PathFollowsXdgConfigHome) {
    // GLib reads the variable once, at its first use; nothing else here asks for it.
    g_setenv("XDG_CONFIG_HOME", "/tmp/quillmark-xdg-test", TRUE);
    // Only the path is compared; the test itself puts nothing there.
    EXPECT_EQ(settings_path(), "/tmp/quillmark-xdg-test/quillmark/settings.ini");
}

// Runs the start-up decision on pairs of command line and remembered settings. What the line gives
// wins, one item at a time: "--depth 3 --port 4002" replaces depth 12 and the port but still
// connects the remembered symbol.
TEST(Settings, CommandLineOverRememberedSettings) {
    Settings remembered;
    // Lower case on purpose: the cases expect "QUIL" back, just as "abat" on the command line
    // becomes "ABAT".
    remembered.symbol = "quil";
    remembered.feed_running = true;
    remembered.depth = 12;
    Settings stopped = remembered;
    stopped.feed_running = false;
    Settings refused = remembered;
    // The first letter is outside ASCII. Such a symbol must give nothing to connect and nothing
    // recorded, while the remembered depth of 12 still counts.
    refused.symbol = "ÄBAT";

    // `connects` is the symbol the feed starts with and `recorded` the remembered one that is
    // handed on separately. They part in two cases: a stopped feed connects nothing but still has
    // "QUIL" recorded, and "abat" on the line connects "ABAT" with nothing recorded.
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> line;  // none: the line did not parse
        Settings remembered;
        std::uint64_t depth;
        std::optional<std::string> connects;
        std::optional<std::string> recorded;
        std::uint16_t port;
    };
    const std::vector<Case> cases = {
        {"nothing remembered, no arguments", std::vector<std::string>{}, Settings{}, 7,
         std::nullopt, std::nullopt, 30401},
        {"no arguments: the last symbol, live again", std::vector<std::string>{}, remembered, 12,
         "QUIL", "QUIL", 30401},
        {"no arguments, the feed was stopped", std::vector<std::string>{}, stopped, 12,
         std::nullopt, "QUIL", 30401},
        {"a symbol wins", std::vector<std::string>{"abat"}, remembered, 12, "ABAT", std::nullopt,
         30401},
        {"a depth wins", std::vector<std::string>{"--depth", "3", "--port", "4002"}, remembered, 3,
         "QUIL", "QUIL", 4002},
        {"a line that does not parse: remembered settings, not the defaults", std::nullopt,
         remembered, 12, "QUIL", "QUIL", 30401},
        {"a refused remembered symbol connects nothing", std::vector<std::string>{}, refused, 12,
         std::nullopt, std::nullopt, 30401},
    };
    for (const auto& c : cases) {
        // Stays empty for the case whose line did not parse. That is different from a parsed line
        // without arguments, which is present and holds the default values.
        std::optional<CommandLine> line;
        if (c.line) {
            line = parse_command_line(std::span<const std::string>(*c.line));
            ASSERT_TRUE(line.has_value()) << c.what;
        }
        const auto start = start_up(line, c.remembered);
        EXPECT_EQ(start.args.depth, c.depth) << c.what;
        EXPECT_EQ(start.symbol, c.connects) << c.what;
        EXPECT_EQ(start.recorded_symbol, c.recorded) << c.what;
        EXPECT_EQ(start.args.port, c.port) << c.what;
        // A note is expected exactly when the remembered symbol is the refused one.
        EXPECT_EQ(start.notes.empty(), c.remembered.symbol != "ÄBAT") << c.what;
    }
    // What fails to parse, as the program sees it.
    const std::vector<std::string> bogus = {"--depth", "12", "--bogus"};
    // One unknown option fails the whole line, even after a good "--depth 12", so no half-read
    // arguments come out.
    EXPECT_FALSE(parse_command_line(std::span<const std::string>(bogus)).has_value());
}

TEST(Settings, ZoomSteps) {
    struct Case {
        double from;
        ZoomStep step;
        double to;
    };
    const std::vector<Case> cases = {
        {1.0, ZoomStep::in, 1.1}, {1.1, ZoomStep::in, 1.25},  {2.5, ZoomStep::in, 3.0},
        {3.0, ZoomStep::in, 3.0}, {1.0, ZoomStep::out, 0.9},  {0.5, ZoomStep::out, 0.5},
        {1.3, ZoomStep::in, 1.5}, {1.3, ZoomStep::out, 1.25}, {2.0, ZoomStep::reset, 1.0},
    };
    for (const auto& c : cases) {
        // Compares with a small tolerance for rounding in the last places of a double.
        EXPECT_DOUBLE_EQ(next_zoom(c.from, c.step), c.to) << c.from;
    }
}

TEST(Settings, StoreTellsOnlyRealChanges) {
    SettingsStore store(Settings{});
    int told = 0;
    store.on_change([&told] { ++told; });
    // Seven is already the default depth, so the update leaves the settings equal: the callback
    // stays quiet and there is nothing to take.
    store.update([](Settings& s) { s.depth = 7; });
    EXPECT_EQ(told, 0);
    EXPECT_EQ(store.take_changes(), std::nullopt);
    // Two real changes call the callback twice but are collected into one set of settings, so the
    // single take below sees both depth 8 and no stats.
    store.update([](Settings& s) { s.depth = 8; });
    store.update([](Settings& s) { s.stats = false; });
    EXPECT_EQ(told, 2);
    const auto changed = store.take_changes();
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->depth, 8u);
    EXPECT_FALSE(changed->stats);
    // Taking also clears: without another change there is nothing left to hand out.
    EXPECT_EQ(store.take_changes(), std::nullopt);
}

}  // namespace
}  // namespace tavrin::gui::test
