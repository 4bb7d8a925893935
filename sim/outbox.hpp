#pragma once
// The frames a session has made for its client, and the counts they add to once they reach it.
// A stream's count of what it sent is what the client can hold its own count to, so a frame a
// fault holds back or a client never reads must not be in it: a frame counts only when the
// connection settles the box and says the frame reached the wire.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sim {

// What one stream (a subscription) has delivered, in frames.
struct Tally {
    std::uint64_t frames = 0;
};

class Outbox {
public:
    // `tally`, if any, counts the frame once it reaches the client; it must outlive the frame's
    // time in the box.
    void add(std::string_view frame, Tally* tally = nullptr);

    std::string_view bytes() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }

    // The first `reached` bytes (whole frames) reached the client and count; the rest never
    // will. The box is empty afterwards.
    void settle(std::size_t reached);
    // Nothing in the box reaches the client.
    void discard() { settle(0); }

private:
    struct Counted {
        std::size_t end = 0;  // offset just past the frame
        Tally* tally = nullptr;
    };
    std::string bytes_;
    std::vector<Counted> counted_;  // the frames with a tally, in order
};

}  // namespace tavrin::sim
