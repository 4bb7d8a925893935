// Feeds arbitrary bytes through the frame decoder and every message decoder, as a gateway or a
// client on the other end of the socket could. A crash, a sanitizer report or a decoded message
// that cannot be encoded and read back is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ibkr/codec.hpp"
#include "ibkr/messages.hpp"

namespace {

using namespace tavrin::ibkr;

void check_server_payload(std::string_view payload, int version) {
    auto decoded = decode_server_message(payload, version);
    if (!decoded.ok()) {
        return;
    }
    const std::string again = encode(decoded.value(), version);
    if (again.empty()) {
        return;
    }
    if (!decode_server_message(std::string_view(again).substr(4), version).ok()) {
        __builtin_trap();
    }
}

void check_client_payload(std::string_view payload) {
    auto decoded = decode_client_message(payload);
    if (!decoded.ok()) {
        return;
    }
    const std::string again = encode(decoded.value());
    if (again.empty()) {
        return;
    }
    if (!decode_client_message(std::string_view(again).substr(4)).ok()) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first byte picks the server version and how the stream is cut into reads, so the
    // fuzzer also explores frames split across reads.
    const int versions[] = {176, 181, 182, 186, 193, 194, 200};
    const int version = versions[data[0] % 7];
    const std::size_t chunk = 1 + data[1] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    FrameDecoder client_side;
    FrameDecoder gateway_side(true);
    bool client_ok = true;
    bool gateway_ok = true;
    bool first_gateway_frame = true;
    for (std::size_t at = 0; at < bytes.size() && (client_ok || gateway_ok); at += chunk) {
        const auto piece = bytes.substr(at, chunk);
        if (client_ok) {
            client_side.feed(piece);
            std::string_view payload;
            FrameDecoder::Status status;
            while ((status = client_side.next(payload)) == FrameDecoder::Status::frame) {
                (void)decode_handshake_reply(payload);
                check_server_payload(payload, version);
            }
            client_ok = status != FrameDecoder::Status::error;
        }
        if (gateway_ok) {
            gateway_side.feed(piece);
            std::string_view payload;
            FrameDecoder::Status status;
            while ((status = gateway_side.next(payload)) == FrameDecoder::Status::frame) {
                if (first_gateway_frame) {
                    (void)parse_version_range(payload);
                    first_gateway_frame = false;
                } else {
                    check_client_payload(payload);
                }
            }
            gateway_ok = status != FrameDecoder::Status::error;
        }
    }

    // The field-level helpers on the raw bytes as well.
    FieldReader reader(bytes);
    while (reader.ok() && !reader.at_end()) {
        (void)reader.decimal("fuzz");
        (void)reader.int32("fuzz");
        (void)reader.real("fuzz");
    }
    // Escaping gives 7-bit text whatever comes in. (A literal backslash is not escaped, as on
    // the wire, so escaping is not a bijection and no round trip is asserted here.)
    const std::string escaped = escape_unicode(bytes);
    for (const char c : escaped) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            __builtin_trap();
        }
    }
    (void)unescape_unicode(escaped);
    return 0;
}
