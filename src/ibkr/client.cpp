/*
 * Turns operations on one gateway connection into coroutines that yield a single answer, or into
 * subscriptions that feed a queue. Both kinds pass `connection_->start` a callback that makes the
 * request on the Session and returns its outcome. One-shot requests share a pending object with
 * the session and sleep until its answer is set. Subscriptions give the session a queue consumer
 * instead, and tie the client's lifetime to the queue's release callback.
 */
#include "ibkr/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace tavrin::ibkr {

Client::Client(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

// The connection is shared and may outlive this object, for instance in a subscription's release
// callback, so it is told to shut down and not merely let go.
Client::~Client() {
    connection_->shutdown();
}

asio::awaitable<Result<ClientHandle>> Client::open(asio::any_io_executor executor, std::string host,
                                                   std::uint16_t port, std::int32_t client_id,
                                                   SessionLimits limits, std::stop_token stop) {
    auto connection = std::make_shared<Connection>(asio::make_strand(executor), client_id, limits);
    // Arguments of awaited calls stay out of the co_await expression: GCC 12 can destroy such
    // temporaries twice.
    auto attempt = Connection::open(connection, std::move(host), port, std::move(stop));
    auto on_strand = run_on(connection->strand(), std::move(attempt));
    auto opened = co_await std::move(on_strand);
    // No Client exists yet on this path, so its destructor does not run; only the error's code and
    // text are carried over.
    if (!opened) {
        co_return make_error(opened.code(), opened.error());
    }
    co_return std::make_shared<Client>(std::move(connection));
}

// Makes one request and waits for its complete answer. The pending object belongs jointly to this
// coroutine and to whoever the request passes it on to, so it outlasts the first of them to let
// go.
template <class Answer, class Request>
asio::awaitable<Result<Answer>> Client::ask(Request request) {
    auto pending = std::make_shared<Pending<Answer>>(strand());
    auto requested =
        connection_->start([&](Session& session) { return request(session, pending); });
    // A refused request must return here: nothing would arrive to set the answer, and the wait
    // below would not end.
    if (!requested) {
        co_return make_error(requested.code(), requested.error());
    }
    // The answer is tested before each wait, so one that is already there is taken without
    // sleeping, and a wakeup that brought none leads back to waiting.
    while (!pending->answer) {
        co_await pending->wakeup.wait();
    }
    co_return std::move(*pending->answer);
}

// Not a coroutine itself: it returns before the body of `ask` runs. The lambda therefore has to
// own the contract, because a reference to the parameter would dangle by then.
asio::awaitable<Result<ContractAnswer>> Client::contract_details(Contract contract) {
    return ask<ContractAnswer>(
        [contract = std::move(contract)](Session& session, std::shared_ptr<Consumer> pending) {
            return session.request_contract_details(contract, Session::Clock::now(),
                                                    std::move(pending));
        });
}

asio::awaitable<Result<SymbolMatches>> Client::matching_symbols(std::string pattern) {
    return ask<SymbolMatches>([pattern = std::move(pattern)](Session& session,
                                                             std::shared_ptr<Consumer> pending) {
        return session.request_matching_symbols(pattern, Session::Clock::now(), std::move(pending));
    });
}

asio::awaitable<Result<GroupList>> Client::display_groups() {
    return ask<GroupList>([](Session& session, std::shared_ptr<Consumer> pending) {
        return session.query_display_groups(Session::Clock::now(), std::move(pending));
    });
}

// Waits the same way as `ask`, but on a PendingHistory. This one is a coroutine, so its by-value
// parameters live in its own frame and the lambda can refer to them.
asio::awaitable<Result<TradeHistoryAnswer>> Client::trade_history(Contract contract,
                                                                  TradeHistoryWindow window,
                                                                  std::string symbol) {
    auto pending = std::make_shared<PendingHistory>(strand());
    auto requested = connection_->start([&](Session& session) {
        return session.request_trade_history(contract, window, std::move(symbol),
                                             Session::Clock::now(), pending);
    });
    if (!requested) {
        co_return make_error(requested.code(), requested.error());
    }
    while (!pending->answer) {
        co_await pending->wakeup.wait();
    }
    co_return std::move(*pending->answer);
}

namespace {

// Starts a subscription whose records go to `sink`; `owner` is kept alive until the consumer
// lets go of the queue or the subscription ends.
template <class Record, class Request>
Result<RequestId> subscribe(const std::shared_ptr<Connection>& connection,
                            std::shared_ptr<const void> owner, QueueSender<Record> sink,
                            Request&& request) {
    // Held here as well as by the session, because the release callback is attached to its sink
    // only after the request has returned an id.
    auto consumer = std::make_shared<QueueConsumer<Record>>(std::move(sink));
    auto id = connection->start([&](Session& session) { return request(session, consumer); });
    // A failed start installs no callback, so the refused subscription does not keep `owner`
    // alive.
    if (!id) {
        return id;
    }
    // Runs on the consumer's thread; the release itself belongs on the strand.
    consumer->sink().on_release([connection, owner = std::move(owner), req_id = id.value()] {
        // The handler carries its own copies of both pointers, so connection and client last until
        // the release has run on the strand, even if the queue drops its callback earlier.
        asio::post(connection->strand(),
                   [connection, owner, req_id] { connection->release(req_id); });
    });
    return id;
}

}  // namespace

// `shared_from_this` needs the client to be owned by a shared_ptr, as `open` arranges. The lambda
// borrows the arguments by reference and moves `symbol` out, so it has to be called at most once
// and before `subscribe` returns.
Result<RequestId> Client::request_depth(const Contract& contract, std::int32_t rows,
                                        std::string symbol, DepthSink sink) {
    return subscribe(connection_, shared_from_this(), std::move(sink),
                     [&](Session& session, std::shared_ptr<Consumer> consumer) {
                         return session.request_depth(contract, rows, std::move(symbol),
                                                      std::move(consumer));
                     });
}

Result<RequestId> Client::subscribe_group(int group, GroupSink sink) {
    return subscribe(connection_, shared_from_this(), std::move(sink),
                     [group](Session& session, std::shared_ptr<Consumer> consumer) {
                         return session.subscribe_group_events(group, std::move(consumer));
                     });
}

// Goes through `send` and not `start`: there is no consumer and no request id, and the result
// speaks only for the sending.
Result<void> Client::update_group(int group, const std::string& contract_info) {
    return connection_->send(
        [&](Session& session) { return session.update_display_group(group, contract_info); });
}

Result<RequestId> Client::request_trades(const Contract& contract, std::string symbol,
                                         TradeSink sink) {
    return subscribe(connection_, shared_from_this(), std::move(sink),
                     [&](Session& session, std::shared_ptr<Consumer> consumer) {
                         return session.request_trades(contract, std::move(symbol),
                                                       std::move(consumer));
                     });
}

Result<RequestId> Client::request_market_data(const Contract& contract, std::string symbol,
                                              MarketDataSink sink) {
    return subscribe(connection_, shared_from_this(), std::move(sink),
                     [&](Session& session, std::shared_ptr<Consumer> consumer) {
                         return session.request_market_data(contract, std::move(symbol),
                                                            std::move(consumer));
                     });
}

}  // namespace tavrin::ibkr
