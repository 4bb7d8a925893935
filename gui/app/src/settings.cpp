/*
 * Loads settings from a key file, saves them, and steps the zoom level. Parsing starts from the
 * built-in values and replaces each one only with a value that passes its check, gathering the
 * rejected keys into one warning. The file's text travels with the settings: `serialize_settings`
 * parses it again and writes the known keys over it, which is how unknown keys and comments
 * survive a save. Text that does not parse is not kept, so the next save starts a new file.
 */
#include "settings.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "config.hpp"

namespace tavrin::gui {

namespace {

constexpr const char* feed_group = "feed";
constexpr const char* view_group = "view";
constexpr const char* window_group = "window";

// The window may not be smaller than the page's minimum; the largest screens are 8K wide, and
// this leaves room for a window spread over several.
constexpr int min_window_width = 700;
constexpr int min_window_height = 300;
constexpr int max_window_side = 32767;

constexpr const char* header_comment =
    " Quillmark's settings, kept between runs. The viewer writes this file shortly after a "
    "change\n and when it closes; keys and comments it does not know are kept.";

struct KeyFileDeleter {
    void operator()(GKeyFile* file) const noexcept { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// Strings that GLib hands over come from its own allocator and have to go back through g_free, not
// delete.
struct GFreeDeleter {
    void operator()(void* p) const noexcept { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

// The error's text; frees the error.
std::string take_message(GError** error) {
    std::string text = *error ? (*error)->message : "unknown error";
    g_clear_error(error);
    return text;
}

// Returns null when the text is not a key file, with the reason in `failure` unless that is null.
// GLib drops comments and may drop translated keys without these flags, and the next save would
// then lose them.
KeyFile parse_key_file(std::string_view text, std::string* failure) {
    KeyFile file(g_key_file_new());
    GError* error = nullptr;
    if (!g_key_file_load_from_data(
            file.get(), text.data(), text.size(),
            static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
            &error)) {
        const auto text = take_message(&error);
        if (failure) *failure = text;
        return nullptr;
    }
    return file;
}

// Reads one key into `out` when present and usable; a present key that is not usable is named
// in `bad` and leaves `out` as it was.
class Reader {
public:
    explicit Reader(GKeyFile* file) : file_(file) {}

    // The rejected keys as "group.key", for example "view.zoom", in the order they were read.
    std::vector<std::string> bad;

    // `get` is a GLib getter; `accept` checks the value, stores it, and returns false to refuse
    // it. A missing group or key is no fault and returns early. After a getter error `accept` is
    // not called, so the zero or null that GLib returns in that case does not replace the setting.
    template <class Get, class Accept>
    void read(const char* group, const char* key, Get get, Accept accept) {
        if (!g_key_file_has_group(file_, group) ||
            !g_key_file_has_key(file_, group, key, nullptr)) {
            return;
        }
        GError* error = nullptr;
        auto value = get(file_, group, key, &error);
        if (error || !accept(value)) {
            g_clear_error(&error);
            bad.push_back(fmt::format("{}.{}", group, key));
        }
    }

    void boolean(const char* group, const char* key, bool& out) {
        read(group, key, g_key_file_get_boolean, [&](gboolean v) {
            out = v != FALSE;
            return true;
        });
    }

    template <class Int>
    void integer(const char* group, const char* key, Int& out, Int low, Int high) {
        // The value is read as 64 bits and checked before it is narrowed. A width of 4294968096 is
        // therefore refused, where a cast to a 32-bit int would have made it 800.
        read(group, key, g_key_file_get_int64, [&](gint64 v) {
            if (v < static_cast<gint64>(low) || v > static_cast<gint64>(high)) return false;
            out = static_cast<Int>(v);
            return true;
        });
    }

private:
    GKeyFile* file_;
};

}  // namespace

LoadedSettings parse_settings(std::string_view text, std::string_view file_name) {
    LoadedSettings loaded;
    std::string failure;
    KeyFile file = parse_key_file(text, &failure);
    if (!file) {
        loaded.warning = fmt::format(
            "Settings file {} is not a key file ({}); the built-in settings are used, and the "
            "file is left as it is until a setting changes",
            file_name, failure);
        return loaded;
    }
    Settings& s = loaded.settings;
    s.kept = std::string(text);
    Reader reader(file.get());
    reader.read(feed_group, "symbol", g_key_file_get_string, [&](gchar* v) {
        GText owned(v);
        // An empty symbol is accepted but leaves the setting unset, so it causes no warning.
        // `owned` frees GLib's string on both paths.
        if (v && *v) s.symbol = std::string(v);
        return v != nullptr;
    });
    reader.boolean(feed_group, "running", s.feed_running);
    // The type is spelled out because the bounds would otherwise deduce differently: the literal 1
    // is an int, the upper bound an unsigned 64-bit number.
    reader.integer<std::uint64_t>(view_group, "depth", s.depth, 1,
                                  static_cast<std::uint64_t>(max_ibkr_rows));
    reader.boolean(view_group, "stats", s.stats);
    reader.boolean(view_group, "always_on_top", s.always_on_top);
    reader.read(view_group, "zoom", g_key_file_get_double, [&](double v) {
        // Phrased as "not inside the range" so that NaN, for which both comparisons are false, is
        // refused too. Testing for below or above the range would let it through.
        if (!(v >= min_zoom && v <= max_zoom)) return false;
        s.zoom = v;
        return true;
    });
    reader.read(view_group, "palette", g_key_file_get_string, [&](gchar* v) {
        GText owned(v);
        const auto palette = v ? palette_named(v) : std::nullopt;
        // An unknown name leaves the built-in palette in place and puts the key on the list of
        // rejected ones.
        if (palette) s.palette = *palette;
        return palette.has_value();
    });
    reader.integer(view_group, "large_print_threshold", s.large_print_threshold, min_large_print,
                   max_large_print);
    reader.integer(window_group, "width", s.window_width, min_window_width, max_window_side);
    reader.integer(window_group, "height", s.window_height, min_window_height, max_window_side);
    reader.boolean(window_group, "maximized", s.maximized);
    if (!reader.bad.empty()) {
        loaded.warning = fmt::format(
            "Settings file {}: {} not usable (of the wrong kind or out of range); the built-in "
            "value is used for {}",
            file_name, fmt::join(reader.bad, ", "), reader.bad.size() == 1 ? "it" : "each");
    }
    return loaded;
}

std::string serialize_settings(const Settings& s) {
    // Starting from the kept text rather than an empty file is what carries over the keys this
    // code does not set.
    KeyFile file = s.kept.empty() ? nullptr : parse_key_file(s.kept, nullptr);
    if (!file) {
        file.reset(g_key_file_new());
    }
    GKeyFile* f = file.get();
    // A new file gets a comment above its first group that says what it is.
    const bool fresh = g_key_file_get_start_group(f) == nullptr;
    if (s.symbol) {
        g_key_file_set_string(f, feed_group, "symbol", s.symbol->c_str());
    } else if (g_key_file_has_group(f, feed_group)) {
        // The kept text may still hold an earlier symbol, which would come back at the next start
        // if the key were merely skipped.
        g_key_file_remove_key(f, feed_group, "symbol", nullptr);
    }
    g_key_file_set_boolean(f, feed_group, "running", s.feed_running);
    g_key_file_set_uint64(f, view_group, "depth", s.depth);
    g_key_file_set_boolean(f, view_group, "stats", s.stats);
    g_key_file_set_boolean(f, view_group, "always_on_top", s.always_on_top);
    // The shortest form that reads back, so a person sees 1.25 rather than 17 digits.
    g_key_file_set_value(f, view_group, "zoom", fmt::format("{}", s.zoom).c_str());
    g_key_file_set_string(f, view_group, "palette", std::string(palette_name(s.palette)).c_str());
    g_key_file_set_int64(f, view_group, "large_print_threshold", s.large_print_threshold);
    g_key_file_set_integer(f, window_group, "width", s.window_width);
    g_key_file_set_integer(f, window_group, "height", s.window_height);
    g_key_file_set_boolean(f, window_group, "maximized", s.maximized);
    if (fresh) {
        // Null for both group and key places the comment at the top of the file. `fresh` is worked
        // out before the setters run, because they create the very groups it looks for.
        g_key_file_set_comment(f, nullptr, nullptr, header_comment, nullptr);
    }
    gsize length = 0;
    GText data(g_key_file_to_data(f, &length, nullptr));
    return std::string(data.get(), length);
}

std::string settings_path() {
    GText path(g_build_filename(g_get_user_config_dir(), "quillmark", "settings.ini", nullptr));
    return path.get();
}

LoadedSettings load_settings(const std::string& path) {
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
        LoadedSettings loaded;
        // A file that does not exist is an ordinary first start and gives the built-in settings
        // without a warning. Other failures, such as missing permission, are reported.
        if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            loaded.warning =
                fmt::format("Settings file {} cannot be read ({}); the built-in settings are used",
                            path, take_message(&error));
        }
        // Frees the error of a missing file; in the other case `take_message` has already freed it
        // and set it to null, and this does nothing.
        g_clear_error(&error);
        return loaded;
    }
    GText owned(contents);
    // The view points into GLib's buffer, which `owned` frees on return; the settings hold their
    // own copy of the text.
    return parse_settings(std::string_view(contents, length), path);
}

Result<void> save_settings(const std::string& path, const Settings& settings) {
    GText directory(g_path_get_dirname(path.c_str()));
    // Creates missing parent directories too, open to the owner only. A directory that already
    // exists counts as success, so this can run at each save.
    if (g_mkdir_with_parents(directory.get(), 0700) != 0) {
        return make_error(fmt::format("cannot create {}: {}", directory.get(), g_strerror(errno)));
    }
    const std::string data = serialize_settings(settings);
    GError* error = nullptr;
    // Written to a temporary file, synced and renamed over the old one: a crash or a full disk
    // leaves the previous file whole.
    if (!g_file_set_contents_full(path.c_str(), data.data(), static_cast<gssize>(data.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error)) {
        return make_error(take_message(&error));
    }
    return {};
}

// These names are what the file stores. If one is changed, files written earlier no longer match
// it, and their palette falls back to the built-in one with a warning.
std::string_view palette_name(Palette palette) noexcept {
    return palette == Palette::colour_blind ? "colour-blind" : "normal";
}

std::optional<Palette> palette_named(std::string_view name) noexcept {
    // A palette added to the enum has to be listed here as well, or its saved name will not be
    // recognised.
    for (const Palette p : {Palette::normal, Palette::colour_blind}) {
        if (name == palette_name(p)) return p;
    }
    return std::nullopt;
}

// Moves to the next entry of the table, which must stay in ascending order. From 1.0, `in` gives
// 1.1 and `out` gives 0.9; from 1.3 they give 1.5 and 1.25. At the ends the level stays put: `in`
// at 3.0 returns 3.0 again.
double next_zoom(double current, ZoomStep step) noexcept {
    static constexpr std::array levels{0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                       1.25, 1.5,  1.75, 2.0, 2.5, 3.0};
    // A level a person wrote between two steps goes to the neighbouring one, not past it.
    constexpr double tolerance = 1e-6;
    switch (step) {
        case ZoomStep::reset:
            return 1.0;
        case ZoomStep::in:
            for (const double level : levels) {
                // The tolerance treats a value a rounding error away from a level as that level:
                // 1.0999999999 goes on to 1.25, where a plain comparison would stop at 1.1 and
                // seem to do nothing.
                if (level > current + tolerance) return level;
            }
            return levels.back();
        case ZoomStep::out:
            for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
                if (*it < current - tolerance) return *it;
            }
            return levels.front();
    }
    return 1.0;
}

}  // namespace tavrin::gui
