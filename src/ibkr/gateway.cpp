#include "ibkr/gateway.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "ibkr/client.hpp"
#include "ibkr/convert.hpp"
#include "log.hpp"

// GCC 12 pairs a coroutine frame's sized operator delete with the wrong operator new and warns;
// both are Asio's own frame allocator (a known false positive for coroutines).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tavrin::ibkr {

namespace {

constexpr std::string_view target = "tavrin::ibkr";
constexpr int connect_attempts = 10;

std::int32_t wrapping_add(std::int32_t id, std::int32_t k) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(id) +
                                     static_cast<std::uint32_t>(k));
}

// Gateways and client libraries word a taken client id in different ways; these are the forms
// seen in practice, including a socket closed before the 326 could be read.
bool looks_like_id_in_use(const std::string& text) {
    return text.find("326") != std::string::npos ||
           text.find("already in use") != std::string::npos ||
           text.find("early eof") != std::string::npos;
}

// `text` with every occurrence of each of `parts` taken out, in the order given.
std::string without(std::string text, std::initializer_list<std::string_view> parts) {
    for (const auto part : parts) {
        if (part.empty()) continue;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
            text.erase(at, part.size());
        }
    }
    return text;
}

// Codes with which the gateway ends a depth request for good: a halt, and the refusals (no
// permission, allowance used up, no depth for this route, too many or duplicate ids). Nothing
// more comes for the request, so carrying on would show a live feed with an empty ladder. Other
// errors, 200 among them, leave the stream running.
bool ends_depth_request(int code) {
    switch (code) {
        case 101:
        case 102:
        case 309:
        case 316:
        case 354:
        case 10089:
        case 10092:
            return true;
        default:
            return false;
    }
}

struct ContractAnswer {
    std::optional<ContractDetails> first;
};

asio::awaitable<Result<ContractAnswer>> query_contract_details(ClientHandle client,
                                                               Contract contract) {
    auto query = client->connection().request_contract_details(contract);
    if (!query) co_return make_error(query.error());
    const auto& q = query.value();
    while (!q->done) {
        co_await q->wakeup.wait();
    }
    if (q->error) co_return make_error(*q->error);
    co_return ContractAnswer{std::move(q->first)};
}

// Queues a record without waking the consumer while there is room (the wake-up comes with the
// batch's flush), or waits for room when the queue is full. False when the consumer has gone.
template <class Record>
asio::awaitable<bool> queue_record(QueueSender<Record>& sender, Record record) {
    switch (sender.try_push(record)) {
        case QueueSender<Record>::Push::queued: co_return true;
        case QueueSender<Record>::Push::released: co_return false;
        case QueueSender<Record>::Push::full: break;
    }
    auto queued = sender.send(std::move(record));
    co_return co_await std::move(queued);
}

// Waits for the next event of the stream, or for the consumer to let go of the queue, whichever
// comes first. False when the consumer has gone.
template <class Stream, class Record>
asio::awaitable<bool> wait_for_event(Stream& stream, QueueSender<Record>& sender) {
    using namespace asio::experimental::awaitable_operators;
    // Everything taken from the stream so far is queued: the consumer hears of it now.
    sender.flush();
    if (sender.released()) co_return false;
    // Named first: GCC 12 can destroy temporaries of a co_await expression twice.
    auto data = stream.wait_data();
    auto released = sender.wait_released();
    auto which = co_await (std::move(data) || std::move(released));
    co_return which.index() == 0;
}

asio::awaitable<void> depth_task(ClientHandle client, Contract contract, std::string symbol,
                                 std::int32_t rows, QueueSender<DepthRecord> sender) {
    constexpr bool smart_depth = true;
    Connection& connection = client->connection();
    auto requested = connection.request_market_depth(contract, rows, smart_depth);
    if (!requested) {
        log::error(target, "Failed to subscribe to market depth for {}: {}", symbol,
                   requested.error());
        co_return;
    }
    log::info(target, "Market depth subscription active for {}", symbol);
    DepthStream& stream = *requested.value();

    bool consumer_gone = false;
    DepthEvent event;
    for (;;) {
        const auto took = stream.take(event);
        if (took == DepthStream::Take::ended) break;
        if (took == DepthStream::Take::empty) {
            if (!co_await wait_for_event(stream, sender)) {
                consumer_gone = true;
                break;
            }
            continue;
        }
        if (auto* error = std::get_if<ErrorMessage>(&event)) {
            if (is_notice(error->code)) {
                log::warn(target, "Depth notice for {}: {}", symbol, describe(*error));
                continue;
            }
            log::warn(target, "Depth error for {}: {}", symbol, describe(*error));
            if (error->code == 317) {
                // The gateway has emptied its table and sends it again from the top: the book
                // must be emptied at this point of the stream, before the new rows.
                auto reset = sender.send(DepthRecord(BookReset{}));
                if (!co_await std::move(reset)) {
                    consumer_gone = true;
                    break;
                }
            } else if (ends_depth_request(error->code)) {
                break;
            }
            continue;
        }
        DepthUpdate update = std::holds_alternative<MarketDepthL2>(event)
                                 ? to_depth_update(std::move(std::get<MarketDepthL2>(event)))
                                 : to_depth_update(std::get<MarketDepth>(event));
        auto queued = queue_record(sender, DepthRecord(std::move(update)));
        if (!co_await std::move(queued)) {
            consumer_gone = true;
            break;
        }
    }
    if (consumer_gone) log::debug(target, "Depth receiver dropped for {}", symbol);
    log::warn(target, "Market depth stream ended for {}", symbol);
    connection.cancel_market_depth(stream.req_id(), smart_depth);
}

asio::awaitable<void> trade_task(ClientHandle client, Contract contract, std::string symbol,
                                 QueueSender<TradeUpdate> sender) {
    Connection& connection = client->connection();
    auto requested = connection.request_tick_by_tick(contract, "AllLast");
    if (!requested) {
        log::error(target, "Failed to subscribe to trades for {}: {}", symbol, requested.error());
        co_return;
    }
    log::info(target, "Trade tick subscription active for {}", symbol);
    TradeStream& stream = *requested.value();

    bool consumer_gone = false;
    TradeEvent event;
    for (;;) {
        const auto took = stream.take(event);
        if (took == TradeStream::Take::ended) break;
        if (took == TradeStream::Take::empty) {
            if (!co_await wait_for_event(stream, sender)) {
                consumer_gone = true;
                break;
            }
            continue;
        }
        if (auto* error = std::get_if<ErrorMessage>(&event)) {
            log::warn(target, "Trade tick error for {}: {}", symbol, describe(*error));
            continue;
        }
        auto queued =
            queue_record(sender, to_trade_update(std::move(std::get<TickByTickLast>(event))));
        if (!co_await std::move(queued)) {
            consumer_gone = true;
            break;
        }
    }
    if (consumer_gone) log::debug(target, "Trade receiver dropped for {}", symbol);
    log::warn(target, "Trade tick stream ended for {}", symbol);
    connection.cancel_tick_by_tick(stream.req_id());
}

}  // namespace

asio::awaitable<Result<ClientHandle>> connect(GatewaySettings settings) {
    const auto executor = co_await asio::this_coro::executor;
    const std::string address = fmt::format("{}:{}", settings.host, settings.port);
    for (std::int32_t k = 0;; ++k) {
        const std::int32_t id = wrapping_add(settings.client_id, k);
        const std::string retry =
            k == 0 ? std::string{} : fmt::format(", retry {}/{}", k + 1, connect_attempts);
        log::info(target, "Connecting to IBKR at {} (client_id={}{})", address, id, retry);
        auto opening = Client::open(executor, settings.host, settings.port, id);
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
        // The address is left out of the match: a port such as 4326 or a host such as
        // gw326.lan would otherwise make a refused connection look like a taken id.
        if (k + 1 < connect_attempts &&
            looks_like_id_in_use(without(attempt.error(), {address, settings.host}))) {
            log::warn(target, "Client ID {} in use, trying {}", id, wrapping_add(id, 1));
            continue;
        }
        co_return attempt;
    }
}

asio::awaitable<std::optional<CompanyInfo>> fetch_company_info(ClientHandle client,
                                                               std::string symbol) {
    auto query = query_contract_details(client, stock_contract(symbol));
    auto on_strand = run_on(client->strand(), std::move(query));
    auto answer = co_await std::move(on_strand);
    if (!answer) {
        log::warn(target, "Failed to fetch contract details for {}: {}", symbol, answer.error());
        co_return std::nullopt;
    }
    if (!answer.value().first) {
        log::warn(target, "No contract details found for {}", symbol);
        co_return std::nullopt;
    }
    const ContractDetails& details = *answer.value().first;
    log::info(target, "{}: {} | {} / {}", symbol, details.long_name, details.industry,
              details.category);
    co_return CompanyInfo{details.long_name, details.industry, details.category};
}

DepthReceiver subscribe_depth(ClientHandle client, std::string symbol, std::int32_t rows) {
    auto [sender, receiver] = make_bounded_queue<DepthRecord>(client->strand());
    log::info(target, "Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol,
              rows);
    const Strand strand = client->strand();
    Contract contract = stock_contract(symbol);
    asio::co_spawn(strand,
                   depth_task(std::move(client), std::move(contract), std::move(symbol), rows,
                              std::move(sender)),
                   asio::detached);
    return std::move(receiver);
}

TradeReceiver subscribe_trades(ClientHandle client, std::string symbol) {
    auto [sender, receiver] = make_bounded_queue<TradeUpdate>(client->strand());
    log::info(target, "Subscribing to tick-by-tick trades for {}", symbol);
    const Strand strand = client->strand();
    Contract contract = stock_contract(symbol);
    asio::co_spawn(
        strand,
        trade_task(std::move(client), std::move(contract), std::move(symbol), std::move(sender)),
        asio::detached);
    return std::move(receiver);
}

}  // namespace tavrin::ibkr
