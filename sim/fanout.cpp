#include "fanout.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <utility>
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

// About as many trades as a new market's past should hold.
constexpr double kSeedTrades = 3000.0;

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

    Book(const Listing& listing, std::uint64_t seed, MarketRates rates,
         const HistoryOptions& options)
        : market(listing, seed, rates), keep(options.keep), now(options.now) {
        if (!now) {
            now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
        }
        // Its past, second by second, up to this one: nobody watches, so no news is made. A
        // busy market needs less of it to fill a tape or answer a request, and its depth costs
        // time at the first subscription.
        int seconds = options.seed_seconds;
        if (rates.trades_per_second > 0) {
            seconds = std::min(seconds,
                               static_cast<int>(std::ceil(kSeedTrades / rates.trades_per_second)));
        }
        const std::int64_t start = now() - seconds;
        for (int s = 0; s < seconds; ++s) {
            seeding_at = start + s;
            market.advance(1.0, *this);
        }
        seeding_at.reset();
    }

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

    void on_trade(const TradePrint& made) override {
        TradePrint trade = made;
        trade.time = seeding_at ? *seeding_at : now();
        if (keep > 0) {
            if (history.size() == keep) {
                history.pop_front();
            }
            history.push_back(trade);
        }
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

    // Trading halts under way: the market stands still.
    int halts = 0;

    Market market;
    std::vector<Watcher> depth;
    std::vector<Watcher> trades;
    std::vector<Watcher> quotes;  // bid/ask and midpoint ticks
    std::size_t live_depth = 0;
    std::size_t live_trades = 0;
    std::size_t live_quotes = 0;
    std::vector<News> news;
    std::vector<RowChange> rows;
    // Every trade made, as the gateway's history has them; exchanges are the market's own
    // static codes, so the views stay valid.
    std::deque<TradePrint> history;
    std::size_t keep;
    std::function<std::int64_t()> now;
    std::optional<std::int64_t> seeding_at;
    // Running while its watchers are away.
    bool held = false;
};

MarketBoard::MarketBoard(std::uint64_t seed, MarketRates rates, HistoryOptions history)
    : seed_(seed), rates_(rates), history_(std::move(history)) {}

MarketBoard::~MarketBoard() = default;

MarketBoard::Book& MarketBoard::book(const Listing& listing) {
    auto& slot = books_[listing.symbol];
    if (!slot) {
        slot =
            std::make_unique<Book>(listing, symbol_seed(seed_, listing.symbol), rates_, history_);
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

void MarketBoard::halt(const Listing& listing) {
    ++book(listing).halts;
}

void MarketBoard::resume(std::string_view symbol) {
    if (const auto it = books_.find(symbol); it != books_.end() && it->second->halts > 0) {
        --it->second->halts;
    }
}

void MarketBoard::hold_watched() {
    for (auto& [symbol, b] : books_) {
        if (b->live_watchers() > 0 && !b->held) {
            b->held = true;
            ++held_;
        }
    }
}

void MarketBoard::release_held() {
    for (auto& [symbol, b] : books_) {
        b->held = false;
    }
    held_ = 0;
}

const std::deque<TradePrint>& MarketBoard::history(std::string_view symbol) const {
    static const std::deque<TradePrint> none;
    const auto it = books_.find(symbol);
    return it == books_.end() ? none : it->second->history;
}

void MarketBoard::advance(double seconds) {
    for (auto& [symbol, b] : books_) {
        if ((b->live_watchers() == 0 && !b->held) || b->halts > 0) {
            continue;
        }
        b->market.advance(seconds, *b);
        b->deliver();
    }
}

}  // namespace tavrin::sim
