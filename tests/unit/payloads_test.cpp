/*
 * Holds the to_json overloads to their exact text: number forms, member order, nulls and string
 * escaping. It then reads the output back with the JSON library and compares it with what
 * reference::library_json gives for the same payload. The number tests reach the writer through
 * price_form, which cuts the price out of a serialised trade. Random inputs come from generators
 * with fixed seeds, so a failing value turns up again on the next run.
 */
#include "payloads.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "../support/payload_reference.hpp"

namespace tavrin {
namespace {

// Serialises a trade whose other fields are empty or zero, checks the known text on both sides of
// the price and returns what lies between. It uses EXPECT because the ASSERT macros work only in
// functions returning void.
std::string price_form(double price) {
    const std::string json = to_json(ibkr::TradeUpdate{"", price, 0, ""});
    const std::string head = R"({"time":"","price":)";
    const std::string tail = R"(,"size":0,"exchange":""})";
    EXPECT_TRUE(json.starts_with(head) && json.ends_with(tail)) << json;
    return json.substr(head.size(), json.size() - head.size() - tail.size());
}

TEST(JsonNumbers, ShortestRoundTripForms) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Plain decimals run from 0.00001 up to below 1e16; outside that range the form is an exponent
    // with no plus sign or leading zeros. Whole numbers keep ".0" and negative zero keeps its
    // sign. NaN and the infinities become null, since JSON has no number for them.
    const std::vector<std::pair<double, std::string>> cases = {
        {12.0, "12.0"},
        {0.1, "0.1"},
        {1e-7, "1e-7"},
        {1e300, "1e300"},
        {-2.5e-300, "-2.5e-300"},
        {100000.0, "100000.0"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {0.00001234, "0.00001234"},
        {1e15, "1000000000000000.0"},
        {1.5e16, "1.5e16"},
        {123456789012.5, "123456789012.5"},
        {-0.05, "-0.05"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {12.3456, "12.3456"},
        {1e16, "1e16"},
        {123456789.0, "123456789.0"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& [value, form] : cases) {
        EXPECT_EQ(price_form(value), form) << value;
    }
}

TEST(JsonNumbers, EveryFiniteDoubleReadsBackExactly) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns spread over all exponents, subnormals included, far beyond what a
        // random decimal range would reach. Patterns with all exponent bits set are NaN or
        // infinite and are skipped, as they are written as null.
        const double value = std::bit_cast<double>(rng());
        if (!std::isfinite(value)) {
            continue;
        }
        const auto text = price_form(value);
        // The comparison is exact on purpose: a form one digit too short would read back as a
        // neighbouring double.
        EXPECT_EQ(nlohmann::json::parse(text).get<double>(), value) << text;
    }
}

TEST(JsonNumbers, DecimalsWithFewPlacesAreWrittenAsTheyRead) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; ++i) {
        const int places = static_cast<int>(rng() % 6);
        // The remainder is taken before the shift, giving units below 10^14 and then dropping 0 to
        // 47 low bits so that small values occur too. At most 14 digits stay within the 15 a
        // double always preserves, so the shortest form must be the decimal that was built. The
        // left operand of >> is evaluated first, which fixes the order of the two draws.
        const std::uint64_t units = rng() % 100'000'000'000'000ull >> (rng() % 48);
        std::string text = std::to_string(units);
        // Pads so that at least one digit stands before the point: units 5 with 3 places becomes
        // "0005", then "0.005".
        if (text.size() <= static_cast<std::size_t>(places)) {
            text.insert(0, static_cast<std::size_t>(places) + 1 - text.size(), '0');
        }
        text.insert(text.size() - static_cast<std::size_t>(places), ".");
        // Trailing zeros go, but the loop cannot pass the point, so zeros of the whole part
        // survive: "120." stays as it is and becomes "120.0" below.
        while (text.back() == '0') {
            text.pop_back();
        }
        if (text.back() == '.') {
            text += '0';
        }
        const double value = std::stod(text);
        // Beyond these bounds the writer uses exponents, which the plain text built here cannot
        // match. Zero is let through because it is written as 0.0.
        if (std::fabs(value) >= 1e16 || (value != 0 && std::fabs(value) < 1e-5)) {
            continue;
        }
        EXPECT_EQ(price_form(value), text);
        // For zero this checks the sign as well: the text must be "-0.0".
        EXPECT_EQ(price_form(-value), "-" + text);
    }
}

TEST(JsonRecords, MembersInOrderWithNullsPresent) {
    StatePayload state;
    EXPECT_EQ(to_json(state),
              R"({"symbol":null,"connected":false,"depth":0,"ibkr_rows":0,"company_info":null,)"
              R"("stats":true,"always_on_top":false,"palette":"normal",)"
              R"("large_print_threshold":1000})");
    state.symbol = "ABAT";
    state.connected = true;
    // This value has no exact double, so going through floating point would change its last
    // digits.
    state.depth = UINT64_MAX;
    state.ibkr_rows = -3;
    // An empty industry inside a present object is written as "", unlike the absent object above,
    // which is null.
    state.company_info = CompanyInfoPayload{"American Battery", "", "Metals"};
    state.stats = false;
    state.always_on_top = true;
    state.palette = "colour-blind";
    state.large_print_threshold = 250;
    EXPECT_EQ(
        to_json(state),
        R"({"symbol":"ABAT","connected":true,"depth":18446744073709551615,"ibkr_rows":-3,)"
        R"("company_info":{"long_name":"American Battery","industry":"","category":"Metals"},)"
        R"("stats":false,"always_on_top":true,"palette":"colour-blind",)"
        R"("large_print_threshold":250})");

    EXPECT_EQ(to_json(ConnectionStatusPayload{false, std::nullopt, 10}),
              R"({"connected":false,"symbol":null,"ibkr_rows":10})");
    EXPECT_EQ(to_json(ibkr::TradeUpdate{"19:02:06", 4.25, 300, "ARCA"}),
              R"({"time":"19:02:06","price":4.25,"size":300,"exchange":"ARCA"})");
    EXPECT_EQ(to_json(TapeMarkerPayload{"14:03:07", "Trading halted"}),
              R"({"time":"14:03:07","text":"Trading halted"})");
    // No trades still gives an empty array, not null.
    EXPECT_EQ(to_json(TapeHistoryPayload{}), R"({"trades":[]})");
    EXPECT_EQ(
        to_json(TapeHistoryPayload{{{"19:02:06", 4.0, 300, "ARCA"}, {"19:02:07", 4.5, 1, ""}}}),
        R"({"trades":[{"time":"19:02:06","price":4.0,"size":300,"exchange":"ARCA"},)"
        R"({"time":"19:02:07","price":4.5,"size":1,"exchange":""}]})");
    // Exchanges are written as [name, size] pairs in the order given, and a pair with an empty
    // name is kept.
    EXPECT_EQ(to_json(AggregatedLevel{12.0, 800, {{"Y", 500}, {"", 300}}}),
              R"({"price":12.0,"total_size":800,"exchanges":[["Y",500],["",300]]})");
    // A name that needs escaping, in first and in later place.
    EXPECT_EQ(to_json(AggregatedLevel{1.5, -1, {{"a\"b", -1}, {"c\"d", 0}}}),
              R"({"price":1.5,"total_size":-1,"exchanges":[["a\"b",-1],["c\"d",0]]})");
}

TEST(JsonRecords, DepthUpdate) {
    // The default pressure of 1.0 equals what the tracker reports for an empty book.
    DepthUpdatePayload empty;
    EXPECT_EQ(to_json(empty),
              R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,)"
              R"("update_count":0,"pressure":1.0,"pressure_z":null,"cumulative_delta":0.0,)"
              R"("upticks":0,"downticks":0})");

    DepthUpdatePayload full;
    full.bids = {{10.0, 100, {{"A", 100}}}, {9.99, 50, {}}};
    full.asks = {{10.01, 7, {{"B", 7}}}};
    full.spread = 0.01;
    full.best_bid = 10.0;
    full.best_ask = 10.01;
    full.update_count = 42;
    full.pressure = 1.5;
    full.pressure_z = -0.25;
    full.cumulative_delta = 0.2;
    full.upticks = 3;
    full.downticks = 20;
    EXPECT_EQ(
        to_json(full),
        R"({"bids":[{"price":10.0,"total_size":100,"exchanges":[["A",100]]},)"
        R"({"price":9.99,"total_size":50,"exchanges":[]}],)"
        R"("asks":[{"price":10.01,"total_size":7,"exchanges":[["B",7]]}],)"
        R"("spread":0.01,"best_bid":10.0,"best_ask":10.01,"update_count":42,)"
        R"("pressure":1.5,"pressure_z":-0.25,"cumulative_delta":0.2,"upticks":3,"downticks":20})");
}

TEST(JsonRecords, TextIsEscapedAndAlwaysValidUtf8) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", R"("plain")"},
        {"quote\" back\\slash", R"("quote\" back\\slash")"},
        {"line\nbreak\ttab\x01", R"("line\nbreak\ttab\u0001")"},
        {"Soci\xc3\xa9t\xc3\xa9", "\"Soci\xc3\xa9t\xc3\xa9\""},  // valid UTF-8 passes unchanged
        {"Soci\xe9t\xe9", "\"Soci\xef\xbf\xbdt\xef\xbf\xbd\""},  // Latin-1 bytes become U+FFFD
    };
    for (const auto& [text, form] : cases) {
        const std::string json = to_json(CompanyInfoPayload{text, "", ""});
        EXPECT_EQ(json, R"({"long_name":)" + form + R"(,"industry":"","category":""})");
        EXPECT_TRUE(nlohmann::json::accept(json)) << json;
    }
}

// The writer against the JSON library as the reference: whatever the text, the page must parse
// the same values from both (absent and non-finite as null, bytes that are not UTF-8 replaced).
template <class Payload>
void expect_same_values(const Payload& payload) {
    const std::string ours = to_json(payload);
    const std::string library = reference::library_json(payload);
    // Must come before the parse below, which throws on malformed text. A failure leaves only this
    // helper, and the calling test goes on to its next payload.
    ASSERT_TRUE(nlohmann::json::accept(ours)) << ours;
    EXPECT_EQ(nlohmann::json::parse(ours), nlohmann::json::parse(library))
        << "ours:    " << ours << "\nlibrary: " << library;
}

TEST(JsonRecords, ParseToTheSameValuesAsTheLibrarysOwnOutput) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<double> numbers = {0.0,
                                   -0.0,
                                   12.0,
                                   0.1,
                                   10.01,
                                   4.2537,
                                   -3.25,
                                   0.30000000000000004,
                                   1e-5,
                                   1e-7,
                                   1e15,
                                   1e16,
                                   1.5e16,
                                   123456789012.5,
                                   1e300,
                                   -2.5e-300,
                                   std::numeric_limits<double>::max(),
                                   std::numeric_limits<double>::lowest(),
                                   std::numeric_limits<double>::min(),
                                   std::numeric_limits<double>::denorm_min(),
                                   std::nan(""),
                                   inf,
                                   -inf};
    std::mt19937_64 rng(5);
    for (int i = 0; i < 2000; ++i) {
        // Non-finite patterns stay in this time, because both writers must turn them into null.
        numbers.push_back(std::bit_cast<double>(rng()));  // includes NaNs with payload bits
    }
    // The last four texts are not valid UTF-8. As the parsed strings are compared, even the number
    // of replacement characters has to agree with the library's.
    const std::vector<std::string> texts = {
        "",
        "ARCA",
        "quote\" back\\slash",
        "line\nbreak\ttab\x01\x1f\x7f",
        "Soci\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88",
        "Soci\xe9t\xe9",
        "cut \xe2\x82",
        "overlong \xc0\xaf",
        "surrogate \xed\xa0\x80",
        "\xff\xfe",
    };

    for (const double x : numbers) {
        expect_same_values(ibkr::TradeUpdate{"19:02:06", x, 300, "ARCA"});
        // Here the fourth member is unset and the last one set; the text loop below does the
        // opposite, so both states of each are compared.
        expect_same_values(FeedStatusPayload{"ABAT", true, "live", std::nullopt, x, 12});
        DepthUpdatePayload depth;
        // The same number goes into a level's price and into plain and optional fields, while
        // best_ask stays unset and adds a null to the payload.
        depth.bids = {{x, 100, {{"A", 100}}}, {9.99, 0, {}}};
        depth.asks = {{10.01, -7, {{"B", 7}, {"C", 0}}}};
        depth.spread = x;
        depth.best_bid = x;
        depth.pressure = x;
        depth.pressure_z = x;
        depth.cumulative_delta = x;
        expect_same_values(depth);
    }
    for (const auto& text : texts) {
        expect_same_values(ibkr::TradeUpdate{text, 4.25, -1, text});
        // The name appears in first and later place, so separators and escaping are checked
        // together.
        expect_same_values(AggregatedLevel{1.5, 1, {{text, 1}, {"ARCA", 2}, {text, 3}}});
        // The extremes of the unsigned and signed 64-bit ranges must survive as integers.
        expect_same_values(StatePayload{text, true, UINT64_MAX, -3,
                                        CompanyInfoPayload{text, text, text}, false, true, text,
                                        INT64_MIN});
        expect_same_values(ConnectionStatusPayload{true, text, 10});
        expect_same_values(FeedStatusPayload{text, false, text, text, 0.5, std::nullopt});
    }
    // Default payloads cover unset optionals and empty lists, which the loops above mostly fill.
    expect_same_values(DepthUpdatePayload{});
    expect_same_values(StatePayload{});
    expect_same_values(ConnectionStatusPayload{});
    expect_same_values(FeedStatusPayload{});
}

}  // namespace
}  // namespace tavrin
