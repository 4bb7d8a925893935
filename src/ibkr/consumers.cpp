/*
 * Delivers session events to their consumers: a one-shot answer is stored and its waiter woken,
 * while stream records are moved into a bounded queue. A full queue suspends take(), and with it
 * the delivery loop awaiting it. A false result makes that loop drop the consumer.
 */
#include "ibkr/consumers.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>
#include <vector>

namespace tavrin::ibkr {

asio::awaitable<void> Wakeup::wait() {
    // as_tuple returns a cancelled wait as a value instead of throwing; both results are dropped,
    // so callers recheck their own condition after waking.
    auto [ec, unused] =
        co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)unused;
}

template <class Answer>
asio::awaitable<bool> Pending<Answer>::take(SessionEvent& event) {
    if (auto* complete = std::get_if<Answer>(&event)) {
        answer = std::move(*complete);
        // The answer must not hold its own waiter.
        answer->consumer.reset();
        wakeup.notify();
    }
    co_return true;
}

template <class Record>
asio::awaitable<bool> QueueConsumer<Record>::take(SessionEvent& event) {
    if (const auto* ended = std::get_if<StreamEnded>(&event)) {
        sink_.set_end({ended->code, ended->reason});
        co_return true;
    }
    std::vector<Record> records;
    // These two arrive one per event, the other record types in batches.
    if constexpr (std::is_same_v<Record, ConnectivityNotice> ||
                  std::is_same_v<Record, GroupContract>) {
        if (auto* single = std::get_if<Record>(&event)) {
            records.push_back(std::move(*single));
        }
    } else if (auto* batch = std::get_if<Records<Record>>(&event)) {
        records = std::move(batch->records);
    }
    if (records.empty()) {
        co_return true;
    }
    // The push that cannot suspend comes first; after full the same records are sent, so try_push
    // must leave them intact.
    switch (sink_.try_push(records)) {
        case QueueSender<Record>::Push::queued:
            co_return true;
        case QueueSender<Record>::Push::released:
            co_return false;
        case QueueSender<Record>::Push::full:
            break;
    }
    // The caller holds this consumer while it waits: the subscription may end meanwhile.
    co_return co_await sink_.send(std::move(records));
}

// The template bodies are visible only here, so a new answer or record type needs its own
// instantiation.
template struct Pending<ContractAnswer>;
template struct Pending<TradeHistoryAnswer>;
template class QueueConsumer<DepthRecord>;
template class QueueConsumer<TradeUpdate>;
template class QueueConsumer<ConnectivityNotice>;
template class QueueConsumer<MarketDataRecord>;
template class QueueConsumer<GroupContract>;
template struct Pending<SymbolMatches>;
template struct Pending<GroupList>;

}  // namespace tavrin::ibkr
