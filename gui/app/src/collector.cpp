/*
 * Works out which engine variables to set for the script heap and puts them in the environment.
 * `choose_collector` only computes a list and a reason from the user's values;
 * `choose_collector_at_start` reads those values, applies the list and logs the reason.
 */
#include "collector.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "log.hpp"
#include "shell.hpp"

namespace tavrin::gui {

CollectorChoice choose_collector(std::optional<std::string_view> user_generational,
                                 std::optional<std::string_view> user_heap_size) {
    // The floor was measured only together with whole-heap collections: a user who chose how the
    // heap is collected gets the engine exactly as they set it.
    if (user_generational) {
        // The list stays empty even when the heap size is unset.
        return {
            {},
            fmt::format("{}={} set by the user, kept", generational_variable, *user_generational)};
    }
    CollectorChoice choice;
    choice.to_set.emplace_back(generational_variable, "0");
    std::string floor;
    if (user_heap_size) {
        floor = fmt::format("{}={} set by the user, kept", heap_size_variable, *user_heap_size);
    } else {
        choice.to_set.emplace_back(heap_size_variable, whole_heap_floor);
        floor = fmt::format("{}={}", heap_size_variable, whole_heap_floor);
    }
    choice.reason = fmt::format(
        "the page's heap is collected whole every time ({}=0, {}; set {}=1 "
        "for the engine's default)",
        generational_variable, floor, generational_variable);
    return choice;
}

void choose_collector_at_start() {
    auto user = [](const char* name) -> std::optional<std::string_view> {
        // The view points into the environment itself, which is sound here because
        // `choose_collector` copies the text it needs before `setenv` runs.
        if (const char* value = std::getenv(name)) {
            return std::string_view(value);
        }
        return std::nullopt;
    };
    auto choice = choose_collector(user(generational_variable), user(heap_size_variable));
    for (const auto& [name, value] : choice.to_set) {
        // The final 0 tells `setenv` not to overwrite a variable that already exists.
        setenv(name.c_str(), value.c_str(), 0);
    }
    log::info(log_target, "Script memory: {}", choice.reason);
}

}  // namespace tavrin::gui
