#pragma once
// The messages the viewer and the simulated gateway exchange, as plain structs, with one encoder
// and one decoder per message and direction. Layouts follow the server version where they differ
// (error messages and contract data); everything else is the same from 176 to 200.
//
// Besides depth, trades and contract details, the codec knows the top-of-book market data,
// historical ticks, symbol search and display-group messages, though nothing asks for them yet.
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
inline constexpr int req_mkt_data = 1;
inline constexpr int cancel_mkt_data = 2;
inline constexpr int req_contract_details = 9;
inline constexpr int req_mkt_depth = 10;
inline constexpr int cancel_mkt_depth = 11;
inline constexpr int req_market_data_type = 59;
inline constexpr int query_display_groups = 67;
inline constexpr int subscribe_to_group_events = 68;
inline constexpr int update_display_group = 69;
inline constexpr int unsubscribe_from_group_events = 70;
inline constexpr int start_api = 71;
inline constexpr int req_matching_symbols = 81;
inline constexpr int req_historical_ticks = 96;
inline constexpr int req_tick_by_tick = 97;
inline constexpr int cancel_tick_by_tick = 98;
}  // namespace out_id

// Incoming message ids (gateway to client).
namespace in_id {
inline constexpr int tick_price = 1;
inline constexpr int tick_size = 2;
inline constexpr int error = 4;
inline constexpr int next_valid_id = 9;
inline constexpr int contract_data = 10;
inline constexpr int market_depth = 12;
inline constexpr int market_depth_l2 = 13;
inline constexpr int managed_accounts = 15;
inline constexpr int tick_generic = 45;
inline constexpr int tick_string = 46;
inline constexpr int contract_data_end = 52;
inline constexpr int tick_snapshot_end = 57;
inline constexpr int market_data_type = 58;
inline constexpr int display_group_list = 67;
inline constexpr int display_group_updated = 68;
inline constexpr int symbol_samples = 79;
inline constexpr int tick_req_params = 81;
inline constexpr int historical_ticks = 96;
inline constexpr int historical_ticks_bid_ask = 97;
inline constexpr int historical_ticks_last = 98;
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

// One streaming (or snapshot) subscription to a contract's top of book, day figures and the
// generic ticks listed. Combination (BAG) and delta-neutral requests are not laid out here: the
// gateway side reads them as unknown requests.
struct ReqMktData {
    std::int32_t req_id = 0;
    Contract contract;
    std::string generic_tick_list;  // comma-separated generic tick numbers, e.g. "233,236"
    bool snapshot = false;
    bool regulatory_snapshot = false;  // a paid one-off NBBO snapshot
    std::string mkt_data_options;      // tag=value list; the gateway refuses legacy fillers
    friend bool operator==(const ReqMktData&, const ReqMktData&) = default;
};

// Clients disagree on the version they send (1 or 2); the gateway side ignores it.
struct CancelMktData {
    std::int32_t req_id = 0;
    friend bool operator==(const CancelMktData&, const CancelMktData&) = default;
};

// Applies to the connection's later reqMktData requests; there is no answer.
struct ReqMarketDataType {
    std::int32_t market_data_type = 1;  // 1 live, 2 frozen, 3 delayed, 4 delayed-frozen
    friend bool operator==(const ReqMarketDataType&, const ReqMarketDataType&) = default;
};

// Exactly one of start and end is set; the other stays empty.
struct ReqHistoricalTicks {
    std::int32_t req_id = 0;
    Contract contract;
    bool include_expired = false;
    std::string start_date_time;  // "yyyymmdd-hh:mm:ss" (UTC) or "yyyymmdd hh:mm:ss <zone>"
    std::string end_date_time;
    std::int32_t number_of_ticks = 0;  // at most 1000
    std::string what_to_show;          // "TRADES", "BID_ASK" or "MIDPOINT"
    bool use_rth = false;              // regular trading hours only
    bool ignore_size = false;          // BID_ASK only
    std::string misc_options;
    friend bool operator==(const ReqHistoricalTicks&, const ReqHistoricalTicks&) = default;
};

struct ReqMatchingSymbols {
    std::int32_t req_id = 0;
    std::string pattern;
    friend bool operator==(const ReqMatchingSymbols&, const ReqMatchingSymbols&) = default;
};

struct QueryDisplayGroups {
    std::int32_t req_id = 0;
    friend bool operator==(const QueryDisplayGroups&, const QueryDisplayGroups&) = default;
};

struct SubscribeToGroupEvents {
    std::int32_t req_id = 0;
    std::int32_t group_id = 0;  // 1..7
    friend bool operator==(const SubscribeToGroupEvents&, const SubscribeToGroupEvents&) = default;
};

// Carries the request id of an active group subscription.
struct UpdateDisplayGroup {
    std::int32_t req_id = 0;
    std::string contract_info;  // "conId@exchange"
    friend bool operator==(const UpdateDisplayGroup&, const UpdateDisplayGroup&) = default;
};

struct UnsubscribeFromGroupEvents {
    std::int32_t req_id = 0;
    friend bool operator==(const UnsubscribeFromGroupEvents&,
                           const UnsubscribeFromGroupEvents&) = default;
};

// A request the gateway does not know or the simulator does not serve; skipped by its length.
struct UnknownClientMessage {
    int id = 0;
    friend bool operator==(const UnknownClientMessage&, const UnknownClientMessage&) = default;
};

using ClientMessage =
    std::variant<StartApi, ReqContractDetails, ReqMktDepth, CancelMktDepth, ReqTickByTickData,
                 CancelTickByTickData, ReqMktData, CancelMktData, ReqMarketDataType,
                 ReqHistoricalTicks, ReqMatchingSymbols, QueryDisplayGroups, SubscribeToGroupEvents,
                 UpdateDisplayGroup, UnsubscribeFromGroupEvents, UnknownClientMessage>;

std::string encode(const StartApi& m);
std::string encode(const ReqContractDetails& m);
std::string encode(const ReqMktDepth& m);
std::string encode(const CancelMktDepth& m);
std::string encode(const ReqTickByTickData& m);
std::string encode(const CancelTickByTickData& m);
std::string encode(const ReqMktData& m);
std::string encode(const CancelMktData& m);
std::string encode(const ReqMarketDataType& m);
std::string encode(const ReqHistoricalTicks& m);
std::string encode(const ReqMatchingSymbols& m);
std::string encode(const QueryDisplayGroups& m);
std::string encode(const SubscribeToGroupEvents& m);
std::string encode(const UpdateDisplayGroup& m);
std::string encode(const UnsubscribeFromGroupEvents& m);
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

// ---- top of book and day figures (answers to reqMktData)

// A price tick: bid 1, ask 2, last 4, high 6, low 7, close 9, open 14, ... Price -1 means no
// data now.
struct TickPrice {
    std::int32_t req_id = 0;
    std::int32_t tick_type = 0;
    double price = 0.0;
    double size = 0.0;            // shares for bid, ask and last; NaN when unset
    std::int32_t attributes = 0;  // bit 0 can auto-execute, bit 1 past limit, bit 2 pre-open
    friend bool operator==(const TickPrice&, const TickPrice&) = default;
};

// A size tick: bid size 0, ask size 3, last size 5, volume 8 (US stocks: lots of 100), ...
struct TickSize {
    std::int32_t req_id = 0;
    std::int32_t tick_type = 0;
    double size = 0.0;  // NaN when unset
    friend bool operator==(const TickSize&, const TickSize&) = default;
};

// A numeric tick: halted 49 (-1 unknown, 0 no, 1 halted, 2 volatility halt), shortable 46, ...
struct TickGeneric {
    std::int32_t req_id = 0;
    std::int32_t tick_type = 0;
    double value = 0.0;
    friend bool operator==(const TickGeneric&, const TickGeneric&) = default;
};

// A text tick: RTVolume 48 ("price;size;time ms;total volume;VWAP;single trade"), last trade
// time 45 (Unix seconds), exchanges 32/33/84, ...
struct TickString {
    std::int32_t req_id = 0;
    std::int32_t tick_type = 0;
    std::string value;
    friend bool operator==(const TickString&, const TickString&) = default;
};

// Ends a snapshot request; the subscription is gone after it.
struct TickSnapshotEnd {
    std::int32_t req_id = 0;
    friend bool operator==(const TickSnapshotEnd&, const TickSnapshotEnd&) = default;
};

// The kind of data a subscription is actually served.
struct MarketDataType {
    std::int32_t req_id = 0;
    std::int32_t market_data_type = 0;  // 1 live, 2 frozen, 3 delayed, 4 delayed-frozen
    friend bool operator==(const MarketDataType&, const MarketDataType&) = default;
};

struct TickReqParams {
    std::int32_t req_id = 0;
    double min_tick = 0.0;  // the market data's price increment
    std::string bbo_exchange;
    std::int32_t snapshot_permissions = 0;
    friend bool operator==(const TickReqParams&, const TickReqParams&) = default;
};

// One item of a market-data subscription (the symbol's top of book and day figures), in gateway
// order, as the client hands it on: a tick, or the kind of data the subscription is served.
using MarketDataRecord = std::variant<TickPrice, TickSize, TickGeneric, TickString, MarketDataType>;

// ---- historical ticks (answers to reqHistoricalTicks, and the history part of
// reqTickByTickData with numberOfTicks > 0). Ticks come oldest first; `done` marks the last
// message of the request.

struct HistoricalTickLast {
    std::int64_t time = 0;        // Unix seconds
    std::int32_t attributes = 0;  // bit 0 past limit, bit 1 unreported
    double price = 0.0;
    double size = 0.0;
    std::string exchange;
    std::string special_conditions;
    friend bool operator==(const HistoricalTickLast&, const HistoricalTickLast&) = default;
};

struct HistoricalTicksLast {
    std::int32_t req_id = 0;
    std::vector<HistoricalTickLast> ticks;
    bool done = false;
    friend bool operator==(const HistoricalTicksLast&, const HistoricalTicksLast&) = default;
};

struct HistoricalTickBidAsk {
    std::int64_t time = 0;
    // Which bit is which is not settled: the vendor decoders read bit 0 as ask past high and
    // bit 1 as bid past low, the reverse of live tick-by-tick quotes.
    std::int32_t attributes = 0;
    double price_bid = 0.0;
    double price_ask = 0.0;
    double size_bid = 0.0;
    double size_ask = 0.0;
    friend bool operator==(const HistoricalTickBidAsk&, const HistoricalTickBidAsk&) = default;
};

struct HistoricalTicksBidAsk {
    std::int32_t req_id = 0;
    std::vector<HistoricalTickBidAsk> ticks;
    bool done = false;
    friend bool operator==(const HistoricalTicksBidAsk&, const HistoricalTicksBidAsk&) = default;
};

// A midpoint; its size is 0.
struct HistoricalTick {
    std::int64_t time = 0;
    double price = 0.0;
    double size = 0.0;
    friend bool operator==(const HistoricalTick&, const HistoricalTick&) = default;
};

struct HistoricalTicks {
    std::int32_t req_id = 0;
    std::vector<HistoricalTick> ticks;
    bool done = false;
    friend bool operator==(const HistoricalTicks&, const HistoricalTicks&) = default;
};

// ---- symbol search

struct ContractDescription {
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string primary_exchange;
    std::string currency;
    std::vector<std::string> derivative_sec_types;  // "OPT", "CFD", "WAR", ...
    std::string description;                        // the company name for a stock
    std::string issuer_id;                          // bonds only
    friend bool operator==(const ContractDescription&, const ContractDescription&) = default;
};

// The one answer to reqMatchingSymbols: up to 16 rows.
struct SymbolSamples {
    std::int32_t req_id = 0;
    std::vector<ContractDescription> descriptions;
    friend bool operator==(const SymbolSamples&, const SymbolSamples&) = default;
};

// ---- display groups

struct DisplayGroupList {
    std::int32_t req_id = 0;
    std::string groups;  // group ids separated by '|', most used first: "4|1|2|5|3|6|7"
    friend bool operator==(const DisplayGroupList&, const DisplayGroupList&) = default;
};

// The contract a group shows, once on subscribing and whenever the workstation's user changes it.
struct DisplayGroupUpdated {
    std::int32_t req_id = 0;
    std::string contract_info;  // "conId@exchange"; anything else means no single contract
    friend bool operator==(const DisplayGroupUpdated&, const DisplayGroupUpdated&) = default;
};

// Anything else the gateway sends (open orders, other tick types, ...): skipped by its length.
struct UnknownServerMessage {
    int id = 0;
    friend bool operator==(const UnknownServerMessage&, const UnknownServerMessage&) = default;
};

using ServerMessage =
    std::variant<ManagedAccounts, NextValidId, ErrorMessage, ContractDetails, ContractDataEnd,
                 MarketDepth, MarketDepthL2, TickByTickLast, TickPrice, TickSize, TickGeneric,
                 TickString, TickSnapshotEnd, MarketDataType, TickReqParams, HistoricalTicksLast,
                 HistoricalTicksBidAsk, HistoricalTicks, SymbolSamples, DisplayGroupList,
                 DisplayGroupUpdated, UnknownServerMessage>;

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
std::string encode(const TickPrice& m);
std::string encode(const TickSize& m);
std::string encode(const TickGeneric& m);
std::string encode(const TickString& m);
std::string encode(const TickSnapshotEnd& m);
std::string encode(const MarketDataType& m);
std::string encode(const TickReqParams& m);
std::string encode(const HistoricalTicksLast& m);
std::string encode(const HistoricalTicksBidAsk& m);
std::string encode(const HistoricalTicks& m);
std::string encode(const SymbolSamples& m);
std::string encode(const DisplayGroupList& m);
std::string encode(const DisplayGroupUpdated& m);
// Any message as the given server version lays it out; an unknown one encodes as nothing.
std::string encode(const ServerMessage& m, int server_version);

Result<HandshakeReply> decode_handshake_reply(std::string_view payload);
// Decodes one frame payload as the given server version lays it out. Unknown message ids are not
// an error; a known message with a missing or malformed field is.
Result<ServerMessage> decode_server_message(std::string_view payload, int server_version);

// The message id at the head of a payload, or nullopt when the first field is not a number.
std::optional<int> peek_message_id(std::string_view payload);

}  // namespace tavrin::ibkr
