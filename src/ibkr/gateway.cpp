/*
 * Carries requests from callers on any executor over to the client's strand. `connect` produces
 * the shared handle that the other functions take. One-shot queries pass through `answer_of`,
 * which turns a refusal inside an answer into an ordinary error, so callers test a single result.
 * Subscriptions create a bounded queue, post the request and return the receiver before that
 * request has run, so a refusal is logged there instead of returned. Posted handlers and query
 * coroutines hold their own handle, which keeps the client alive while they are pending.
 */
#include "ibkr/gateway.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cstdint>
#include <string_view>
#include <utility>

#include "ibkr/client.hpp"
#include "log.hpp"

namespace tavrin::ibkr {

namespace {

constexpr std::string_view target = "tavrin::ibkr";
constexpr int connect_attempts = 10;

// Adds as unsigned because signed overflow is undefined. For id 2147483647 and k 1 the result is
// -2147483648, so ids near the top of the range still give distinct neighbours.
std::int32_t wrapping_add(std::int32_t id, std::int32_t k) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(id) +
                                     static_cast<std::uint32_t>(k));
}

// A query run on the client's strand, its answer handed back here. A refusal the answer carries
// (the gateway's error for the request) comes back as an error, as a failed query does.
template <class Answer>
asio::awaitable<Result<Answer>> answer_of(ClientHandle client,
                                          asio::awaitable<Result<Answer>> query) {
    // Asio awaitables are lazy: the query the caller created has not started yet, so handing it to
    // `run_on` decides where its body runs. The `client` parameter stays in this coroutine's frame
    // across the suspension.
    auto on_strand = run_on(client->strand(), std::move(query));
    auto answer = co_await std::move(on_strand);
    // There are two layers of failure. A failed query skips this branch and is returned unchanged;
    // a query that succeeded but whose answer has `error` set becomes a failed result with that
    // code and text.
    if (answer && answer.value().error) {
        co_return make_error(answer.value().error, std::move(answer.value().error_text));
    }
    co_return std::move(answer);
}

}  // namespace

asio::awaitable<Result<ClientHandle>> connect(GatewaySettings settings, std::stop_token stop) {
    const auto executor = co_await asio::this_coro::executor;
    const std::string address = fmt::format("{}:{}", settings.host, settings.port);
    // The loop needs no condition of its own: each pass either returns or continues, and the check
    // on k below bounds the number of passes.
    for (std::int32_t k = 0;; ++k) {
        const std::int32_t id = wrapping_add(settings.client_id, k);
        // The first try counts as number one, so k = 1 logs "retry 2/10".
        const std::string retry =
            k == 0 ? std::string{} : fmt::format(", retry {}/{}", k + 1, connect_attempts);
        log::info(target, "Connecting to IBKR at {} (client_id={}{})", address, id, retry);
        auto opening =
            Client::open(executor, settings.host, settings.port, id, settings.limits, stop);
        auto attempt = co_await std::move(opening);
        if (attempt) {
            if (k > 0) {
                log::warn(target, "Connected with alternate client_id={} (original {} was in use)",
                          id, settings.client_id);
            } else {
                log::info(target, "Connected to IBKR at {}", address);
            }
            co_return attempt;
        }
        // Only an id clash leads to another pass; other failures would not change with the id and
        // are returned as they are. With client_id 5 the ids 5 to 14 are tried: k = 8 may still
        // continue, while k = 9 returns its own error. The stop check keeps a new attempt from
        // starting after a cancel.
        if (k + 1 < connect_attempts && attempt.code() == Errc::client_id_in_use &&
            !stop.stop_requested()) {
            log::warn(target, "Client ID {} in use, trying {}", id, wrapping_add(id, 1));
            continue;
        }
        co_return attempt;
    }
}

asio::awaitable<Result<std::optional<CompanyInfo>>> lookup_company(ClientHandle client,
                                                                   std::string symbol) {
    // `client` is copied, not moved: the second argument dereferences it, and the order in which
    // arguments are evaluated is unspecified.
    auto query = answer_of(client, client->contract_details(stock_contract(symbol)));
    auto answer = co_await std::move(query);
    // The answer and the return value are different Result types, so code and text are wrapped
    // again instead of returning `answer`.
    if (!answer) {
        log::warn(target, "Failed to fetch contract details for {}: {}", symbol, answer.error());
        co_return make_error(answer.code(), answer.error());
    }
    // An answer without entries is a success holding an empty optional, which callers can tell
    // apart from a failed request.
    if (!answer.value().first) {
        log::warn(target, "No contract details found for {}", symbol);
        co_return std::optional<CompanyInfo>{};
    }
    // The reference points into `answer`, which lives until the coroutine ends; the strings are
    // copied into the returned CompanyInfo.
    const ContractDetails& details = *answer.value().first;
    log::info(target, "{}: {} | {} / {}", symbol, details.long_name, details.industry,
              details.category);
    co_return std::optional<CompanyInfo>(
        CompanyInfo{details.long_name, details.industry, details.category});
}

asio::awaitable<std::optional<CompanyInfo>> fetch_company_info(ClientHandle client,
                                                               std::string symbol) {
    auto lookup = lookup_company(std::move(client), std::move(symbol));
    auto found = co_await std::move(lookup);
    // Folds both "no entry" and "request failed" into nullopt; callers that need the difference
    // use `lookup_company`.
    co_return found ? std::move(found.value()) : std::nullopt;
}

asio::awaitable<Result<std::vector<TradeUpdate>>> fetch_trade_history(ClientHandle client,
                                                                      std::string symbol,
                                                                      TradeHistoryWindow window) {
    // `symbol` goes in twice, inside the contract and on its own, and is not moved because the log
    // lines after the wait still use it.
    auto query = answer_of(client, client->trade_history(stock_contract(symbol), window, symbol));
    auto answer = co_await std::move(query);
    if (!answer) {
        log::warn(target, "Failed to fetch the trade history of {}: {}", symbol, answer.error());
        co_return make_error(answer.code(), answer.error());
    }
    log::info(target, "Trade history of {}: {} trades", symbol, answer.value().trades.size());
    co_return std::move(answer.value().trades);
}

NoticeReceiver subscribe_notices(ClientHandle client) {
    auto [sink, receiver] = make_bounded_queue<ConnectivityNotice>(client->strand());
    // The strand is copied out first because the lambda's capture moves `client` away; reading it
    // inside the same call could dereference an empty handle.
    const Strand strand = client->strand();
    // The lambda is mutable so that it can move the sink out of its capture. Registration happens
    // when the strand runs this handler, possibly after the receiver has been returned.
    asio::post(strand, [client = std::move(client), sink = std::move(sink)]() mutable {
        client->watch_notices(std::move(sink));
    });
    // A structured binding is not moved implicitly on return, so the std::move is required.
    return std::move(receiver);
}

namespace {

// Starts a subscription on the client's strand and returns its receiver at once. `stream` names
// it in the log ("market depth"), `active` in the line that says it started.
template <class Record, class Request>
QueueReceiver<Record> start_subscription(ClientHandle client, std::string symbol,
                                         std::string_view stream, std::string_view active,
                                         Request request) {
    auto [sink, receiver] = make_bounded_queue<Record>(client->strand());
    const Strand strand = client->strand();
    // `stream` and `active` are captured as views, so they must outlive the posted handler; the
    // callers below pass string literals. `Request` is called once, on the strand, and takes over
    // the sink.
    asio::post(strand, [client = std::move(client), symbol = std::move(symbol), stream, active,
                        request = std::move(request), sink = std::move(sink)]() mutable {
        auto requested = request(*client, stock_contract(symbol), symbol, std::move(sink));
        if (!requested) {
            log::error(target, "Failed to subscribe to {} for {}: {}", stream, symbol,
                       requested.error());
            return;
        }
        log::info(target, "{} subscription active for {}", active, symbol);
    });
    return std::move(receiver);
}

}  // namespace

DepthReceiver subscribe_depth(ClientHandle client, std::string symbol, std::int32_t rows) {
    log::info(target, "Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol,
              rows);
    // `Record` is spelled out because no argument reveals it. `rows` is captured by value, since
    // the lambda runs after this function may have returned.
    return start_subscription<DepthRecord>(
        std::move(client), std::move(symbol), "market depth", "Market depth",
        [rows](Client& client, const Contract& contract, const std::string& symbol,
               DepthSink sink) {
            return client.request_depth(contract, rows, symbol, std::move(sink));
        });
}

TradeReceiver subscribe_trades(ClientHandle client, std::string symbol) {
    log::info(target, "Subscribing to tick-by-tick trades for {}", symbol);
    return start_subscription<TradeUpdate>(
        std::move(client), std::move(symbol), "trades", "Trade tick",
        [](Client& client, const Contract& contract, const std::string& symbol, TradeSink sink) {
            return client.request_trades(contract, symbol, std::move(sink));
        });
}

MarketDataReceiver subscribe_market_data(ClientHandle client, std::string symbol) {
    log::info(target, "Subscribing to market data for {}", symbol);
    return start_subscription<MarketDataRecord>(
        std::move(client), std::move(symbol), "market data", "Market data",
        [](Client& client, const Contract& contract, const std::string& symbol,
           MarketDataSink sink) {
            return client.request_market_data(contract, symbol, std::move(sink));
        });
}

}  // namespace tavrin::ibkr

namespace tavrin::ibkr {

namespace {

// Answers first that a viewer of stocks can show; the gateway's order within each part.
void stocks_first(std::vector<ContractDescription>& matches) {
    // The partition must be the stable one to keep the order within both parts: OPT a, STK b, FUT
    // c, STK d becomes b, d, a, c.
    std::stable_partition(matches.begin(), matches.end(),
                          [](const ContractDescription& d) { return d.sec_type == "STK"; });
}

}  // namespace

asio::awaitable<Result<std::vector<ContractDescription>>> search_symbols(ClientHandle client,
                                                                         std::string pattern) {
    auto query = answer_of(client, client->matching_symbols(std::move(pattern)));
    auto answer = co_await std::move(query);
    // Unlike the company lookup, this path does not log; the caller gets the code and text to
    // report.
    if (!answer) {
        co_return make_error(answer.code(), answer.error());
    }
    stocks_first(answer.value().matches);
    co_return std::move(answer.value().matches);
}

asio::awaitable<Result<std::optional<ContractDetails>>> lookup_contract(ClientHandle client,
                                                                        std::int64_t con_id) {
    Contract contract;
    // The id is the only field set here; the others keep their defaults.
    contract.con_id = con_id;
    auto query = answer_of(client, client->contract_details(std::move(contract)));
    auto answer = co_await std::move(query);
    if (!answer) {
        co_return make_error(answer.code(), answer.error());
    }
    co_return std::move(answer.value().first);
}

asio::awaitable<Result<std::vector<int>>> colour_groups(ClientHandle client) {
    auto query = answer_of(client, client->display_groups());
    auto answer = co_await std::move(query);
    if (!answer) {
        co_return make_error(answer.code(), answer.error());
    }
    co_return std::move(answer.value().groups);
}

GroupReceiver subscribe_group(ClientHandle client, int group) {
    auto [sink, receiver] = make_bounded_queue<GroupContract>(client->strand());
    const Strand strand = client->strand();
    asio::post(strand, [client = std::move(client), group, sink = std::move(sink)]() mutable {
        // A refusal can only be logged, because the receiver has already been handed out when this
        // runs.
        if (auto requested = client->subscribe_group(group, std::move(sink)); !requested) {
            log::error(target, "Failed to subscribe to colour group {}: {}", group,
                       requested.error());
        }
    });
    return std::move(receiver);
}

namespace {

// Wraps the plain `update_group` call in a coroutine so that its body waits until it is awaited on
// the strand. Parameters are taken by value because they must survive in the frame until then.
asio::awaitable<Result<void>> update_on_strand(ClientHandle client, int group,
                                               std::string contract_info) {
    co_return client->update_group(group, contract_info);
}

}  // namespace

asio::awaitable<Result<void>> update_group(ClientHandle client, int group,
                                           std::string contract_info) {
    // Copied before `client` is moved into the work below. Unlike the subscriptions, this waits
    // for the strand and gives the caller the result of the call.
    const Strand strand = client->strand();
    auto work = update_on_strand(std::move(client), group, std::move(contract_info));
    auto on_strand = run_on(strand, std::move(work));
    co_return co_await std::move(on_strand);
}

}  // namespace tavrin::ibkr
