/*
 * Puts the client's `Errc` values behind one std::error_category, so they travel as
 * std::error_code and still compare directly with an enumerator.
 */
#include "ibkr/error.hpp"

#include <string>

namespace tavrin::ibkr {

namespace {

class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "tavrin::ibkr"; }
    std::string message(int value) const override {
        // Without a default label, compilers that warn about switches can report an enumerator
        // that has no text. Values outside the enum, such as 0, reach the return below.
        switch (static_cast<Errc>(value)) {
            case Errc::refused:
                return "connection refused";
            case Errc::client_id_in_use:
                return "client id in use";
            case Errc::closed:
                return "connection closed";
            case Errc::malformed:
                return "malformed message";
            case Errc::unsupported_version:
                return "unsupported API version";
            case Errc::timed_out:
                return "timed out";
            case Errc::not_ready:
                return "connection not ready";
            case Errc::rejected:
                return "request rejected by the gateway";
            case Errc::invalid_request:
                return "invalid request";
            case Errc::halted:
                return "stream halted by the gateway";
            case Errc::cancelled:
                return "cancelled";
        }
        return "unknown gateway client error";
    }
};

}  // namespace

const std::error_category& error_category() noexcept {
    // Error codes compare categories by address, so there must be exactly one object; it is built
    // on the first call.
    static const Category category;
    return category;
}

}  // namespace tavrin::ibkr
