#pragma once
// The messages the viewer and the simulated gateway exchange, as plain structs, with one encoder
// and one decoder per message and direction. Layouts follow the server version where they differ
// (error messages and contract data); everything else is the same from 176 to 200.
//
// Encoders return whole frames (length prefix included). Decoders take one frame payload.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ibkr/codec.hpp"
#include "result.hpp"

namespace tavrin::ibkr {

// Outgoing message ids (client to gateway). The numbers mean something else coming back.
namespace out_id {
inline constexpr int req_contract_details = 9;
inline constexpr int req_mkt_depth = 10;
inline constexpr int cancel_mkt_depth = 11;
inline constexpr int start_api = 71;
inline constexpr int req_tick_by_tick = 97;
inline constexpr int cancel_tick_by_tick = 98;
}  // namespace out_id

// Incoming message ids (gateway to client).
namespace in_id {
inline constexpr int error = 4;
inline constexpr int next_valid_id = 9;
inline constexpr int contract_data = 10;
inline constexpr int market_depth = 12;
inline constexpr int market_depth_l2 = 13;
inline constexpr int managed_accounts = 15;
inline constexpr int contract_data_end = 52;
inline constexpr int tick_by_tick = 99;
}  // namespace in_id

// Server versions at which a layout in scope changes.
namespace server_version {
inline constexpr int fund_data_fields = 179;
inline constexpr int last_trade_date = 182;
inline constexpr int ineligibility_reasons = 186;
inline constexpr int error_time = 194;
inline constexpr int protobuf = 201;
}  // namespace server_version

// The contract fields a request carries. Unset numbers go out empty.
struct Contract {
    std::int64_t con_id = 0;  // 0 = unset
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date_or_contract_month;
    std::optional<double> strike;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;
    friend bool operator==(const Contract&, const Contract&) = default;
};

// A US stock routed through SMART: the one contract the viewer asks about.
Contract stock_contract(std::string symbol);

// ------------------------------------------------------------------ client to gateway

struct StartApi {
    std::int32_t client_id = 0;
    std::string optional_capabilities;
    friend bool operator==(const StartApi&, const StartApi&) = default;
};

struct ReqContractDetails {
    std::int32_t req_id = 0;
    Contract contract;
    bool include_expired = false;  // false goes out empty
    std::string sec_id_type;
    std::string sec_id;
    std::string issuer_id;
    friend bool operator==(const ReqContractDetails&, const ReqContractDetails&) = default;
};

struct ReqMktDepth {
    std::int32_t req_id = 0;
    Contract contract;
    std::int32_t num_rows = 0;
    bool smart_depth = false;
    std::string options;  // tag=value list; the gateway reserves it, so it stays empty
    friend bool operator==(const ReqMktDepth&, const ReqMktDepth&) = default;
};

struct CancelMktDepth {
    std::int32_t req_id = 0;
    bool smart_depth = false;  // must repeat the request's flag
    friend bool operator==(const CancelMktDepth&, const CancelMktDepth&) = default;
};

struct ReqTickByTickData {
    std::int32_t req_id = 0;
    Contract contract;
    std::string tick_type;  // "Last", "AllLast", "BidAsk", "MidPoint"
    std::int32_t number_of_ticks = 0;
    bool ignore_size = false;
    friend bool operator==(const ReqTickByTickData&, const ReqTickByTickData&) = default;
};

struct CancelTickByTickData {
    std::int32_t req_id = 0;
    friend bool operator==(const CancelTickByTickData&, const CancelTickByTickData&) = default;
};

// A request the gateway does not know or the simulator does not serve; skipped by its length.
struct UnknownClientMessage {
    int id = 0;
    friend bool operator==(const UnknownClientMessage&, const UnknownClientMessage&) = default;
};

using ClientMessage = std::variant<StartApi, ReqContractDetails, ReqMktDepth, CancelMktDepth,
                                   ReqTickByTickData, CancelTickByTickData, UnknownClientMessage>;

std::string encode(const StartApi& m);
std::string encode(const ReqContractDetails& m);
std::string encode(const ReqMktDepth& m);
std::string encode(const CancelMktDepth& m);
std::string encode(const ReqTickByTickData& m);
std::string encode(const CancelTickByTickData& m);
// Any request; an unknown one has no layout and encodes as nothing.
std::string encode(const ClientMessage& m);

// The gateway side. The client's layouts are the same across 176..200.
Result<ClientMessage> decode_client_message(std::string_view payload);

// ------------------------------------------------------------------ gateway to client

struct HandshakeReply {
    int server_version = 0;
    std::string connection_time;  // "yyyyMMdd HH:mm:ss <zone>"; the zone may hold spaces
    friend bool operator==(const HandshakeReply&, const HandshakeReply&) = default;
};

struct ManagedAccounts {
    std::string accounts;  // comma-separated
    friend bool operator==(const ManagedAccounts&, const ManagedAccounts&) = default;
};

struct NextValidId {
    std::int64_t order_id = 0;
    friend bool operator==(const NextValidId&, const NextValidId&) = default;
};

struct ErrorMessage {
    std::int32_t id = -1;  // the request it concerns, -1 for the connection
    std::int32_t code = 0;
    std::string message;  // unescaped to UTF-8
    std::string advanced_order_reject_json;
    std::int64_t error_time = 0;  // epoch milliseconds; only sent from server 194
    friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

// "<message> (code <code>)": the form in which gateway errors reach logs and callers.
std::string describe(const ErrorMessage& error);
// Codes 2100..2199 are warnings and status notices, never failures.
constexpr bool is_notice(std::int32_t code) noexcept {
    return code >= 2100 && code <= 2199;
}

struct ContractDetails {
    std::int32_t req_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date_or_contract_month;
    std::string last_trade_date;  // from 182
    double strike = 0.0;
    std::string right;
    std::string exchange;
    std::string currency;
    std::string local_symbol;
    std::string market_name;
    std::string trading_class;
    std::int64_t con_id = 0;
    double min_tick = 0.0;
    std::string multiplier;
    std::string order_types;
    std::string valid_exchanges;
    std::int32_t price_magnifier = 0;
    std::int64_t under_con_id = 0;
    std::string long_name;  // unescaped to UTF-8
    std::string primary_exchange;
    std::string contract_month;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
    std::string trading_hours;
    std::string liquid_hours;
    std::string ev_rule;
    std::string ev_multiplier;  // kept as text: clients disagree on its type
    std::vector<std::pair<std::string, std::string>> sec_id_list;
    std::int32_t agg_group = 0;
    std::string under_symbol;
    std::string under_sec_type;
    std::string market_rule_ids;
    std::string real_expiration_date;
    std::string stock_type;
    double min_size = 0.0;
    double size_increment = 0.0;
    double suggested_size_increment = 0.0;
    // From 179, for secType FUND only: the 17 fund fields, kept as text so the stream stays
    // aligned; nothing here uses them.
    std::vector<std::string> fund_fields;
    std::vector<std::pair<std::string, std::string>> ineligibility_reasons;  // from 186
    friend bool operator==(const ContractDetails&, const ContractDetails&) = default;
};

struct ContractDataEnd {
    std::int32_t req_id = 0;
    friend bool operator==(const ContractDataEnd&, const ContractDataEnd&) = default;
};

// A depth row change without market maker.
struct MarketDepth {
    std::int32_t req_id = 0;
    std::int32_t position = 0;
    std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete
    std::int32_t side = 0;       // 0 ask, 1 bid
    double price = 0.0;
    double size = 0.0;  // NaN when unset
    friend bool operator==(const MarketDepth&, const MarketDepth&) = default;
};

// A depth row change with the exchange or market maker that owns the row.
struct MarketDepthL2 {
    std::int32_t req_id = 0;
    std::int32_t position = 0;
    std::string market_maker;
    std::int32_t operation = 0;
    std::int32_t side = 0;
    double price = 0.0;
    double size = 0.0;
    bool smart_depth = false;
    friend bool operator==(const MarketDepthL2&, const MarketDepthL2&) = default;
};

// A tick-by-tick trade ("Last" or "AllLast").
struct TickByTickLast {
    std::int32_t req_id = 0;
    std::int32_t tick_type = 2;  // 1 Last, 2 AllLast
    std::int64_t time = 0;       // Unix seconds
    double price = 0.0;
    double size = 0.0;
    std::int32_t attributes = 0;  // bit 0 past limit, bit 1 unreported
    std::string exchange;
    std::string special_conditions;
    friend bool operator==(const TickByTickLast&, const TickByTickLast&) = default;
};

// Tick-by-tick quotes ("BidAsk", "MidPoint"). Only the simulator sends them: the viewer never
// asks for them, and its decoder skips them as unknown.
struct TickByTickBidAsk {
    std::int32_t req_id = 0;
    std::int64_t time = 0;  // Unix seconds
    double bid_price = 0.0;
    double ask_price = 0.0;
    double bid_size = 0.0;
    double ask_size = 0.0;
    std::int32_t attributes = 0;  // bit 0 bid past low, bit 1 ask past high
    friend bool operator==(const TickByTickBidAsk&, const TickByTickBidAsk&) = default;
};

struct TickByTickMidPoint {
    std::int32_t req_id = 0;
    std::int64_t time = 0;
    double mid_point = 0.0;
    friend bool operator==(const TickByTickMidPoint&, const TickByTickMidPoint&) = default;
};

// Anything else the gateway sends (open orders, other tick types, ...): skipped by its length.
struct UnknownServerMessage {
    int id = 0;
    friend bool operator==(const UnknownServerMessage&, const UnknownServerMessage&) = default;
};

using ServerMessage =
    std::variant<ManagedAccounts, NextValidId, ErrorMessage, ContractDetails, ContractDataEnd,
                 MarketDepth, MarketDepthL2, TickByTickLast, UnknownServerMessage>;

std::string encode(const HandshakeReply& m);
std::string encode(const ManagedAccounts& m);
std::string encode(const NextValidId& m);
std::string encode(const ErrorMessage& m, int server_version);
std::string encode(const ContractDetails& m, int server_version);
std::string encode(const ContractDataEnd& m);
std::string encode(const MarketDepth& m);
std::string encode(const MarketDepthL2& m);
std::string encode(const TickByTickLast& m);
std::string encode(const TickByTickBidAsk& m);
std::string encode(const TickByTickMidPoint& m);
// Any message as the given server version lays it out; an unknown one encodes as nothing.
std::string encode(const ServerMessage& m, int server_version);

Result<HandshakeReply> decode_handshake_reply(std::string_view payload);
// Decodes one frame payload as the given server version lays it out. Unknown message ids are not
// an error; a known message with a missing or malformed field is.
Result<ServerMessage> decode_server_message(std::string_view payload, int server_version);

// The message id at the head of a payload, or nullopt when the first field is not a number.
std::optional<int> peek_message_id(std::string_view payload);

}  // namespace tavrin::ibkr
