// Conformance against frames captured between an independent client library and a scripted
// gateway, and against the official client's encodings. A bug shared by our encoder and decoder
// would survive a round trip; it does not survive these.
#include "../support/protocol_vectors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "ibkr/codec.hpp"
#include "ibkr/messages.hpp"

namespace tavrin::ibkr {
namespace {

using nlohmann::json;

using test::unhex;

json load(const std::string& name) {
    return test::load_protocol_vectors(name);
}

// Drops the four-byte length prefix that precedes a payload. A frame shorter than that makes
// substr throw. The opening handshake is framed differently, so the tests compare it only as whole
// bytes and don't pass it through here.
std::string payload_of(const std::string& frame) {
    return frame.substr(4);
}

// Treats NUL as a terminator, not a separator: "8", NUL, NUL gives "8" and an empty field, with no
// extra field at the end. Empty fields are kept because position carries the meaning. Characters
// after the last NUL are not returned.
std::vector<std::string> split_fields(const std::string& payload) {
    std::vector<std::string> fields;
    std::string current;
    for (char c : payload) {
        if (c == '\0') {
            fields.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return fields;
}

// The captured gateway writes a whole double as Java does ("3.0"), we write its shortest form
// ("3"), and every client reads both as the same number. Any other difference is a fault.
void expect_same_frame(const std::string& ours, const std::string& captured) {
    // Identical bytes settle it at once. Otherwise the length prefixes may differ legitimately,
    // since "3.0" is two bytes longer than "3", so only the payloads are compared from here on.
    if (ours == captured) {
        return;
    }
    const auto a = split_fields(payload_of(ours));
    const auto b = split_fields(payload_of(captured));
    // Must be fatal, because the loop indexes both lists by the same i. It leaves only this
    // helper; the calling test carries on with its next frame.
    ASSERT_EQ(a.size(), b.size()) << "field count";
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The allowance goes one way: our "3" matches a captured "3.0", but our "3.0" against a
        // captured "3" fails.
        EXPECT_TRUE(a[i] == b[i] || a[i] + ".0" == b[i])
            << "field " << i << ": ours '" << a[i] << "', captured '" << b[i] << "'";
    }
}

// The vectors name fields like "side (0 ask,1 bid)" or "msgId=13 MARKET_DEPTH_L2".
std::string key_of(const std::string& name) {
    // With neither a space, a parenthesis nor an equals sign, find_first_of gives npos and substr
    // returns the whole name. "side (0 ask,1 bid)" becomes "side".
    const auto end = name.find_first_of(" (=");
    return name.substr(0, end);
}

// Returns the value of the first field whose shortened name matches, as text: JSON strings come
// back without quotes, other values as their JSON form, so the number 5 gives "5". A missing field
// throws, so a misspelt key can't pass for an empty value.
std::string field(const json& frame, const std::string& key) {
    for (const auto& f : frame["fields"]) {
        if (key_of(f["name"]) == key) {
            return f["value"].is_string() ? f["value"].get<std::string>() : f["value"].dump();
        }
    }
    throw std::runtime_error("no field " + key + " in " + frame["message"].get<std::string>());
}

// An empty field means an unset integer and reads as 0. Text that doesn't start with a number
// makes stoi throw, which fails the running test.
int as_int(const std::string& text) {
    return text.empty() ? 0 : std::stoi(text);
}

// What a field of a decoded message holds, named as the vectors name it.
using Value = std::variant<std::string, double>;
using Named = std::vector<std::pair<std::string, Value>>;

// reqId, tickCount, then "ticks[i].<field>" per tick, then done.
template <class M, class Tick>
void ticks_of(Named& n, const M& m, Tick tick) {
    // Assigns rather than appends, so whatever n held before is replaced. The count comes from the
    // decoded vector, which makes a lost or extra tick show up against the listed tickCount.
    n = {{"reqId", static_cast<double>(m.req_id)},
         {"tickCount", static_cast<double>(m.ticks.size())}};
    for (std::size_t i = 0; i < m.ticks.size(); ++i) {
        // The list returned by tick is a temporary that lives until the loop ends, so its values
        // can be moved out. For the second tick, "price" is stored as "ticks[1].price".
        for (auto& [name, value] : tick(m.ticks[i])) {
            n.emplace_back("ticks[" + std::to_string(i) + "]." + name, std::move(value));
        }
    }
    n.emplace_back("done", static_cast<double>(m.done));
}

// Flattens a decoded message into name and value pairs that expect_fields compares by position.
// The order in each branch must therefore follow the order on the wire, and fields that exist only
// from some server version on must be added under the same condition. A type without a branch
// gives an empty list, which fails the count check as soon as its frame lists a data field.
Named named_fields(const ServerMessage& message, int version) {
    Named n;
    // A variant of string and double doesn't accept an integer by itself, as that conversion is
    // narrowing, hence the explicit cast. Flags become 1 or 0, the same as their wire text.
    const auto num = [](auto v) { return Value(static_cast<double>(v)); };
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            // The chain has to be if constexpr: the lambda is compiled once for every message
            // type, and a plain if would need each type to have the members used in all the
            // branches.
            if constexpr (std::is_same_v<M, ManagedAccounts>) {
                n = {{"accountsList", m.accounts}};
            } else if constexpr (std::is_same_v<M, NextValidId>) {
                n = {{"orderId", num(m.order_id)}};
            } else if constexpr (std::is_same_v<M, ErrorMessage>) {
                n = {{"id", num(m.id)},
                     {"errorCode", num(m.code)},
                     {"errorMsg", m.message},
                     {"advancedOrderRejectJson", m.advanced_order_reject_json}};
                // The error time is expected from version 194 on; at 193 the list ends with the
                // reject text.
                if (version >= 194) {
                    n.emplace_back("errorTime", num(m.error_time));
                }
            } else if constexpr (std::is_same_v<M, ContractDataEnd>) {
                n = {{"reqId", num(m.req_id)}};
            } else if constexpr (std::is_same_v<M, MarketDepth>) {
                n = {{"reqId", num(m.req_id)},
                     {"position", num(m.position)},
                     {"operation", num(m.operation)},
                     {"side", num(m.side)},
                     {"price", m.price},
                     {"size", m.size}};
            } else if constexpr (std::is_same_v<M, MarketDepthL2>) {
                n = {{"reqId", num(m.req_id)},
                     {"position", num(m.position)},
                     {"marketMaker", m.market_maker},
                     {"operation", num(m.operation)},
                     {"side", num(m.side)},
                     {"price", m.price},
                     {"size", m.size},
                     {"isSmartDepth", num(m.smart_depth)}};
            } else if constexpr (std::is_same_v<M, TickByTickLast>) {
                n = {{"reqId", num(m.req_id)}, {"tickType", num(m.tick_type)},
                     {"time", num(m.time)},    {"price", m.price},
                     {"size", m.size},         {"attrMask", num(m.attributes)},
                     {"exchange", m.exchange}, {"specialConditions", m.special_conditions}};
            } else if constexpr (std::is_same_v<M, ContractDetails>) {
                n = {{"reqId", num(m.req_id)},
                     {"symbol", m.symbol},
                     {"secType", m.sec_type},
                     {"lastTradeDateOrContractMonth", m.last_trade_date_or_contract_month}};
                // This field sits in the middle of the message, so the list is built in pieces
                // around it. At version 176 strike follows the contract month directly; at 193 the
                // last trade date comes between them.
                if (version >= 182) {
                    n.emplace_back("lastTradeDate", m.last_trade_date);
                }
                Named rest = {{"strike", m.strike},
                              {"right", m.right},
                              {"exchange", m.exchange},
                              {"currency", m.currency},
                              {"localSymbol", m.local_symbol},
                              {"marketName", m.market_name},
                              {"tradingClass", m.trading_class},
                              {"conId", num(m.con_id)},
                              {"minTick", m.min_tick},
                              {"multiplier", m.multiplier},
                              {"orderTypes", m.order_types},
                              {"validExchanges", m.valid_exchanges},
                              {"priceMagnifier", num(m.price_magnifier)},
                              {"underConId", num(m.under_con_id)},
                              {"longName", m.long_name},
                              {"primaryExchange", m.primary_exchange},
                              {"contractMonth", m.contract_month},
                              {"industry", m.industry},
                              {"category", m.category},
                              {"subcategory", m.subcategory},
                              {"timeZoneId", m.time_zone_id},
                              {"tradingHours", m.trading_hours},
                              {"liquidHours", m.liquid_hours},
                              {"evRule", m.ev_rule},
                              {"evMultiplier", m.ev_multiplier},
                              {"secIdListCount", num(m.sec_id_list.size())}};
                n.insert(n.end(), rest.begin(), rest.end());
                // Each pair takes two positions, tag then value, right after the count. Two pairs
                // thus add four entries before aggGroup, and none at all when the count is 0.
                for (std::size_t i = 0; i < m.sec_id_list.size(); ++i) {
                    n.emplace_back("secIdList[" + std::to_string(i) + "].tag",
                                   m.sec_id_list[i].first);
                    n.emplace_back("secIdList[" + std::to_string(i) + "].value",
                                   m.sec_id_list[i].second);
                }
                // These fields come after the variable-length list, so they can be appended only
                // once its pairs are in place.
                Named tail = {{"aggGroup", num(m.agg_group)},
                              {"underSymbol", m.under_symbol},
                              {"underSecType", m.under_sec_type},
                              {"marketRuleIds", m.market_rule_ids},
                              {"realExpirationDate", m.real_expiration_date},
                              {"stockType", m.stock_type},
                              {"minSize", m.min_size},
                              {"sizeIncrement", m.size_increment},
                              {"suggestedSizeIncrement", m.suggested_size_increment}};
                n.insert(n.end(), tail.begin(), tail.end());
                // Version 186 and later add this count at the end, so a list for version 176 stops
                // at suggestedSizeIncrement.
                if (version >= 186) {
                    n.emplace_back("ineligibilityReasonCount", num(m.ineligibility_reasons.size()));
                }
            } else if constexpr (std::is_same_v<M, TickPrice>) {
                n = {{"reqId", num(m.req_id)},
                     {"tickType", num(m.tick_type)},
                     {"price", m.price},
                     {"size", m.size},
                     {"attrMask", num(m.attributes)}};
            } else if constexpr (std::is_same_v<M, TickSize>) {
                n = {{"reqId", num(m.req_id)}, {"tickType", num(m.tick_type)}, {"size", m.size}};
            } else if constexpr (std::is_same_v<M, TickGeneric>) {
                n = {{"reqId", num(m.req_id)}, {"tickType", num(m.tick_type)}, {"value", m.value}};
            } else if constexpr (std::is_same_v<M, TickString>) {
                n = {{"reqId", num(m.req_id)}, {"tickType", num(m.tick_type)}, {"value", m.value}};
            } else if constexpr (std::is_same_v<M, TickSnapshotEnd>) {
                n = {{"reqId", num(m.req_id)}};
            } else if constexpr (std::is_same_v<M, MarketDataType>) {
                n = {{"reqId", num(m.req_id)}, {"marketDataType", num(m.market_data_type)}};
            } else if constexpr (std::is_same_v<M, TickReqParams>) {
                n = {{"reqId", num(m.req_id)},
                     {"minTick", m.min_tick},
                     {"bboExchange", m.bbo_exchange},
                     {"snapshotPermissions", num(m.snapshot_permissions)}};
            } else if constexpr (std::is_same_v<M, HistoricalTicksLast>) {
                ticks_of(n, m, [&](const HistoricalTickLast& t) -> Named {
                    return {{"time", num(t.time)},    {"attrMask", num(t.attributes)},
                            {"price", t.price},       {"size", t.size},
                            {"exchange", t.exchange}, {"specialConditions", t.special_conditions}};
                });
            } else if constexpr (std::is_same_v<M, HistoricalTicksBidAsk>) {
                ticks_of(n, m, [&](const HistoricalTickBidAsk& t) -> Named {
                    return {{"time", num(t.time)},     {"attrMask", num(t.attributes)},
                            {"priceBid", t.price_bid}, {"priceAsk", t.price_ask},
                            {"sizeBid", t.size_bid},   {"sizeAsk", t.size_ask}};
                });
            } else if constexpr (std::is_same_v<M, HistoricalTicks>) {
                // The decoded tick has no member for the wire field called "unused", so a constant
                // 0 holds its position. Without it, price and size would be compared one place too
                // early.
                ticks_of(n, m, [&](const HistoricalTick& t) -> Named {
                    return {{"time", num(t.time)},
                            {"unused", 0.0},
                            {"price", t.price},
                            {"size", t.size}};
                });
            } else if constexpr (std::is_same_v<M, SymbolSamples>) {
                n = {{"reqId", num(m.req_id)}, {"count", num(m.descriptions.size())}};
                for (std::size_t i = 0; i < m.descriptions.size(); ++i) {
                    const ContractDescription& d = m.descriptions[i];
                    const std::string row = "[" + std::to_string(i) + "].";
                    // Names are first collected without the row prefix, because the derivative
                    // types in the middle vary in number. The loop at the end then puts "[0]." or
                    // the like in front of each, giving "[0].conId".
                    Named fields = {{"conId", num(d.con_id)},
                                    {"symbol", d.symbol},
                                    {"secType", d.sec_type},
                                    {"primaryExchange", d.primary_exchange},
                                    {"currency", d.currency},
                                    {"derivativeSecTypeCount", num(d.derivative_sec_types.size())}};
                    for (std::size_t j = 0; j < d.derivative_sec_types.size(); ++j) {
                        fields.emplace_back("derivativeSecTypes[" + std::to_string(j) + "]",
                                            d.derivative_sec_types[j]);
                    }
                    // Added after the derivative types to keep the wire order; placed in the
                    // initial list, they would come before a part whose length varies.
                    fields.emplace_back("description", d.description);
                    fields.emplace_back("issuerId", d.issuer_id);
                    for (auto& [name, value] : fields) {
                        n.emplace_back(row + name, std::move(value));
                    }
                }
            } else if constexpr (std::is_same_v<M, DisplayGroupList>) {
                n = {{"reqId", num(m.req_id)}, {"groups", m.groups}};
            } else if constexpr (std::is_same_v<M, DisplayGroupUpdated>) {
                n = {{"reqId", num(m.req_id)}, {"contractInfo", m.contract_info}};
            }
        },
        message);
    return n;
}

// Every field after msgId (and the version field, which carries no data) must be there, in
// order, with the value the vector lists.
void expect_fields(const json& frame, const Named& got) {
    // Holds pointers into the caller's frame instead of copies, which is fine because the frame
    // outlives this call.
    std::vector<const json*> want;
    for (const auto& f : frame["fields"]) {
        const std::string key = key_of(f["name"]);
        if (key != "msgId" && key != "version") {
            want.push_back(&f);
        }
    }
    // Fatal for the sake of the indexing below. It also catches a decoder that drops or invents
    // trailing fields, which a walk over the shorter list would miss.
    ASSERT_EQ(want.size(), got.size()) << frame["message"];
    for (std::size_t i = 0; i < got.size(); ++i) {
        const json& f = *want[i];
        const std::string text =
            f["value"].is_string() ? f["value"].get<std::string>() : f["value"].dump();
        // Names are compared as well as values, so two neighbouring fields swapped in order are
        // caught even when both hold the same value, such as 0.
        EXPECT_EQ(key_of(f["name"]), got[i].first) << frame["message"] << " field " << i;
        // The type stored by named_fields picks the comparison: text must match exactly, numbers
        // only by value.
        if (const auto* s = std::get_if<std::string>(&got[i].second)) {
            EXPECT_EQ(text, *s) << got[i].first;
        } else {
            const double d = std::get<double>(got[i].second);
            if (text.empty()) {
                // An empty decimal reads as unset (NaN); an empty integer as 0.
                EXPECT_TRUE(std::isnan(d) || d == 0.0) << got[i].first;
            } else {
                // Parsing the text first makes "3" and "3.0" equal. The comparison tolerates a few
                // units in the last place, and text that isn't a number makes stod throw.
                EXPECT_DOUBLE_EQ(std::stod(text), d) << got[i].first;
            }
        }
    }
}

// The parameter is the name of one vector file, so every file is reported as a test of its own.
class ServerFrames : public ::testing::TestWithParam<const char*> {};

// Takes each captured server frame through both directions: decode, compare the fields with the
// listed ones, encode again and compare with the capture. Checking the fields in between matters,
// because a decoder and encoder that confuse the same two fields would still reproduce the bytes.
TEST_P(ServerFrames, DecodeToTheListedFieldsAndEncodeBackToTheSameFrame) {
    const json doc = load(GetParam());
    // Field layouts depend on this version, so the same number goes to the decoder, to
    // named_fields and to the encoder.
    const int version = doc["negotiatedServerVersion"];
    int checked = 0;
    for (const auto& frame : doc["frames"]) {
        // Frames without captured bytes have nothing to decode and are passed over along with the
        // client's own.
        if (frame["dir"] != "server->client" || !frame.contains("hex")) {
            continue;
        }
        const std::string bytes = unhex(frame["hex"]);
        SCOPED_TRACE(frame["message"].get<std::string>());
        // The version reply comes before ordinary messages and has a decoder of its own. It is
        // handled first and skips the checks below, which rely on a message id. Its bytes must
        // match exactly, without the allowance for whole doubles.
        if (frame["message"] == "server version reply") {
            auto reply = decode_handshake_reply(payload_of(bytes));
            ASSERT_TRUE(reply.ok()) << reply.error();
            EXPECT_EQ(reply.value().server_version, version);
            EXPECT_EQ(reply.value().connection_time, field(frame, "connectionTime"));
            EXPECT_EQ(encode(reply.value()), bytes);
            ++checked;
            continue;
        }
        auto decoded = decode_server_message(payload_of(bytes), version);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        const ServerMessage& message = decoded.value();
        // An id the decoder doesn't recognise can still decode without an error, as the unknown
        // type. Stopping here gives a clearer failure than the field count mismatch that would
        // follow.
        ASSERT_FALSE(std::holds_alternative<UnknownServerMessage>(message));
        EXPECT_EQ(peek_message_id(payload_of(bytes)), as_int(field(frame, "msgId")));
        expect_fields(frame, named_fields(message, version));
        expect_same_frame(encode(message, version), bytes);
        ++checked;
    }
    // Guards against a pass that tested nothing, for instance if the direction labels in a file
    // changed and every frame was skipped.
    EXPECT_GT(checked, 0);
}

// A new vector file is run only once it is listed here, and it needs at least one server frame
// with bytes to satisfy the final check.
INSTANTIATE_TEST_SUITE_P(Vectors, ServerFrames,
                         ::testing::Values("sv176_session.json", "sv193_session.json",
                                           "sv176_client_id_in_use.json",
                                           "sv193_client_id_in_use.json",
                                           "sv194_offline_server_frames.json",
                                           "sv200_offline_server_frames.json", "sv176_context.json",
                                           "sv193_context.json"));

// The request the client itself would build for a frame of the vectors.
std::string encode_as_client(const json& frame) {
    // The branches are ordered by what a message carries: first those without a request id, then
    // those with only an id and simple values, last those with a contract. A new message must go
    // into the right group, since the shared lookups between the groups throw when their field is
    // absent.
    const std::string message = frame["message"];
    if (message == "handshake") {
        auto range = parse_version_range(field(frame, "versionString"));
        // An unreadable range gives an empty string, which then fails the comparison with the
        // captured bytes instead of ending the test here.
        return range.ok() ? encode_handshake(range.value()) : std::string{};
    }
    if (message == "START_API") return encode(StartApi{as_int(field(frame, "clientId")), {}});
    if (message == "REQ_MARKET_DATA_TYPE") {
        return encode(ReqMarketDataType{as_int(field(frame, "marketDataType"))});
    }
    // From here on a request id is required; the lookup throws for a frame that has none.
    const int req_id = as_int(field(frame, "reqId"));
    if (message == "CANCEL_MKT_DEPTH") {
        return encode(CancelMktDepth{req_id, field(frame, "isSmartDepth") == "1"});
    }
    if (message == "CANCEL_TICK_BY_TICK_DATA") return encode(CancelTickByTickData{req_id});
    if (message == "CANCEL_MKT_DATA") return encode(CancelMktData{req_id});
    if (message == "REQ_MATCHING_SYMBOLS") {
        return encode(ReqMatchingSymbols{req_id, field(frame, "pattern")});
    }
    if (message == "QUERY_DISPLAY_GROUPS") return encode(QueryDisplayGroups{req_id});
    if (message == "SUBSCRIBE_TO_GROUP_EVENTS") {
        return encode(SubscribeToGroupEvents{req_id, as_int(field(frame, "groupId"))});
    }
    if (message == "UPDATE_DISPLAY_GROUP") {
        return encode(UpdateDisplayGroup{req_id, field(frame, "contractInfo")});
    }
    if (message == "UNSUBSCRIBE_FROM_GROUP_EVENTS") {
        return encode(UnsubscribeFromGroupEvents{req_id});
    }
    // The contract is rebuilt from the symbol alone, so the remaining contract fields in the
    // captured bytes check what stock_contract fills in. Requests that carry no symbol have to be
    // handled above this line.
    const Contract contract = stock_contract(field(frame, "symbol"));
    if (message == "REQ_CONTRACT_DATA") {
        ReqContractDetails m;
        m.req_id = req_id;
        m.contract = contract;
        return encode(m);
    }
    if (message == "REQ_MKT_DEPTH") {
        return encode(ReqMktDepth{req_id,
                                  contract,
                                  as_int(field(frame, "numRows")),
                                  field(frame, "isSmartDepth") == "1",
                                  {}});
    }
    if (message == "REQ_MKT_DATA") {
        // Flags count as set only when their text is exactly "1"; an empty or "0" field gives
        // false.
        return encode(ReqMktData{
            req_id, contract, field(frame, "genericTickList"), field(frame, "snapshot") == "1",
            field(frame, "regulatorySnapshot") == "1", field(frame, "mktDataOptions")});
    }
    if (message == "REQ_HISTORICAL_TICKS") {
        return encode(ReqHistoricalTicks{
            req_id, contract, field(frame, "includeExpired") == "1", field(frame, "startDateTime"),
            field(frame, "endDateTime"), as_int(field(frame, "numberOfTicks")),
            field(frame, "whatToShow"), field(frame, "useRth") == "1",
            field(frame, "ignoreSize") == "1", field(frame, "miscOptions")});
    }
    if (message == "REQ_TICK_BY_TICK_DATA") {
        return encode(ReqTickByTickData{req_id, contract, field(frame, "tickType"),
                                        as_int(field(frame, "numberOfTicks")),
                                        field(frame, "ignoreSize") == "1"});
    }
    // A message name without a branch yields no bytes, so the caller's comparison fails and the
    // frame isn't silently skipped.
    return {};
}

class ClientFrames : public ::testing::TestWithParam<const char*> {};

// Checks the two sides separately. The request is first built from the listed fields and must
// equal the capture, which tests the encoder without our decoder. Then the captured bytes
// themselves are decoded and encoded again, which tests the decoder on input our encoder didn't
// produce.
TEST_P(ClientFrames, EncoderReproducesEveryClientFrameAndTheGatewaySideReadsItBack) {
    const json doc = load(GetParam());
    int checked = 0;
    for (const auto& frame : doc["frames"]) {
        if (frame["dir"] != "client->server") {
            continue;
        }
        SCOPED_TRACE(frame["message"].get<std::string>());
        const std::string bytes = unhex(frame["hex"]);
        const std::string ours = encode_as_client(frame);
        // Compares whole frames including the prefix, with no allowance for number format, unlike
        // the server direction.
        EXPECT_EQ(ours, bytes);
        // The handshake is not an ordinary client message, so the message decoder isn't used on
        // it.
        if (frame["message"] != "handshake") {
            auto decoded = decode_client_message(payload_of(bytes));
            ASSERT_TRUE(decoded.ok()) << decoded.error();
            EXPECT_FALSE(std::holds_alternative<UnknownClientMessage>(decoded.value()));
            // The round trip shows that decoding kept everything the encoder needs; a field lost
            // on the way would change the bytes.
            EXPECT_EQ(encode(decoded.value()), bytes);
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// The two offline files from the server list are not repeated here: each file named must hold at
// least one client frame, or the count check fails.
INSTANTIATE_TEST_SUITE_P(Vectors, ClientFrames,
                         ::testing::Values("sv176_session.json", "sv193_session.json",
                                           "sv176_client_id_in_use.json",
                                           "sv193_client_id_in_use.json", "sv176_context.json",
                                           "sv193_context.json"));

// The official clients send unset conId, strike and includeExpired as "0" (or "0.0"); we send
// them empty. Field by field, that is the only difference allowed besides a message version the
// clients disagree on (cancelMktData: 2 from the official client, 1 from the captured one and
// from us), and a gateway built on our decoder must read both forms as the same request.
TEST(OfficialEncodings, DifferOnlyInTheFormOfUnsetFieldsAndDecodeToTheSameRequest) {
    int checked = 0;
    for (const char* name :
         {"official_crosscheck_10.30.1.json", "official_crosscheck_10.46.1.json"}) {
        const json doc = load(name);
        for (const auto& entry : doc["encode"]) {
            SCOPED_TRACE(std::string(name) + " " + entry["call"].get<std::string>());
            const std::string official = payload_of(unhex(entry["officialHex"]));
            // There is no separate description of the request to build from, so the official bytes
            // are decoded and that result is encoded in our form.
            auto request = decode_client_message(official);
            ASSERT_TRUE(request.ok()) << request.error();
            const std::string ours = encode(request.value());
            // Only some entries have this second encoding. Where it exists, ours must equal it
            // byte for byte, prefix included.
            if (entry.contains("stoqeyHex")) {
                EXPECT_EQ(ours, unhex(entry["stoqeyHex"]));
            }
            const auto a = split_fields(official);
            const auto b = split_fields(payload_of(ours));
            ASSERT_EQ(a.size(), b.size());
            // Accepts a difference only if the entry lists it for the version field with exactly
            // these two values, official "2" against our "1" for example. Entries that list no
            // differences fall back to an empty array.
            const auto known_version_difference = [&](std::size_t i) {
                for (const auto& d : entry.value("valueDifferences", json::array())) {
                    if (key_of(d["field"]) == "version" && d["official"] == a[i] &&
                        d["stoqey"] == b[i]) {
                        return true;
                    }
                }
                return false;
            };
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (a[i] == b[i] || known_version_difference(i)) {
                    continue;
                }
                // What remains must be an unset field: empty on our side and zero on the official
                // one. An official "0.0" against our empty field passes, while "0" against "1"
                // fails both checks.
                EXPECT_TRUE(b[i].empty()) << "field " << i;
                EXPECT_TRUE(a[i] == "0" || a[i] == "0.0") << "field " << i << ": " << a[i];
            }
            // Comparing the decoded requests, not their bytes, shows that an empty field and a
            // zero are read as the same value. Without this, the differences accepted above could
            // still change the meaning of a request.
            auto again = decode_client_message(payload_of(ours));
            ASSERT_TRUE(again.ok()) << again.error();
            EXPECT_EQ(again.value(), request.value());
            ++checked;
        }
    }
    // Counts entries over both files together, so it fails only if neither of them contributed
    // one.
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace tavrin::ibkr
