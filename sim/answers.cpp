/*
 * Turns error codes, catalogue entries and the clock into the texts and message structs a session
 * sends. The functions keep no state between calls and do not depend on one another, so they can
 * be called in any order. The smart-depth notice and the symbol search walk the tables behind
 * venues() and universe(), while the rest work from their arguments, fixed texts and the current
 * time.
 */
#include "answers.hpp"

#include <fmt/format.h>

#include <ctime>

#include "market.hpp"

namespace tavrin::sim {

namespace ib = tavrin::ibkr;

namespace {

constexpr std::string_view connectivity_lost =
    "Connectivity between IB and Trader Workstation has been lost.";
constexpr std::string_view connectivity_data_lost =
    "Connectivity between IB and Trader Workstation has been restored - data lost.";
constexpr std::string_view connectivity_data_maintained =
    "Connectivity between IB and Trader Workstation has been restored - data maintained.";

}  // namespace

// The view returned points at constants that live as long as the program, so callers may keep it.
// Code 1102 has no case of its own: it shares the default with every unlisted code.
std::string_view connectivity_text(std::int32_t code) {
    switch (code) {
        case 1100:
            return connectivity_lost;
        case 1101:
            return connectivity_data_lost;
        default:
            return connectivity_data_maintained;
    }
}

// Only 309 uses max_depth. A code without a text here still gets an answer that names it: 321
// gives "Market depth request refused (code 321)".
std::string refusal_text(std::int32_t code, std::size_t max_depth) {
    switch (code) {
        case 309:
            return fmt::format("Max number ({}) of market depth requests has been reached",
                               max_depth);
        case 10092:
            return std::string(text::depth_not_supported);
        case 10089:
            return "Requested market data requires additional subscription for API. See link in "
                   "'Market Data Connections' dialog for more details.NASDAQ.NMS/DEEP";
        case 354:
            return "Requested market data is not subscribed.";
        case 200:
            return std::string(text::no_security);
        default:
            return fmt::format("Market depth request refused (code {})", code);
    }
}

std::string smart_depth_notice() {
    std::string depth;
    for (auto v : venues()) {
        // The comma goes in front of every venue but the first, so the list has no trailing
        // separator.
        if (!depth.empty()) {
            depth += ',';
        }
        depth += v;
    }
    return fmt::format(
        "Exchanges - Depth: {}; Top: LTSE,PSX; Need additional market data permissions - Depth: "
        "OVERNIGHT;",
        depth);
}

std::string connection_time() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 7 March 2025 is held as 125 and 2 and printed
    // as 20250307.
    return fmt::format("{:04}{:02}{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

ib::ContractDetails contract_details(const ContractEntry& e, std::int32_t req_id) {
    ib::ContractDetails d;
    d.req_id = req_id;
    d.symbol = e.symbol;
    d.sec_type = "STK";
    d.exchange = "SMART";
    d.currency = "USD";
    d.local_symbol = e.local_symbol;
    d.market_name = e.trading_class;
    d.trading_class = e.trading_class;
    d.con_id = e.con_id;
    d.min_tick = 0.01;
    d.order_types = order_types();
    d.valid_exchanges = valid_exchanges();
    d.price_magnifier = 1;
    d.long_name = e.long_name;
    d.primary_exchange = e.primary_exchange;
    d.industry = e.industry;
    d.category = e.category;
    d.subcategory = e.subcategory;
    d.time_zone_id = "US/Eastern";
    // One clock reading serves both calls, so trading and liquid hours describe the same moment
    // even when midnight passes between them.
    const std::time_t now = std::time(nullptr);
    d.trading_hours = trading_hours(now, false);
    d.liquid_hours = trading_hours(now, true);
    d.sec_id_list = {{"ISIN", e.isin}};
    d.agg_group = 1;
    d.market_rule_ids = market_rule_ids();
    d.stock_type = e.stock_type;
    d.min_size = 1;
    d.size_increment = 1;
    d.suggested_size_increment = 100;
    return d;
}

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through untouched.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Compares exactly, so the caller brings both sides to one case first. A prefix containing a space
// never matches, because words are cut at spaces.
bool a_word_starts_with(std::string_view name, std::string_view prefix) {
    std::size_t at = 0;
    while (at < name.size()) {
        // The last word has no space after it, so npos is cut to the size. In "AMERICAN BATTERY"
        // the first word ends at 8, the next starts at 9 and ends at 16.
        const auto end = std::min(name.find(' ', at), name.size());
        if (name.substr(at, end - at).starts_with(prefix)) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

}  // namespace

std::vector<ib::ContractDescription> matching_symbols(std::string_view pattern) {
    constexpr std::size_t max_rows = 16;
    const std::string wanted = upper(pattern);
    std::vector<ib::ContractDescription> rows;
    // Every string starts with the empty string, so without this an empty pattern would return the
    // first 16 entries.
    if (wanted.empty()) {
        return rows;
    }
    for (const auto& listing : universe()) {
        for (const auto& e : listing.entries) {
            if (rows.size() == max_rows) {
                return rows;
            }
            // The symbol is compared as stored, against an upper-case pattern, so symbols in the
            // universe need to be upper case. An entry matching by both symbol and name still
            // gives one row.
            if (e.symbol.starts_with(wanted) || a_word_starts_with(upper(e.long_name), wanted)) {
                rows.push_back({e.con_id,
                                e.symbol,
                                "STK",
                                e.primary_exchange,
                                "USD",
                                {"CFD", "OPT"},
                                e.long_name,
                                ""});
            }
        }
    }
    return rows;
}

bool is_stock_request(const ib::Contract& c) {
    return (c.sec_type == "STK" || c.sec_type.empty()) &&
           (c.currency == "USD" || c.currency.empty());
}

}  // namespace tavrin::sim
