#pragma once
// The fictional companies the simulated gateway knows. Texts are written the way the gateway
// writes them (upper-case long names, abbreviated industry texts) so that the viewer shows what
// it would show against a real gateway.
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

namespace tavrin::sim {

// One contract-details entry as the gateway describes a US stock.
struct ContractEntry {
    std::string symbol;
    std::string local_symbol;
    std::string primary_exchange;
    std::string trading_class;
    std::int64_t con_id = 0;
    std::string long_name;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string isin;
    std::string stock_type = "COMMON";
};

// A symbol of the universe: what contract details answer, and where its market starts.
struct Listing {
    std::string symbol;
    std::vector<ContractEntry> entries;  // in the order the gateway sends them
    std::int64_t start_price_ticks = 0;  // in cents
    int volatility_ticks = 1;            // how far the fair price moves in one step
    // How often it moves: the price walks in time, whatever the rate of depth changes, so a
    // load test sees the same price path as the demo, only busier.
    double moves_per_second = 0.5;
};

// Every symbol of the universe, in a fixed order.
std::span<const Listing> universe();

// Exact, case-sensitive, like the gateway's own lookup of a stock symbol.
const Listing* find_listing(std::string_view symbol);

// The entry with the gateway's contract id `con_id`, with its listing; nullptr when none has it.
const ContractEntry* find_entry(std::int64_t con_id);

// The exchanges a stock is routed to under SMART, with their market rule ids, in the order the
// gateway lists them.
std::string valid_exchanges();
std::string market_rule_ids();
std::string order_types();

// Regular hours 09:30–16:00 US/Eastern for the week starting at `now`, weekends closed, in the
// gateway's `yyyymmdd:hhmm-yyyymmdd:hhmm;…` form; `liquid` false gives the extended 04:00–20:00.
std::string trading_hours(std::time_t now, bool liquid);

}  // namespace tavrin::sim
