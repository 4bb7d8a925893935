#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavrin {

// The most depth rows per side the program asks a gateway for. Gateways document no maximum of
// their own; the page shows at most 50 price levels and asks for 5 rows more than it shows, so
// this leaves twice that, and bounds what a gateway can be asked to stream.
inline constexpr std::int32_t max_ibkr_rows = 100;

struct Args {
    std::optional<std::string> symbol;
    std::string host = "127.0.0.1";
    std::uint16_t port = 30401;
    std::int32_t client_id = 1100;
    std::int32_t ibkr_rows = 10;
    std::uint64_t depth = 7;

    friend bool operator==(const Args&, const Args&) = default;
};

// A command line that parsed, and whether it named the depth: what it does not name is taken
// from the remembered settings.
struct CommandLine {
    Args args;
    bool names_depth = false;
};

// Parses the arguments after the program name; nothing when it fails, for any of the reasons
// below.
std::optional<CommandLine> parse_command_line(std::span<const std::string> args);
std::optional<CommandLine> parse_command_line(int argc, const char* const* argv);

// Parses the arguments after the program name. Any failure (unknown option, missing or
// malformed value, out of range, a second positional, -h/--help) voids the whole line and
// yields the defaults, silently.
Args parse_args(std::span<const std::string> args);
Args parse_args(int argc, const char* const* argv);

}  // namespace tavrin
