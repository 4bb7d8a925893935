#pragma once
// What the simulated gateway says: the texts of its notices and refusals, and the answers it
// builds from the universe. A new kind of answer starts here, and the session's handler for the
// request that asks for it sends it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
// US stocks are all the gateway serves; an empty type or currency means the same.
bool is_stock_request(const ibkr::Contract& contract);

}  // namespace tavrin::sim
