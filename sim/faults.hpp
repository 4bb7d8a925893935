#pragma once
// Faults on the outgoing stream of one session: the session's frames go in, what the client
// receives comes out. Each fault sees every frame before the client does and decides its fate,
// so a new fault is one more class here and one more line in `OutgoingFaults`'s constructor.
// A fault ends the stream (a close, a freeze) or adds to it; it never takes out a frame in the
// middle, so what passes is always the first part of what went in.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace tavrin::sim {

// What becomes of one frame on its way out.
struct FrameFate {
    std::string then;                         // bytes sent right after the frame
    std::optional<std::string> close_reason;  // close once everything up to here is written
    bool freeze = false;  // nothing after this frame reaches the client; the connection stays
    bool drop = false;    // with close_reason: every client goes, the gateway is down a while
};

class StreamFault {
public:
    virtual ~StreamFault() = default;
    // `number` counts the session's frames from 1, the handshake reply included.
    virtual void on_frame(std::uint64_t number, std::string_view frame, FrameFate& fate) = 0;
};

class OutgoingFaults {
public:
    OutgoingFaults(const SimConfig& config, std::uint64_t session_id);

    // Appends what the client gets of `frames` (whole frames, in order) to `out`, and returns how
    // many bytes of `frames` that is: the rest never reaches the client. Once a fault has
    // closed or frozen the stream nothing more passes.
    std::size_t pass(std::string_view frames, std::string& out);

    // Set once a fault wants the connection closed after what has passed.
    const std::optional<std::string>& close_reason() const noexcept { return close_reason_; }
    // With close_reason(): the close is the whole gateway going down, not this client alone.
    bool dropping() const noexcept { return dropping_; }
    bool frozen() const noexcept { return frozen_; }
    // Frames passed so far.
    std::uint64_t frames() const noexcept { return frames_; }

private:
    std::vector<std::unique_ptr<StreamFault>> faults_;
    std::uint64_t frames_ = 0;
    std::optional<std::string> close_reason_;
    bool dropping_ = false;
    bool frozen_ = false;
};

}  // namespace tavrin::sim
