#pragma once
// Scripted mode: exact server frames played when given requests arrive, for tests that must
// know every byte the gateway sends.
//
//   # comment
//   on mkt_depth
//   frame 13|1|$depth|0|NSDQ|0|1|10.5|300|1
//   close
//
// `on <trigger>` opens a block; `frame` lines hold one frame's fields separated by '|';
// `close` closes the connection. Placeholders inside fields: $req (the id of the request that
// triggered the block), $depth, $ticks, $contract (the latest id of that kind on the session)
// and $now (Unix seconds).
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tavrin::sim {

enum class Trigger {
    contract_details,
    mkt_depth,
    tick_by_tick,
    cancel_mkt_depth,
    cancel_tick_by_tick,
    historical_ticks,
    control,
};

struct ScriptStep {
    enum class Kind { frame, close };
    Kind kind = Kind::frame;
    std::vector<std::string> fields;  // frame fields with placeholders still in them
    int line = 0;
};

struct ScriptBlock {
    Trigger trigger = Trigger::contract_details;
    std::string control_name;  // for Trigger::control
    std::vector<ScriptStep> steps;
    int line = 0;
};

struct Script {
    std::vector<ScriptBlock> blocks;  // in file order

    // The blocks for a trigger, in file order.
    std::vector<const ScriptBlock*> blocks_for(Trigger trigger,
                                               std::string_view control_name = {}) const;
};

Result<Script> parse_script(std::string_view text);
Result<Script> load_script(const std::string& path);

// The values placeholders stand for on one session at one moment.
struct ScriptContext {
    std::optional<std::int64_t> req;
    std::optional<std::int64_t> depth;
    std::optional<std::int64_t> ticks;
    std::optional<std::int64_t> contract;
    std::time_t now = 0;
};

// What a block plays on one session: its frames in order, then the close if it has one. A frame
// with a placeholder that has no value yet is logged and left out.
struct ScriptPlay {
    std::vector<std::string> frames;  // whole frames, length included
    std::optional<int> close_line;    // the line of the block's `close`
};
ScriptPlay play_block(const ScriptBlock& block, const ScriptContext& context);

// Replaces the placeholders of one field. Fails when a placeholder has no value yet (e.g.
// $depth before any depth request), naming it.
Result<std::string> expand_field(std::string_view field, const ScriptContext& context);

}  // namespace tavrin::sim
