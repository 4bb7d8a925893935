#pragma once
// How the page's script heap is collected. The page makes a steady stream of short-lived objects
// (each batch's parsed events, its strings, its promise). JavaScriptCore's default collector
// collects the young ones often and the whole heap almost never at this page's size, and what the
// young collections leave behind piles up in the web process all day. A whole-heap collection of
// a heap this small costs little, and collecting that way every time leaves nothing of the script's
// to pile up. A user's own setting always wins.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::gui {

// The engine reads its options from the environment of each process, and the web process inherits
// the viewer's.
inline constexpr const char* generational_variable = "JSC_useGenerationalGC";
inline constexpr const char* heap_size_variable = "JSC_largeHeapSize";
// The heap's size below which the engine does not collect on allocation alone. With the default
// (32 MiB) that much garbage may build up between two collections whenever the engine's own timer
// holds back; the whole-heap collections were measured with this floor.
inline constexpr const char* whole_heap_floor = "4194304";

struct CollectorChoice {
    std::vector<std::pair<std::string, std::string>> to_set;  // variables to set, in order
    std::string reason;                                       // the log line's text
};

// Each argument is that variable's value when the user set it (even empty), else nothing.
CollectorChoice choose_collector(std::optional<std::string_view> user_generational,
                                 std::optional<std::string_view> user_heap_size);

// Looks at the environment, sets what the choice asks for and logs it. Runs once, before GTK or
// WebKit start and before any other thread.
void choose_collector_at_start();

}  // namespace tavrin::gui
