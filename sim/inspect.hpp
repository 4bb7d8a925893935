#pragma once
// What a recording holds, for a person: a summary (sessions, symbols, time span, frames by
// message, gaps), or every frame decoded by the project's own codec, one line each.
#include <cstdio>
#include <string_view>

#include "result.hpp"

namespace tavrin::sim {

Result<void> inspect_recording(std::string_view recording, std::FILE* out);
Result<void> dump_recording(std::string_view recording, std::FILE* out);

}  // namespace tavrin::sim
