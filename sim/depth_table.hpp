#pragma once
// The depth table a client keeping rows by position holds, kept by the replay as it plays so that
// a client that asks for depth mid-stream gets the rows of that moment.
#include <cstddef>
#include <vector>

#include "ibkr/messages.hpp"

namespace tavrin::sim {

class DepthTable {
public:
    // Rows kept per side. A real book is far shorter; a recording with more is broken or hostile,
    // and the rows past this are not kept, so neither memory nor the cost of an insert grows
    // with it.
    static constexpr std::size_t kMaxRows = 1000;

    // A depth row changes the table; a 316 or 317 empties it; anything else leaves it.
    void apply(const ibkr::ServerMessage& message);
    void clear();
    // The rows as inserts from the top, level by level, the bid before the ask.
    std::vector<ibkr::MarketDepthL2> as_inserts() const;

private:
    std::vector<ibkr::MarketDepthL2> bids_;
    std::vector<ibkr::MarketDepthL2> asks_;
};

}  // namespace tavrin::sim
