#include "ibkr/messages.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <type_traits>

namespace tavrin::ibkr {

namespace {

// An unset contract id goes out empty rather than as 0: both are accepted by every gateway, and
// empty is what an unset strike must be from server 202 on, so all unset numbers look alike.
void add_con_id(FrameBuilder& b, std::int64_t con_id) {
    if (con_id == 0) {
        b.add_empty();
    } else {
        b.add(con_id);
    }
}

// The contract block shared by the three requests, up to and including tradingClass.
void add_contract(FrameBuilder& b, const Contract& c) {
    add_con_id(b, c.con_id);
    b.add(c.symbol)
        .add(c.sec_type)
        .add(c.last_trade_date_or_contract_month)
        .add(c.strike)
        .add(c.right)
        .add(c.multiplier)
        .add(c.exchange)
        .add(c.primary_exchange)
        .add(c.currency)
        .add(c.local_symbol)
        .add(c.trading_class);
}

Contract read_contract(FieldReader& r) {
    Contract c;
    c.con_id = r.int64("conId");
    c.symbol = r.string("symbol");
    c.sec_type = r.string("secType");
    c.last_trade_date_or_contract_month = r.string("lastTradeDateOrContractMonth");
    c.strike = r.optional_real("strike");
    // Clients send an unset strike as empty, "0" or "0.0"; all mean the same.
    if (c.strike && *c.strike == 0.0) {
        c.strike.reset();
    }
    c.right = r.string("right");
    c.multiplier = r.string("multiplier");
    c.exchange = r.string("exchange");
    c.primary_exchange = r.string("primaryExchange");
    c.currency = r.string("currency");
    c.local_symbol = r.string("localSymbol");
    c.trading_class = r.string("tradingClass");
    return c;
}

// GCC 12 reports a moved-from variant alternative as "maybe uninitialized" here (a known false
// positive of its variant inlining); the code paths are plain moves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

template <class R, class M>
Result<R> finish(FieldReader& r, M&& message, const char* what) {
    if (!r.ok()) return make_error(fmt::format("Malformed {} message: {}", what, r.error()));
    return R(std::forward<M>(message));
}

// Counts come from the peer: a negative one is malformed, and a huge one cannot make us loop
// long or allocate, because every entry must be read from the frame first.
template <class ReadEntry>
void read_counted(FieldReader& r, const char* name, ReadEntry&& read_entry) {
    const std::int32_t count = r.int32(name);
    if (count < 0) {
        r.fail(name, "is a negative count", fmt::format("{}", count));
        return;
    }
    for (std::int32_t i = 0; i < count && r.ok(); ++i) {
        read_entry();
    }
}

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
    return FrameBuilder()
        .add(out_id::start_api)
        .add(2)
        .add(m.client_id)
        .add(m.optional_capabilities)
        .finish();
}

std::string encode(const ReqContractDetails& m) {
    FrameBuilder b;
    b.add(out_id::req_contract_details).add(8).add(m.req_id);
    add_contract(b, m.contract);
    if (m.include_expired) {
        b.add(true);
    } else {
        b.add_empty();
    }
    b.add(m.sec_id_type).add(m.sec_id).add(m.issuer_id);
    return b.finish();
}

std::string encode(const ReqMktDepth& m) {
    FrameBuilder b;
    b.add(out_id::req_mkt_depth).add(5).add(m.req_id);
    add_contract(b, m.contract);
    b.add(m.num_rows).add(m.smart_depth).add(m.options);
    return b.finish();
}

std::string encode(const CancelMktDepth& m) {
    return FrameBuilder()
        .add(out_id::cancel_mkt_depth)
        .add(1)
        .add(m.req_id)
        .add(m.smart_depth)
        .finish();
}

std::string encode(const ReqTickByTickData& m) {
    FrameBuilder b;
    b.add(out_id::req_tick_by_tick).add(m.req_id);
    add_contract(b, m.contract);
    b.add(m.tick_type).add(m.number_of_ticks).add(m.ignore_size);
    return b.finish();
}

std::string encode(const CancelTickByTickData& m) {
    return FrameBuilder().add(out_id::cancel_tick_by_tick).add(m.req_id).finish();
}

std::string encode(const ClientMessage& m) {
    return std::visit(
        [](const auto& request) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(request)>, UnknownClientMessage>) {
                return {};
            } else {
                return encode(request);
            }
        },
        m);
}

Result<ClientMessage> decode_client_message(std::string_view payload) {
    FieldReader r(payload);
    const std::int32_t id = r.int32("msgId");
    if (!r.ok()) return make_error(fmt::format("Malformed request: {}", r.error()));
    switch (id) {
        case out_id::start_api: {
            StartApi m;
            r.int32("version");
            m.client_id = r.int32("clientId");
            m.optional_capabilities = r.string("optionalCapabilities");
            return finish<ClientMessage>(r, std::move(m), "startApi");
        }
        case out_id::req_contract_details: {
            ReqContractDetails m;
            r.int32("version");
            m.req_id = r.int32("reqId");
            m.contract = read_contract(r);
            m.include_expired = r.boolean("includeExpired");
            m.sec_id_type = r.string("secIdType");
            m.sec_id = r.string("secId");
            m.issuer_id = r.string("issuerId");
            return finish<ClientMessage>(r, std::move(m), "reqContractDetails");
        }
        case out_id::req_mkt_depth: {
            ReqMktDepth m;
            r.int32("version");
            m.req_id = r.int32("reqId");
            m.contract = read_contract(r);
            m.num_rows = r.int32("numRows");
            m.smart_depth = r.boolean("isSmartDepth");
            m.options = r.string("mktDepthOptions");
            return finish<ClientMessage>(r, std::move(m), "reqMktDepth");
        }
        case out_id::cancel_mkt_depth: {
            CancelMktDepth m;
            r.int32("version");
            m.req_id = r.int32("reqId");
            m.smart_depth = r.boolean("isSmartDepth");
            return finish<ClientMessage>(r, std::move(m), "cancelMktDepth");
        }
        case out_id::req_tick_by_tick: {
            ReqTickByTickData m;
            m.req_id = r.int32("reqId");
            m.contract = read_contract(r);
            m.tick_type = r.string("tickType");
            m.number_of_ticks = r.int32("numberOfTicks");
            m.ignore_size = r.boolean("ignoreSize");
            return finish<ClientMessage>(r, std::move(m), "reqTickByTickData");
        }
        case out_id::cancel_tick_by_tick: {
            CancelTickByTickData m;
            m.req_id = r.int32("reqId");
            return finish<ClientMessage>(r, std::move(m), "cancelTickByTickData");
        }
        default:
            return ClientMessage(UnknownClientMessage{id});
    }
}

// --------------------------------------------------------------------- gateway to client

std::string describe(const ErrorMessage& error) {
    return fmt::format("{} (code {})", error.message, error.code);
}

std::string encode(const HandshakeReply& m) {
    return FrameBuilder().add(m.server_version).add(m.connection_time).finish();
}

std::string encode(const ManagedAccounts& m) {
    return FrameBuilder().add(in_id::managed_accounts).add(1).add(m.accounts).finish();
}

std::string encode(const NextValidId& m) {
    return FrameBuilder().add(in_id::next_valid_id).add(1).add(m.order_id).finish();
}

std::string encode(const ErrorMessage& m, int server_version) {
    FrameBuilder b;
    b.add(in_id::error);
    if (server_version < server_version::error_time) {
        b.add(2);
    }
    b.add(m.id).add(m.code).add(escape_unicode(m.message)).add(m.advanced_order_reject_json);
    if (server_version >= server_version::error_time) {
        b.add(m.error_time);
    }
    return b.finish();
}

std::string encode(const ContractDetails& m, int server_version) {
    FrameBuilder b;
    b.add(in_id::contract_data)
        .add(m.req_id)
        .add(m.symbol)
        .add(m.sec_type)
        .add(m.last_trade_date_or_contract_month);
    if (server_version >= server_version::last_trade_date) {
        b.add(m.last_trade_date);
    }
    b.add(m.strike)
        .add(m.right)
        .add(m.exchange)
        .add(m.currency)
        .add(m.local_symbol)
        .add(m.market_name)
        .add(m.trading_class)
        .add(m.con_id)
        .add(m.min_tick)
        .add(m.multiplier)
        .add(m.order_types)
        .add(m.valid_exchanges)
        .add(m.price_magnifier)
        .add(m.under_con_id)
        .add(escape_unicode(m.long_name))
        .add(m.primary_exchange)
        .add(m.contract_month)
        .add(m.industry)
        .add(m.category)
        .add(m.subcategory)
        .add(m.time_zone_id)
        .add(m.trading_hours)
        .add(m.liquid_hours)
        .add(m.ev_rule)
        .add(m.ev_multiplier)
        .add(static_cast<std::int32_t>(m.sec_id_list.size()));
    for (const auto& [tag, value] : m.sec_id_list) {
        b.add(tag).add(value);
    }
    b.add(m.agg_group)
        .add(m.under_symbol)
        .add(m.under_sec_type)
        .add(m.market_rule_ids)
        .add(m.real_expiration_date)
        .add(m.stock_type)
        .add(m.min_size)
        .add(m.size_increment)
        .add(m.suggested_size_increment);
    if (server_version >= server_version::fund_data_fields && m.sec_type == "FUND") {
        for (std::size_t i = 0; i < 17; ++i) {
            b.add(i < m.fund_fields.size() ? std::string_view(m.fund_fields[i])
                                           : std::string_view{});
        }
    }
    if (server_version >= server_version::ineligibility_reasons) {
        b.add(static_cast<std::int32_t>(m.ineligibility_reasons.size()));
        for (const auto& [id, description] : m.ineligibility_reasons) {
            b.add(id).add(description);
        }
    }
    return b.finish();
}

std::string encode(const ContractDataEnd& m) {
    return FrameBuilder().add(in_id::contract_data_end).add(1).add(m.req_id).finish();
}

std::string encode(const MarketDepth& m) {
    return FrameBuilder()
        .add(in_id::market_depth)
        .add(1)
        .add(m.req_id)
        .add(m.position)
        .add(m.operation)
        .add(m.side)
        .add(m.price)
        .add(m.size)
        .finish();
}

std::string encode(const MarketDepthL2& m) {
    return FrameBuilder()
        .add(in_id::market_depth_l2)
        .add(1)
        .add(m.req_id)
        .add(m.position)
        .add(m.market_maker)
        .add(m.operation)
        .add(m.side)
        .add(m.price)
        .add(m.size)
        .add(m.smart_depth)
        .finish();
}

std::string encode(const TickByTickLast& m) {
    return FrameBuilder()
        .add(in_id::tick_by_tick)
        .add(m.req_id)
        .add(m.tick_type)
        .add(m.time)
        .add(m.price)
        .add(m.size)
        .add(m.attributes)
        .add(m.exchange)
        .add(m.special_conditions)
        .finish();
}

std::string encode(const TickByTickBidAsk& m) {
    return FrameBuilder()
        .add(in_id::tick_by_tick)
        .add(m.req_id)
        .add(3)
        .add(m.time)
        .add(m.bid_price)
        .add(m.ask_price)
        .add(m.bid_size)
        .add(m.ask_size)
        .add(m.attributes)
        .finish();
}

std::string encode(const TickByTickMidPoint& m) {
    return FrameBuilder()
        .add(in_id::tick_by_tick)
        .add(m.req_id)
        .add(4)
        .add(m.time)
        .add(m.mid_point)
        .finish();
}

std::string encode(const ServerMessage& m, int server_version) {
    return std::visit(
        [server_version](const auto& message) -> std::string {
            using M = std::decay_t<decltype(message)>;
            if constexpr (std::is_same_v<M, UnknownServerMessage>) {
                return {};
            } else if constexpr (std::is_same_v<M, ErrorMessage> ||
                                 std::is_same_v<M, ContractDetails>) {
                return encode(message, server_version);
            } else {
                return encode(message);
            }
        },
        m);
}

Result<HandshakeReply> decode_handshake_reply(std::string_view payload) {
    FieldReader r(payload);
    HandshakeReply m;
    m.server_version = r.int32("serverVersion");
    m.connection_time = r.string("connectionTime");
    return finish<HandshakeReply>(r, std::move(m), "handshake reply");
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
    FieldReader r(payload);
    const std::int32_t id = r.int32("msgId");
    if (!r.ok()) return make_error(fmt::format("Malformed message: {}", r.error()));
    switch (id) {
        case in_id::market_depth_l2: {
            MarketDepthL2 m;
            r.int32("version");
            m.req_id = r.int32("reqId");
            m.position = r.int32("position");
            m.market_maker = r.text("marketMaker");
            m.operation = r.int32("operation");
            m.side = r.int32("side");
            m.price = r.real("price");
            m.size = r.decimal("size");
            m.smart_depth = r.boolean("isSmartDepth");
            return finish<ServerMessage>(r, std::move(m), "updateMktDepthL2");
        }
        case in_id::market_depth: {
            MarketDepth m;
            r.int32("version");
            m.req_id = r.int32("reqId");
            m.position = r.int32("position");
            m.operation = r.int32("operation");
            m.side = r.int32("side");
            m.price = r.real("price");
            m.size = r.decimal("size");
            return finish<ServerMessage>(r, std::move(m), "updateMktDepth");
        }
        case in_id::tick_by_tick: {
            TickByTickLast m;
            m.req_id = r.int32("reqId");
            m.tick_type = r.int32("tickType");
            m.time = r.int64("time");
            if (r.ok() && m.tick_type != 1 && m.tick_type != 2) {
                // Bid/ask and midpoint ticks are never requested here.
                return ServerMessage(UnknownServerMessage{id});
            }
            m.price = r.real("price");
            m.size = r.decimal("size");
            m.attributes = r.int32("attrMask");
            m.exchange = r.string("exchange");
            m.special_conditions = r.string("specialConditions");
            return finish<ServerMessage>(r, std::move(m), "tickByTick");
        }
        case in_id::error: {
            ErrorMessage m;
            if (server_version < server_version::error_time) {
                r.int32("version");
            }
            m.id = r.int32("id");
            m.code = r.int32("errorCode");
            m.message = unescape_unicode(r.text("errorMsg"));
            m.advanced_order_reject_json = r.string("advancedOrderRejectJson");
            if (server_version >= server_version::error_time) {
                m.error_time = r.int64("errorTime");
            }
            return finish<ServerMessage>(r, std::move(m), "error");
        }
        case in_id::contract_data: {
            ContractDetails m;
            m.req_id = r.int32("reqId");
            m.symbol = r.string("symbol");
            m.sec_type = r.string("secType");
            m.last_trade_date_or_contract_month = r.string("lastTradeDateOrContractMonth");
            if (server_version >= server_version::last_trade_date) {
                m.last_trade_date = r.string("lastTradeDate");
            }
            m.strike = r.real("strike");
            m.right = r.string("right");
            m.exchange = r.string("exchange");
            m.currency = r.string("currency");
            m.local_symbol = r.string("localSymbol");
            m.market_name = r.string("marketName");
            m.trading_class = r.string("tradingClass");
            m.con_id = r.int64("conId");
            m.min_tick = r.real("minTick");
            m.multiplier = r.string("multiplier");
            m.order_types = r.string("orderTypes");
            m.valid_exchanges = r.string("validExchanges");
            m.price_magnifier = r.int32("priceMagnifier");
            m.under_con_id = r.int64("underConId");
            m.long_name = unescape_unicode(r.text("longName"));
            m.primary_exchange = r.string("primaryExchange");
            m.contract_month = r.string("contractMonth");
            m.industry = r.string("industry");
            m.category = r.string("category");
            m.subcategory = r.string("subcategory");
            m.time_zone_id = r.string("timeZoneId");
            m.trading_hours = r.string("tradingHours");
            m.liquid_hours = r.string("liquidHours");
            m.ev_rule = r.string("evRule");
            m.ev_multiplier = r.string("evMultiplier");
            read_counted(r, "secIdListCount", [&] {
                std::string tag = r.string("secIdList.tag");
                m.sec_id_list.emplace_back(std::move(tag), r.string("secIdList.value"));
            });
            m.agg_group = r.int32("aggGroup");
            m.under_symbol = r.string("underSymbol");
            m.under_sec_type = r.string("underSecType");
            m.market_rule_ids = r.string("marketRuleIds");
            m.real_expiration_date = r.string("realExpirationDate");
            m.stock_type = r.string("stockType");
            m.min_size = r.decimal("minSize");
            m.size_increment = r.decimal("sizeIncrement");
            m.suggested_size_increment = r.decimal("suggestedSizeIncrement");
            if (server_version >= server_version::fund_data_fields && m.sec_type == "FUND") {
                for (int i = 0; i < 17 && r.ok(); ++i) {
                    m.fund_fields.push_back(r.string("fund"));
                }
            }
            if (server_version >= server_version::ineligibility_reasons) {
                read_counted(r, "ineligibilityReasonCount", [&] {
                    std::string reason_id = r.string("ineligibilityReason.id");
                    m.ineligibility_reasons.emplace_back(
                        std::move(reason_id), r.string("ineligibilityReason.description"));
                });
            }
            return finish<ServerMessage>(r, std::move(m), "contractData");
        }
        case in_id::contract_data_end: {
            ContractDataEnd m;
            r.int32("version");
            m.req_id = r.int32("reqId");
            return finish<ServerMessage>(r, std::move(m), "contractDataEnd");
        }
        case in_id::next_valid_id: {
            NextValidId m;
            r.int32("version");
            m.order_id = r.int64("orderId");
            return finish<ServerMessage>(r, std::move(m), "nextValidId");
        }
        case in_id::managed_accounts: {
            ManagedAccounts m;
            r.int32("version");
            m.accounts = r.string("accounts");
            return finish<ServerMessage>(r, std::move(m), "managedAccounts");
        }
        default:
            return ServerMessage(UnknownServerMessage{id});
    }
}

}  // namespace tavrin::ibkr
