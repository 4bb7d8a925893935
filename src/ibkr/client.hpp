#pragma once
// The handle the rest of the program holds for one gateway session. The session lives as long as
// any handle does (the feed start, the company lookup, each subscription until its consumer lets
// go or it ends); when the last one goes, the connection is closed once the cancellations queued
// before have been sent.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "ibkr/connection.hpp"
#include "ibkr/gateway.hpp"
#include "result.hpp"

namespace tavrin::ibkr {

namespace detail {
template <class T>
asio::awaitable<std::optional<Result<T>>> boxed(asio::awaitable<Result<T>> work) {
    co_return co_await std::move(work);
}
}  // namespace detail

// Runs `work` on `strand` and hands its result back to the caller's executor. (co_spawn wants a
// result it can default-construct, which a Result is not.)
template <class T>
asio::awaitable<Result<T>> run_on(const Strand& strand, asio::awaitable<Result<T>> work) {
    auto boxed = detail::boxed(std::move(work));
    auto spawned = asio::co_spawn(strand, std::move(boxed), asio::use_awaitable);
    auto result = co_await std::move(spawned);
    co_return std::move(*result);
}

class Client : public std::enable_shared_from_this<Client> {
public:
    explicit Client(std::shared_ptr<Connection> connection);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One connection attempt with one client id, on a strand of `executor`; a stop requested on
    // `stop` ends it at once.
    static asio::awaitable<Result<ClientHandle>> open(asio::any_io_executor executor,
                                                      std::string host, std::uint16_t port,
                                                      std::int32_t client_id,
                                                      SessionLimits limits = {},
                                                      std::stop_token stop = {});

    const Strand& strand() const noexcept { return connection_->strand(); }
    // From any thread.
    ConnectionHealth health() const noexcept { return connection_->health(); }
    // From any thread: closes the connection now, for every holder, once what is queued for
    // sending has been written; requests waiting for an answer fail with `Errc::closed`.
    void shutdown() { connection_->shutdown(); }

    // On the strand. The contract details' complete answer, or why there is none.
    asio::awaitable<Result<ContractAnswer>> contract_details(Contract contract);
    // On the strand. The trades of a past window, or why there are none.
    asio::awaitable<Result<TradeHistoryAnswer>> trade_history(Contract contract,
                                                              TradeHistoryWindow window,
                                                              std::string symbol);
    // On the strand: starts a subscription that feeds `sink` and keeps this client alive until
    // its consumer lets go or it ends.
    Result<RequestId> request_depth(const Contract& contract, std::int32_t rows, std::string symbol,
                                    DepthSink sink);
    Result<RequestId> request_trades(const Contract& contract, std::string symbol, TradeSink sink);
    Result<RequestId> request_market_data(const Contract& contract, std::string symbol,
                                          MarketDataSink sink);
    // On the strand. A symbol search's answer, or why there is none.
    asio::awaitable<Result<SymbolMatches>> matching_symbols(std::string pattern);
    // On the strand. The workstation's colour groups, or why there are none.
    asio::awaitable<Result<GroupList>> display_groups();
    // On the strand: what colour group `group` shows goes to `sink`, now and at each change.
    Result<RequestId> subscribe_group(int group, GroupSink sink);
    // On the strand: colour group `group`, subscribed on this client, shows `contract_info`.
    Result<void> update_group(int group, const std::string& contract_info);
    // On the strand: the connection-wide notices go to `sink` until the connection closes.
    void watch_notices(NoticeSink sink) { connection_->watch_notices(std::move(sink)); }

private:
    template <class Answer, class Request>
    asio::awaitable<Result<Answer>> ask(Request request);

    std::shared_ptr<Connection> connection_;
};

}  // namespace tavrin::ibkr
