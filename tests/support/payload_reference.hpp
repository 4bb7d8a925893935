#pragma once
// The page's records built as a tree of the JSON library and written by it: the reference the
// hand-written writer is checked against (same parsed values) and measured against (the cost
// of a tree). The library writes NaN and infinities as null and, with `replace`, bytes that are
// not UTF-8 as U+FFFD.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "payloads.hpp"

namespace tavrin::reference {

using Json = nlohmann::json;

template <class T>
Json optional(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Members are assigned one by one: the library's initializer lists copy every nested value,
// which costs several times more than the tree itself.
inline Json tree(const AggregatedLevel& level) {
    Json out(Json::value_t::object);
    out["price"] = level.price;
    out["total_size"] = level.total_size;
    Json& exchanges = out["exchanges"] = Json(Json::value_t::array);
    auto& pairs = exchanges.get_ref<Json::array_t&>();
    pairs.reserve(level.exchanges.size());
    for (const auto& [name, size] : level.exchanges) {
        auto& pair = pairs.emplace_back(Json::value_t::array).get_ref<Json::array_t&>();
        pair.reserve(2);
        pair.emplace_back(name);
        pair.emplace_back(size);
    }
    return out;
}

inline Json tree(const std::vector<AggregatedLevel>& levels) {
    Json out(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(levels.size());
    for (const auto& level : levels) {
        items.push_back(tree(level));
    }
    return out;
}

inline Json tree(const DepthUpdatePayload& p) {
    Json out(Json::value_t::object);
    out["bids"] = tree(p.bids);
    out["asks"] = tree(p.asks);
    out["spread"] = optional(p.spread);
    out["best_bid"] = optional(p.best_bid);
    out["best_ask"] = optional(p.best_ask);
    out["update_count"] = p.update_count;
    out["pressure"] = p.pressure;
    out["pressure_z"] = optional(p.pressure_z);
    out["cumulative_delta"] = p.cumulative_delta;
    out["upticks"] = p.upticks;
    out["downticks"] = p.downticks;
    return out;
}

inline Json tree(const ibkr::TradeUpdate& t) {
    Json out(Json::value_t::object);
    out["time"] = t.time;
    out["price"] = t.price;
    out["size"] = t.size;
    out["exchange"] = t.exchange;
    return out;
}

inline Json tree(const CompanyInfoPayload& p) {
    Json out(Json::value_t::object);
    out["long_name"] = p.long_name;
    out["industry"] = p.industry;
    out["category"] = p.category;
    return out;
}

inline Json tree(const StatePayload& p) {
    Json out(Json::value_t::object);
    out["symbol"] = optional(p.symbol);
    out["connected"] = p.connected;
    out["depth"] = p.depth;
    out["ibkr_rows"] = p.ibkr_rows;
    out["company_info"] = p.company_info ? tree(*p.company_info) : Json(nullptr);
    out["stats"] = p.stats;
    out["always_on_top"] = p.always_on_top;
    out["palette"] = p.palette;
    out["large_print_threshold"] = p.large_print_threshold;
    return out;
}

inline Json tree(const ConnectionStatusPayload& p) {
    Json out(Json::value_t::object);
    out["connected"] = p.connected;
    out["symbol"] = optional(p.symbol);
    out["ibkr_rows"] = p.ibkr_rows;
    return out;
}

inline Json tree(const FeedStatusPayload& p) {
    Json out(Json::value_t::object);
    out["symbol"] = optional(p.symbol);
    out["live"] = p.live;
    out["state"] = p.state;
    out["reason"] = optional(p.reason);
    out["message_rate"] = p.message_rate;
    out["last_message_age_ms"] = optional(p.last_message_age_ms);
    return out;
}

// What the page would receive had the library written the record.
template <class Payload>
std::string library_json(const Payload& payload) {
    return tree(payload).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tavrin::reference
