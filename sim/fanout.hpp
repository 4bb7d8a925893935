#pragma once
// The markets every session shares, and who watches them. A market reports a change while it is
// still making it; here the news is queued and handed to the watchers once the market's step is
// over, so nothing a watcher does (sending, ending a subscription, leaving) runs inside the
// market's own loop.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "market.hpp"
#include "universe.hpp"

namespace tavrin::sim {

// What a watcher of a market hears, in the order the market made it.
class MarketWatcher {
public:
    // One market change as a subscriber of `rows` rows sees it (never empty).
    virtual void on_depth(std::int32_t req_id, std::span<const RowChange> rows) = 0;
    virtual void on_trade(std::int32_t req_id, const TradePrint& trade) = 0;
    // The touch after a change of the book.
    virtual void on_touch(std::int32_t req_id, const Touch& touch) = 0;

protected:
    ~MarketWatcher() = default;
};

enum class MarketFeed : std::uint8_t { depth, trades, quotes };

// What a board keeps of each market's past: the trades it made, newest last, up to `keep`; a new
// market first runs up to `seed_seconds` (less for a busy one: about 3000 trades' worth) before
// anyone watches it, so that a fresh start already has history. `now` is the wall clock in Unix
// seconds.
struct HistoryOptions {
    std::size_t keep = 10'000;
    int seed_seconds = 0;
    std::function<std::int64_t()> now;
};

class MarketBoard {
public:
    MarketBoard(std::uint64_t seed, MarketRates rates, HistoryOptions history = {});
    ~MarketBoard();
    MarketBoard(const MarketBoard&) = delete;
    MarketBoard& operator=(const MarketBoard&) = delete;

    // The symbol's market, made on first use.
    const Market& market(const Listing& listing);

    // `rows` is what a depth watcher shows; the other feeds ignore it. A watcher must unwatch
    // before it goes.
    void watch(const Listing& listing, MarketFeed feed, MarketWatcher* watcher, std::int32_t req_id,
               int rows = 0);
    void unwatch(std::string_view symbol, MarketFeed feed, const MarketWatcher* watcher,
                 std::int32_t req_id);
    // Watched, or held running.
    bool watched() const noexcept { return watchers_ > 0 || held_ > 0; }

    // Keeps every market that is watched now running while its watchers are away (the gateway
    // is down; the market is not), until `release_held`.
    void hold_watched();
    void release_held();

    // The trades the symbol's market has made, oldest first; empty for a market never made.
    const std::deque<TradePrint>& history(std::string_view symbol) const;

    // A trading halt: the symbol's market stands still (no quote changes, no trades) until every
    // halt on it has been resumed.
    void halt(const Listing& listing);
    void resume(std::string_view symbol);

    // Runs every watched market for `seconds` of its time, delivering each market's news after
    // its step. A market nobody watches stands still.
    void advance(double seconds);

private:
    struct Book;
    Book& book(const Listing& listing);

    std::uint64_t seed_;
    MarketRates rates_;
    HistoryOptions history_;
    std::map<std::string, std::unique_ptr<Book>, std::less<>> books_;
    std::size_t watchers_ = 0;
    std::size_t held_ = 0;
};

// A stable seed per symbol, so each symbol's market is repeatable on its own.
std::uint64_t symbol_seed(std::uint64_t seed, std::string_view symbol);

}  // namespace tavrin::sim
