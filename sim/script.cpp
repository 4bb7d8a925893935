#include "script.hpp"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

#include "ibkr/codec.hpp"
#include "log.hpp"

namespace tavrin::sim {

namespace {

constexpr std::array<std::pair<std::string_view, Trigger>, 6> kTriggers{{
    {"contract_details", Trigger::contract_details},
    {"mkt_depth", Trigger::mkt_depth},
    {"tick_by_tick", Trigger::tick_by_tick},
    {"cancel_mkt_depth", Trigger::cancel_mkt_depth},
    {"cancel_tick_by_tick", Trigger::cancel_tick_by_tick},
    {"historical_ticks", Trigger::historical_ticks},
}};

constexpr std::array<std::string_view, 5> kPlaceholders{"$req", "$depth", "$ticks", "$contract",
                                                        "$now"};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// The placeholder starting at `at` (which holds '$'), or empty when the text there is none.
std::string_view placeholder_at(std::string_view field, std::size_t at) {
    std::size_t end = at + 1;
    while (end < field.size() && is_name_char(field[end])) {
        ++end;
    }
    return field.substr(at, end - at);
}

bool known_placeholder(std::string_view name) {
    for (auto p : kPlaceholders) {
        if (p == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<const ScriptBlock*> Script::blocks_for(Trigger trigger,
                                                   std::string_view control_name) const {
    std::vector<const ScriptBlock*> out;
    for (const auto& block : blocks) {
        if (block.trigger != trigger) {
            continue;
        }
        if (trigger == Trigger::control && block.control_name != control_name) {
            continue;
        }
        out.push_back(&block);
    }
    return out;
}

Result<Script> parse_script(std::string_view text) {
    Script script;
    int line_number = 0;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const auto raw = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        ++line_number;

        const auto line = trim(raw);
        if (line.find('\0') != std::string_view::npos) {
            return make_error(fmt::format(
                "script line {}: a NUL byte cannot be sent inside a field", line_number));
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto space = line.find_first_of(" \t");
        const auto word = line.substr(0, space);
        const auto rest =
            space == std::string_view::npos ? std::string_view{} : trim(line.substr(space));
        const auto fail = [&](std::string_view what) {
            return make_error(fmt::format("script line {}: {}", line_number, what));
        };

        if (word == "on") {
            ScriptBlock block;
            block.line = line_number;
            if (rest.starts_with("control:")) {
                block.trigger = Trigger::control;
                block.control_name = std::string(rest.substr(8));
                if (block.control_name.empty()) {
                    return fail("control block without a name");
                }
                for (char c : block.control_name) {
                    if (!is_name_char(c)) {
                        return fail(
                            fmt::format("control name '{}' may hold only letters, digits, "
                                        "'_', '-' and '.'",
                                        block.control_name));
                    }
                }
            } else {
                bool found = false;
                for (const auto& [name, trigger] : kTriggers) {
                    if (name == rest) {
                        block.trigger = trigger;
                        found = true;
                    }
                }
                if (!found) {
                    return fail(fmt::format("unknown trigger '{}'", rest));
                }
            }
            script.blocks.push_back(std::move(block));
            continue;
        }
        if (script.blocks.empty()) {
            return fail(fmt::format("'{}' before the first 'on' line", word));
        }
        auto& block = script.blocks.back();
        if (word == "close") {
            if (!rest.empty()) {
                return fail("'close' takes no arguments");
            }
            block.steps.push_back({ScriptStep::Kind::close, {}, line_number});
        } else if (word == "frame") {
            if (rest.empty()) {
                return fail("'frame' without fields");
            }
            ScriptStep step{ScriptStep::Kind::frame, {}, line_number};
            std::size_t start = 0;
            for (;;) {
                const auto bar = rest.find('|', start);
                step.fields.emplace_back(rest.substr(start, bar - start));
                if (bar == std::string_view::npos) {
                    break;
                }
                start = bar + 1;
            }
            for (const auto& field : step.fields) {
                for (std::size_t at = field.find('$'); at != std::string::npos;
                     at = field.find('$', at + 1)) {
                    const auto name = placeholder_at(field, at);
                    if (!known_placeholder(name)) {
                        return fail(fmt::format("unknown placeholder '{}'", name));
                    }
                }
            }
            block.steps.push_back(std::move(step));
        } else {
            return fail(fmt::format("unknown directive '{}'", word));
        }
    }
    return script;
}

Result<Script> load_script(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return make_error(fmt::format("cannot read script {}", path));
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto script = parse_script(text.str());
    if (!script) {
        return make_error(fmt::format("{}: {}", path, script.error()));
    }
    return script;
}

Result<std::string> expand_field(std::string_view field, const ScriptContext& context) {
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = field.find('$'); at != std::string_view::npos;
         at = field.find('$', done)) {
        out.append(field.substr(done, at - done));
        const auto name = placeholder_at(field, at);
        std::optional<std::int64_t> value;
        if (name == "$req") {
            value = context.req;
        } else if (name == "$depth") {
            value = context.depth;
        } else if (name == "$ticks") {
            value = context.ticks;
        } else if (name == "$contract") {
            value = context.contract;
        } else if (name == "$now") {
            value = static_cast<std::int64_t>(context.now);
        } else {
            return make_error(fmt::format("unknown placeholder '{}'", name));
        }
        if (!value) {
            return make_error(fmt::format("{} has no value yet on this session", name));
        }
        out += std::to_string(*value);
        done = at + name.size();
    }
    out.append(field.substr(done));
    return out;
}

ScriptPlay play_block(const ScriptBlock& block, const ScriptContext& context) {
    ScriptPlay played;
    for (const auto& step : block.steps) {
        if (step.kind == ScriptStep::Kind::close) {
            played.close_line = step.line;
            break;
        }
        ibkr::FrameBuilder frame;
        bool ok = true;
        for (const auto& field : step.fields) {
            auto value = expand_field(field, context);
            if (!value) {
                log::error("tavrin_sim", "Script line {}: {}; frame not sent", step.line,
                           value.error());
                ok = false;
                break;
            }
            frame.add(value.value());
        }
        if (ok) {
            played.frames.push_back(frame.finish());
        }
    }
    return played;
}

}  // namespace tavrin::sim
