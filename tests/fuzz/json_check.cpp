/*
 * Tells whether text is JSON through nlohmann's accept, which reports malformed input without
 * throwing.
 */
#include "json_check.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::fuzz {

bool is_json(std::string_view text) {
    return nlohmann::json::accept(text);
}

}  // namespace tavrin::fuzz
