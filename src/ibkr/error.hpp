#pragma once
// What can go wrong between this client and the gateway, as codes callers can branch on. The
// texts that travel with them say the particulars (which address, which code from the gateway).
#include <system_error>

namespace tavrin::ibkr {

enum class Errc {
    refused = 1,          // no connection: the address did not resolve or nobody accepted
    client_id_in_use,     // 326, or a gateway that hung up between startApi and nextValidId
    closed,               // the connection is closed, or closed while we waited
    malformed,            // bytes that do not form the messages they claim to be
    unsupported_version,  // the gateway speaks a version outside this client's range
    timed_out,            // the gateway did not answer within the time allowed
    not_ready,            // a request before the gateway said it was ready
    rejected,             // the gateway answered a request with an error
    invalid_request,      // a request this client will not send (unsendable text, no ids left)
    halted,               // 316: the gateway stopped a depth stream and asks for a new request
    cancelled,            // this side gave up the attempt (the user disconnected)
};

const std::error_category& error_category() noexcept;

inline std::error_code make_error_code(Errc e) noexcept {
    return {static_cast<int>(e), error_category()};
}

}  // namespace tavrin::ibkr

template <>
struct std::is_error_code_enum<tavrin::ibkr::Errc> : std::true_type {};
