#include "ibkr/messages.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <type_traits>

namespace tavrin::ibkr {

namespace {

// Each message's layout is written once, as a list of its fields in wire order, and read by
// two visitors: FieldWriter encodes a message, FieldReading decodes one. Adding a message is
// writing its Layout; a field added to the list is added to both directions at once.
//
// Layout<M> holds the message id (none for the handshake reply), the name decode errors give
// (none for what only the simulator sends), and fields(v, m), where `m` is const when encoding.
// Fields that only some server versions send are conditions on v.server_version inside the list.
template <class M>
struct Layout {};

// Writes one frame from a layout.
class FieldWriter {
public:
    FieldWriter(FrameBuilder& out, int version) : server_version(version), out_(out) {}

    const int server_version;

    template <class T>
    void field(const char* /*name*/, const T& value) {
        out_.add(value);
    }
    // Sizes: decimal text, unset (NaN) going out empty.
    void decimal(const char* /*name*/, double value) { out_.add(value); }
    // Text the gateway sends with non-ASCII characters as \uXXXX escapes.
    void escaped(const char* /*name*/, const std::string& value) {
        out_.add(escape_unicode(value));
    }
    // A field whose value is fixed by the layout (a message version, a tick type).
    void constant(const char* /*name*/, std::int32_t value) { out_.add(value); }
    // An unset contract id goes out empty rather than as 0, and so does an unset flag: both
    // forms are accepted by every gateway, and empty is what an unset strike must be from
    // server 202 on, so all unset fields look alike.
    template <class T>
    void empty_when_unset(const char* /*name*/, const T& value) {
        if (value == T{}) {
            out_.add_empty();
        } else {
            out_.add(value);
        }
    }
    // A count, then that many (tag, value) pairs.
    void pairs(const char* /*count*/, const char* /*first*/, const char* /*second*/,
               const std::vector<std::pair<std::string, std::string>>& list) {
        out_.add(static_cast<std::int32_t>(list.size()));
        for (const auto& [first, second] : list) {
            out_.add(first).add(second);
        }
    }
    // Exactly `count` text fields, missing ones going out empty.
    void fixed_texts(const char* /*name*/, std::size_t count,
                     const std::vector<std::string>& list) {
        for (std::size_t i = 0; i < count; ++i) {
            out_.add(i < list.size() ? std::string_view(list[i]) : std::string_view{});
        }
    }
    // The encoder writes whatever message it is given.
    bool layout_applies(bool /*applies*/) { return true; }

private:
    FrameBuilder& out_;
};

// Reads one message from a layout. Errors are the FieldReader's, sticky, checked once at the end.
class FieldReading {
public:
    FieldReading(FieldReader& in, int version) : server_version(version), in_(in) {}

    const int server_version;

    void field(const char* name, std::int32_t& value) { value = in_.int32(name); }
    void field(const char* name, std::int64_t& value) { value = in_.int64(name); }
    void field(const char* name, bool& value) { value = in_.boolean(name); }
    void field(const char* name, double& value) { value = in_.real(name); }
    void field(const char* name, std::string& value) { value = in_.text(name); }
    // The one optional number is a request's strike. Clients send an unset strike as empty, "0"
    // or "0.0"; all mean the same.
    void field(const char* name, std::optional<double>& value) {
        value = in_.optional_real(name);
        if (value && *value == 0.0) {
            value.reset();
        }
    }
    void decimal(const char* name, double& value) { value = in_.decimal(name); }
    void escaped(const char* name, std::string& value) { value = unescape_unicode(in_.text(name)); }
    // Its value changes nothing that is read after it.
    void constant(const char* name, std::int32_t /*value*/) { in_.int32(name); }
    // Empty reads as 0 or false anyway.
    template <class T>
    void empty_when_unset(const char* name, T& value) {
        field(name, value);
    }
    // Counts come from the peer: a negative one is malformed, and a huge one cannot make us
    // loop long or allocate, because every entry must be read from the frame first.
    void pairs(const char* count_name, const char* first, const char* second,
               std::vector<std::pair<std::string, std::string>>& list) {
        const std::int32_t count = in_.int32(count_name);
        if (count < 0) {
            in_.fail(count_name, "is a negative count", fmt::format("{}", count));
            return;
        }
        for (std::int32_t i = 0; i < count && in_.ok(); ++i) {
            std::string tag = in_.string(first);
            list.emplace_back(std::move(tag), in_.string(second));
        }
    }
    void fixed_texts(const char* name, std::size_t count, std::vector<std::string>& list) {
        for (std::size_t i = 0; i < count && in_.ok(); ++i) {
            list.push_back(in_.string(name));
        }
    }
    // False, and the frame is another message sharing the id, when the fields read so far say so.
    bool layout_applies(bool applies) {
        if (in_.ok() && !applies) {
            foreign_ = true;
            return false;
        }
        return true;
    }
    bool foreign() const noexcept { return foreign_; }

private:
    FieldReader& in_;
    bool foreign_ = false;
};

// The contract block shared by the three requests, up to and including tradingClass.
template <class V, class C>
void contract_fields(V& v, C& c) {
    v.empty_when_unset("conId", c.con_id);
    v.field("symbol", c.symbol);
    v.field("secType", c.sec_type);
    v.field("lastTradeDateOrContractMonth", c.last_trade_date_or_contract_month);
    v.field("strike", c.strike);
    v.field("right", c.right);
    v.field("multiplier", c.multiplier);
    v.field("exchange", c.exchange);
    v.field("primaryExchange", c.primary_exchange);
    v.field("currency", c.currency);
    v.field("localSymbol", c.local_symbol);
    v.field("tradingClass", c.trading_class);
}

// --------------------------------------------------------------------- client to gateway

template <>
struct Layout<StartApi> {
    static constexpr int id = out_id::start_api;
    static constexpr const char* name = "startApi";
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.constant("version", 2);
        v.field("clientId", m.client_id);
        v.field("optionalCapabilities", m.optional_capabilities);
    }
};

template <>
struct Layout<ReqContractDetails> {
    static constexpr int id = out_id::req_contract_details;
    static constexpr const char* name = "reqContractDetails";
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.constant("version", 8);
        v.field("reqId", m.req_id);
        contract_fields(v, m.contract);
        v.empty_when_unset("includeExpired", m.include_expired);
        v.field("secIdType", m.sec_id_type);
        v.field("secId", m.sec_id);
        v.field("issuerId", m.issuer_id);
    }
};

template <>
struct Layout<ReqMktDepth> {
    static constexpr int id = out_id::req_mkt_depth;
    static constexpr const char* name = "reqMktDepth";
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.constant("version", 5);
        v.field("reqId", m.req_id);
        contract_fields(v, m.contract);
        v.field("numRows", m.num_rows);
        v.field("isSmartDepth", m.smart_depth);
        v.field("mktDepthOptions", m.options);
    }
};

template <>
struct Layout<CancelMktDepth> {
    static constexpr int id = out_id::cancel_mkt_depth;
    static constexpr const char* name = "cancelMktDepth";
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.constant("version", 1);
        v.field("reqId", m.req_id);
        v.field("isSmartDepth", m.smart_depth);
    }
};

template <>
struct Layout<ReqTickByTickData> {
    static constexpr int id = out_id::req_tick_by_tick;
    static constexpr const char* name = "reqTickByTickData";
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.field("reqId", m.req_id);
        contract_fields(v, m.contract);
        v.field("tickType", m.tick_type);
        v.field("numberOfTicks", m.number_of_ticks);
        v.field("ignoreSize", m.ignore_size);
    }
};

template <>
struct Layout<CancelTickByTickData> {
    static constexpr int id = out_id::cancel_tick_by_tick;
    static constexpr const char* name = "cancelTickByTickData";
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.field("reqId", m.req_id);
    }
};

// --------------------------------------------------------------------- gateway to client

// The one message without an id: the answer to the version handshake.
template <>
struct Layout<HandshakeReply> {
    static constexpr const char* name = "handshake reply";
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.field("serverVersion", m.server_version);
        v.field("connectionTime", m.connection_time);
    }
};

template <>
struct Layout<ManagedAccounts> {
    static constexpr int id = in_id::managed_accounts;
    static constexpr const char* name = "managedAccounts";
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.constant("version", 1);
        v.field("accounts", m.accounts);
    }
};

template <>
struct Layout<NextValidId> {
    static constexpr int id = in_id::next_valid_id;
    static constexpr const char* name = "nextValidId";
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.constant("version", 1);
        v.field("orderId", m.order_id);
    }
};

template <>
struct Layout<ErrorMessage> {
    static constexpr int id = in_id::error;
    static constexpr const char* name = "error";
    template <class V, class M>
    static void fields(V& v, M& m) {
        if (v.server_version < server_version::error_time) {
            v.constant("version", 2);
        }
        v.field("id", m.id);
        v.field("errorCode", m.code);
        v.escaped("errorMsg", m.message);
        v.field("advancedOrderRejectJson", m.advanced_order_reject_json);
        if (v.server_version >= server_version::error_time) {
            v.field("errorTime", m.error_time);
        }
    }
};

template <>
struct Layout<ContractDetails> {
    static constexpr int id = in_id::contract_data;
    static constexpr const char* name = "contractData";
    // From 179 a FUND contract carries this many fund fields.
    static constexpr std::size_t fund_field_count = 17;
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.field("reqId", m.req_id);
        v.field("symbol", m.symbol);
        v.field("secType", m.sec_type);
        v.field("lastTradeDateOrContractMonth", m.last_trade_date_or_contract_month);
        if (v.server_version >= server_version::last_trade_date) {
            v.field("lastTradeDate", m.last_trade_date);
        }
        v.field("strike", m.strike);
        v.field("right", m.right);
        v.field("exchange", m.exchange);
        v.field("currency", m.currency);
        v.field("localSymbol", m.local_symbol);
        v.field("marketName", m.market_name);
        v.field("tradingClass", m.trading_class);
        v.field("conId", m.con_id);
        v.field("minTick", m.min_tick);
        v.field("multiplier", m.multiplier);
        v.field("orderTypes", m.order_types);
        v.field("validExchanges", m.valid_exchanges);
        v.field("priceMagnifier", m.price_magnifier);
        v.field("underConId", m.under_con_id);
        v.escaped("longName", m.long_name);
        v.field("primaryExchange", m.primary_exchange);
        v.field("contractMonth", m.contract_month);
        v.field("industry", m.industry);
        v.field("category", m.category);
        v.field("subcategory", m.subcategory);
        v.field("timeZoneId", m.time_zone_id);
        v.field("tradingHours", m.trading_hours);
        v.field("liquidHours", m.liquid_hours);
        v.field("evRule", m.ev_rule);
        v.field("evMultiplier", m.ev_multiplier);
        v.pairs("secIdListCount", "secIdList.tag", "secIdList.value", m.sec_id_list);
        v.field("aggGroup", m.agg_group);
        v.field("underSymbol", m.under_symbol);
        v.field("underSecType", m.under_sec_type);
        v.field("marketRuleIds", m.market_rule_ids);
        v.field("realExpirationDate", m.real_expiration_date);
        v.field("stockType", m.stock_type);
        v.decimal("minSize", m.min_size);
        v.decimal("sizeIncrement", m.size_increment);
        v.decimal("suggestedSizeIncrement", m.suggested_size_increment);
        if (v.server_version >= server_version::fund_data_fields && m.sec_type == "FUND") {
            v.fixed_texts("fund", fund_field_count, m.fund_fields);
        }
        if (v.server_version >= server_version::ineligibility_reasons) {
            v.pairs("ineligibilityReasonCount", "ineligibilityReason.id",
                    "ineligibilityReason.description", m.ineligibility_reasons);
        }
    }
};

template <>
struct Layout<ContractDataEnd> {
    static constexpr int id = in_id::contract_data_end;
    static constexpr const char* name = "contractDataEnd";
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.constant("version", 1);
        v.field("reqId", m.req_id);
    }
};

template <>
struct Layout<MarketDepth> {
    static constexpr int id = in_id::market_depth;
    static constexpr const char* name = "updateMktDepth";
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.constant("version", 1);
        v.field("reqId", m.req_id);
        v.field("position", m.position);
        v.field("operation", m.operation);
        v.field("side", m.side);
        v.field("price", m.price);
        v.decimal("size", m.size);
    }
};

template <>
struct Layout<MarketDepthL2> {
    static constexpr int id = in_id::market_depth_l2;
    static constexpr const char* name = "updateMktDepthL2";
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.constant("version", 1);
        v.field("reqId", m.req_id);
        v.field("position", m.position);
        v.field("marketMaker", m.market_maker);
        v.field("operation", m.operation);
        v.field("side", m.side);
        v.field("price", m.price);
        v.decimal("size", m.size);
        v.field("isSmartDepth", m.smart_depth);
    }
};

// The three tick-by-tick messages share an id; the tick type after the request id tells them
// apart.
template <>
struct Layout<TickByTickLast> {
    static constexpr int id = in_id::tick_by_tick;
    static constexpr const char* name = "tickByTick";
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.field("reqId", m.req_id);
        v.field("tickType", m.tick_type);
        v.field("time", m.time);
        // Bid/ask and midpoint ticks are never requested here.
        if (!v.layout_applies(m.tick_type == 1 || m.tick_type == 2)) {
            return;
        }
        v.field("price", m.price);
        v.decimal("size", m.size);
        v.field("attrMask", m.attributes);
        v.field("exchange", m.exchange);
        v.field("specialConditions", m.special_conditions);
    }
};

template <>
struct Layout<TickByTickBidAsk> {
    static constexpr int id = in_id::tick_by_tick;
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.field("reqId", m.req_id);
        v.constant("tickType", 3);
        v.field("time", m.time);
        v.field("bidPrice", m.bid_price);
        v.field("askPrice", m.ask_price);
        v.decimal("bidSize", m.bid_size);
        v.decimal("askSize", m.ask_size);
        v.field("attrMask", m.attributes);
    }
};

template <>
struct Layout<TickByTickMidPoint> {
    static constexpr int id = in_id::tick_by_tick;
    template <class V, class M>
    static void fields(V& v, M& m) {
        v.field("reqId", m.req_id);
        v.constant("tickType", 4);
        v.field("time", m.time);
        v.field("midPoint", m.mid_point);
    }
};

template <class M>
concept HasId = requires {
    Layout<M>::id;
};

// The whole frame of a message as the given server version lays it out.
template <class M>
std::string write_frame(const M& m, int server_version) {
    FrameBuilder out;
    if constexpr (HasId<M>) {
        out.add(Layout<M>::id);
    }
    FieldWriter writer(out, server_version);
    Layout<M>::fields(writer, m);
    return out.finish();
}

// GCC 12 reports a moved-from variant alternative as "maybe uninitialized" here (a known false
// positive of its variant inlining); the code paths are plain moves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Reads the fields after the message id. A frame that turns out to be another message under the
// same id reads as `Unknown`.
template <class R, class M, class Unknown = void>
Result<R> read_fields(FieldReader& in, int server_version) {
    M m;
    FieldReading reading(in, server_version);
    Layout<M>::fields(reading, m);
    if constexpr (!std::is_void_v<Unknown>) {
        if (reading.foreign()) {
            return R(Unknown{Layout<M>::id});
        }
    }
    if (!in.ok()) {
        return make_error(fmt::format("Malformed {} message: {}", Layout<M>::name, in.error()));
    }
    return R(std::move(m));
}

// Decodes a message of the variant `V` by its id, trying the layouts of `M, Rest...` in turn;
// an id without a layout reads as `Unknown`. Each result is built in place: this is the path of
// every depth update.
template <class V, class Unknown, class M, class... Rest>
Result<V> read_message(int id, FieldReader& in, int server_version) {
    if constexpr (HasId<M>) {
        if (id == Layout<M>::id) {
            return read_fields<V, M, Unknown>(in, server_version);
        }
    }
    if constexpr (sizeof...(Rest) > 0) {
        return read_message<V, Unknown, Rest...>(id, in, server_version);
    } else {
        return V(Unknown{id});
    }
}

template <class Unknown, class... Ms>
Result<std::variant<Ms...>> read_message(int id, FieldReader& in, int server_version,
                                         std::type_identity<std::variant<Ms...>>) {
    return read_message<std::variant<Ms...>, Unknown, Ms...>(id, in, server_version);
}

// Any message of the variant as the given server version lays it out; an unknown one has no
// layout and encodes as nothing.
template <class V>
std::string write_any(const V& message, int server_version) {
    return std::visit(
        [server_version]<class M>(const M& m) -> std::string {
            if constexpr (HasId<M>) {
                return write_frame(m, server_version);
            } else {
                return {};
            }
        },
        message);
}

// Requests are laid out the same for every server version in range.
constexpr int any_version = max_server_version;

}  // namespace

Contract stock_contract(std::string symbol) {
    Contract c;
    c.symbol = std::move(symbol);
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

// --------------------------------------------------------------------- client to gateway

std::string encode(const StartApi& m) {
    return write_frame(m, any_version);
}
std::string encode(const ReqContractDetails& m) {
    return write_frame(m, any_version);
}
std::string encode(const ReqMktDepth& m) {
    return write_frame(m, any_version);
}
std::string encode(const CancelMktDepth& m) {
    return write_frame(m, any_version);
}
std::string encode(const ReqTickByTickData& m) {
    return write_frame(m, any_version);
}
std::string encode(const CancelTickByTickData& m) {
    return write_frame(m, any_version);
}
std::string encode(const ClientMessage& m) {
    return write_any(m, any_version);
}

Result<ClientMessage> decode_client_message(std::string_view payload) {
    FieldReader in(payload);
    const std::int32_t id = in.int32("msgId");
    if (!in.ok()) return make_error(fmt::format("Malformed request: {}", in.error()));
    return read_message<UnknownClientMessage>(id, in, any_version,
                                              std::type_identity<ClientMessage>{});
}

// --------------------------------------------------------------------- gateway to client

std::string describe(const ErrorMessage& error) {
    return fmt::format("{} (code {})", error.message, error.code);
}

std::string encode(const HandshakeReply& m) {
    return write_frame(m, any_version);
}
std::string encode(const ManagedAccounts& m) {
    return write_frame(m, any_version);
}
std::string encode(const NextValidId& m) {
    return write_frame(m, any_version);
}
std::string encode(const ErrorMessage& m, int server_version) {
    return write_frame(m, server_version);
}
std::string encode(const ContractDetails& m, int server_version) {
    return write_frame(m, server_version);
}
std::string encode(const ContractDataEnd& m) {
    return write_frame(m, any_version);
}
std::string encode(const MarketDepth& m) {
    return write_frame(m, any_version);
}
std::string encode(const MarketDepthL2& m) {
    return write_frame(m, any_version);
}
std::string encode(const TickByTickLast& m) {
    return write_frame(m, any_version);
}
std::string encode(const TickByTickBidAsk& m) {
    return write_frame(m, any_version);
}
std::string encode(const TickByTickMidPoint& m) {
    return write_frame(m, any_version);
}
std::string encode(const ServerMessage& m, int server_version) {
    return write_any(m, server_version);
}

Result<HandshakeReply> decode_handshake_reply(std::string_view payload) {
    FieldReader in(payload);
    return read_fields<HandshakeReply, HandshakeReply>(in, any_version);
}

std::optional<int> peek_message_id(std::string_view payload) {
    const void* nul = payload.empty() ? nullptr : std::memchr(payload.data(), '\0', payload.size());
    if (nul == nullptr) {
        return std::nullopt;
    }
    const char* last = static_cast<const char*>(nul);
    int id = 0;
    auto [ptr, ec] = std::from_chars(payload.data(), last, id);
    if (ec != std::errc{} || ptr != last) {
        return std::nullopt;
    }
    return id;
}

Result<ServerMessage> decode_server_message(std::string_view payload, int server_version) {
    FieldReader in(payload);
    const std::int32_t id = in.int32("msgId");
    if (!in.ok()) return make_error(fmt::format("Malformed message: {}", in.error()));
    return read_message<UnknownServerMessage>(id, in, server_version,
                                              std::type_identity<ServerMessage>{});
}

}  // namespace tavrin::ibkr
