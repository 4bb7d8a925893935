/*
 * Replays a stream of depth messages into two vectors, bids and asks, where a row's index is its
 * position. apply() brings both kinds of depth message to one row type, then inserts, erases or
 * overwrites at that index, so messages have to come in stream order. as_inserts() reads the
 * vectors back as a sequence that rebuilds them from empty.
 */
#include "depth_table.hpp"

#include <algorithm>

namespace tavrin::sim {

namespace ib = tavrin::ibkr;

void DepthTable::apply(const ib::ServerMessage& message) {
    if (const auto* e = std::get_if<ib::ErrorMessage>(&message)) {
        if (e->code == 317 || e->code == 316) {
            clear();
        }
        return;
    }
    ib::MarketDepthL2 row;
    if (const auto* l2 = std::get_if<ib::MarketDepthL2>(&message)) {
        row = *l2;
    } else if (const auto* plain = std::get_if<ib::MarketDepth>(&message)) {
        row = ib::MarketDepthL2{plain->req_id, plain->position, {},          plain->operation,
                                plain->side,   plain->price,    plain->size, false};
    } else {
        return;
    }
    if (row.position < 0 || static_cast<std::size_t>(row.position) >= kMaxRows) {
        return;
    }
    auto& side = row.side == 1 ? bids_ : asks_;
    const auto at = static_cast<std::size_t>(row.position);
    switch (row.operation) {
        case 0:
            // A position equal to the size appends: with 3 rows, position 3 adds a fourth, while 4
            // would leave a gap and is ignored.
            if (at <= side.size()) {
                side.insert(side.begin() + static_cast<std::ptrdiff_t>(at), row);
                if (side.size() > kMaxRows) {
                    side.pop_back();
                }
            }
            break;
        case 2:
            if (at < side.size()) {
                side.erase(side.begin() + static_cast<std::ptrdiff_t>(at));
            }
            break;
        default:
            if (at < side.size()) {
                side[at] = row;
            }
            break;
    }
}

void DepthTable::clear() {
    bids_.clear();
    asks_.clear();
}

std::vector<ib::MarketDepthL2> DepthTable::as_inserts() const {
    std::vector<ib::MarketDepthL2> out;
    out.reserve(bids_.size() + asks_.size());
    for (std::size_t level = 0; level < std::max(bids_.size(), asks_.size()); ++level) {
        for (const auto* side : {&bids_, &asks_}) {
            if (level < side->size()) {
                auto row = (*side)[level];
                // The stored position is the one the row arrived with; later inserts and erases
                // shift rows without updating it, so the index is what counts.
                row.position = static_cast<std::int32_t>(level);
                row.operation = 0;
                out.push_back(std::move(row));
            }
        }
    }
    return out;
}

}  // namespace tavrin::sim
