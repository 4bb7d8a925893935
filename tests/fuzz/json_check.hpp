#pragma once
#include <string_view>

namespace tavrin::fuzz {

// Whether `text` is one well-formed JSON value. Built apart from the targets (CMakeLists.txt).
bool is_json(std::string_view text);

}  // namespace tavrin::fuzz
