/*
 * Checks how script text becomes blocks of steps and how placeholders in a field become values.
 * The parser gets whole scripts as literals; its blocks are checked for trigger, fields, control
 * name and source line, and a table feeds it one defect at a time. Expansion is tested apart from
 * parsing, on single fields with a context filled by hand. A misspelt placeholder is thus an error
 * of parsing, while a known one without a value fails at expansion.
 */
#include "script.hpp"

#include <gtest/gtest.h>

namespace tavrin::sim {
namespace {

TEST(Script, ParsesBlocksInFileOrder) {
    const auto script = parse_script(R"(# exact frames for one test
on contract_details
  frame 52|1|$req

on mkt_depth
frame 13|1|$depth|0|NSDQ|0|1|10.5|300|1
frame 99|$ticks|2|$now|10.5|100|0|ARCA|
on control:halt-1
frame 4|2|$depth|316|Market depth data has been HALTED. Please re-subscribe.|
close
on mkt_depth
close
)");
    ASSERT_TRUE(script) << script.error();
    const auto& blocks = script.value().blocks;
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].trigger, Trigger::contract_details);
    EXPECT_EQ(blocks[0].steps[0].fields, (std::vector<std::string>{"52", "1", "$req"}));
    // A trailing bar is a trailing empty field, as the last field of a trade often is.
    EXPECT_EQ(blocks[1].steps[1].fields.size(), 9u);
    EXPECT_EQ(blocks[1].steps[1].fields.back(), "");
    // Text fields keep their spaces.
    EXPECT_EQ(blocks[2].steps[0].fields[4],
              "Market depth data has been HALTED. Please re-subscribe.");
    EXPECT_EQ(blocks[2].steps[1].kind, ScriptStep::Kind::close);
    EXPECT_EQ(blocks[2].control_name, "halt-1");

    const auto depth = script.value().blocks_for(Trigger::mkt_depth);
    ASSERT_EQ(depth.size(), 2u);
    // Script lines count from 1, comments and blanks included: the text begins right after the
    // opening parenthesis, so the # line is 1, the blank one is 4 and the first mkt_depth block is
    // at 5.
    EXPECT_EQ(depth[0]->line, 5);
    EXPECT_EQ(depth[1]->line, 11);
    EXPECT_EQ(script.value().blocks_for(Trigger::control, "halt-1").size(), 1u);
    EXPECT_TRUE(script.value().blocks_for(Trigger::control, "halt").empty());
}

TEST(Script, RejectsWhatItCannotPlay) {
    // The NUL case gives its length, 13 bytes for each of its two lines, because a view made from
    // the bare literal would end at the NUL and hide the defect.
    const struct {
        std::string_view text;
        const char* error;
    } cases[] = {
        {"frame 9|1|1\n", "script line 1: 'frame' before the first 'on' line"},
        {"on order_status\n", "script line 1: unknown trigger 'order_status'"},
        {"on control:\n", "script line 1: control block without a name"},
        {"on control:a b\n", "script line 1: control name 'a b' may hold only"},
        {"on mkt_depth\nframe\n", "script line 2: 'frame' without fields"},
        {"on mkt_depth\nframe 13|$reqid\n", "script line 2: unknown placeholder '$reqid'"},
        {"on mkt_depth\n\n# c\nsend 1|2\n", "script line 4: unknown directive 'send'"},
        {"on mkt_depth\nclose now\n", "script line 2: 'close' takes no arguments"},
        {std::string_view("on mkt_depth\nframe 13|a\0b\n", 26), "script line 2: a NUL byte"},
    };
    for (const auto& c : cases) {
        const auto script = parse_script(c.text);
        ASSERT_FALSE(script) << c.text;
        EXPECT_TRUE(script.error().starts_with(c.error)) << script.error();
    }
}

TEST(Script, ExpandsPlaceholdersOfTheSession) {
    // The ids of ticks and contract stay unset, which is what makes $ticks and $contract fail
    // below although the parser knows both names.
    ScriptContext context;
    context.req = 11;
    context.depth = 2001;
    context.now = 1736866200;
    const struct {
        const char* field;
        const char* expanded;  // nullptr: an error naming the placeholder
    } cases[] = {
        {"$req", "11"},
        {"$depth", "2001"},
        {"$now", "1736866200"},
        {"id=$req;depth=$depth", "id=11;depth=2001"},
        {"plain text", "plain text"},
        {"$ticks", nullptr},
        {"$contract", nullptr},
    };
    for (const auto& c : cases) {
        const auto out = expand_field(c.field, context);
        if (c.expanded) {
            ASSERT_TRUE(out) << c.field << ": " << out.error();
            EXPECT_EQ(out.value(), c.expanded);
        } else {
            ASSERT_FALSE(out) << c.field;
            EXPECT_NE(out.error().find(c.field), std::string::npos) << out.error();
        }
    }
}

}  // namespace
}  // namespace tavrin::sim
