/*
 * Runs symbol searches and a colour group link over one gateway connection that is opened on
 * demand and shared by both. Requests are posted to a strand, where the pacing, the client handle
 * and the link state live without a lock; the last link status alone has a mutex, being read
 * directly by its caller. One search loop sends what is due and also closes an idle connection. A
 * link task reads the group's contracts and starts the feed on news, and it retires once the link
 * epoch has moved past its own. Pending work holds a shared pointer to the object, so a shared_ptr
 * must own it.
 */
#include "side_gateway.hpp"

#include <fmt/format.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <utility>

#include "app_state.hpp"
#include "events.hpp"
#include "feed.hpp"
#include "ibkr/client.hpp"
#include "log.hpp"

namespace tavrin::gui {

namespace {

constexpr std::string_view target = "tavrin_gui";
// Cancelling a timer is how tasks here are woken. With as_tuple the cancellation comes back as a
// value; plain use_awaitable would throw and end the waiting coroutine.
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

std::string matches_json(const std::string& pattern,
                         const std::vector<ibkr::ContractDescription>& matches) {
    // Starting from an explicit array makes no matches come out as [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : matches) {
        list.push_back({{"symbol", m.symbol},
                        {"sec_type", m.sec_type},
                        {"primary_exchange", m.primary_exchange},
                        {"currency", m.currency},
                        {"description", m.description}});
    }
    // Gateway texts are not ours to trust as UTF-8.
    return nlohmann::json{{"pattern", pattern}, {"matches", std::move(list)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The timer is built on the strand, so strand_ has to stay declared before search_timer_. Nothing
// connects yet; the first search or link does that.
SideGateway::SideGateway(const asio::any_io_executor& ex, ibkr::GatewaySettings settings)
    : strand_(asio::make_strand(ex)), settings_(std::move(settings)), search_timer_(strand_) {}

void SideGateway::search(AppHandle app, std::string pattern) {
    asio::post(strand_, [self = shared_from_this(), app = std::move(app),
                         pattern = std::move(pattern)]() mutable {
        self->app_ = std::move(app);
        self->pacing_.typed(std::move(pattern), Clock::now());
        self->wake_searches();
    });
}

// Keeps a single search loop alive. A sleeping loop has its wait cut short so that it works out
// its next wake time afresh; one busy with a connection or an answer is not affected by the
// cancel, and reads the pacing again when it comes round. Must run on the strand, since the flag
// has no lock.
void SideGateway::wake_searches() {
    if (!searches_running_) {
        searches_running_ = true;
        asio::co_spawn(strand_, run_searches(shared_from_this()), asio::detached);
    } else {
        search_timer_.cancel();
    }
}

asio::awaitable<void> SideGateway::run_searches(std::shared_ptr<SideGateway> self) {
    for (;;) {
        const auto now = Clock::now();
        if (auto due = pacing_.due(now)) {
            auto opened = client();
            auto connection = co_await std::move(opened);
            std::vector<ibkr::ContractDescription> found;
            if (!connection) {
                log::warn(target, "Symbol search for {} failed: {}", due->pattern,
                          connection.error());
            } else {
                last_used_ = Clock::now();
                // due() already counted the search as sent, but opening a connection may have
                // taken a while. If it fell due at 10.0 s and the connection was ready at 12.0 s,
                // the next may go at 13.1 s, not 11.1 s.
                pacing_.went_out(last_used_);
                auto asked = ibkr::search_symbols(connection.value(), due->pattern);
                auto answer = co_await std::move(asked);
                last_used_ = Clock::now();
                if (answer) {
                    found = std::move(answer.value());
                } else {
                    // A refused or failed search shows nothing; the feed never hears of it.
                    log::warn(target, "Symbol search for {} failed: {}", due->pattern,
                              answer.error());
                }
            }
            // The box may have changed during the awaits. If "AB" went out as id 1 and the box now
            // holds "ABC", a search is waiting and the answer is dropped; if the box was cleared,
            // the newest id is 2 and it is dropped too. A failed search that is still current
            // sends an empty list.
            if (pacing_.current(due->id) && app_) {
                app_->emit(events::symbol_matches, matches_json(due->pattern, found));
            }
            continue;
        }
        // Sleeps until the earlier of the next search and the end of the quiet spell. A connection
        // last used at 100 s is closed at 120 s, unless a group is linked, when no quiet limit
        // applies.
        auto wake_at = pacing_.deadline().value_or(Clock::time_point::max());
        if (client_ && group_ == 0) {
            const auto quiet_at = last_used_ + quiet;
            if (now >= quiet_at) {
                let_go("quiet");
                continue;
            }
            wake_at = std::min(wake_at, quiet_at);
        }
        // Nothing left to wait for. There is no suspension between this decision and clearing the
        // flag, so no wake can slip in between and be lost; the next one starts a new loop.
        if (wake_at == Clock::time_point::max()) {
            break;
        }
        search_timer_.expires_at(wake_at);
        co_await search_timer_.async_wait(as_tuple_awaitable);
    }
    searches_running_ = false;
    (void)self;
}

// Returns the shared connection, opening it if needed, with one attempt at a time. The waiting
// timers live in the frames of suspended callers, and each caller removes its own pointer after
// waking. If the attempt failed, a woken caller finds neither a client nor an attempt under way
// and tries for itself.
asio::awaitable<Result<ibkr::ClientHandle>> SideGateway::client() {
    while (connecting_) {
        // Another task of this strand is connecting; it wakes this one when done.
        asio::steady_timer wait(strand_, Clock::time_point::max());
        connected_waiters_.push_back(&wait);
        co_await wait.async_wait(as_tuple_awaitable);
        std::erase(connected_waiters_, &wait);
    }
    if (client_) {
        co_return client_;
    }
    connecting_ = true;
    auto connecting = ibkr::connect(settings_);
    auto opened = co_await std::move(connecting);
    connecting_ = false;
    // cancel() only queues the waiters' resumption, so the list does not change under this loop,
    // and client_ is already set by the time they run.
    for (auto* waiter : connected_waiters_) {
        waiter->cancel();
    }
    if (!opened) {
        co_return make_error(opened.code(), opened.error());
    }
    client_ = opened.value();
    last_used_ = Clock::now();
    log::info(target, "Lookup connection open for symbol search and colour groups");
    // Its quiet spell is watched from now on.
    wake_searches();
    co_return client_;
}

void SideGateway::let_go(const char* why) {
    // The member is emptied first, so a later client() opens a new connection instead of returning
    // this one.
    if (auto client = std::exchange(client_, nullptr)) {
        log::info(target, "Lookup connection closed ({})", why);
        client->shutdown();
    }
}

// Reports group_ as it is at the call, so a caller about to reset it must emit first. An empty
// symbol becomes null: {"group":3,"state":"linked","symbol":null,"text":""}. Without an app
// nothing is sent or remembered.
void SideGateway::emit_link(const std::string& state, const std::string& text,
                            const std::string& symbol) {
    if (!app_) {
        return;
    }
    nlohmann::json payload{{"group", group_}, {"state", state}, {"text", text}};
    payload["symbol"] = symbol.empty() ? nlohmann::json() : nlohmann::json(symbol);
    auto json = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    {
        std::lock_guard lock(last_status_mutex_);
        last_status_ = json;
    }
    app_->emit(events::link_status, std::move(json));
}

std::optional<std::string> SideGateway::last_link_status() const {
    std::lock_guard lock(last_status_mutex_);
    return last_status_;
}

void SideGateway::link(AppHandle app, std::weak_ptr<AppState> state, int group) {
    asio::post(strand_, [self = shared_from_this(), app = std::move(app), state = std::move(state),
                         group]() mutable {
        self->app_ = std::move(app);
        self->state_ = std::move(state);
        // Choosing the same group again refreshes the app and state handles but leaves the link
        // and what it has heard alone.
        if (group == self->group_) {
            return;
        }
        self->group_ = group;
        self->follow_.relinked();
        // Moved on before the connection is closed: the old link task then wakes to a stale epoch
        // and ends, where it would otherwise take the closure for a lost link and reconnect.
        const auto epoch = ++self->link_epoch_;
        // The last group's subscription ends with its connection; a new one is opened.
        self->let_go(group == 0 ? "unlinked" : "linking anew");
        if (group == 0) {
            self->emit_link("off", "", "");
            self->wake_searches();
            return;
        }
        asio::co_spawn(self->strand_, self->run_link(self, epoch), asio::detached);
    });
}

asio::awaitable<void> SideGateway::run_link(std::shared_ptr<SideGateway> self,
                                            std::uint64_t epoch) {
    const int group = group_;
    // Another link() can run on the strand while this task is suspended, so this is asked again
    // after awaits before shared state is touched.
    const auto still = [this, epoch] { return epoch == link_epoch_; };
    const auto unavailable = [this, &still](const std::string& text) {
        if (!still()) {
            return;
        }
        log::warn(target, "Colour group link off: {}", text);
        // Sent before group_ is cleared, so the page hears which group failed. Raising the epoch
        // afterwards retires this task.
        emit_link("unavailable", text, "");
        group_ = 0;
        ++link_epoch_;
        if (auto state = state_.lock()) {
            state->settings.update([](Settings& s) { s.linked_group = 0; });
        }
        // Searches may still use the connection; it closes after their quiet spell.
        wake_searches();
    };
    while (still()) {
        auto opened = client();
        auto connection = co_await std::move(opened);
        if (!still()) {
            break;
        }
        if (!connection) {
            unavailable(fmt::format("cannot reach the gateway: {}", connection.error()));
            break;
        }
        ibkr::ClientHandle client = connection.value();
        auto asked = ibkr::colour_groups(client);
        auto groups = co_await std::move(asked);
        if (!still()) {
            break;
        }
        if (!groups) {
            // A gateway without groups says nothing at all; one that refuses says why.
            unavailable(groups.code() == ibkr::Errc::timed_out
                            ? std::string(no_colour_groups)
                            : fmt::format("{}: {}", no_colour_groups, groups.error()));
            break;
        }
        log::info(target, "Linked to colour group {}", group);
        emit_link("linked", "", "");
        auto rx = ibkr::subscribe_group(client, group);
        std::vector<ibkr::GroupContract> batch;
        for (;;) {
            const auto status = rx.try_receive(batch);
            if (!still()) {
                break;
            }
            if (status == QueueStatus::closed) {
                break;
            }
            if (status == QueueStatus::empty) {
                co_await rx.async_wait_ready(asio::bind_executor(strand_, as_tuple_awaitable));
                continue;
            }
            for (const auto& shown : batch) {
                const auto con_id = ibkr::group_contract_id(shown.contract_info);
                // heard() is false for an empty id, which is what makes the dereference below
                // valid. It also records the id, so a contract repeated by the group is not looked
                // up twice in a row.
                if (!follow_.heard(con_id)) {
                    continue;
                }
                auto lookup = ibkr::lookup_contract(client, *con_id);
                auto details = co_await std::move(lookup);
                if (!still()) {
                    // Leaves just the batch; the check after the next try_receive then leaves the
                    // reading loop.
                    break;
                }
                if (!details || !details.value() || details.value()->sec_type != "STK") {
                    log::info(target, "Colour group {} shows {}, not a stock to follow", group,
                              shown.contract_info);
                    continue;
                }
                const std::string symbol = details.value()->symbol;
                auto state = state_.lock();
                if (!state || !app_) {
                    continue;
                }
                const auto running = co_await state->symbol.get();
                if (running == symbol && co_await state->connected.get()) {
                    continue;  // the feed already shows it
                }
                log::info(target, "Colour group {} shows {}; following", group, symbol);
                emit_link("linked", "", symbol);
                // As a Connect would, but the group is not told back: it is where this came from.
                asio::co_spawn(strand_.get_inner_executor(),
                               connect_inner(app_, state, symbol, true), asio::detached);
            }
        }
        if (!still()) {
            break;
        }
        // The connection was lost: connect again and subscribe anew. What the group shows then
        // is followed only if it is news.
        let_go("lost");
        asio::steady_timer pause(strand_, relink_after);
        co_await pause.async_wait(as_tuple_awaitable);
    }
    (void)self;
}

void SideGateway::connected_by_user(std::string symbol) {
    asio::post(strand_, [self = shared_from_this(), symbol = std::move(symbol)]() mutable {
        if (self->group_ != 0 && self->client_) {
            asio::co_spawn(self->strand_, self->tell_group(self, std::move(symbol)),
                           asio::detached);
        }
    });
}

asio::awaitable<void> SideGateway::tell_group(std::shared_ptr<SideGateway> self,
                                              std::string symbol) {
    const int group = group_;
    // An own copy of the handle, since let_go() may empty client_ during the awaits below.
    ibkr::ClientHandle client = client_;
    if (!client) {
        co_return;
    }
    ibkr::Contract contract = ibkr::stock_contract(symbol);
    auto query = client->contract_details(contract);
    auto on_strand = ibkr::run_on(client->strand(), std::move(query));
    auto answer = co_await std::move(on_strand);
    if (!answer || answer.value().error || !answer.value().first || group != group_) {
        log::warn(target, "Colour group {} not told of {}: its contract was not found", group,
                  symbol);
        co_return;
    }
    const auto con_id = answer.value().first->con_id;
    // Marked before the update goes out, because the group will report the contract back. With
    // 1001 set here, "1001@SMART" is sent and heard(1001) then returns false, so the feed is not
    // switched by its own echo.
    follow_.set_by_viewer(con_id);
    auto update = ibkr::update_group(client, group, fmt::format("{}@SMART", con_id));
    if (auto told = co_await std::move(update); !told) {
        log::warn(target, "Colour group {} not told of {}: {}", group, symbol, told.error());
    } else {
        log::info(target, "Colour group {} told to show {}", group, symbol);
    }
    (void)self;
}

}  // namespace tavrin::gui
