/*
 * Builds a fixed table of made-up US stocks and answers lookups and gateway-style text fields from
 * it. The table comes into being at the first call of universe(); both lookups scan that one table
 * and return pointers into it, so their results stay valid until static objects are destroyed at
 * exit. The exchange list and the rule id list are drawn from a second shared table, which keeps
 * them in step. The trading hours are worked out afresh from the time passed in.
 */
#include "universe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tavrin::sim {

namespace {

ContractEntry stock(const std::string& symbol, std::string primary, std::int64_t con_id,
                    std::string long_name, std::string industry, std::string category,
                    std::string subcategory, std::string isin) {
    ContractEntry e;
    e.symbol = symbol;
    e.local_symbol = symbol;
    e.primary_exchange = std::move(primary);
    // Reads the member because `primary` has just been moved from. QUIL on NASDAQ gets "NMS",
    // while HRBR on NYSE gets "HRBR".
    e.trading_class = e.primary_exchange == "NASDAQ" ? "NMS" : symbol;
    e.con_id = con_id;
    e.long_name = std::move(long_name);
    e.industry = std::move(industry);
    e.category = std::move(category);
    e.subcategory = std::move(subcategory);
    e.isin = std::move(isin);
    return e;
}

std::vector<Listing> build_universe() {
    std::vector<Listing> u;
    u.push_back(
        {"ABAT",
         {stock("ABAT", "NASDAQ", 500000001, "ABATON BATTERY TECHNOLOGIES INC", "Industrial",
                "Electrical Compon&Equip", "Batteries/Battery Sys", "US0000000001")},
         421,
         1});
    u.push_back({"QUIL",
                 {stock("QUIL", "NASDAQ", 500000002, "QUILLON SEMICONDUCTOR CORP", "Technology",
                        "Semiconductors", "Electronic Compo-Semicon", "US0000000019")},
                 18734,
                 3});
    u.push_back({"HRBR",
                 {stock("HRBR", "NYSE", 500000003, "HARBORLINE LOGISTICS INC", "Industrial",
                        "Transportation", "Transport-Services", "US0000000027")},
                 5212,
                 2});
    u.push_back({"MRDN",
                 {stock("MRDN", "NYSE", 500000004, "MERIDIAN MUTUAL BANCORP", "Financial", "Banks",
                        "Commer Banks-Southern US", "US0000000035")},
                 3390,
                 1});
    // Two share classes trade under one symbol: contract details answer with two entries.
    Listing twin{"TWIN",
                 {stock("TWIN", "NYSE", 500000005, "TWINPEAK HOLDINGS CLASS A",
                        "Consumer, Cyclical", "Lodging", "Hotels&Motels", "US0000000043"),
                  stock("TWIN", "ARCA", 500000006, "TWINPEAK HOLDINGS CLASS B",
                        "Consumer, Cyclical", "Lodging", "Hotels&Motels", "US0000000050")},
                 2675,
                 1};
    // stock() gives both entries the local symbol "TWIN"; this sets the second apart, and its
    // symbol and trading class stay "TWIN".
    twin.entries[1].local_symbol = "TWIN B";
    u.push_back(std::move(twin));
    // A blank-check company: the gateway has no industry or category for it.
    u.push_back({"BLNK",
                 {stock("BLNK", "NASDAQ", 500000007, "BLANKSLATE ACQUISITION CORP", "", "", "",
                        "US0000000068")},
                 1003,
                 1});
    u.push_back(
        {"NVLT",
         {stock("NVLT", "NASDAQ", 500000008, "NOVALITH THERAPEUTICS INC", "Consumer, Non-cyclical",
                "Biotechnology", "Medical-Biomedical/Gene", "US0000000076")},
         788,
         1});
    return u;
}

// Name and rule id sit in one pair so that the two lists built from this table cannot drift apart;
// adding or moving a row changes both alike.
constexpr std::array<std::pair<const char*, int>, 16> kValidExchanges{{
    {"SMART", 26},
    {"AMEX", 26},
    {"NYSE", 26},
    {"CBOE", 26},
    {"PHLX", 26},
    {"ISE", 26},
    {"CHX", 26},
    {"ARCA", 26},
    {"NYSENAT", 26},
    {"BEX", 26},
    {"BATS", 26},
    {"EDGEA", 26},
    {"BYX", 26},
    {"IEX", 26},
    {"EDGX", 26},
    {"MEMX", 26},
}};

}  // namespace

std::span<const Listing> universe() {
    // Initialised once, even when threads race to the first call. The vector is const, so it never
    // reallocates and the pointers handed out by the lookups keep their targets.
    static const std::vector<Listing> listings = build_universe();
    return listings;
}

// Returns the first match, or nullptr when there is none. Share classes live inside one listing,
// so "TWIN" yields a single listing with two entries.
const Listing* find_listing(std::string_view symbol) {
    for (const auto& listing : universe()) {
        if (listing.symbol == symbol) {
            return &listing;
        }
    }
    return nullptr;
}

// Looks through every entry of a listing, not just the first: 500000006 is found as the second
// entry of TWIN. Ids must stay unique across listings, since the first match wins.
const ContractEntry* find_entry(std::int64_t con_id) {
    for (const auto& listing : universe()) {
        for (const auto& entry : listing.entries) {
            if (entry.con_id == con_id) {
                return &entry;
            }
        }
    }
    return nullptr;
}

std::string valid_exchanges() {
    std::string out;
    for (const auto& [name, rule] : kValidExchanges) {
        // The text is empty only on the first pass, so commas fall between names and none leads or
        // trails.
        if (!out.empty()) {
            out += ',';
        }
        out += name;
    }
    return out;
}

// Walks the same table in the same order as valid_exchanges(), so the nth id belongs to the nth
// exchange. Equal ids are repeated, not merged: sixteen exchanges give sixteen ids.
std::string market_rule_ids() {
    std::string out;
    for (const auto& [name, rule] : kValidExchanges) {
        if (!out.empty()) {
            out += ',';
        }
        out += std::to_string(rule);
    }
    return out;
}

std::string order_types() {
    return "ACTIVETIM,AD,ADJUST,ALERT,ALGO,ALLOC,AVGCOST,BASKET,COND,CONDORDER,DAY,DEACT,DEACTDIS,"
           "GAT,GTC,GTD,GTT,HID,IOC,LIT,LMT,MIT,MKT,MOC,MTL,NGCOMB,NONALGO,OCA,PEGBENCH,REL,"
           "RELPCTOFS,SCALE,SNAPMID,SNAPMKT,STP,STPLMT,TRAIL,TRAILLIT,TRAILLMT,WHATIF";
}

std::string trading_hours(std::time_t now, bool liquid) {
    std::string out;
    constexpr std::time_t day = std::time_t{24} * 60 * 60;
    for (int i = 0; i < 7; ++i) {
        // UTC days in time_t are all 86400 seconds long, so each step moves the date on by exactly
        // one and none is skipped or repeated.
        const std::time_t t = now + i * day;
        std::tm tm{};
        gmtime_r(&t, &tm);
        // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 2 with a tm_mday of 5 ends
        // the text in "0305".
        const auto date =
            fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        if (!out.empty()) {
            out += ';';
        }
        // tm_wday runs from 0 for Sunday to 6 for Saturday. Closed days still get an entry, so the
        // result has seven whatever day it starts on.
        if (tm.tm_wday == 0 || tm.tm_wday == 6) {
            out += date + ":CLOSED";
        } else if (liquid) {
            out += fmt::format("{0}:0930-{0}:1600", date);
        } else {
            out += fmt::format("{0}:0400-{0}:2000", date);
        }
    }
    return out;
}

}  // namespace tavrin::sim
