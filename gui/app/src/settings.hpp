#pragma once
// The settings kept between runs: a key file a person can read and edit, what it holds, how it
// is read and written, and the one copy the running viewer changes.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tavrin::gui {

// The page's colours: the usual green and red, or blue and orange, which people who do not tell
// red from green can tell apart (the page then also marks rises and falls with arrows).
enum class Palette { normal, colour_blind };
std::string_view palette_name(Palette palette) noexcept;
std::optional<Palette> palette_named(std::string_view name) noexcept;

// The large-print threshold a person may choose, in shares.
inline constexpr std::int64_t min_large_print = 1;
inline constexpr std::int64_t max_large_print = 1'000'000'000;

struct Settings {
    // The last symbol watched, and whether its feed was running at exit.
    std::optional<std::string> symbol;
    bool feed_running = false;
    std::uint64_t depth = 7;
    bool stats = true;
    bool always_on_top = false;
    int window_width = 1100;
    int window_height = 600;
    bool maximized = false;
    double zoom = 1.0;
    Palette palette = Palette::normal;
    // Tape rows of at least this many shares stand out.
    std::int64_t large_print_threshold = 1000;
    // The file as it was read, so that what this viewer does not use itself (the linked group, a
    // person's own keys and comments) is written back unchanged. Empty when there was no usable
    // file.
    std::string kept;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings a file's text gives, and the one warning line to log about it, naming the file.
// Text that is not a key file gives the built-in defaults; a key whose value is of the wrong kind
// or out of range keeps its default while the others are used.
struct LoadedSettings {
    Settings settings;
    std::optional<std::string> warning;
};
LoadedSettings parse_settings(std::string_view text, std::string_view file_name);

// The key file for `settings`, on top of the file it was read from.
std::string serialize_settings(const Settings& settings);

// $XDG_CONFIG_HOME/quillmark/settings.ini, or ~/.config/quillmark/settings.ini when unset.
std::string settings_path();

// Reads the file; a missing one gives the defaults silently, an unreadable one with a warning.
LoadedSettings load_settings(const std::string& path);

// Writes the file whole or not at all (a temporary file, then a rename), creating its directory.
Result<void> save_settings(const std::string& path, const Settings& settings);

// The zoom of the whole page: one step in or out along the usual browser levels, or back to 1.
enum class ZoomStep { in, out, reset };
inline constexpr double min_zoom = 0.5;
inline constexpr double max_zoom = 3.0;
double next_zoom(double current, ZoomStep step) noexcept;

// The running viewer's settings, changed from any thread. A change that changes something is
// told to `on_change` (set once, before the first change), which schedules a save.
class SettingsStore {
public:
    explicit SettingsStore(Settings initial) : settings_(std::move(initial)) {}

    void on_change(std::function<void()> notify) { notify_ = std::move(notify); }

    Settings current() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }

    // Applies `change` and returns the settings after it.
    Settings update(const std::function<void(Settings&)>& change) {
        Settings after;
        bool changed = false;
        {
            std::lock_guard lock(mutex_);
            after = settings_;
            change(after);
            changed = !(after == settings_);
            if (changed) {
                settings_ = after;
                dirty_ = true;
            }
        }
        if (changed && notify_) {
            notify_();
        }
        return after;
    }

    // The settings when they changed since the last call, for saving.
    std::optional<Settings> take_changes() {
        std::lock_guard lock(mutex_);
        if (!dirty_) {
            return std::nullopt;
        }
        dirty_ = false;
        return settings_;
    }

private:
    mutable std::mutex mutex_;
    Settings settings_;
    bool dirty_ = false;
    std::function<void()> notify_;
};

}  // namespace tavrin::gui
