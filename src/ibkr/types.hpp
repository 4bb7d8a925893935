#pragma once
#include <cstdint>
#include <string>

namespace tavrin::ibkr {

// One trade of the tick-by-tick "AllLast" stream.
struct TradeUpdate {
    std::string time;  // UTC time of day, hh:mm:ss
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    friend bool operator==(const TradeUpdate&, const TradeUpdate&) = default;
};

struct CompanyInfo {
    std::string long_name;
    std::string industry;
    std::string category;
    friend bool operator==(const CompanyInfo&, const CompanyInfo&) = default;
};

struct GatewaySettings {
    std::string host;
    std::uint16_t port = 0;
    std::int32_t client_id = 0;
};

}  // namespace tavrin::ibkr
