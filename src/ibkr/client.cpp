#include "ibkr/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace tavrin::ibkr {

Client::Client(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {
    connection_->start();
}

Client::~Client() {
    connection_->shutdown();
}

asio::awaitable<Result<ClientHandle>> Client::open(asio::any_io_executor executor, std::string host,
                                                   std::uint16_t port, std::int32_t client_id) {
    auto connection = std::make_shared<Connection>(asio::make_strand(executor));
    // Arguments of awaited calls stay out of the co_await expression: GCC 12 can destroy such
    // temporaries twice.
    auto attempt = Connection::open(connection, std::move(host), port, client_id);
    auto on_strand = run_on(connection->strand(), std::move(attempt));
    auto opened = co_await std::move(on_strand);
    if (!opened) co_return make_error(opened.error());
    co_return std::make_shared<Client>(std::move(connection));
}

}  // namespace tavrin::ibkr
