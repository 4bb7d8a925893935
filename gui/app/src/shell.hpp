#pragma once
// What the commands and the live feed need from the window shell. Keeping it this narrow lets
// the feed run without a window, against a recording shell.
#include <asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "result.hpp"
#include "ticker.hpp"

namespace tavrin::gui {

inline constexpr std::string_view product_name = "Quillmark";
inline constexpr std::string_view product_version = "0.1.0";
inline constexpr std::string_view log_target = "tavrin_gui";

class Shell {
public:
    virtual ~Shell() = default;

    // Hands `payload_json` to every listener of `event` on the page, from any thread. Events of
    // one caller keep their order. Delivery failures are the shell's to swallow.
    virtual void emit(std::string_view event, std::string payload_json) noexcept = 0;
    // Sets the title of the window labelled "main", if it still exists.
    virtual void set_title(std::string title) noexcept = 0;
    virtual Result<void> set_always_on_top(bool enabled) = 0;
    virtual Result<void> close_window() = 0;
    // Scales the whole page; a shell without a page has nothing to scale.
    virtual Result<void> set_zoom(double) { return {}; }

    // The depth loop's publishing cadence; the period is the design's 100 ms.
    virtual std::unique_ptr<TickSource> make_depth_ticker(const asio::any_io_executor& ex) {
        return std::make_unique<IntervalTicker>(ex, std::chrono::milliseconds(100));
    }
};

using AppHandle = std::shared_ptr<Shell>;

}  // namespace tavrin::gui
