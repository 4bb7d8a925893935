#pragma once
// Where the session's events end up: the consumers attached to requests. A subscription's records
// (and the connection-wide notices) go into a bounded queue, waiting while it is full, which is
// what holds the gateway back through TCP; a contract-details answer wakes the lookup waiting for
// it. All of it runs on the connection's strand.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/strand.hpp>
#include <optional>
#include <utility>

#include "bounded_queue.hpp"
#include "ibkr/session.hpp"

namespace tavrin::ibkr {

using Strand = asio::strand<asio::any_io_executor>;

// A wake-up between coroutines of one strand; notifications before a wait count as one.
class Wakeup {
public:
    explicit Wakeup(const Strand& strand) : channel_(strand, 1) {}
    void notify() { channel_.try_send(asio::error_code{}, true); }
    asio::awaitable<void> wait();
    // The wait as an operation, for racing it against another.
    template <class Token>
    auto async_wait(Token&& token) {
        return channel_.async_receive(std::forward<Token>(token));
    }

private:
    // A lone error_code signature is ambiguous among Asio 1.22's channel traits.
    asio::experimental::channel<void(asio::error_code, bool)> channel_;
};

// The consumer end of a request as the connection delivers to it.
class Receiver : public Consumer {
public:
    // Hands over one event of the request, waiting while the consumer's queue is full. False
    // when the consumer has let go.
    virtual asio::awaitable<bool> take(SessionEvent& event) = 0;
};

// A query in flight (contract details, trade history, a symbol search, the colour groups);
// `answer` is set when it is complete.
template <class Answer>
struct Pending final : Receiver {
    explicit Pending(const Strand& strand) : wakeup(strand) {}
    asio::awaitable<bool> take(SessionEvent& event) override;
    std::optional<Answer> answer;
    Wakeup wakeup;
};
using PendingAnswer = Pending<ContractAnswer>;
using PendingHistory = Pending<TradeHistoryAnswer>;

extern template struct Pending<ContractAnswer>;
extern template struct Pending<TradeHistoryAnswer>;

// A queue as the consumer of a subscription's records, or of the connection-wide notices.
template <class Record>
class QueueConsumer final : public Receiver {
public:
    explicit QueueConsumer(QueueSender<Record> sink) : sink_(std::move(sink)) {}
    asio::awaitable<bool> take(SessionEvent& event) override;
    QueueSender<Record>& sink() noexcept { return sink_; }

private:
    QueueSender<Record> sink_;
};

using DepthSink = QueueSender<DepthRecord>;
using TradeSink = QueueSender<TradeUpdate>;
using NoticeSink = QueueSender<ConnectivityNotice>;
using MarketDataSink = QueueSender<MarketDataRecord>;
using GroupSink = QueueSender<GroupContract>;

extern template class QueueConsumer<DepthRecord>;
extern template class QueueConsumer<TradeUpdate>;
extern template class QueueConsumer<ConnectivityNotice>;
extern template class QueueConsumer<MarketDataRecord>;
extern template class QueueConsumer<GroupContract>;
extern template struct Pending<SymbolMatches>;
extern template struct Pending<GroupList>;

}  // namespace tavrin::ibkr
