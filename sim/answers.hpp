#pragma once
// What the simulated gateway says: the texts of its notices and refusals, and the answers it
// builds from the universe. A new kind of answer starts here, and the session's handler for the
// request that asks for it sends it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/messages.hpp"
#include "universe.hpp"

namespace tavrin::sim {

namespace text {
constexpr std::string_view client_id_in_use =
    "Unable to connect as the client id is already in use. Retry with a unique client id.";
constexpr std::string_view no_security = "No security definition has been found for the request";
constexpr std::string_view depth_not_supported =
    "Deep market data is not supported for this combination of security type/exchange";
constexpr std::string_view depth_reset =
    "Market depth data has been RESET. Please empty deep book contents before applying any new "
    "entries.";
constexpr std::string_view depth_halted = "Market depth data has been HALTED. Please re-subscribe.";
constexpr std::string_view max_ticks = "Max number of tick-by-tick requests has been reached.";
constexpr std::string_view duplicate_id = "Duplicate ticker id";
// What a gateway answers to searches closer than its pacing allows is not known; the simulator
// says so plainly.
constexpr std::string_view search_pacing =
    "Symbol search requests are limited to one a second; request refused";
constexpr std::string_view no_such_group = "Invalid display group id";
}  // namespace text

// The notice of a connectivity code (1100, 1101, 1102).
std::string_view connectivity_text(std::int32_t code);
// The text of a depth refusal with `code`.
std::string refusal_text(std::int32_t code, std::size_t max_depth);
// The notice that opens a smart-depth subscription: the venues it covers.
std::string smart_depth_notice();
// The handshake reply's time, now.
std::string connection_time();
ibkr::ContractDetails contract_details(const ContractEntry& entry, std::int32_t req_id);
// The rows a symbol search for `pattern` finds: each entry whose symbol starts with it, or one of
// whose long name's words does, case aside; at most 16, in the universe's order.
std::vector<ibkr::ContractDescription> matching_symbols(std::string_view pattern);
// How far apart symbol searches must be; closer ones are refused with `text::search_pacing`.
constexpr std::chrono::seconds search_interval{1};
// US stocks are all the gateway serves; an empty type or currency means the same.
bool is_stock_request(const ibkr::Contract& contract);

}  // namespace tavrin::sim
