#include "config.hpp"

#include <charconv>
#include <limits>
#include <string_view>
#include <vector>

// The command line is read by hand rather than with CLI11: CLI11 reads integers with base
// detection ("010" is 8, "0x10" is 16) and lets a "-1" wrap into an unsigned depth, and its help
// and error paths are built around printing. The rules here are few and exact: long options only,
// a value either joined with "=" or in the next argument, decimal numbers only, one positional, and
// any failure (help requests included) voids the whole line without a word.

namespace tavrin {

namespace {

enum class Sign { none, plus_only, plus_or_minus };

template <class Int>
bool parse_decimal(std::string_view text, Sign sign, Int& out) {
    bool negative = false;
    if (!text.empty() && text.front() == '+' && sign != Sign::none) {
        text.remove_prefix(1);
    } else if (!text.empty() && text.front() == '-' && sign == Sign::plus_or_minus) {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    // Parse magnitude as unsigned 64-bit, then check range, so "-2147483648" is accepted and
    // "-0" reads as 0.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return false;
    }
    using limits = std::numeric_limits<Int>;
    if (negative) {
        if constexpr (limits::is_signed) {
            const auto limit = static_cast<std::uint64_t>(limits::max()) + 1;
            if (magnitude > limit) {
                return false;
            }
            out =
                magnitude == limit ? limits::min() : static_cast<Int>(-static_cast<Int>(magnitude));
            return true;
        } else {
            return false;
        }
    }
    if (magnitude > static_cast<std::uint64_t>(limits::max())) {
        return false;
    }
    out = static_cast<Int>(magnitude);
    return true;
}

// A value given as the next argument may not look like an option, so "--host --port 1" is a
// missing host rather than a host called "--port"; negative numbers still pass as values.
bool usable_as_separate_value(std::string_view text) {
    if (text.empty() || text.front() != '-') {
        return true;
    }
    if (text.size() < 2) {
        return true;  // a lone "-" is ordinary text
    }
    for (const char c : text.substr(1)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::optional<CommandLine> parse_strict(std::span<const std::string> args) {
    Args result;
    bool seen_host = false, seen_port = false, seen_client = false, seen_rows = false,
         seen_depth = false;
    bool options_ended = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (options_ended || arg.size() < 2 || arg.front() != '-') {
            if (result.symbol) {
                return std::nullopt;  // a second positional
            }
            result.symbol = std::string(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (!arg.starts_with("--")) {
            return std::nullopt;  // short forms, -h included
        }

        std::string_view name = arg.substr(2);
        std::optional<std::string_view> value;
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "help") {
            return std::nullopt;
        }

        bool* seen = nullptr;
        if (name == "host") {
            seen = &seen_host;
        } else if (name == "port") {
            seen = &seen_port;
        } else if (name == "client-id") {
            seen = &seen_client;
        } else if (name == "ibkr-rows") {
            seen = &seen_rows;
        } else if (name == "depth") {
            seen = &seen_depth;
        } else {
            return std::nullopt;
        }
        if (*seen) {
            return std::nullopt;  // given twice: which one was meant is unknown
        }
        *seen = true;

        if (!value) {
            if (i + 1 >= args.size() || !usable_as_separate_value(args[i + 1])) {
                return std::nullopt;
            }
            value = std::string_view(args[++i]);
        }

        bool ok = true;
        if (name == "host") {
            result.host = std::string(*value);
        } else if (name == "port") {
            ok = parse_decimal(*value, Sign::plus_only, result.port);
        } else if (name == "client-id") {
            ok = parse_decimal(*value, Sign::plus_or_minus, result.client_id);
        } else if (name == "ibkr-rows") {
            ok = parse_decimal(*value, Sign::plus_or_minus, result.ibkr_rows);
        } else {
            ok = parse_decimal(*value, Sign::plus_only, result.depth);
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    return CommandLine{std::move(result), seen_depth};
}

std::vector<std::string> arguments_of(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i] ? argv[i] : "");
    }
    return args;
}

}  // namespace

std::optional<CommandLine> parse_command_line(std::span<const std::string> args) {
    return parse_strict(args);
}

std::optional<CommandLine> parse_command_line(int argc, const char* const* argv) {
    const auto args = arguments_of(argc, argv);
    return parse_strict(args);
}

Args parse_args(std::span<const std::string> args) {
    if (auto parsed = parse_strict(args)) {
        return std::move(parsed->args);
    }
    return Args{};
}

Args parse_args(int argc, const char* const* argv) {
    const auto args = arguments_of(argc, argv);
    return parse_args(std::span<const std::string>(args));
}

}  // namespace tavrin
