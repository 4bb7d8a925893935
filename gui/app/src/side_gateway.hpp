#pragma once
// The viewer's second, quieter connection to the gateway: symbol searches while the user types,
// and the link to one of the workstation's colour groups. It is kept apart from the feed's
// connection so that a refused or failed search, or a group the gateway does not offer, can never
// disturb a running feed. It is opened when first needed (the client-id rule as for the feed)
// and closed after a quiet spell unless a group is linked. The rules it follows are pure
// (side_policy.hpp); this only performs them.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ibkr/gateway.hpp"
#include "result.hpp"
#include "shell.hpp"
#include "side_policy.hpp"

namespace tavrin::gui {

struct AppState;

// What the link-select control shows.
inline constexpr std::string_view no_colour_groups = "no colour groups on this gateway";

class SideGateway : public std::enable_shared_from_this<SideGateway> {
public:
    using Clock = std::chrono::steady_clock;
    // How long an unused connection stays open when no group is linked.
    static constexpr std::chrono::seconds quiet{20};
    // How long a lost link waits before it connects again.
    static constexpr std::chrono::seconds relink_after{2};

    SideGateway(const asio::any_io_executor& ex, ibkr::GatewaySettings settings);

    // From any thread. The symbol box now holds `pattern`: matching symbols are asked for when
    // the pacing allows and told to the page as "symbol-matches".
    void search(AppHandle app, std::string pattern);
    // From any thread. Links to colour group `group` (1..7), or unlinks (0).
    void link(AppHandle app, std::weak_ptr<AppState> state, int group);
    // From any thread. The user connected to `symbol`: a linked group is made to show it.
    void connected_by_user(std::string symbol);
    // The last "link-status" sent, for a page that (re)loads.
    std::optional<std::string> last_link_status() const;

private:
    asio::awaitable<void> run_searches(std::shared_ptr<SideGateway> self);
    asio::awaitable<void> run_link(std::shared_ptr<SideGateway> self, std::uint64_t epoch);
    asio::awaitable<void> tell_group(std::shared_ptr<SideGateway> self, std::string symbol);
    asio::awaitable<Result<ibkr::ClientHandle>> client();
    void wake_searches();
    void let_go(const char* why);
    void emit_link(const std::string& state, const std::string& text, const std::string& symbol);

    using Strand = asio::strand<asio::any_io_executor>;
    Strand strand_;
    ibkr::GatewaySettings settings_;
    asio::steady_timer search_timer_;
    bool searches_running_ = false;
    SearchPacing pacing_;
    ibkr::ClientHandle client_;
    bool connecting_ = false;
    std::vector<asio::steady_timer*> connected_waiters_;
    Clock::time_point last_used_{};
    AppHandle app_;
    std::weak_ptr<AppState> state_;
    int group_ = 0;
    std::uint64_t link_epoch_ = 0;
    LinkFollow follow_;
    mutable std::mutex last_status_mutex_;
    std::optional<std::string> last_status_;
};

}  // namespace tavrin::gui
