#include "fanout.hpp"

#include <algorithm>
#include <vector>

#include "random.hpp"

namespace tavrin::sim {

std::uint64_t symbol_seed(std::uint64_t seed, std::string_view symbol) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : symbol) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    std::uint64_t mixed = seed ^ h;
    return Random::splitmix(mixed);
}

// One market, its watchers, and the news of the step in progress. Depth news is projected onto
// each watcher's rows while the market reports it, because only then is the side as the change
// left it; the watcher gets it after the step.
struct MarketBoard::Book final : MarketSink {
    struct Watcher {
        MarketWatcher* watcher = nullptr;
        std::int32_t req_id = 0;
        int rows = 0;
        bool live = true;
    };
    struct News {
        MarketFeed feed = MarketFeed::depth;
        std::uint32_t watcher = 0;  // index into the feed's watchers
        std::uint32_t first = 0;    // depth: the rows in `rows`
        std::uint32_t count = 0;
        TradePrint trade{};
        Touch touch{};
    };

    Book(const Listing& listing, std::uint64_t seed, MarketRates rates)
        : market(listing, seed, rates) {}

    std::vector<Watcher>& watchers(MarketFeed feed) {
        switch (feed) {
            case MarketFeed::depth:
                return depth;
            case MarketFeed::trades:
                return trades;
            case MarketFeed::quotes:
                break;
        }
        return quotes;
    }

    std::size_t& live(MarketFeed feed) {
        return feed == MarketFeed::depth    ? live_depth
               : feed == MarketFeed::trades ? live_trades
                                            : live_quotes;
    }

    void on_change(const RowChange& change, std::span<const Row> side_after) override {
        for (std::size_t i = 0; i < depth.size(); ++i) {
            if (!depth[i].live) {
                continue;
            }
            const auto first = rows.size();
            project_change(change, side_after, depth[i].rows, rows);
            if (rows.size() > first) {
                news.push_back({MarketFeed::depth,
                                static_cast<std::uint32_t>(i),
                                static_cast<std::uint32_t>(first),
                                static_cast<std::uint32_t>(rows.size() - first),
                                {},
                                {}});
            }
        }
        if (live_quotes == 0) {
            return;
        }
        const Touch touch = touch_of(market);
        for (std::size_t i = 0; i < quotes.size(); ++i) {
            if (quotes[i].live) {
                news.push_back(
                    {MarketFeed::quotes, static_cast<std::uint32_t>(i), 0, 0, {}, touch});
            }
        }
    }

    void on_trade(const TradePrint& trade) override {
        for (std::size_t i = 0; i < trades.size(); ++i) {
            if (trades[i].live) {
                news.push_back(
                    {MarketFeed::trades, static_cast<std::uint32_t>(i), 0, 0, trade, {}});
            }
        }
    }

    // A watcher may unwatch while it hears the news (a halted stream); it is only marked, so
    // the indices in `news` hold until the sweep.
    void deliver() {
        for (const auto& n : news) {
            const auto& w = watchers(n.feed)[n.watcher];
            if (!w.live) {
                continue;
            }
            switch (n.feed) {
                case MarketFeed::depth:
                    w.watcher->on_depth(w.req_id,
                                        std::span<const RowChange>(rows).subspan(n.first, n.count));
                    break;
                case MarketFeed::trades:
                    w.watcher->on_trade(w.req_id, n.trade);
                    break;
                case MarketFeed::quotes:
                    w.watcher->on_touch(w.req_id, n.touch);
                    break;
            }
        }
        news.clear();
        rows.clear();
        const auto gone = [](const Watcher& w) { return !w.live; };
        std::erase_if(depth, gone);
        std::erase_if(trades, gone);
        std::erase_if(quotes, gone);
    }

    std::size_t live_watchers() const { return live_depth + live_trades + live_quotes; }

    int holds = 0;

    Market market;
    std::vector<Watcher> depth;
    std::vector<Watcher> trades;
    std::vector<Watcher> quotes;  // bid/ask and midpoint ticks
    std::size_t live_depth = 0;
    std::size_t live_trades = 0;
    std::size_t live_quotes = 0;
    std::vector<News> news;
    std::vector<RowChange> rows;
};

MarketBoard::MarketBoard(std::uint64_t seed, MarketRates rates) : seed_(seed), rates_(rates) {}

MarketBoard::~MarketBoard() = default;

MarketBoard::Book& MarketBoard::book(const Listing& listing) {
    auto& slot = books_[listing.symbol];
    if (!slot) {
        slot = std::make_unique<Book>(listing, symbol_seed(seed_, listing.symbol), rates_);
    }
    return *slot;
}

const Market& MarketBoard::market(const Listing& listing) {
    return book(listing).market;
}

void MarketBoard::watch(const Listing& listing, MarketFeed feed, MarketWatcher* watcher,
                        std::int32_t req_id, int rows) {
    auto& b = book(listing);
    b.watchers(feed).push_back({watcher, req_id, rows, true});
    ++b.live(feed);
    ++watchers_;
}

void MarketBoard::unwatch(std::string_view symbol, MarketFeed feed, const MarketWatcher* watcher,
                          std::int32_t req_id) {
    const auto it = books_.find(symbol);
    if (it == books_.end()) {
        return;
    }
    auto& b = *it->second;
    for (auto& w : b.watchers(feed)) {
        if (w.live && w.watcher == watcher && w.req_id == req_id) {
            w.live = false;
            --b.live(feed);
            --watchers_;
        }
    }
}

void MarketBoard::hold(const Listing& listing) {
    ++book(listing).holds;
}

void MarketBoard::release(std::string_view symbol) {
    if (const auto it = books_.find(symbol); it != books_.end() && it->second->holds > 0) {
        --it->second->holds;
    }
}

void MarketBoard::advance(double seconds) {
    for (auto& [symbol, b] : books_) {
        if (b->live_watchers() == 0 || b->holds > 0) {
            continue;
        }
        b->market.advance(seconds, *b);
        b->deliver();
    }
}

}  // namespace tavrin::sim
