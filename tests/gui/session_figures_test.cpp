// The figures beside the book as the market-data ticks build them: a table of tick sequences and
// the figures they leave.
#include "session_figures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tavrin::gui {
namespace {

using ibkr::MarketDataType;
using ibkr::TickGeneric;
using ibkr::TickPrice;
using ibkr::TickSize;
using ibkr::TickString;

constexpr int id = 4001;
const double nan = std::numeric_limits<double>::quiet_NaN();

TickPrice price(int type, double value) {
    return TickPrice{id, type, value, 0, 0};
}

struct Case {
    const char* what;
    std::vector<ibkr::MarketDataRecord> ticks;
    SessionFiguresPayload figures;
};

TEST(SessionFigures, TicksMakeTheFigures) {
    // The context vectors' opening burst: last 1.235, high 1.31, low 1.19, previous close 1.27,
    // volume 12873 lots, RTVolume with the gateway's VWAP; the bid, the halted tick and the
    // 52-week figures change nothing shown.
    const std::vector<ibkr::MarketDataRecord> burst = {
        MarketDataType{id, 1},
        TickPrice{id, 1, 1.23, 500, 1},
        TickPrice{id, 4, 1.235, 100, 0},
        TickSize{id, 8, 12873},
        price(6, 1.31),
        price(7, 1.19),
        price(9, 1.27),
        price(14, 1.25),
        TickGeneric{id, 49, 0},
        price(19, 0.8212),
        TickString{id, 48, "1.235;100;1736868599512;12873;1.24712345;false"},
        TickString{id, 77, "1.235;100;1736868599512;12791;1.24705012;false"},
    };
    const double change = 1.235 - 1.27;
    const std::vector<Case> cases = {
        {"nothing yet", {}, {}},
        {"the opening burst",
         burst,
         {1.235, change, change / 1.27 * 100.0, 1287300, 1.24712345, 1.19, 1.31, false}},
        {"a later trade moves last, volume and VWAP; a volume-only RTVolume keeps the VWAP coming",
         {TickPrice{id, 4, 1.30, 200, 0}, TickSize{id, 8, 12875},
          TickString{id, 48, ";;1736868600104;12875;1.2472;false"}, price(9, 1.25)},
         {1.30, 1.30 - 1.25, (1.30 - 1.25) / 1.25 * 100.0, 1287500, 1.2472, std::nullopt,
          std::nullopt, false}},
        {"no previous close: no change; -1 is no price, a bad size and a bad RTVolume are ignored",
         {price(4, 2.0), price(9, -1), TickSize{id, 8, nan}, TickSize{id, 8, -5},
          TickString{id, 48, "2.0;100;1736868600104;12875"},
          TickString{id, 48, "2.0;100;1736868600104;12875;abc;false"}, price(6, -1)},
         {2.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          false}},
        {"delayed data: its own tick types, marked delayed",
         {MarketDataType{id, 3}, price(68, 10.5), price(72, 11.0), price(73, 10.0),
          TickSize{id, 74, 3}, price(75, 10.0)},
         {10.5, 0.5, 5.0, 300, std::nullopt, 10.0, 11.0, true}},
        {"delayed-frozen is delayed too; live again is not",
         {MarketDataType{id, 4}, MarketDataType{id, 1}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionFigures figures;
        for (const auto& tick : c.ticks) {
            figures.apply(tick);
        }
        EXPECT_EQ(figures.figures(), c.figures);
    }
}

// What the page is sent only when a figure moved: a repeated tick or one for nothing shown is
// no news.
TEST(SessionFigures, ApplySaysWhetherAFigureChanged) {
    SessionFigures figures;
    EXPECT_TRUE(figures.apply(price(4, 1.5)));
    EXPECT_FALSE(figures.apply(price(4, 1.5)));
    EXPECT_FALSE(figures.apply(TickPrice{id, 1, 1.4, 100, 1}));
    EXPECT_TRUE(figures.apply(price(9, 1.0)));  // the change appears
    EXPECT_FALSE(figures.apply(TickGeneric{id, 49, 1}));
    EXPECT_TRUE(figures.apply(MarketDataType{id, 3}));
}

TEST(SessionFigures, TheTradingStatusIsTheHaltedTickAlone) {
    EXPECT_EQ(trading_status(TickGeneric{id, 49, 2}), 2.0);
    EXPECT_EQ(trading_status(TickGeneric{id, 49, 0}), 0.0);
    EXPECT_EQ(trading_status(TickGeneric{id, 46, 3}), std::nullopt);  // shortable
    EXPECT_EQ(trading_status(price(49, 1)), std::nullopt);
}

}  // namespace
}  // namespace tavrin::gui
