#pragma once
// What the rest of the program uses of the gateway: one connection per live feed with
// client-id retries, the company lookup and the two subscriptions. Everything here is
// asynchronous on the caller's executor; the client runs its socket on a strand of it.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "book.hpp"
#include "bounded_queue.hpp"
#include "ibkr/messages.hpp"
#include "ibkr/types.hpp"
#include "result.hpp"

namespace tavrin::ibkr {

class Client;  // one connected gateway session
using ClientHandle = std::shared_ptr<Client>;

// Each queue carries batches: everything one read from the gateway delivered for it.
using DepthReceiver = QueueReceiver<DepthRecord>;
using TradeReceiver = QueueReceiver<TradeUpdate>;
using NoticeReceiver = QueueReceiver<ConnectivityNotice>;
using MarketDataReceiver = QueueReceiver<MarketDataRecord>;
struct GroupContract;
using GroupReceiver = QueueReceiver<GroupContract>;

// Connects with up to ten client ids (the configured one and the nine above it) when the
// gateway reports the id in use. The error text is the client's own, without added context; its
// code is one of `Errc`. A stop requested on `stop` ends the attempt under way at once
// (`Errc::cancelled`) and tries no further id.
asio::awaitable<Result<ClientHandle>> connect(GatewaySettings settings, std::stop_token stop = {});

// The company behind the symbol from the first contract-details entry; nothing when the gateway
// has no entry. An error when the request fails: `Errc::rejected` with the gateway's message
// (200 for a symbol it does not know), `Errc::timed_out` past the session's limit, or the
// connection's end. Failures are logged.
asio::awaitable<Result<std::optional<CompanyInfo>>> lookup_company(ClientHandle client,
                                                                   std::string symbol);

// Best effort: failures are logged and give nothing.
asio::awaitable<std::optional<CompanyInfo>> fetch_company_info(ClientHandle client,
                                                               std::string symbol);

// The gateway's symbols matching `pattern` (the first letters of a ticker, or a word of the
// company's name), stocks first, otherwise in the gateway's order. An error when the search is
// refused, fails or is not answered in time.
asio::awaitable<Result<std::vector<ContractDescription>>> search_symbols(ClientHandle client,
                                                                         std::string pattern);

// The contract with the gateway's id `con_id`: its first contract-details entry, nothing when the
// gateway has none, or why the lookup failed.
asio::awaitable<Result<std::optional<ContractDetails>>> lookup_contract(ClientHandle client,
                                                                        std::int64_t con_id);

// The workstation's colour groups (1..7), most used first. A gateway without them (the headless
// one) answers nothing, which ends in `Errc::timed_out` after the session's limit.
asio::awaitable<Result<std::vector<int>>> colour_groups(ClientHandle client);

// What colour group `group` shows, at once and at every change, until the receiver lets go
// (which unsubscribes) or the connection ends.
GroupReceiver subscribe_group(ClientHandle client, int group);

// Makes colour group `group`, subscribed on this client, show the contract `contract_info`.
asio::awaitable<Result<void>> update_group(ClientHandle client, int group,
                                           std::string contract_info);
// The symbol's trades in a past window, oldest first. An error when the gateway answers no
// (`Errc::rejected` with its words: no data, pacing, permissions), past the session's limit
// (`Errc::timed_out`) or at the connection's end. Failures are logged.
asio::awaitable<Result<std::vector<TradeUpdate>>> fetch_trade_history(ClientHandle client,
                                                                      std::string symbol,
                                                                      TradeHistoryWindow window);

// The connection-wide notices (1100/1101/1102) from now on; the stream ends, with the
// connection's reason, when the connection closes.
NoticeReceiver subscribe_notices(ClientHandle client);

// Start a subscription and return at once. It ends by itself: on a refused request, at the end
// of the stream, or as soon as the receiver is let go, when it is cancelled at the gateway.
DepthReceiver subscribe_depth(ClientHandle client, std::string symbol, std::int32_t rows);
TradeReceiver subscribe_trades(ClientHandle client, std::string symbol);
// The symbol's top of book and day figures (last, high, low, volume, previous close, RTVolume,
// halted), live or, where live data is not permitted, delayed.
MarketDataReceiver subscribe_market_data(ClientHandle client, std::string symbol);

}  // namespace tavrin::ibkr
