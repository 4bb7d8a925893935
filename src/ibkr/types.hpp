#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::ibkr {

// One trade of the tick-by-tick "AllLast" stream.
struct TradeUpdate {
    std::string time;  // UTC time of day, hh:mm:ss
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    // The gateway's time stamp, Unix seconds, of which `time` is the text. The page never sees
    // it; where history meets the live stream, it tells one day's 10:00:00 from the next.
    std::int64_t unix_time = 0;
    friend bool operator==(const TradeUpdate&, const TradeUpdate&) = default;
};

// A connection-wide notice about the gateway's own link to the broker: 1100 (lost), 1101
// (restored, data lost: subscriptions are dead) or 1102 (restored, data kept). `text` is the
// gateway's message with its code.
struct ConnectivityNotice {
    int code = 0;
    std::string text;
    friend bool operator==(const ConnectivityNotice&, const ConnectivityNotice&) = default;
};

struct CompanyInfo {
    std::string long_name;
    std::string industry;
    std::string category;
    friend bool operator==(const CompanyInfo&, const CompanyInfo&) = default;
};

// How long the client waits for the gateway. Tests shorten them; the program uses these.
struct SessionLimits {
    // The handshake, TCP connect included, up to nextValidId.
    std::chrono::milliseconds handshake{10'000};
    // A ready connection on which nothing has arrived for this long is probed with
    // reqCurrentTime ...
    std::chrono::milliseconds probe_after{5'000};
    // ... and declared dead when still nothing has arrived this long after the probe.
    std::chrono::milliseconds dead_after_probe{10'000};
    // The complete answer to a contract-details request.
    std::chrono::milliseconds contract_details{10'000};
    // The complete answer to a request for past trades.
    std::chrono::milliseconds trade_history{10'000};
};

// The past trades to ask for: the newest `count` up to `end`, or the oldest `count` from `start`
// on (Unix seconds; exactly one of the two is set). The gateway gives at most 1000 a request,
// and a few more when the boundary second holds them.
struct TradeHistoryWindow {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::int32_t count = 1000;
    friend bool operator==(const TradeHistoryWindow&, const TradeHistoryWindow&) = default;
};

struct GatewaySettings {
    std::string host;
    std::uint16_t port = 0;
    std::int32_t client_id = 0;
    SessionLimits limits{};
};

}  // namespace tavrin::ibkr
