#pragma once
// What the gateway counts across all API clients of one account: the market-data allowances and
// the client ids signed in.
#include <cstddef>
#include <cstdint>
#include <set>

#include "history.hpp"

namespace tavrin::sim {

class Account {
public:
    Account(std::size_t max_depth, std::size_t max_ticks)
        : max_depth_(max_depth), max_ticks_(max_ticks) {}

    bool take_depth() { return take(depth_, max_depth_); }
    void return_depth() { give_back(depth_); }
    bool take_ticks() { return take(ticks_, max_ticks_); }
    void return_ticks() { give_back(ticks_); }

    // The historical farm paces requests from every client of the account together.
    HistoryPacing& history_pacing() { return history_pacing_; }

    bool client_id_in_use(std::int32_t client_id) const { return client_ids_.contains(client_id); }
    void sign_in(std::int32_t client_id) { client_ids_.insert(client_id); }
    void sign_out(std::int32_t client_id) {
        if (const auto it = client_ids_.find(client_id); it != client_ids_.end()) {
            client_ids_.erase(it);
        }
    }

private:
    static bool take(std::size_t& used, std::size_t max) {
        if (used >= max) {
            return false;
        }
        ++used;
        return true;
    }
    static void give_back(std::size_t& used) {
        if (used > 0) {
            --used;
        }
    }

    std::size_t max_depth_;
    std::size_t max_ticks_;
    std::size_t depth_ = 0;
    std::size_t ticks_ = 0;
    std::multiset<std::int32_t> client_ids_;
    HistoryPacing history_pacing_;
};

}  // namespace tavrin::sim
