#include "ibkr/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace tavrin::ibkr {

Client::Client(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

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
    if (!opened) {
        co_return make_error(opened.code(), opened.error());
    }
    co_return std::make_shared<Client>(std::move(connection));
}

asio::awaitable<Result<ContractAnswer>> Client::contract_details(Contract contract) {
    auto requested = connection_->request_contract_details(contract);
    if (!requested) {
        co_return make_error(requested.code(), requested.error());
    }
    const auto& pending = requested.value();
    while (!pending->answer) {
        co_await pending->wakeup.wait();
    }
    co_return std::move(*pending->answer);
}

Result<RequestId> Client::request_depth(const Contract& contract, std::int32_t rows,
                                        std::string symbol, DepthSink sink) {
    return connection_->request_depth(contract, rows, std::move(symbol), std::move(sink),
                                      shared_from_this());
}

Result<RequestId> Client::request_trades(const Contract& contract, std::string symbol,
                                         TradeSink sink) {
    return connection_->request_trades(contract, std::move(symbol), std::move(sink),
                                       shared_from_this());
}

}  // namespace tavrin::ibkr
